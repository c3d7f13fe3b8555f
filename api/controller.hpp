// The answer envelope of every handler, the handler shapes and the three
// wrappers that turn a handler into a route handler of the router.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/context.hpp"
#include "db/repo/value.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace paysvc::api {

class Service;
struct ApiSession;

using utils::RawJson;

// The caller's identity on token and development routes.
struct JWTUser {
  std::string ID;
  std::string Parent;
  std::string Phone;
  std::string Role;
  std::string Perms;
  int32_t State = 0;

  void WriteJson(utils::JsonWriter& w) const;  // {"id","parent","phone","role","perms","state"}
  RawJson ToJson() const;
};

// An error that carries the envelope code a handler wants.
struct HTTPError {
  int32_t Code = 0;
  std::string Message;

  const std::string& Error() const { return Message; }
};

// The answer envelope {"errorNo","result","errorDesc"}; all three keys are
// always written, "result" as null when there is none.
struct HTTPResult {
  int32_t ErrorNo = 0;
  std::optional<RawJson> Result;
  std::string ErrorDesc;

  const std::string& Error() const { return ErrorDesc; }
  std::string ToJson() const;
};

HTTPResult NewOkResult(std::optional<RawJson> result);
HTTPResult NewFailResult(std::string desc);
HTTPResult NewFailResultWithData(std::string desc, std::optional<RawJson> data);
HTTPResult NewFailResultWithCode(std::string desc, int32_t code);
HTTPError NewError(std::string desc);

// The error side of a handler: an HTTPError keeps its code; any other error
// (a store error, an HTTPResult used as an error) is answered with 500.
class HandlerError {
 public:
  HandlerError(HTTPError e) : text_(std::move(e.Message)), code_(e.Code) {}           // NOLINT: implicit
  HandlerError(utils::Error e) : text_(std::move(e.text)) {}                          // NOLINT
  HandlerError(const HTTPResult& r) : text_(r.ErrorDesc) {}                           // NOLINT

  const std::string& Text() const { return text_; }
  // The code of an HTTPError; nullopt for any other error.
  std::optional<int32_t> HttpCode() const { return code_; }

 private:
  std::string text_;
  std::optional<int32_t> code_;
};

// What a handler gives: a result (or none) or an error.
using HandlerReply = std::expected<std::optional<RawJson>, HandlerError>;

// The two handler shapes; they have the same signature.
using Handler = std::function<HandlerReply(Context&, ApiSession&)>;
using JWTHander = Handler;

// Writes status 200 with NewOkResult(data).
void ResultSuc(Context& c, std::optional<RawJson> data);
// Writes status 200 with {errorNo 401, result data, errorDesc msg}.
void ResultFail401(Context& c, std::string msg, std::optional<RawJson> data);
// Writes status 200 with the envelope.
void WriteResult(Context& c, const HTTPResult& r);

// The list parameters "page" (default 1), "size" (default 10) and "query" (a
// JSON object, default empty). A number that does not parse reads as 0.
struct PageQuery {
  int64_t page = 1;
  int64_t size = 10;
  repo::Map query;
};
PageQuery UtilQueryPageSize(const Context& c);

// Key under which the JWT middleware stores the verified claims (a boost::json::object).
inline constexpr std::string_view kJwtPayloadKey = "JWT_PAYLOAD";

// Route handlers that build the ApiSession, guard the handler against
// failures and answer with the envelope.
HandlerFunc ResultWrapper(Handler handler, const Service& service);
HandlerFunc ResultJWTWrapper(JWTHander handler, const Service& service);
HandlerFunc ResultJWTTestWrapper(JWTHander handler, const Service& service);

// The identity of ResultJWTWrapper read from verified claims: none when "id"
// is absent or null; throws when a claim has another type than it should.
std::optional<JWTUser> IdentityFromClaims(const boost::json::object& claims);

// The float-to-int32 conversion the platform's issuers rely on (truncation, then the
// low 32 bits), without undefined behaviour for values out of range.
int32_t TruncateToInt32(const boost::json::value& number);

}  // namespace paysvc::api
