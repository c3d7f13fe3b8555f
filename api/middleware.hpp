// Middleware of the router: the request log line, the recovery step, CORS,
// the signed cookie session and static files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/context.hpp"

namespace paysvc::api {

// One line per request on standard output, written after the chain ran:
// "[HTTP] 2006/01/02 - 15:04:05 | 200 |   1.234ms |       127.0.0.1 | GET      "/path?query"".
// The value of a "token" query parameter is shown as "***".
HandlerFunc RequestLogger();

// Catches a failure that escaped every later handler: prints it with a stack
// dump on standard error and answers 500 with an empty body (unless an answer
// was already written). Header values are never printed.
HandlerFunc Recovery();

struct CorsConfig {
  bool allow_all_origins = false;
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = false;
  std::chrono::seconds max_age{0};
};

// The settings of the service: every origin, the seven methods, the four
// request headers, no credentials, no exposed headers, 12 hours of max age.
CorsConfig ServiceCorsConfig();

// Cross-origin answers. A request without Origin, or whose Origin is the
// request's own Host under http:// or https://, is left alone. A preflight
// (OPTIONS) is answered 204 with an empty body and stops the chain.
HandlerFunc Cors(const CorsConfig& config);

// Whether a browser sent the request for a page of another origin: its
// Origin is neither the request's own (http:// or https:// and the Host) nor
// one of allowed_origins ("null", an opaque origin, never is), or, without
// Origin, Sec-Fetch-Site says "cross-site". Another port of the same host
// counts: it may be another application. A request with neither header (no
// browser, or an old one) is not.
bool FromAnotherOrigin(const Context& c, const std::vector<std::string>& allowed_origins);

// The query string with every "token" value replaced by "***" (for log lines).
std::string MaskTokenQuery(std::string_view raw_query);

}  // namespace paysvc::api
