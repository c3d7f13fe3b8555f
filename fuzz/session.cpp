// Session cookies: a cookie the service issued reads back as the session it
// holds, and the issued cookie with one byte changed, cut short or one byte
// more reads as no session. (Padding added to the signature segment is read
// as base64url allows, and then gives the same session.) A cookie made
// elsewhere and signed with the key reads as a session only when it is well
// formed and in time.
//
// Input: a first byte picking the case; for an issued cookie, two bytes
// placing the change, one byte the change (xor; 0 cuts, 1 inserts), then the
// session's values as JSON; for a cookie made elsewhere, "values.time" as
// the cookie carries them.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>

#include "api/codec.hpp"
#include "api/session.hpp"
#include "fuzz/check.hpp"
#include "utils/json.hpp"

namespace {

using paysvc::api::CookieStore;

constexpr std::string_view kName = "dcsession";
constexpr std::string_view kKey = "session-key!";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

const CookieStore& Store() {
  static const CookieStore store{std::string(kKey)};
  return store;
}

std::string Json(const boost::json::object& values) {
  paysvc::utils::JsonWriter w;
  w.Value(values);
  return w.Take();
}

void Issued(const uint8_t* data, size_t size) {
  if (size < 3) return;
  auto parsed = paysvc::utils::ParseJson(FuzzText(data + 3, size - 3));
  if (!parsed || !parsed->is_object()) return;
  const boost::json::object& values = parsed->as_object();
  const std::string cookie = Store().Encode(kName, values, kNow);
  auto read = Store().Decode(kName, cookie, kNow);
  if (cookie.size() > 4096) {
    FUZZ_CHECK(!read, "a cookie too long for a browser is not read");
    return;
  }
  FUZZ_CHECK(read.has_value(), "an issued cookie reads back");
  // The session as the writer writes it (2.0 as 2, -0 reading back as 0).
  const boost::json::value written = paysvc::utils::ParseJson(Json(values)).value();
  FUZZ_CHECK(*read == written.as_object(), "an issued cookie holds the session it was issued for");
  FUZZ_CHECK(!Store().Decode("othersession", cookie, kNow), "a cookie is read only under its own name");
  FUZZ_CHECK(!CookieStore("another-key!").Decode(kName, cookie, kNow), "a cookie is read only with its key");

  const std::size_t pos = ((std::size_t{data[0]} << 8) | data[1]) % (cookie.size() + 1);
  std::string changed = cookie;
  if (data[2] == 0) {
    if (pos == cookie.size()) return;
    changed.resize(pos);
  } else if (data[2] == 1) {
    changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<char>(data[0]));
  } else {
    if (pos == cookie.size()) return;
    changed[pos] = static_cast<char>(changed[pos] ^ data[2]);
  }
  auto forged = Store().Decode(kName, changed, kNow);
  if (!forged) return;
  const bool padded = changed.size() == cookie.size() + 1 && changed.back() == '=' && changed.starts_with(cookie);
  FUZZ_CHECK(padded, "a changed cookie reads as no session");
  FUZZ_CHECK(*forged == *read, "a padded cookie holds the same session");
}

void MadeElsewhere(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return;
  const std::string_view payload = text.substr(0, dot);
  const std::string_view ts = text.substr(dot + 1);
  const std::string cookie = std::string(text) + "." +
                             paysvc::api::Base64UrlEncode(paysvc::api::HmacSha256(
                                 kKey, std::string(kName) + "|" + std::string(ts) + "|" + std::string(payload)));
  auto read = Store().Decode(kName, cookie, kNow);
  int64_t saved = 0;
  const auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), saved);
  const bool in_time = ec == std::errc() && end == ts.data() + ts.size() &&
                       saved >= 1700000000 - Store().Options().MaxAge;
  auto json = paysvc::api::Base64UrlDecode(payload);
  auto values = json ? paysvc::utils::ParseJson(*json) : paysvc::utils::Result<boost::json::value>();
  const bool well_formed = cookie.size() <= 4096 && ts.find('.') == std::string_view::npos && json && values &&
                           values->is_object();
  FUZZ_CHECK(read.has_value() == (well_formed && in_time), "a signed cookie reads when well formed and in time");
  if (read) FUZZ_CHECK(*read == values->as_object(), "a signed cookie holds its values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    MadeElsewhere(FuzzText(data + 1, size - 1));
  } else {
    Issued(data + 1, size - 1);
  }
  return 0;
}
