#include "api/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/console.hpp"
#include "api/context.hpp"
#include "api/engine.hpp"
#include "utils/thread_name.hpp"

namespace paysvc::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
class Connection;
}  // namespace

struct HttpServer::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e),
        opt(o),
        work(o.executor ? o.executor
                        : std::make_shared<comm::Executor>("http-work", o.worker_threads == 0 ? 1 : o.worker_threads)),
        workers(work->NewLane(o.worker_threads)),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        sweep_timer(accept_strand) {}

  // Runs the router on one request; never throws.
  Response Handle(Context& c, unsigned version, bool keep_alive);

  void Accept();
  // Closes, now and then, the connections whose phase ran out of time.
  void Sweep();
  // A request read and not yet answered; WaitIdle waits for none.
  void Begin();
  void End();

  const Engine& engine;
  ServerOptions opt;
  // The connections Sweep looks at; each leaves the set as it is destroyed,
  // which may be as late as when ioc goes, so the set outlives ioc.
  std::mutex live_mu;
  std::unordered_set<Connection*> live;
  asio::io_context ioc;
  std::shared_ptr<comm::Executor> work;
  comm::Executor::Lane workers;
  // The listener's operations, Drain's close among them, one at a time.
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer sweep_timer;
  std::atomic<int> port{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> draining{false};
  std::mutex mu;
  // Keeps Serve running after Drain closed the listener, until Stop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold;
  std::atomic<int> busy{0};
  std::mutex busy_mu;
  std::condition_variable busy_cv;
};

namespace {

constexpr std::size_t kMaxDrainBytes = 4 * 1024 * 1024;
// How long, once the server drains, a connection waits for its next request.
constexpr std::chrono::milliseconds kDrainIdle{800};
// A refused client that is still sending is read for as long as it keeps
// sending (up to the byte cap and the overall bound); only a pause ends it.
constexpr auto kLingerIdle = std::chrono::seconds(1);
constexpr auto kLingerTotal = std::chrono::seconds(5);

Response PlainResponse(unsigned version, http::status status, std::string_view text, bool close) {
  Response res{status, version};
  res.set(http::field::content_type, kMimePlain);
  res.body() = std::string(text);
  res.keep_alive(!close);
  return res;
}

std::string PeerIp(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& srv) : srv_(srv), socket_(std::move(socket)) {}

  ~Connection() {
    {
      std::lock_guard lk(srv_.live_mu);
      srv_.live.erase(this);
    }
    // While the server drains, WaitIdle also waits for the connections.
    if (srv_.draining) {
      std::lock_guard lk(srv_.busy_mu);
      srv_.busy_cv.notify_all();
    }
  }

  void Start() {
    client_ip_ = PeerIp(socket_);
    // Answers are written at once where the socket takes them; a full
    // socket buffer reports would_block instead of blocking the thread.
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    {
      std::lock_guard lk(srv_.live_mu);
      srv_.live.insert(this);
    }
    ReadHeader();
  }

  // From the sweep, on this connection's strand: a phase that ran out of
  // time ends the connection, and its pending operation with it.
  void CloseIfExpired(std::chrono::steady_clock::time_point now) {
    if (Expired(now)) {
      beast::error_code ec;
      socket_.close(ec);
    }
  }

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // From Drain: a connection waiting for its next request gets a moment for
  // it, then the sweep closes it, so that no request comes in after the
  // server said it was idle.
  void EndIdleBy(std::chrono::steady_clock::time_point by) {
    if (!idle_.load(std::memory_order_relaxed)) return;
    const Ticks t = by.time_since_epoch().count();
    Ticks cur = deadline_.load(std::memory_order_relaxed);
    while (t < cur && !deadline_.compare_exchange_weak(cur, t, std::memory_order_relaxed)) {
    }
  }

  bool Expired(std::chrono::steady_clock::time_point now) const {
    return deadline_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
  }

 private:
  using Ticks = std::chrono::steady_clock::rep;
  static constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

