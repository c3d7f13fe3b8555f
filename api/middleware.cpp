#include "api/middleware.hpp"

#include <fmt/format.h>

#include <ctime>
#include <exception>
#include <iterator>

#include "api/console.hpp"

namespace paysvc::api {

namespace {

// Formatted once a second per thread: the local-time conversion takes a
// process-wide lock and costs more than the rest of the log line.
std::string_view LogTime() {
  thread_local std::time_t formatted = -1;
  thread_local char buf[32];
  thread_local std::size_t n = 0;
  std::time_t t = std::time(nullptr);
  if (t != formatted) {
    std::tm tm{};
    localtime_r(&t, &tm);
    n = std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    formatted = t;
  }
  return {buf, n};
}

std::string Latency(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return fmt::format("{:.3f}µs", static_cast<double>(ns) / 1e3);
  if (ns < 1000000000) return fmt::format("{:.3f}ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.3f}s", static_cast<double>(ns) / 1e9);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

// "content-length" -> "Content-Length".
std::string CanonicalHeaderKey(std::string_view s) {
  std::string out = ToLower(s);
  bool upper = true;
  for (char& ch : out) {
    if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    upper = ch == '-';
  }
  return out;
}

// Lower-cased, trimmed and without repeats, in the order given.
std::vector<std::string> Normalize(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view t = v;
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    std::string l = ToLower(t);
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == l;
    if (!seen) out.push_back(std::move(l));
  }
  return out;
}

std::string Join(const std::vector<std::string>& v, std::string (*conv)(std::string_view)) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(conv(v[i]));
  }
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A query key as the server reads it ("tok%65n" is "token").
std::string DecodeKey(std::string_view k) {
  std::string out;
  for (std::size_t i = 0; i < k.size(); ++i) {
    if (k[i] == '+') {
      out.push_back(' ');
    } else if (k[i] == '%' && i + 2 < k.size()) {
      auto hex = [](char h) {
        return (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      };
      int hi = hex(k[i + 1]), lo = hex(k[i + 2]);
      if (hi < 0 || lo < 0) return std::string(k);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(k[i]);
    }
  }
  return out;
}

}  // namespace

std::string MaskTokenQuery(std::string_view raw_query) {
  // A parameter starts after '&' or ';': the router reads "x=1;token=..." as
  // one value, but a reader of the log line, or another server, may not. A
  // token's value runs to the next '&', as the router reads it.
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = raw_query.find_first_of("&;", start);
    std::string_view piece = raw_query.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && DecodeKey(piece.substr(0, eq)) == "token") {
      out.append("token=***");
      end = raw_query.find('&', start);
    } else {
      out.append(piece);
    }
    if (end == std::string_view::npos) break;
    out.push_back(raw_query[end]);
    start = end + 1;
  }
  return out;
}

HandlerFunc RequestLogger() {
  return [](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), "[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7}  \"", LogTime(),
                   c.ResponseStatus(), Latency(latency), c.ClientIP(), c.Method());
    auto quote = [&line](std::string_view text) {
      for (char ch : text) {
        if (ch == '"' || ch == '\\') line.push_back('\\');
        line.push_back(ch);
      }
    };
    // The path and query as sent (they never change while the chain runs).
    quote(c.RawPath());
    if (!c.RawQuery().empty()) {
      line.push_back('?');
      quote(MaskTokenQuery(c.RawQuery()));
    }
    line.push_back('"');
    PrintLine(std::string_view(line.data(), line.size()));
  };
}

HandlerFunc Recovery() {
  return [](Context& c) {
    std::string failure;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure (not a std::exception)";
    }
    PrintErrLine(fmt::format("[Recovery] {} panic recovered:\n{}\n{}", LogTime(), failure, StackDump(65536)));
    c.Abort();
    if (!c.Written()) c.AbortWithStatus(500);
  };
}

bool FromAnotherOrigin(const Context& c, const std::vector<std::string>& allowed_origins) {
  const std::string origin = ToLower(c.GetHeader("Origin"));
  if (origin.empty()) return ToLower(c.GetHeader("Sec-Fetch-Site")) == "cross-site";
  const std::string host = ToLower(c.Host());
  if (origin == "http://" + host || origin == "https://" + host) return false;
  for (const std::string& allowed : allowed_origins) {
    std::string_view a = allowed;
    while (!a.empty() && a.back() == '/') a.remove_suffix(1);
    if (origin != "null" && origin == ToLower(a)) return false;
  }
  return true;
}

CorsConfig ServiceCorsConfig() {
  CorsConfig c;
  c.allow_all_origins = true;
  c.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  c.allow_headers = {"Origin", "Content-Length", "Content-Type", "authorization"};
  c.allow_credentials = false;
  c.max_age = std::chrono::hours(12);
  return c;
}

HandlerFunc Cors(const CorsConfig& config) {
  HeaderList preflight;
  HeaderList normal;
  if (config.allow_credentials) {
    preflight.emplace_back("Access-Control-Allow-Credentials", "true");
    normal.emplace_back("Access-Control-Allow-Credentials", "true");
  }
  if (!config.allow_methods.empty()) {
    preflight.emplace_back("Access-Control-Allow-Methods", Join(Normalize(config.allow_methods), ToUpper));
  }
  if (!config.allow_headers.empty()) {
    preflight.emplace_back("Access-Control-Allow-Headers",
                           Join(Normalize(config.allow_headers), CanonicalHeaderKey));
  }
  if (config.max_age.count() > 0) {
    preflight.emplace_back("Access-Control-Max-Age", std::to_string(config.max_age.count()));
  }
  if (!config.expose_headers.empty()) {
    normal.emplace_back("Access-Control-Expose-Headers", Join(Normalize(config.expose_headers), CanonicalHeaderKey));
  }
  if (config.allow_all_origins) {
    preflight.emplace_back("Access-Control-Allow-Origin", "*");
    normal.emplace_back("Access-Control-Allow-Origin", "*");
  } else {
    preflight.emplace_back("Vary", "Origin");
    preflight.emplace_back("Vary", "Access-Control-Request-Method");
    preflight.emplace_back("Vary", "Access-Control-Request-Headers");
    normal.emplace_back("Vary", "Origin");
  }
  bool all = config.allow_all_origins;
  return [preflight = std::move(preflight), normal = std::move(normal), all](Context& c) {
    std::string origin(c.GetHeader("Origin"));
    if (origin.empty()) return;
    std::string host(c.Host());
    // A browser sends Origin on same-origin fetches as well; those are not cross-origin.
    if (origin == "http://" + host || origin == "https://" + host) return;
    if (c.Method() == "OPTIONS") {
      for (const auto& [k, v] : preflight) c.AddHeader(k, v);
      if (!all) c.Header("Access-Control-Allow-Origin", origin);
      c.AbortWithStatus(204);
      return;
    }
    for (const auto& [k, v] : normal) c.AddHeader(k, v);
    if (!all) c.Header("Access-Control-Allow-Origin", origin);
  };
}

}  // namespace paysvc::api
