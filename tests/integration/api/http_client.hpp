// A small HTTP/1.1 client over loopback for the API tests: raw bytes for
// malformed requests, and a parsed exchange for ordinary ones.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace paysvc::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name); empty when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return true;
    }
    return false;
  }
};

class Client {
 public:
  explicit Client(int port) : port_(port), socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }

  // One exchange on this connection (kept open for the next one).
  Reply Send(bhttp::verb method, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = "") {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    bhttp::write(socket_, req);
    return Read(method == bhttp::verb::head);
  }

  // Sends bytes as they are.
  void WriteRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  Reply Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket_, buffer_, parser);
    auto res = parser.release();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(res.body());
    return r;
  }

  // Everything the server sends until it closes the connection (or the wait ends).
  std::string ReadAll(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  // True when the server has closed the connection within the wait.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    while (true) {
      ssize_t n = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int port_;
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// One request on a fresh connection.
inline Reply Fetch(int port, bhttp::verb method, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = "") {
  Client c(port);
  return c.Send(method, target, std::move(headers), std::move(body));
}

// Raw bytes on a fresh connection; everything the server answers until it closes.
inline std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  Client c(port);
  c.WriteRaw(bytes);
  return c.ReadAll(wait);
}

}  // namespace paysvc::api::testing