  // Each phase's time-out is a deadline that the server's sweep checks: no
  // timer is armed and cancelled for every read and write.
  void ExpiresAfter(std::chrono::steady_clock::duration d) {
    deadline_.store((std::chrono::steady_clock::now() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void ExpiresNever() { deadline_.store(kNever, std::memory_order_relaxed); }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    parser_->body_limit(srv_.opt.body_limit);
    // A connection kept open between requests may wait longer than a new one
    // that has yet to send its first request head.
    bool waiting = !first_ && buffer_.size() == 0;
    std::chrono::steady_clock::duration wait = waiting ? srv_.opt.idle_timeout : srv_.opt.header_timeout;
    idle_.store(buffer_.size() == 0, std::memory_order_relaxed);
    if (srv_.draining && buffer_.size() == 0) wait = std::min<std::chrono::steady_clock::duration>(wait, kDrainIdle);
    ExpiresAfter(wait);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  bool Quiet(const beast::error_code& ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == http::error::partial_message;
  }

  void Refuse(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      WriteError(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    } else if (ec == http::error::body_limit) {
      WriteError(http::status::payload_too_large, "413 Request Entity Too Large");
    } else {
      WriteError(http::status::bad_request, "400 Bad Request");
    }
  }

  void OnHeader(beast::error_code ec) {
    idle_.store(false, std::memory_order_relaxed);
    if (ec) {
      // A client that went away or stalled before a full head gets no answer.
      if (Quiet(ec)) return Close();
      return Refuse(ec);
    }
    auto& req = parser_->get();
    if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
      return WriteError(http::status::bad_request, "400 Bad Request: missing required Host header");
    }
    if (parser_->content_length() && *parser_->content_length() > srv_.opt.body_limit) {
      return WriteError(http::status::payload_too_large, "413 Request Entity Too Large");
    }
    if (parser_->is_done()) return OnRequest();
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ExpiresAfter(srv_.opt.write_timeout);
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    ExpiresAfter(srv_.opt.body_timeout);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == http::error::body_limit) return self->Refuse(ec);
        if (self->Quiet(ec)) return self->Close();
        return self->Refuse(ec);
      }
      self->OnRequest();
    });
  }

  void OnRequest() {
    srv_.Begin();
    answering_ = true;
    ExpiresNever();
    Request req = parser_->release();
    parser_.reset();
    head_ = req.method() == http::verb::head;
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    auto c = Context::Create(std::move(req), client_ip_);
    if (!c) return Write(PlainResponse(version, http::status::bad_request, "400 Bad Request", true));
    // A chain that answers from memory costs less than the two hand-offs to
    // a worker and back.
    if (srv_.engine.NonBlocking(c->Method(), c->Path())) return Write(srv_.Handle(*c, version, keep_alive));
    srv_.workers.Post([self = shared_from_this(), c = std::move(*c), version, keep_alive]() mutable {
      Response res = self->srv_.Handle(c, version, keep_alive);
      asio::post(self->socket_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
      comm::Executor::Finishing();
    });
  }

  void WriteError(http::status status, std::string_view text) {
    head_ = false;
    linger_ = true;
    Write(PlainResponse(11, status, text, true));
  }

  void Write(Response res) {
    res_ = std::move(res);
    // While the server drains, a connection ends with the answer it was owed.
    if (srv_.draining) res_.keep_alive(false);
    auto code = res_.result_int();
    if (code == 204 || (code >= 100 && code < 200)) {
      // These never carry a body, and HTTP forbids them a Content-Length
      // (which prepare_payload would set to 0).
      res_.body().clear();
      res_.erase(http::field::content_length);
      res_.chunked(false);
    } else {
      if (code == 304) res_.body().clear();
      res_.prepare_payload();
    }
    if (res_.chunked()) return WriteChunked();
    head_text_.clear();
    AppendHead(res_, head_text_);
    // The answer to HEAD carries the headers of GET, without the body.
    std::string_view body = head_ ? std::string_view() : std::string_view(res_.body());
    // Head and body in one system call, and no hand-off to finish the write
    // when the socket takes it all, as it does for most answers.
    std::array<asio::const_buffer, 2> parts{asio::buffer(head_text_), asio::buffer(body.data(), body.size())};
    beast::error_code ec;
    std::size_t sent = socket_.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      sent = 0;
    }
    if (ec || sent == head_text_.size() + body.size()) return OnWrite(ec);
    if (sent < head_text_.size()) {
      parts[0] += sent;
    } else {
      parts[0] = asio::const_buffer();
      parts[1] += sent - head_text_.size();
    }
    ExpiresAfter(srv_.opt.write_timeout);
    asio::async_write(socket_, parts,
                      [self = shared_from_this()](beast::error_code wec, std::size_t) { self->OnWrite(wec); });
  }

  // Answers that chose chunked coding themselves go through Beast's serializer.
  void WriteChunked() {
    ExpiresAfter(srv_.opt.write_timeout);
    serializer_.emplace(res_);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); };
    if (head_) {
      http::async_write_header(socket_, *serializer_, std::move(done));
    } else {
      http::async_write(socket_, *serializer_, std::move(done));
    }
  }

  void OnWrite(beast::error_code ec) {
    if (answering_) {
      answering_ = false;
      srv_.End();
    }
    bool close = !res_.keep_alive();
    serializer_.reset();
    res_ = {};
    if (ec) return Close();
    if (close) return linger_ ? Linger() : Close();
    first_ = false;
    ReadHeader();
  }

  // After refusing a request whose rest may still be arriving: stop sending,
  // then read and drop what comes for a moment, so that closing does not reset
  // the connection before the client has read the refusal.
  void Linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_until_ = std::chrono::steady_clock::now() + kLingerTotal;
    Drain();
  }

  void Drain() {
    auto left = linger_until_ - std::chrono::steady_clock::now();
    beast::error_code ignore;
    if (left <= std::chrono::steady_clock::duration::zero()) return (void)socket_.close(ignore);
    ExpiresAfter(std::min<std::chrono::steady_clock::duration>(left, kLingerIdle));
    socket_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      beast::error_code ignore;
      if (ec || self->drained_ > kMaxDrainBytes) return (void)self->socket_.close(ignore);
      self->Drain();
    });
  }

  void Close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  HttpServer::Impl& srv_;
  tcp::socket socket_;
  std::atomic<Ticks> deadline_{kNever};
  std::atomic<bool> idle_{false};  // waiting for a request head, nothing of it read
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  Response res_;
  std::string head_text_;
  std::string client_ip_;
  bool first_ = true;
  bool answering_ = false;  // counted by srv_.Begin
  bool head_ = false;
  bool linger_ = false;
  std::array<char, 16 * 1024> drain_{};
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point linger_until_{};
};

