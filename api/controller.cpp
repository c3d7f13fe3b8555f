#include "api/controller.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>

#include "api/api.hpp"
#include "api/console.hpp"
#include "utils/printer.hpp"

namespace paysvc::api {

namespace {

// The failure guard's dump is cut at this size.
constexpr std::size_t kStackDumpBytes = 65536;

enum class WrapKind { kPlain, kJwt, kJwtTest };

// A signed decimal integer ("+7", "-3", "42") with at most one sign;
// nullopt when it does not parse.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars would take the "-3" of "+-3".
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void Guard(Context& c, WrapKind kind, const std::string& failure) {
  PrintLine("recover success.");
  PrintLine(failure);
  PrintLine("buf " + StackDump(kStackDumpBytes));
  // A recovered failure is worth seeing at once, before whatever comes next.
  utils::FlushConsole();
  WriteResult(c, NewFailResultWithData(kind == WrapKind::kJwtTest ? "error" : "系统异常", RawJson::String(failure)));
}

HandlerFunc Wrap(Handler handler, const Service& service, WrapKind kind) {
  return [handler = std::move(handler), svc = &service, kind](Context& c) {
    try {
      std::optional<JWTUser> user;
      if (kind == WrapKind::kJwt) {
        if (const auto* claims = c.GetAs<boost::json::object>(kJwtPayloadKey)) user = IdentityFromClaims(*claims);
      } else if (kind == WrapKind::kJwtTest) {
        JWTUser u;
        u.ID = svc->DebugUserId;
        u.Phone = svc->DebugUserPhone;
        u.Parent = svc->DebugUserId;
        u.Role = svc->DebugUserRole;
        user = std::move(u);
      }
      ApiSession session{svc, std::move(user)};
      HandlerReply reply = handler(c, session);
      if (!reply) {
        const HandlerError& err = reply.error();
        if (kind != WrapKind::kPlain) PrintLine(err.Text());
        if (auto code = err.HttpCode()) {
          WriteResult(c, NewFailResultWithCode(err.Text(), *code));
        } else {
          WriteResult(c, NewFailResult(err.Text()));
        }
        return;
      }
      if (reply->has_value()) {
        WriteResult(c, NewOkResult(std::move(**reply)));
        return;
      }
      // Plain and token routes write nothing, so a handler may answer itself.
      if (kind == WrapKind::kJwtTest) WriteResult(c, NewOkResult(std::nullopt));
    } catch (const std::exception& e) {
      Guard(c, kind, e.what());
    } catch (...) {
      Guard(c, kind, "unknown failure (not a std::exception)");
    }
  };
}

}  // namespace

void JWTUser::WriteJson(utils::JsonWriter& w) const {
  w.BeginObject()
      .Field("id", ID)
      .Field("parent", Parent)
      .Field("phone", Phone)
      .Field("role", Role)
      .Field("perms", Perms)
      .Field("state", State)
      .EndObject();
}

RawJson JWTUser::ToJson() const {
  utils::JsonWriter w;
  WriteJson(w);
  return RawJson::Of(std::move(w));
}

std::string HTTPResult::ToJson() const {
  utils::JsonWriter w;
  w.BeginObject().Field("errorNo", ErrorNo).Key("result");
  if (Result) {
    w.Raw(Result->text);
  } else {
    w.Null();
  }
  w.Field("errorDesc", ErrorDesc).EndObject();
  return w.Take();
}

HTTPResult NewOkResult(std::optional<RawJson> result) { return HTTPResult{200, std::move(result), ""}; }
HTTPResult NewFailResult(std::string desc) { return HTTPResult{500, std::nullopt, std::move(desc)}; }
HTTPResult NewFailResultWithData(std::string desc, std::optional<RawJson> data) {
  return HTTPResult{500, std::move(data), std::move(desc)};
}
HTTPResult NewFailResultWithCode(std::string desc, int32_t code) {
  return HTTPResult{code, std::nullopt, std::move(desc)};
}
HTTPError NewError(std::string desc) { return HTTPError{500, std::move(desc)}; }

void WriteResult(Context& c, const HTTPResult& r) { c.JSON(200, r.ToJson()); }

void ResultSuc(Context& c, std::optional<RawJson> data) { WriteResult(c, NewOkResult(std::move(data))); }

void ResultFail401(Context& c, std::string msg, std::optional<RawJson> data) {
  WriteResult(c, HTTPResult{401, std::move(data), std::move(msg)});
}

PageQuery UtilQueryPageSize(const Context& c) {
  PageQuery q;
  std::string page = c.Query("page");
  std::string size = c.Query("size");
  q.page = page.empty() ? 1 : ParseInt64(page).value_or(0);
  q.size = size.empty() ? 10 : ParseInt64(size).value_or(0);
  std::string query = c.Query("query");
  if (!query.empty()) {
    auto parsed = utils::ParseJson(query);
    if (parsed && parsed->is_object()) q.query = repo::MapFromJson(parsed->as_object());
  }
  return q;
}

int32_t TruncateToInt32(const boost::json::value& v) {
  int64_t whole = 0;
  if (v.is_int64()) {
    whole = v.get_int64();
  } else if (v.is_uint64()) {
    whole = static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    double d = v.get_double();
    // Out of the 64-bit range the conversion the platform relies on gives 0 in the low bits.
    whole = (d > -9223372036854775808.0 && d < 9223372036854775808.0) ? static_cast<int64_t>(d) : 0;
  } else {
    throw std::invalid_argument("claim \"state\" is not a number");
  }
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

std::optional<JWTUser> IdentityFromClaims(const boost::json::object& claims) {
  const boost::json::value* id = claims.if_contains("id");
  if (id == nullptr || id->is_null()) return std::nullopt;
  auto text = [&claims](std::string_view key) -> std::string {
    const boost::json::value* v = claims.if_contains(key);
    if (v == nullptr || !v->is_string()) throw std::invalid_argument("claim \"" + std::string(key) + "\" is not a text");
    return std::string(v->as_string());
  };
  JWTUser u;
  u.ID = text("id");
  u.Phone = text("phone");
  u.Role = text("role");
  u.Parent = text("parent");
  const boost::json::value* state = claims.if_contains("state");
  if (state == nullptr) throw std::invalid_argument("claim \"state\" is missing");
  u.State = TruncateToInt32(*state);
  return u;
}

HandlerFunc ResultWrapper(Handler handler, const Service& service) {
  return Wrap(std::move(handler), service, WrapKind::kPlain);
}
HandlerFunc ResultJWTWrapper(JWTHander handler, const Service& service) {
  return Wrap(std::move(handler), service, WrapKind::kJwt);
}
HandlerFunc ResultJWTTestWrapper(JWTHander handler, const Service& service) {
  return Wrap(std::move(handler), service, WrapKind::kJwtTest);
}

}  // namespace paysvc::api
