#include "api/session.hpp"

#include <charconv>

#include "api/codec.hpp"
#include "utils/json.hpp"

namespace paysvc::api {

namespace {

// Browsers keep about 4 KB per cookie; anything longer was not made here.
constexpr std::size_t kMaxCookieLength = 4096;

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string Mac(std::string_view key, std::string_view name, std::string_view ts, std::string_view payload) {
  std::string input;
  input.append(name).append("|").append(ts).append("|").append(payload);
  return HmacSha256(key, input);
}

}  // namespace

std::string CookieStore::Encode(std::string_view name, const boost::json::object& values,
                                std::chrono::system_clock::time_point now) const {
  utils::JsonWriter w;
  w.Value(values);
  std::string payload = Base64UrlEncode(w.str());
  std::string ts = std::to_string(Unix(now));
  return payload + "." + ts + "." + Base64UrlEncode(Mac(key_, name, ts, payload));
}

utils::Result<boost::json::object> CookieStore::Decode(std::string_view name, std::string_view cookie,
                                                       std::chrono::system_clock::time_point now) const {
  // Without a key anyone could sign a cookie, so none is trusted.
  if (key_.empty()) return utils::Fail("session cookie: no authentication key");
  if (cookie.size() > kMaxCookieLength) return utils::Fail("session cookie: value too long");
  std::size_t a = cookie.find('.');
  std::size_t b = a == std::string_view::npos ? a : cookie.find('.', a + 1);
  if (b == std::string_view::npos || cookie.find('.', b + 1) != std::string_view::npos) {
    return utils::Fail("session cookie: malformed value");
  }
  std::string_view payload = cookie.substr(0, a);
  std::string_view ts = cookie.substr(a + 1, b - a - 1);
  auto mac = Base64UrlDecode(cookie.substr(b + 1));
  if (!mac || !ConstantTimeEquals(*mac, Mac(key_, name, ts, payload))) {
    return utils::Fail("session cookie: the value is not valid");
  }
  int64_t saved = 0;
  auto [ptr, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), saved);
  if (ec != std::errc() || ptr != ts.data() + ts.size()) return utils::Fail("session cookie: malformed time");
  if (options_.MaxAge > 0 && saved < Unix(now) - options_.MaxAge) return utils::Fail("session cookie: expired");
  auto json = Base64UrlDecode(payload);
  if (!json) return std::unexpected(json.error());
  auto parsed = utils::ParseJson(*json);
  if (!parsed || !parsed->is_object()) return utils::Fail("session cookie: values are not a JSON object");
  return std::move(parsed->as_object());
}

void Session::Load() {
  if (loaded_) return;
  loaded_ = true;
  if (auto cookie = ctx_->Cookie(name_)) {
    if (auto values = store_->Decode(name_, *cookie)) {
      values_ = std::move(*values);
      is_new_ = false;
    }
  }
}

const boost::json::value* Session::Get(std::string_view key) {
  Load();
  return values_.if_contains(key);
}

void Session::Set(std::string_view key, boost::json::value value) {
  Load();
  values_[key] = std::move(value);
}

void Session::Delete(std::string_view key) {
  Load();
  values_.erase(key);
}

void Session::Clear() {
  Load();
  values_.clear();
}

bool Session::IsNew() {
  Load();
  return is_new_;
}

void Session::Save() {
  Load();
  const CookieOptions& o = store_->Options();
  std::string cookie = name_ + "=" + store_->Encode(name_, values_);
  if (!o.Path.empty()) cookie += "; Path=" + o.Path;
  if (!o.Domain.empty()) cookie += "; Domain=" + o.Domain;
  if (o.MaxAge > 0) cookie += "; Max-Age=" + std::to_string(o.MaxAge);
  if (o.MaxAge < 0) cookie += "; Max-Age=0";
  if (o.HttpOnly) cookie += "; HttpOnly";
  if (o.Secure) cookie += "; Secure";
  ctx_->AddHeader("Set-Cookie", cookie);
}

HandlerFunc Sessions(std::string name, std::shared_ptr<const CookieStore> store) {
  return [name = std::move(name), store = std::move(store)](Context& c) {
    c.Set(std::string(kSessionKey), std::make_shared<Session>(name, store, c));
    c.Next();
  };
}

std::shared_ptr<Session> DefaultSession(Context& c) {
  const auto* s = c.GetAs<std::shared_ptr<Session>>(kSessionKey);
  return s ? *s : nullptr;
}

}  // namespace paysvc::api
