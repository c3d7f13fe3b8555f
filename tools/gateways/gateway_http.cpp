#include "tools/gateways/gateway_http.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace paysvc::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string GatewayRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

std::string GatewayRequest::Path() const { return target.substr(0, target.find('?')); }

std::string GatewayRequest::Query() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string{} : target.substr(q + 1);
}

struct GatewayHttp::Impl {
  GatewayHandler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> ssl;
  int port = 0;
  std::atomic<size_t> connections{0};
  std::atomic<size_t> requests{0};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open_fds;  // guarded by mu
  std::thread accept_thread;
  std::vector<std::thread> conn_threads;  // guarded by mu

  // False when the wait was cut short by Stop.
  bool WaitDelay(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return true;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, delay, [&] { return stopping.load(); });
  }

  template <class Stream>
  void Loop(Stream& stream) {
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      GatewayRequest in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      in.body = std::move(req.body());
      GatewayResponse out;
      try {
        out = handler(in);
      } catch (const std::exception& e) {
        // A broken test handler shows up as a 500 and on the test's output.
        std::cerr << "gateway handler failed: " << e.what() << std::endl;
        out = GatewayResponse{500, {{"Content-Type", "text/plain"}}, e.what(), {}};
      }
      if (!WaitDelay(out.delay)) return;
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      bool has_type = false;
      for (const auto& [k, v] : out.headers) {
        res.insert(k, v);
        has_type = has_type || IEquals(k, "Content-Type");
      }
      if (!has_type) res.set(http::field::content_type, "application/json;charset=utf-8");
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      // Counted before the write, so that a caller holding the answer sees it counted.
      ++requests;
      http::write(stream, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  void Serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    try {
      if (ssl) {
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl);
        beast::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) Loop(stream);
      } else {
        Loop(socket);
      }
    } catch (const std::exception& e) {
      std::cerr << "gateway connection failed: " << e.what() << std::endl;
    }
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void AcceptLoop() {
    while (!stopping) {
      tcp::socket socket(ioc);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) {
        if (stopping) return;
        continue;
      }
      ++connections;
      std::lock_guard lock(mu);
      if (stopping) return;
      open_fds.insert(socket.native_handle());
      conn_threads.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }
};

GatewayHttp::GatewayHttp(GatewayHandler handler, std::optional<GatewayTls> tls, int port)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(tls->cert_chain_pem));
    impl_->ssl->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  boost::system::error_code ec;
  impl_->acceptor.bind(ep, ec);
  if (ec && port != 0) {
    ep.port(0);
    impl_->acceptor.bind(ep);
  } else if (ec) {
    throw boost::system::system_error(ec);
  }
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

GatewayHttp::~GatewayHttp() { Stop(); }

void GatewayHttp::Stop() {
  if (impl_->stopping.exchange(true)) return;
  {
    std::lock_guard lock(impl_->mu);
    // shutdown() wakes the threads blocked in accept() and read() on Linux.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

int GatewayHttp::Port() const { return impl_->port; }

std::string GatewayHttp::BaseUrl() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

size_t GatewayHttp::ConnectionCount() const { return impl_->connections.load(); }
size_t GatewayHttp::RequestCount() const { return impl_->requests.load(); }

}  // namespace paysvc::testing