// Often enough that a phase ends close to its time-out, rarely enough to cost nothing.
std::chrono::milliseconds SweepInterval(const ServerOptions& o) {
  auto shortest = std::min({o.header_timeout, o.body_timeout, o.idle_timeout, o.write_timeout});
  return std::clamp(shortest / 5, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

}  // namespace

Response HttpServer::Impl::Handle(Context& c, unsigned version, bool keep_alive) {
  try {
    const auto started = std::chrono::steady_clock::now();
    engine.ServeHTTP(c);
    if (opt.observer) {
      opt.observer->Request(c.Method(), c.FullPath(), c.ResponseStatus(), std::chrono::steady_clock::now() - started);
    }
    return c.TakeResponse();
  } catch (const std::exception& e) {
    // The standard middleware catches handler failures; this is a last line for bare engines.
    PrintErrLine(std::string("http: failure escaped the router: ") + e.what());
  } catch (...) {
    PrintErrLine("http: unknown failure escaped the router");
  }
  return PlainResponse(version, http::status::internal_server_error, "", !keep_alive);
}

void HttpServer::Impl::Begin() { busy.fetch_add(1, std::memory_order_relaxed); }

void HttpServer::Impl::End() {
  if (busy.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taken so that a waiter between its check and its sleep does not miss this.
  std::lock_guard lk(busy_mu);
  busy_cv.notify_all();
}

void HttpServer::Impl::Sweep() {
  sweep_timer.expires_after(SweepInterval(opt));
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec || stopped) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Connection>> expired;
    {
      std::lock_guard lk(live_mu);
      for (Connection* c : live) {
        if (!c->Expired(now)) continue;
        // Null for one whose last owner let go: it is closing by itself.
        if (auto owner = c->weak_from_this().lock()) expired.push_back(std::move(owner));
      }
    }
    for (auto& c : expired) {
      asio::post(c->Executor(), [c, now] { c->CloseIfExpired(now); });
    }
    Sweep();
  });
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      // Taken, so served, even when Drain closed the listener meanwhile.
      std::make_shared<Connection>(std::move(socket), *this)->Start();
      if (acceptor.is_open()) Accept();
      return;
    }
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    // Out of descriptors and the like: wait a moment rather than spin.
    auto timer = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) { Accept(); });
  });
}

