// A small loopback HTTP/1.1 server on which the test gateways of the payment
// providers run. It listens on 127.0.0.1 on a free port, serves each
// connection on a thread of its own with keep-alive, and calls one handler per
// request. With a certificate and key it speaks HTTPS instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paysvc::testing {

using GatewayHeaders = std::vector<std::pair<std::string, std::string>>;

// The state a provider gateway answers a trade's query and close with: paid,
// still payable, closed, unknown to the provider (an Alipay trade nobody has
// scanned yet), or payable until a close comes, which finds it paid (the
// buyer paid in the last moment).
enum class GatewayTrade { kPaid, kUnpaid, kClosed, kNotFound, kPaidAtClose };

struct GatewayRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  GatewayHeaders headers;
  std::string body;

  // First header of that name, without regard to letter case; empty when absent.
  std::string Header(std::string_view name) const;
  std::string Path() const;   // target up to '?'
  std::string Query() const;  // target after '?', or empty
};

struct GatewayResponse {
  int status = 200;
  GatewayHeaders headers;
  std::string body;
  // Held back this long before the answer is written (slow-gateway tests).
  std::chrono::milliseconds delay{0};
};

using GatewayHandler = std::function<GatewayResponse(const GatewayRequest&)>;

struct GatewayTls {
  std::string cert_chain_pem;  // the server certificate first
  std::string key_pem;
};

class GatewayHttp {
 public:
  // port 0: a free one. A given port that cannot be had (taken) falls back
  // to a free one; Port() tells which.
  explicit GatewayHttp(GatewayHandler handler, std::optional<GatewayTls> tls = std::nullopt, int port = 0);
  ~GatewayHttp();
  GatewayHttp(const GatewayHttp&) = delete;
  GatewayHttp& operator=(const GatewayHttp&) = delete;

  // Closes the listener and every open connection, cuts delays short and
  // joins the threads. Idempotent.
  void Stop();

  int Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string BaseUrl() const;

  // Connections accepted and requests answered so far (a request counts once its answer is ready).
  size_t ConnectionCount() const;
  size_t RequestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace paysvc::testing
