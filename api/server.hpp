// The HTTP/1.1 server under the router: Boost.Beast over Asio, keep-alive,
// a few I/O threads that read, write and run the routes the engine marks
// non-blocking, and a lane of the blocking executor (comm/executor.hpp) that
// runs the other handlers (which may block on the stores and the bus).
//
// Limits: a request head larger than header_limit is answered 431, a body
// larger than body_limit 413, a malformed request 400; each closes the
// connection. A client that is too slow to send its head, its body, or to read
// the answer, or that stays idle between requests, is disconnected.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "comm/executor.hpp"
#include "utils/error.hpp"

namespace paysvc::api {

class Engine;

// Hears of every request the router answered: its method, the route pattern
// it matched ("/pay/point/detail/:id"; empty when none did), the status and
// how long routing took. Runs on a worker thread; must not block.
class HttpObserver {
 public:
  virtual ~HttpObserver() = default;
  virtual void Request(std::string_view method, std::string_view route, int status,
                       std::chrono::nanoseconds elapsed) = 0;
};

struct ServerOptions {
  std::size_t io_threads = 2;
  // Handlers wait on the stores, the bus and the providers far longer than
  // they compute: enough of them at once for the connections that wait.
  std::size_t worker_threads = 64;
  // Where the handlers run, worker_threads at a time; none: the server makes
  // an executor of its own ("http-work").
  std::shared_ptr<comm::Executor> executor;
  std::size_t header_limit = 64 * 1024;
  // The provider notification bodies are read up to 3 MiB; the rest are far smaller.
  std::size_t body_limit = 4 * 1024 * 1024;
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::shared_ptr<HttpObserver> observer;  // none: no one is told
};

// Appends the status line and header fields of an answer, then the blank
// line, byte for byte as Beast's serializer writes them (no chunked coding).
void AppendHead(const Response& res, std::string& out);

class HttpServer {
 public:
  // The engine must outlive the server.
  HttpServer(const Engine& engine, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port"; an empty host (":8080") means every
  // interface. Port 0 picks a free one (see Port()).
  utils::Result<void> Listen(std::string_view address);
  // The port bound by Listen.
  int Port() const;
  // Serves on the calling thread and the I/O threads until Stop.
  void Serve();
  // Ends Serve; connections are closed. Safe from any thread, more than once.
  void Stop();
  // Stops taking connections; the requests already read are answered, and
  // each connection closes after its answer. Serve goes on until Stop.
  void Drain();
  // Waits until no request read is left unanswered and, once draining, no
  // connection is left open; false at the deadline.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  struct Impl;  // in server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace paysvc::api
