// An instant with the zone offset it was given in, and its RFC 3339 text.
//
// Records carry their times in this form so that a time read from JSON with
// an offset ("+08:00") is written back with that offset, and so that the
// zero time 0001-01-01T00:00:00Z (the "unset" value of the platform's
// records) is representable: std::chrono::system_clock's nanosecond
// time_point cannot reach year 1. Precision is the nanosecond; the store keeps
// milliseconds (FromUnixMilli / UnixMilli), always in UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace paysvc::utils {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  Time() = default;  // the zero time, 0001-01-01T00:00:00Z

  // nanos may be outside [0, 1e9); it is carried into the seconds.
  static Time FromUnix(int64_t secs, int64_t nanos, int32_t offset_seconds = 0);
  static Time FromUnixMilli(int64_t ms);  // UTC
  static Time FromTimePoint(std::chrono::system_clock::time_point t, int32_t offset_seconds = 0);
  // The current time in the machine's local zone.
  static Time Now();

  // True for the zero instant, whatever the offset.
  bool IsZero() const { return secs_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t UnixSeconds() const { return secs_; }
  int32_t Nanosecond() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  // Milliseconds since the epoch, rounded down (what a BSON date holds).
  int64_t UnixMilli() const;
  // Throws std::overflow_error for instants the clock cannot hold (the zero time among them).
  std::chrono::system_clock::time_point TimePoint() const;

  Time In(int32_t offset_seconds) const { return FromUnix(secs_, nanos_, offset_seconds); }
  Time UTC() const { return In(0); }

  // Same instant; operator== also asks for the same offset.
  bool Equal(const Time& o) const { return secs_ == o.secs_ && nanos_ == o.nanos_; }
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t secs_ = kZeroUnixSeconds;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros
// (none when whole), "Z" for a zero offset. Throws std::out_of_range when the
// year in the time's own offset is outside 0..9999.
std::string FormatRfc3339(const Time& t);

// Strict RFC 3339: "T" and "Z" upper case, a two-digit offset "+hh:mm",
// a fraction of one or more digits (beyond nanoseconds truncated).
Result<Time> ParseRfc3339(std::string_view text);

}  // namespace paysvc::utils
