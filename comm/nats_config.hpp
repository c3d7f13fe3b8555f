// The configuration-service client: values asked and set by key over the bus.
//
//   auto dns = comm::RequestConfigDev(bus, "mongo");              // 5 s
//   auto dns = comm::RequestConfig(bus, "mongo", std::chrono::seconds(1));
//
// The trailing options of every operation are any values; the first one that
// is a std::chrono::duration is the time-out, 5 seconds otherwise.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "comm/nats_bus.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace paysvc::comm {

// Reads choose between normal and dev values by subject; writes share one subject and choose by
// which field of the body is filled.
inline constexpr std::string_view kSubjectRequestConfig = "request.configer";
inline constexpr std::string_view kSubjectRequestConfigDev = "request.configer.dev";
inline constexpr std::string_view kSubjectSetConfig = "set.configer";
inline constexpr Duration kConfigTimeout = std::chrono::seconds(5);

struct ReqConfiger {
  std::string Name;
};
// SetConfigFor fills either Value or DevValue and leaves the other empty.
struct SetConfiger {
  std::string Name;
  std::string Value;
  std::string DevValue;
};
void WriteJson(utils::JsonWriter& w, const ReqConfiger& r);
void WriteJson(utils::JsonWriter& w, const SetConfiger& r);
// Both readers reject anything but a JSON object. Pass a fresh out, since a member without a value
// keeps its old content.
utils::Result<void> ReadJson(const boost::json::value& jv, ReqConfiger& out);
utils::Result<void> ReadJson(const boost::json::value& jv, SetConfiger& out);

namespace detail {

template <class T>
struct IsDuration : std::false_type {};
// Matches a duration of any representation and period, but not a const or reference type, so
// callers strip those first.
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

// Folds over the options from left to right, and the first duration wins: (3s, 500ms) gives
// 3,000,000,000 ns. A bare number such as 3 is ignored, leaving the 5-second default.
template <class... Opts>
Duration TimeoutOf(const Opts&... opts) {
  Duration out = kConfigTimeout;
  bool found = false;
  (
      [&](const auto& o) {
        // Must stay if constexpr: for an option that is not a duration, the cast below would not
        // compile.
        if constexpr (IsDuration<std::remove_cvref_t<decltype(o)>>::value) {
          // The explicit cast also admits floating-point durations, which do not convert
          // implicitly: 0.5 s becomes 500,000,000 ns. Anything finer than a nanosecond is
          // truncated.
          if (!found) out = std::chrono::duration_cast<Duration>(o);
          // A separate flag is needed because an explicit zero duration also counts as found and
          // is passed on as zero.
          found = true;
        }
      }(opts),
      ...);
  (void)found;
  return out;
}

}  // namespace detail

// The templates below only work out the time-out and then call these two plain functions.
utils::Result<std::string> RequestConfigFor(NatsBus& bus, std::string_view subject, std::string_view key,
                                            Duration timeout);
utils::Result<std::string> SetConfigFor(NatsBus& bus, std::string_view key, std::string_view value, bool dev,
                                        Duration timeout);

template <class... Opts>
utils::Result<std::string> RequestConfig(NatsBus& bus, std::string_view key, const Opts&... options) {
  return RequestConfigFor(bus, kSubjectRequestConfig, key, detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::string> RequestConfigDev(NatsBus& bus, std::string_view key, const Opts&... options) {
  return RequestConfigFor(bus, kSubjectRequestConfigDev, key, detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::string> SetConfig(NatsBus& bus, std::string_view key, std::string_view Value,
                                     const Opts&... options) {
  return SetConfigFor(bus, key, Value, false, detail::TimeoutOf(options...));
}
template <class... Opts>
utils::Result<std::string> SetDevConfig(NatsBus& bus, std::string_view key, std::string_view Value,
                                        const Opts&... options) {
  return SetConfigFor(bus, key, Value, true, detail::TimeoutOf(options...));
}

}  // namespace paysvc::comm
