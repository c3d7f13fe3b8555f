// The HTTPS transport of the provider clients, over libcurl.
//
// TLS peers are always verified (peer and host name). Connections are reused
// across calls: finished easy handles go back to a small pool and keep their
// connections alive. One HttpClient may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace paysvc::pay {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overrides the client's total time-out for this call.
  std::optional<std::chrono::milliseconds> timeout;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;

  // The first header of that name, compared without regard to letter case; empty when absent.
  std::string Header(std::string_view name) const;
};

// Whether url is an absolute URL as libcurl reads it, with one of the schemes
// (lower case) and a host; the reason when not. The reason never repeats the
// URL, which may carry a password.
utils::Result<void> CheckUrl(std::string_view url, const std::vector<std::string_view>& schemes = {"http", "https"});

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};
  // Extra trust anchors (a PEM bundle) instead of the system's, for test gateways.
  std::string ca_file;
  // Idle easy handles kept for reuse; more may exist while calls are in flight.
  size_t max_idle = 8;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is a response; only transport failures are errors, with
  // the text "<METHOD> \"<url>\": <reason>".
  utils::Result<HttpResponse> Do(const HttpRequest& request) const;

  const HttpClientOptions& Options() const { return options_; }

 private:
  void* Acquire() const;
  void Release(void* handle) const;

  HttpClientOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<void*> idle_;
};

// application/x-www-form-urlencoded escaping, as HTML forms and Go's
// url.QueryEscape write it: unreserved characters kept, space as '+'.
std::string FormEscape(std::string_view s);
// The reverse; '+' is a space. Fails on a bad percent escape.
utils::Result<std::string> FormUnescape(std::string_view s);
// "a=1&b=2" into its pairs in order (unescaped).
utils::Result<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view body);

}  // namespace paysvc::pay
