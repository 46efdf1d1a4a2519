/*
 * Converts between instants, calendar dates and their RFC 3339 and HTTP texts, with no use of the
 * C library's calendar functions. Formatting splits the seconds into a day number and a second of
 * the day, then turns the day into a date; parsing checks each field and goes the other way. Both
 * directions share a pair of day-count functions that are inverses of each other. Floored division
 * keeps instants before 1970 on the right day, and FromUnix keeps the nanoseconds in [0, 1e9),
 * which comparison and formatting rely on.
 */
#include "internal/base/walltime.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards negative infinity, where C++ division truncates towards zero. Second -1 thus
// falls on day -1, at second 86399 of that day. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March as 0: 31 for
  // April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month, day;
};

// The inverse of DaysFromCivil; the two must change together.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  // Leap days are taken out before dividing by 365. On the era's last day, 146096, this gives
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400, a year too far.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// month must be 1..12, as it indexes the table; callers check it first.
int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Errorf("parsing time {} as RFC 3339: {}", Quote(text), reason);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Sunday comes first to match WeekdayOfDays, whose result is the index.
constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// 0 for Sunday: 1970-01-01 was a Thursday.
int WeekdayOfDays(int64_t days) { return static_cast<int>(days + 4 - FloorDiv(days + 4, 7) * 7); }

// Parses exactly the digits of s; false when s holds anything else.
bool ParseDigits(std::string_view s, int64_t& out) {
  // There is no overflow check: callers pass at most nine digits. An empty s would give true and
  // 0, so callers also fix or check the length.
  out = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return FromUnix(0, sinceEpoch.count());
}

// A negative nsec borrows from the seconds: (0, -1) becomes second -1 with 999999999 nanoseconds.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(nsec - carry * kNanosPerSecond);
  // The sum overflows only when both terms have the same sign, so the sign of sec tells which
  // limit was passed.
  if (__builtin_add_overflow(sec, carry, &t.sec_)) {
    t.sec_ = sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  t.offset_ = 0;
  return t;
}

// The offset is looked up for this instant, not for now, so summer and winter times each get their
// own.
Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

Time Time::In(int offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  // Only the part of d below a second is added here, so the sum stays far from overflow and t.sec_
  // is a carry of -1, 0 or 1. With nsec_ 200000000 and d of -500 ms, the carry is -1 and 700000000
  // nanoseconds remain.
  Time t = FromUnix(0, static_cast<int64_t>(nsec_) + n % kNanosPerSecond);
  int64_t sec = 0;
  // The whole seconds and the carry never have opposite signs, so the sign of n picks the limit.
  if (__builtin_add_overflow(sec_, n / kNanosPerSecond, &sec) || __builtin_add_overflow(sec, t.sec_, &t.sec_)) {
    t.sec_ = n < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  // FromUnix returns UTC, so the offset is put back.
  t.offset_ = offset_;
  return t;
}

Duration Time::Sub(Time u) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = 0, nanos = 0, total = 0;
  // Each step is checked, as the seconds may differ by more than int64 nanoseconds can hold; the
  // order of the instants then gives the sign.
  if (__builtin_sub_overflow(sec_, u.sec_, &secs) || __builtin_mul_overflow(secs, kNanosPerSecond, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<int64_t>(nsec_) - u.nsec_, &total)) {
    return Duration(*this < u ? kMin : kMax);
  }
  return Duration(total);
}

