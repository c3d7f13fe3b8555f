#include "utils/time.hpp"

#include <ctime>
#include <limits>
#include <stdexcept>

namespace paysvc::utils {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void Append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Reads exactly n digits at text[pos].
bool Digits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::unexpected<Error> BadTime(std::string_view text) {
  return Fail("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid time");
}

}  // namespace

Time Time::FromUnix(int64_t secs, int64_t nanos, int32_t offset_seconds) {
  Time t;
  t.secs_ = secs + FloorDiv(nanos, kNanosPerSecond);
  t.nanos_ = static_cast<int32_t>(nanos - FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1'000'000);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point t, int32_t offset_seconds) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, kNanosPerSecond), ns - FloorDiv(ns, kNanosPerSecond) * kNanosPerSecond,
                  offset_seconds);
}

Time Time::Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return FromTimePoint(now, static_cast<int32_t>(tm.tm_gmtoff));
}

int64_t Time::UnixMilli() const { return secs_ * 1000 + nanos_ / 1'000'000; }

std::chrono::system_clock::time_point Time::TimePoint() const {
  using Dur = std::chrono::system_clock::duration;
  constexpr int64_t kMaxSecs = std::numeric_limits<Dur::rep>::max() / kNanosPerSecond - 1;
  if (secs_ > kMaxSecs || secs_ < -kMaxSecs) throw std::overflow_error("time out of the clock's range");
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Dur>(std::chrono::seconds(secs_) + std::chrono::nanoseconds(nanos_)));
}

std::string FormatRfc3339(const Time& t) {
  const int64_t local = t.UnixSeconds() + t.OffsetSeconds();
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  // 0000-01-01 and 9999-12-31 counted in days from the epoch.
  if (days < -719528 || days > 2932896) throw std::out_of_range("time: year outside of range [0,9999]");
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  std::string out;
  out.reserve(35);
  Append2(out, static_cast<unsigned>(year / 100));
  Append2(out, static_cast<unsigned>(year % 100));
  out += '-';
  Append2(out, static_cast<unsigned>(ymd.month()));
  out += '-';
  Append2(out, static_cast<unsigned>(ymd.day()));
  out += 'T';
  Append2(out, static_cast<unsigned>(sod / 3600));
  out += ':';
  Append2(out, static_cast<unsigned>(sod / 60 % 60));
  out += ':';
  Append2(out, static_cast<unsigned>(sod % 60));
  if (t.Nanosecond() != 0) {
    std::string frac = std::to_string(t.Nanosecond() + kNanosPerSecond).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int32_t off_min = t.OffsetSeconds() / 60;
  if (off_min == 0) {
    out += 'Z';
  } else {
    const int32_t a = off_min < 0 ? -off_min : off_min;
    out += off_min < 0 ? '-' : '+';
    Append2(out, static_cast<unsigned>(a / 60));
    out += ':';
    Append2(out, static_cast<unsigned>(a % 60));
  }
  return out;
}

Result<Time> ParseRfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second)) {
    return BadTime(text);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return BadTime(text);
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return BadTime(text);
    }
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return BadTime(text);
  }
  if (pos != text.size()) return BadTime(text);

  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return BadTime(text);
  const int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return Time::FromUnix(local - offset, nanos, offset);
}

}  // namespace paysvc::utils
