#include "api/jwt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "api/codec.hpp"
#include "api/console.hpp"
#include "api/middleware.hpp"
#include "conf/app_conf.hpp"
#include "utils/json.hpp"

namespace paysvc::api {

namespace {

constexpr std::string_view kHs256 = "HS256";

// Algorithms a verifier knows by name; any of them but HS256 is refused as
// "invalid signing algorithm", an unknown name as unavailable.
constexpr std::string_view kKnownAlgorithms[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
                                                 "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

// A JSON number as whole seconds, truncated; saturated outside the range.
int64_t NumberToInt64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  double d = v.get_double();
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

utils::Result<boost::json::object> DecodeSegmentObject(std::string_view seg, std::string_view what) {
  auto raw = Base64UrlDecode(seg);
  if (!raw) return std::unexpected(raw.error());
  auto parsed = utils::ParseJson(*raw);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return utils::Fail(std::string("token ") + std::string(what) + " is not a JSON object");
  return std::move(parsed->as_object());
}

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Writes an object with its keys in byte order, as the platform's issuers do.
std::string SortedJson(const boost::json::object& obj) {
  std::vector<std::string_view> keys;
  for (const auto& kv : obj) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  utils::JsonWriter w;
  w.BeginObject();
  for (std::string_view k : keys) w.Key(k).Value(obj.at(k));
  w.EndObject();
  return w.Take();
}

const boost::json::object& Claims(const Context& c) {
  const auto* claims = c.GetAs<boost::json::object>(kJwtPayloadKey);
  if (claims == nullptr) throw std::logic_error("no verified token claims in the request context");
  return *claims;
}

utils::Result<std::string> RequireText(const boost::json::object& claims, std::string_view key) {
  const boost::json::value* v = claims.if_contains(key);
  if (v == nullptr || !v->is_string()) {
    std::string kind = v == nullptr ? "missing" : (v->is_null() ? "null" : "not a text");
    return utils::Fail(fmt::format("claim \"{}\" is {}", key, kind));
  }
  return std::string(v->as_string());
}

std::vector<std::pair<std::string, std::string>> ParseLookup(std::string_view lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  while (!lookup.empty()) {
    std::size_t comma = lookup.find(',');
    std::string_view item = lookup.substr(0, comma);
    lookup = comma == std::string_view::npos ? std::string_view() : lookup.substr(comma + 1);
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::string(trim(item.substr(0, colon))), std::string(trim(item.substr(colon + 1))));
  }
  return out;
}

bool ChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

}  // namespace

utils::Result<boost::json::object> ParseHs256Token(std::string_view token, std::string_view key, int64_t now_unix) {
  std::vector<std::string_view> parts;
  std::string_view rest = token;
  while (true) {
    std::size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 3) return utils::Fail("token contains an invalid number of segments");

  auto header = DecodeSegmentObject(parts[0], "header");
  if (!header) return std::unexpected(header.error());
  auto claims = DecodeSegmentObject(parts[1], "claims");
  if (!claims) return std::unexpected(claims.error());

  const boost::json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return utils::Fail("signing method (alg) is unavailable.");
  std::string_view alg_name = alg->as_string();
  if (std::find(std::begin(kKnownAlgorithms), std::end(kKnownAlgorithms), alg_name) == std::end(kKnownAlgorithms)) {
    return utils::Fail("signing method (alg) is unavailable.");
  }
  // Only the configured algorithm is ever verified; "none" never is.
  if (alg_name != kHs256) return utils::Fail("invalid signing algorithm");

  // Time claims first; a bad signature outranks them in the error text.
  std::optional<std::string> failure;
  if (const auto* exp = claims->if_contains("exp"); exp != nullptr && exp->is_number()) {
    int64_t e = NumberToInt64(*exp);
    if (e != 0 && now_unix > e) failure = "Token is expired";
  }
  if (const auto* iat = claims->if_contains("iat"); iat != nullptr && iat->is_number()) {
    int64_t i = NumberToInt64(*iat);
    if (i != 0 && now_unix < i) failure = "Token used before issued";
  }
  if (const auto* nbf = claims->if_contains("nbf"); nbf != nullptr && nbf->is_number()) {
    int64_t n = NumberToInt64(*nbf);
    if (n != 0 && now_unix < n) failure = "token is not valid yet";
  }

  auto sig = Base64UrlDecode(parts[2]);
  if (!sig) {
    failure = sig.error().text;
  } else {
    std::string signing_input(token.substr(0, parts[0].size() + 1 + parts[1].size()));
    if (!ConstantTimeEquals(*sig, HmacSha256(key, signing_input))) failure = "signature is invalid";
  }
  if (failure) return utils::Fail(*failure);
  return std::move(*claims);
}

std::string SignHs256Token(std::string_view header_json, std::string_view payload_json, std::string_view key) {
  std::string input = Base64UrlEncode(header_json) + "." + Base64UrlEncode(payload_json);
  return input + "." + Base64UrlEncode(HmacSha256(key, input));
}

utils::Result<void> JwtMiddleware::MiddlewareInit() {
  if (TokenLookup.empty()) TokenLookup = "header:Authorization";
  if (SigningAlgorithm.empty()) SigningAlgorithm = std::string(kHs256);
  if (SigningAlgorithm != kHs256) return utils::Fail("invalid signing algorithm");
  if (Timeout.count() == 0) Timeout = std::chrono::hours(1);
  if (!TimeFunc) TimeFunc = [] { return std::chrono::system_clock::now(); };
  TokenHeadName = TokenHeadName.empty() ? "Bearer" : TokenHeadName;
  if (!Authorizator) Authorizator = [](const JWTUser&, Context&) { return true; };
  if (!HTTPStatusMessageFunc) HTTPStatusMessageFunc = [](const std::string& e, Context&) { return e; };
  if (Realm.empty()) Realm = "jwt";
  if (IdentityKey.empty()) IdentityKey = std::string(identityKey);
  if (!IdentityHandler || !Unauthorized || !PayloadFunc) return utils::Fail("the token steps are incomplete");
  if (Key.empty()) return utils::Fail("secret key is required");
  return utils::Ok();
}

utils::Result<std::string> JwtMiddleware::ParseTokenString(const Context& c, std::string* from) const {
  std::string token;
  std::optional<std::string> err;
  for (const auto& [source, name] : ParseLookup(TokenLookup)) {
    if (!token.empty()) break;
    if (from != nullptr) *from = source;
    utils::Result<std::string> r = utils::Fail("");
    if (source == "header") {
      std::string_view value = c.GetHeader(name);
      if (value.empty()) {
        r = utils::Fail("auth header is empty");
      } else {
        std::size_t blank = value.find(' ');
        if (blank == std::string_view::npos || value.substr(0, blank) != TokenHeadName) {
          r = utils::Fail("auth header is invalid");
        } else {
          r = std::string(value.substr(blank + 1));
        }
      }
    } else if (source == "query") {
      std::string v = c.Query(name);
      if (v.empty()) {
        r = utils::Fail("query token is empty");
      } else {
        r = std::move(v);
      }
    } else if (source == "cookie") {
      std::string v = c.Cookie(name).value_or("");
      if (v.empty()) {
        r = utils::Fail("cookie token is empty");
      } else {
        r = std::move(v);
      }
    } else {
      continue;
    }
    if (r) {
      token = std::move(*r);
      err.reset();
    } else {
      token.clear();
      err = r.error().text;
    }
  }
  if (err) return utils::Fail(*err);
  return token;
}

void JwtMiddleware::Refuse(Context& c, int code, const std::string& error) const {
  c.Header("WWW-Authenticate", "JWT realm=" + Realm);
  c.Abort();
  Unauthorized(c, code, HTTPStatusMessageFunc(error, c));
}

HandlerFunc JwtMiddleware::MiddlewareFunc() const {
  auto self = shared_from_this();
  return [self](Context& c) {
    std::string source;
    auto token = self->ParseTokenString(c, &source);
    if (!token) return self->Refuse(c, 401, token.error().text);
    // A browser sends the cookie with whatever another page makes it send;
    // only a token the caller put in the request itself shows intent.
    if (source == "cookie" && ChangesState(c.Method()) && FromAnotherOrigin(c, self->AllowedOrigins)) {
      return self->Refuse(c, 403, std::string(kCrossSiteCookie));
    }
    int64_t now = UnixSeconds(self->TimeFunc());
    auto claims = ParseHs256Token(*token, self->Key, now);
    if (!claims) return self->Refuse(c, 401, claims.error().text);
    const boost::json::value* exp = claims->if_contains("exp");
    if (exp == nullptr) return self->Refuse(c, 400, "missing exp field");
    if (!exp->is_number()) return self->Refuse(c, 400, "exp must be float64 format");
    if (NumberToInt64(*exp) < now) return self->Refuse(c, 401, "token is expired");

    c.Set(std::string(kJwtPayloadKey), std::move(*claims));
    // Signed claims of the wrong types identify nobody: refused like any
    // token that does not verify.
    auto identity_or = self->IdentityHandler(c);
    if (!identity_or) return self->Refuse(c, 401, identity_or.error().text);
    JWTUser identity = std::move(*identity_or);
    c.Set(self->IdentityKey, identity);
    if (!self->Authorizator(identity, c)) {
      return self->Refuse(c, 403, "you don't have permission to access this resource");
    }
    c.Next();
  };
}

utils::Result<IssuedToken> JwtMiddleware::TokenGenerator(const JWTUser* data) const {
  boost::json::object claims = PayloadFunc(data);
  auto now = TimeFunc();
  auto expire = now + Timeout;
  claims["exp"] = UnixSeconds(expire);
  claims["orig_iat"] = UnixSeconds(now);
  std::string token = SignHs256Token(R"({"alg":"HS256","typ":"JWT"})", SortedJson(claims), Key);
  return IssuedToken{std::move(token), std::chrono::floor<std::chrono::seconds>(expire)};
}

HandlerFunc UtilsJwt::MiddleFunc() const { return jwt->MiddlewareFunc(); }

utils::Result<IssuedToken> UtilsJwt::JwtCreateToken(const std::optional<JWTUser>& data) const {
  return jwt->TokenGenerator(data ? &*data : nullptr);
}

utils::Result<std::shared_ptr<UtilsJwt>> MakeUtilsJwt(std::string key, Clock now,
                                                      std::vector<std::string> allowed_origins) {
  auto mw = std::make_shared<JwtMiddleware>();
  mw->AllowedOrigins = std::move(allowed_origins);
  mw->Realm = "pelion";
  mw->SigningAlgorithm = std::string(kHs256);
  mw->Key = std::move(key);
  mw->Timeout = std::chrono::hours(24);
  mw->IdentityKey = std::string(identityKey);
  mw->TokenLookup = "header: Authorization, query: token, cookie: jwt";
  mw->TokenHeadName = "Bearer";
  mw->TimeFunc = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });

  mw->PayloadFunc = [](const JWTUser* u) {
    boost::json::object claims;
    if (u == nullptr) return claims;
    claims["id"] = u->ID;
    claims["phone"] = u->Phone;
    claims["role"] = u->Role;
    claims["parent"] = u->Parent;
    claims["state"] = u->State;
    return claims;
  };
  mw->IdentityHandler = [](Context& c) -> utils::Result<JWTUser> {
    const boost::json::object& claims = Claims(c);
    JWTUser u;
    for (auto [key, field] : {std::pair{"id", &u.ID}, std::pair{"phone", &u.Phone}, std::pair{"role", &u.Role},
                              std::pair{"parent", &u.Parent}}) {
      auto text = RequireText(claims, key);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    if (const boost::json::value* state = claims.if_contains("state")) {
      if (!state->is_number()) return utils::Fail("claim \"state\" is not a number");
      u.State = TruncateToInt32(*state);
    }
    return u;
  };
  mw->Authorizator = [](const JWTUser& u, Context&) { return u.State > 0; };
  mw->HTTPStatusMessageFunc = [](const std::string& e, Context&) {
    PrintLine("HTTPStatusMessageFunc " + e);
    return e;
  };
  mw->Unauthorized = [](Context& c, int code, const std::string& message) {
    if (message == "用户名/密码 不正确") {
      utils::JsonWriter w;
      w.BeginObject().Field("status", int32_t{-1}).Field("token", message).EndObject();
      ResultFail401(c, "账号密码不对", RawJson::Of(std::move(w)));
      return;
    }
    PrintLine("xxxxx");
    PrintLine(message + " " + std::to_string(code));
    utils::JsonWriter w;
    w.BeginObject().Field("status", int32_t{code}).Field("token", message).EndObject();
    ResultFail401(c, message, RawJson::Of(std::move(w)));
  };

  if (auto ok = mw->MiddlewareInit(); !ok) return std::unexpected(ok.error());
  return std::make_shared<UtilsJwt>(std::move(mw));
}

utils::Result<std::shared_ptr<UtilsJwt>> NewUitlsJwt(const conf::AppConf& conf) {
  return MakeUtilsJwt(conf.Jwt.Key, {}, conf.Http.AllowedOrigins);
}

}  // namespace paysvc::api
