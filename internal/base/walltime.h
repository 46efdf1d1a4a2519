// Wall-clock points in time with nanosecond precision, and their RFC 3339
// text ("2026-12-14T05:47:58.123Z", "2024-02-29T23:30:00-05:30").
//
// A Time is an instant (seconds since the Unix epoch plus nanoseconds) and a
// UTC offset that only affects how it is shown. Comparisons look at the
// instant alone. Time is a plain value, safe to copy and share between
// threads.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The system clock's current time, in UTC.
  static Time Now();
  // The instant sec seconds plus nsec nanoseconds after 1970-01-01T00:00:00Z,
  // in UTC. nsec may lie outside [0, 1e9); it is carried into the seconds.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);

  // True for the zero time (at any offset).
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  // Whole seconds since the Unix epoch (floored) and the nanoseconds within
  // that second, [0, 999999999].
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // The offset from UTC, in seconds east, with which the time is shown.
  int OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC, with the machine's local offset at that
  // instant (time zone rules as read at the first call), or with the given
  // offset (seconds east of UTC).
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int offsetSeconds) const;

  // t + d. Results beyond the range of int64 seconds saturate.
  Time Add(Duration d) const;
  // t - u; saturates at the limits of Duration (about ±292 years).
  Duration Sub(Time u) const;

  // Instant comparisons; the offset is ignored.
  std::strong_ordering operator<=>(const Time& other) const {
    if (auto c = sec_ <=> other.sec_; c != 0) return c;
    return nsec_ <=> other.nsec_;
  }
  bool operator==(const Time& other) const { return sec_ == other.sec_ && nsec_ == other.nsec_; }

  // RFC 3339 text in the time's own offset: "Z" for offset 0, else ±hh:mm
  // (seconds of an offset are not shown). FormatRFC3339Nano adds the
  // fraction of a second with up to nine digits, trailing zeros dropped and
  // no fraction at all when it is zero; FormatRFC3339 shows whole seconds.
  // Years outside 0000..9999 are written with more digits or a sign and do
  // not parse back.
  std::string FormatRFC3339Nano() const;
  std::string FormatRFC3339() const;

  // Parses "YYYY-MM-DDThh:mm:ss[.f]Z" with 'T' or 't', an optional fraction
  // of one or more digits (truncated to nanoseconds), and 'Z', 'z' or a
  // numeric offset ±hh:mm (hh up to 23).
  // The result keeps the offset of the text. Every field is range-checked
  // (the day against its month, leap years included); second 60 is refused.
  [[nodiscard]] static Result<Time> ParseRFC3339(std::string_view s);

  // The IMF-fixdate of HTTP's Date header, "Sun, 06 Nov 1994 08:49:37 GMT",
  // always in UTC and in whole seconds (the fraction is dropped).
  std::string FormatHTTPDate() const;
  // Parses exactly that form: English day and month names as written there,
  // two-digit day, four-digit year, "GMT". The weekday must be the date's.
  // The result is in UTC. The obsolete forms of RFC 850 and asctime are
  // refused.
  [[nodiscard]] static Result<Time> ParseHTTPDate(std::string_view s);

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  std::string Format(bool withFraction) const;

  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// A source of the current time; Time::Now unless a test replaces it.
using Clock = std::function<Time()>;

// The machine's UTC offset, in seconds east, at the given instant (0 where
// the system cannot tell). One implementation per platform
// (walltime_posix.cc, walltime_windows.cc).
int LocalOffsetAt(int64_t unixSec);

}  // namespace base
