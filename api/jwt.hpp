// JSON Web Tokens of the service: the verifier of compact HS256 tokens, the
// token middleware with its settings and steps, and the holder UtilsJwt.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.hpp"
#include "api/controller.hpp"
#include "utils/error.hpp"

namespace paysvc::conf {
struct AppConf;
}

namespace paysvc::api {

// The key under which the middleware stores the caller's JWTUser.
inline constexpr std::string_view identityKey = "id";

// The refusal (code 403) of a POST, PUT, DELETE or PATCH whose token came
// from the cookie while a page of another origin sent the request.
inline constexpr std::string_view kCrossSiteCookie = "cookie token is refused for a cross-site request";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Verifies a compact token signed with HS256 under `key` and gives its claims.
// Texts of the refusals: "token contains an invalid number of segments",
// "invalid signing algorithm" (any other known algorithm, "none" included),
// "signing method (alg) is unavailable." (an unknown or missing "alg"),
// "signature is invalid", "Token is expired" (a numeric "exp" before now),
// and the decoder's text for a segment that is not base64url JSON.
utils::Result<boost::json::object> ParseHs256Token(std::string_view token, std::string_view key, int64_t now_unix);

// header.payload.signature with the two JSON texts as given.
std::string SignHs256Token(std::string_view header_json, std::string_view payload_json, std::string_view key);

struct IssuedToken {
  std::string token;
  std::chrono::system_clock::time_point expire;
};

// The token middleware: its settings and the steps it calls.
struct JwtMiddleware : std::enable_shared_from_this<JwtMiddleware> {
  std::string Realm;
  std::string SigningAlgorithm = "HS256";
  std::string Key;  // secret: never printed
  std::chrono::seconds Timeout{0};
  std::string IdentityKey;
  std::string TokenLookup;
  std::string TokenHeadName;
  Clock TimeFunc;
  // Origins besides the service's own whose pages may send state-changing
  // requests authorised by the cookie token ("https://shop.example").
  std::vector<std::string> AllowedOrigins;

  // Identity to claims, when a token is issued (nullptr: not a JWTUser, no claims).
  std::function<boost::json::object(const JWTUser*)> PayloadFunc;
  // Claims (stored under kJwtPayloadKey) to identity; the error is the
  // refusal's text.
  std::function<utils::Result<JWTUser>(Context&)> IdentityHandler;
  std::function<bool(const JWTUser&, Context&)> Authorizator;
  std::function<std::string(const std::string& error, Context&)> HTTPStatusMessageFunc;
  std::function<void(Context&, int code, const std::string& message)> Unauthorized;

  // Checks the settings; the error text is the reason ("secret key is required").
  utils::Result<void> MiddlewareInit();
  // The token check in front of a route's handlers.
  HandlerFunc MiddlewareFunc() const;
  // Signs a token for data (nullptr: no identity claims).
  utils::Result<IssuedToken> TokenGenerator(const JWTUser* data) const;
  // The token of the request, from the sources of TokenLookup in order;
  // from, when given, is set to the source tried last ("header", "query",
  // "cookie"), the token's own when there is one.
  utils::Result<std::string> ParseTokenString(const Context& c, std::string* from = nullptr) const;

 private:
  void Refuse(Context& c, int code, const std::string& error) const;
};

// The holder built once inside the HTTP service.
class UtilsJwt {
 public:
  explicit UtilsJwt(std::shared_ptr<JwtMiddleware> mw) : jwt(std::move(mw)) {}

  HandlerFunc MiddleFunc() const;
  // (token, expiry) for data; nullopt data gives a token without identity claims.
  utils::Result<IssuedToken> JwtCreateToken(const std::optional<JWTUser>& data) const;
  const JwtMiddleware& Middleware() const { return *jwt; }

 private:
  std::shared_ptr<JwtMiddleware> jwt;
};

// The error-returning form: the holder with the service's settings and steps
// for the signing key `key` (raw bytes), or the reason it cannot be built.
// `now` replaces the system clock (tests).
utils::Result<std::shared_ptr<UtilsJwt>> MakeUtilsJwt(std::string key, Clock now = {},
                                                      std::vector<std::string> allowed_origins = {});

// The holder from the configuration's Jwt.Key and Http.AllowedOrigins.
utils::Result<std::shared_ptr<UtilsJwt>> NewUitlsJwt(const conf::AppConf& conf);

}  // namespace paysvc::api