void AppendHead(const Response& res, std::string& out) {
  const unsigned version = res.version();
  const unsigned code = res.result_int();
  const char start[] = {'H',
                        'T',
                        'T',
                        'P',
                        '/',
                        static_cast<char>('0' + version / 10),
                        '.',
                        static_cast<char>('0' + version % 10),
                        ' ',
                        static_cast<char>('0' + code / 100),
                        static_cast<char>('0' + (code / 10) % 10),
                        static_cast<char>('0' + code % 10),
                        ' '};
  out.append(start, sizeof start);
  out.append(res.reason());
  out.append("\r\n");
  for (const auto& f : res) {
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("\r\n");
}

HttpServer::HttpServer(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, options)) {}

HttpServer::~HttpServer() {
  Stop();
  // Handlers still running or waiting finish before the connections they
  // hold go away.
  while (!impl_->workers.WaitIdle(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
}

utils::Result<void> HttpServer::Listen(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return utils::Fail("listen tcp " + std::string(address) + ": missing port");
  std::string host(address.substr(0, colon));
  std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [ptr, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return utils::Fail("listen tcp " + std::string(address) + ": invalid port");
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto open = [&](const tcp::endpoint& ep, bool dual) -> beast::error_code {
    beast::error_code ec;
    if (impl_->acceptor.is_open()) impl_->acceptor.close(ec);
    impl_->acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
    if (dual) impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl_->acceptor.bind(ep, ec);
    if (ec) return ec;
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };

  beast::error_code ec;
  auto p = static_cast<unsigned short>(port);
  if (host.empty()) {
    // Every interface: dual-stack where the system has IPv6, else IPv4.
    ec = open(tcp::endpoint(asio::ip::address_v6::any(), p), true);
    if (ec) ec = open(tcp::endpoint(asio::ip::address_v4::any(), p), false);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) ec = open(tcp::endpoint(addr, p), false);
  }
  if (ec) {
    beast::error_code ignore;
    impl_->acceptor.close(ignore);
    return utils::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  return utils::Ok();
}

int HttpServer::Port() const { return impl_->port; }

void HttpServer::Serve() {
  if (!impl_->acceptor.is_open()) return;
  impl_->Accept();
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->Sweep(); });
  std::vector<std::thread> threads;
  std::size_t n = impl_->opt.io_threads == 0 ? 1 : impl_->opt.io_threads;
  for (std::size_t i = 1; i < n; ++i) {
    threads.emplace_back([this] {
      utils::NameThread("http-io");
      impl_->ioc.run();
    });
  }
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpServer::Stop() {
  impl_->stopped = true;
  impl_->ioc.stop();
}

void HttpServer::Drain() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->draining.exchange(true)) return;
    impl_->hold.emplace(asio::make_work_guard(impl_->ioc));
  }
  asio::post(impl_->accept_strand, [impl = impl_.get()] {
    // Connections the system has completed but nobody accepted yet would be
    // reset by the close; they are taken and served first.
    beast::error_code ec;
    impl->acceptor.non_blocking(true, ec);
    while (!ec && impl->acceptor.is_open()) {
      tcp::socket socket(asio::make_strand(impl->ioc));
      impl->acceptor.accept(socket, ec);
      if (!ec) std::make_shared<Connection>(std::move(socket), *impl)->Start();
    }
    impl->acceptor.close(ec);
    const auto by = std::chrono::steady_clock::now() + kDrainIdle;
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lk(impl->live_mu);
      for (Connection* c : impl->live) {
        if (auto owner = c->weak_from_this().lock()) open.push_back(std::move(owner));
      }
    }
    for (auto& c : open) c->EndIdleBy(by);
  });
}

bool HttpServer::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(impl_->busy_mu);
  return impl_->busy_cv.wait_until(lk, deadline, [&] {
    if (impl_->busy.load() != 0) return false;
    if (!impl_->draining) return true;
    std::lock_guard live(impl_->live_mu);
    return impl_->live.empty();
  });
}

}  // namespace paysvc::api
