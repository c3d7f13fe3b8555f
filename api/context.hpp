// The per-request context of the router: the parsed request, the answer being
// built, the path parameters, a small key/value store for middleware, and the
// handler chain with Next/Abort.
#pragma once

#include <boost/beast/http.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace paysvc::api {

class Context;

using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Parameters in the order they were given; the same name may occur more than once.
using Params = std::vector<std::pair<std::string, std::string>>;

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kMimeJson = "application/json; charset=utf-8";
inline constexpr std::string_view kMimePlain = "text/plain; charset=utf-8";

class Context {
 public:
  // Fails (the server answers 400) when the request target is not a valid
  // origin-form or absolute-form target.
  static utils::Result<Context> Create(Request req, std::string client_ip);

  Context(Context&&) = default;
  Context& operator=(Context&&) = default;

  // Request.
  const Request& Req() const { return req_; }
  std::string_view Method() const { return req_.method_string(); }
  // The decoded path, as routes are matched against it.
  const std::string& Path() const { return path_; }
  // The path exactly as sent, still percent-encoded.
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  std::string_view Host() const;
  std::string_view GetHeader(std::string_view name) const;
  const std::string& Body() const { return req_.body(); }
  const std::string& ClientIP() const { return client_ip_; }
  // One line describing the request for diagnostics: method, path, query
  // (a "token" value masked), client, content type and length, and the names
  // of the headers (never their values, which may carry credentials).
  std::string DebugDump() const;

  // The route pattern that matched ("/pay/point/detail/:id"); empty on no route.
  const std::string& FullPath() const { return full_path_; }
  // A path parameter (":id" or "*filepath"); empty when the route has none of that name.
  std::string Param(std::string_view name) const;

  // The first value of a query parameter; nullopt when absent.
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  const Params& QueryParams() const { return query_; }

  // The value of a cookie, percent-decoded; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Form parameters: those of a URL-encoded body (content type
  // application/x-www-form-urlencoded, on POST, PUT and PATCH) first, then
  // those of the query string. Fails on a body or query that is not a valid
  // form or a content type that cannot be parsed.
  utils::Result<Params> ParseForm() const;

  // Answer.
  void Header(std::string_view name, std::string_view value);  // replaces; an empty value removes
  void AddHeader(std::string_view name, std::string_view value);
  // Sets the status without writing anything.
  void Status(int code);
  // Writes status, content type and body. A second write appends its body to
  // the first and keeps the first status.
  void Data(int code, std::string_view content_type, std::string_view body);
  void JSON(int code, std::string_view json) { Data(code, kMimeJson, json); }
  void String(int code, std::string_view text) { Data(code, kMimePlain, text); }
  bool Written() const { return written_; }
  int ResponseStatus() const { return static_cast<int>(res_.result_int()); }
  Response& Res() { return res_; }
  const Response& Res() const { return res_; }
  // Ends the answer: status and headers as set, an empty body if nothing was written.
  Response TakeResponse();

  // Chain.
  void Next();
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

  // Values that middleware hands to later handlers.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Used by the engine when it dispatches; the chain, the engine's own,
  // outlives the request.
  void SetRoute(std::string full_path, Params params, const HandlersChain& chain);
  void SetChain(const HandlersChain& chain);

 private:
  Context() = default;

  Request req_;
  Response res_;
  std::string client_ip_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  Params query_;
  std::string full_path_;
  Params params_;
  const HandlersChain* chain_ = nullptr;
  int64_t index_ = -1;
  bool written_ = false;
  std::map<std::string, std::any, std::less<>> values_;
};

// Parses an application/x-www-form-urlencoded text ('+' is a blank).
utils::Result<Params> ParseUrlEncoded(std::string_view text);

// The parameters that occur exactly once, by name; a name given more than
// once (in the body, the query or both) is left out entirely.
std::map<std::string, std::string, std::less<>> SingleValues(const Params& params);

}  // namespace paysvc::api