std::string Time::Format(bool withFraction) const {
  int64_t local = 0;
  if (__builtin_add_overflow(sec_, offset_, &local)) local = sec_;  // only at the int64 limits
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t secsOfDay = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);

  std::string out;
  // The sign is written apart because a width of 4 would count it: year -5 becomes "-0005", not
  // "-005".
  if (date.year < 0) {
    out += fmt::format("-{:04}", -date.year);
  } else {
    out += fmt::format("{:04}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, secsOfDay / 3600, secsOfDay / 60 % 60,
                     secsOfDay % 60);
  if (withFraction && nsec_ != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 gives "005000000", trimmed to "005". The
    // loop ends because a nonzero nsec_ has a nonzero digit.
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int minutes = (offset_ < 0 ? -offset_ : offset_) / 60;
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const { return Format(true); }
std::string Time::FormatRFC3339() const { return Format(false); }

Result<Time> Time::ParseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05 is 19 characters, then an optional fraction, then
  // the zone.
  constexpr size_t kDateTimeLen = 19;
  // The size test comes first because the others index s directly. It also leaves at least one
  // character after the seconds, so rest[0] exists below.
  if (s.size() < kDateTimeLen + 1 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::unexpected(ParseError(s, "want the form YYYY-MM-DDThh:mm:ss[.f](Z|+hh:mm)"));
  }
  int64_t year, month, day, hour, minute, second;
  if (!ParseDigits(s.substr(0, 4), year) || !ParseDigits(s.substr(5, 2), month) || !ParseDigits(s.substr(8, 2), day) ||
      !ParseDigits(s.substr(11, 2), hour) || !ParseDigits(s.substr(14, 2), minute) ||
      !ParseDigits(s.substr(17, 2), second)) {
    return std::unexpected(ParseError(s, "want the form YYYY-MM-DDThh:mm:ss[.f](Z|+hh:mm)"));
  }
  // Must precede the day check, which indexes a table by month.
  if (month < 1 || month > 12) return std::unexpected(ParseError(s, "month out of range"));
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) {
    return std::unexpected(ParseError(s, "day out of range"));
  }
  if (hour > 23) return std::unexpected(ParseError(s, "hour out of range"));
  if (minute > 59) return std::unexpected(ParseError(s, "minute out of range"));
  if (second > 59) return std::unexpected(ParseError(s, "second out of range"));

  std::string_view rest = s.substr(kDateTimeLen);
  int64_t nanos = 0;
  if (rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && IsDigit(rest[n])) ++n;
    const size_t digits = n - 1;
    if (digits == 0) return std::unexpected(ParseError(s, "fraction of a second must have at least one digit"));
    // Digits beyond the ninth are below a nanosecond and are dropped.
    const size_t kept = std::min<size_t>(digits, 9);
    ParseDigits(rest.substr(1, kept), nanos);
    // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by 10 eight times,
    // giving 500000000.
    for (size_t i = kept; i < 9; ++i) nanos *= 10;
    rest.remove_prefix(n);
  }

  int offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else {
    int64_t oh, om;
    // The exact size refuses text after the zone and guards the indexing.
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
        !ParseDigits(rest.substr(1, 2), oh) || !ParseDigits(rest.substr(4, 2), om)) {
      return std::unexpected(ParseError(s, "want a zone of Z or +hh:mm after the time"));
    }
    if (oh > 23 || om > 59) return std::unexpected(ParseError(s, "zone offset out of range"));
    offset = static_cast<int>((oh * 60 + om) * 60);
    if (rest[0] == '-') offset = -offset;
  }

  const int64_t local = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset is subtracted: 2024-02-29T23:30:00-05:30 has offset
  // -19800 and is 2024-03-01T05:00:00Z.
  Time t = FromUnix(local - offset, nanos);
  t.offset_ = offset;
  return t;
}

std::string Time::FormatHTTPDate() const {
  // Works from sec_ without offset_, which makes the text UTC whatever offset the time is shown
  // with.
  const int64_t days = FloorDiv(sec_, kSecondsPerDay);
  const int64_t secsOfDay = sec_ - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kWeekdays[WeekdayOfDays(days)], date.day,
                     kMonths[date.month - 1], date.year, secsOfDay / 3600, secsOfDay / 60 % 60, secsOfDay % 60);
}

Result<Time> Time::ParseHTTPDate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  const auto fail = [&](std::string_view reason) -> Result<Time> {
    return std::unexpected(Errorf("parsing time {} as an HTTP date: {}", Quote(s), reason));
  };
  // The length is tested first, so every fixed position below exists.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s.substr(25) != " GMT") {
    return fail("want the form \"Sun, 06 Nov 1994 08:49:37 GMT\"");
  }
  int64_t day, year, hour, minute, second;
  if (!ParseDigits(s.substr(5, 2), day) || !ParseDigits(s.substr(12, 4), year) || !ParseDigits(s.substr(17, 2), hour) ||
      !ParseDigits(s.substr(20, 2), minute) || !ParseDigits(s.substr(23, 2), second)) {
    return fail("want the form \"Sun, 06 Nov 1994 08:49:37 GMT\"");
  }
  // The match is exact, so "nov" or "NOV" is refused.
  const auto month = std::ranges::find(kMonths, s.substr(8, 3));
  if (month == std::end(kMonths)) return fail("unknown month");
  const int monthNumber = static_cast<int>(month - std::begin(kMonths)) + 1;
  if (day < 1 || day > DaysInMonth(year, monthNumber)) return fail("day out of range");
  if (hour > 23 || minute > 59 || second > 59) return fail("time of day out of range");
  const int64_t days = DaysFromCivil(year, monthNumber, day);
  // Compared last, since the weekday can be computed only from a valid date.
  if (s.substr(0, 3) != kWeekdays[WeekdayOfDays(days)]) return fail("weekday does not match the date");
  return FromUnix(days * kSecondsPerDay + hour * 3600 + minute * 60 + second);
}

}  // namespace base
