#include "internal/base/walltime.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero time is a real instant long before the epoch, so second 0 does not count as zero, and
  // neither does a time one nanosecond later.
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_OK(parsed);
  EXPECT_TRUE(parsed->IsZero());
  EXPECT_EQ(*parsed, zero);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(nanoseconds(1)).IsZero());
}

// Compares both text forms of one instant, with and without the fraction.
TEST(TimeTest, Format) {
  struct Case {
    Time t;
    std::string_view nano, whole;
  };
  // The cases cover carries, offsets and leap years. FromUnix(0, -1) borrows a second and shows
  // 23:59:59.999999999 of the day before. Offsets of -05:30 and +01:00 put second 1709251199 on
  // different dates. 2000 has a 29 February by the 400-year rule, whereas in 2100 the day after 28
  // February is 1 March.
  const Case cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1797227278, 123'000'000), "2026-12-14T05:47:58.123Z", "2026-12-14T05:47:58Z"},
      {Time::FromUnix(1797227278, 1), "2026-12-14T05:47:58.000000001Z", "2026-12-14T05:47:58Z"},
      {Time::FromUnix(1797227278, 999'999'999), "2026-12-14T05:47:58.999999999Z", "2026-12-14T05:47:58Z"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(0, -1), "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {Time::FromUnix(1709251199).In(-5 * 3600 - 1800), "2024-02-29T18:29:59-05:30", "2024-02-29T18:29:59-05:30"},
      {Time::FromUnix(1709251199, 500'000'000).In(3600), "2024-03-01T00:59:59.5+01:00", "2024-03-01T00:59:59+01:00"},
      {Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(4107542400), "2100-03-01T00:00:00Z", "2100-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    // Whole seconds are cut, not rounded: 58.999999999 still shows 58.
    EXPECT_EQ(c.t.FormatRFC3339(), c.whole);
  }
}

TEST(TimeTest, ParseValid) {
  struct Case {
    std::string_view in;
    int64_t unix;
    int32_t nanos;
    int offset;
    // Kept apart from the input because the text is normalised: lower-case letters become
    // capitals, trailing zeros go, and both +00:00 and -00:00 come back as Z.
    std::string_view formatted;  // FormatRFC3339Nano of the result
  };
  // A zone ahead of UTC makes the instant earlier: midnight at +23:59 lies (23 * 60 + 59) * 60 =
  // 86340 seconds before midnight UTC. With 01:00 at +01:00 on the first day of year 1, the result
  // is the zero instant shown at another offset.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-12-14T05:47:58.123Z", 1797227278, 123'000'000, 0, "2026-12-14T05:47:58.123Z"},
      {"2026-12-14t05:47:58.123z", 1797227278, 123'000'000, 0, "2026-12-14T05:47:58.123Z"},
      {"2026-12-14T05:47:58.100000000Z", 1797227278, 100'000'000, 0, "2026-12-14T05:47:58.1Z"},
      {"2026-12-14T05:47:58.000000001Z", 1797227278, 1, 0, "2026-12-14T05:47:58.000000001Z"},
      {"2026-12-14T05:47:58.0Z", 1797227278, 0, 0, "2026-12-14T05:47:58Z"},
      {"2024-02-29T18:29:59-05:30", 1709251199, 0, -19800, "2024-02-29T18:29:59-05:30"},
      {"2024-03-01T00:59:59.5+01:00", 1709251199, 500'000'000, 3600, "2024-03-01T00:59:59.5+01:00"},
      {"2024-01-01T00:00:00+00:00", 1704067200, 0, 0, "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00-00:00", 1704067200, 0, 0, "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00+23:59", 1704067200 - 86340, 0, 86340, "2024-01-01T00:00:00+23:59"},
      {"2000-02-29T12:00:00Z", 951825600, 0, 0, "2000-02-29T12:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999'999'999, 0, "9999-12-31T23:59:59.999999999Z"},
      {"0001-01-01T01:00:00+01:00", -62135596800, 0, 3600, "0001-01-01T01:00:00+01:00"},
      // Digits below a nanosecond are cut off, not rounded.
      {"2026-12-14T05:47:58.1234567890Z", 1797227278, 123'456'789, 0, "2026-12-14T05:47:58.123456789Z"},
      {"2026-12-14T05:47:58.999999999999+01:00", 1797223678, 999'999'999, 3600, "2026-12-14T05:47:58.999999999+01:00"},
      {"2026-12-14T05:47:58.0000000009Z", 1797227278, 0, 0, "2026-12-14T05:47:58Z"},
  };
  for (const auto& c : cases) {
    auto got = Time::ParseRFC3339(c.in);
    // Stops the test on a failed parse, since the lines below read the value.
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(got->Unix(), c.unix) << c.in;
    EXPECT_EQ(got->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(got->OffsetSeconds(), c.offset) << c.in;
    EXPECT_EQ(got->FormatRFC3339Nano(), c.formatted) << c.in;
  }
}

// The reason matters as much as the refusal, because the parser reports the first check that
// fails: form, then date and time ranges, then fraction and zone.
TEST(TimeTest, ParseInvalid) {
  struct Case {
    std::string_view in;
    std::string_view reason;
  };
  // A time without a zone has 19 characters and fails the minimum length of 20, but once a
  // fraction follows, the length passes and the missing zone is what gets reported. "+024" has the
  // right shape and fails as digits. 1900 is divisible by 100 but not by 400, so it has no 29
  // February.
  const Case cases[] = {
      {"", "want the form"},
      {"abc", "want the form"},
      {"2024-01-01", "want the form"},
      {"2024-01-01T00:00:00", "want the form"},
      {"2024-01-01 00:00:00Z", "want the form"},
      {"2024/01/01T00:00:00Z", "want the form"},
      {"24-01-01T00:00:00Z", "want the form"},
      {"2024-1-01T00:00:00Z", "want the form"},
      {"+024-01-01T00:00:00Z", "want the form"},
      {"2024-01-01T0a:00:00Z", "want the form"},
      {"2024-00-10T00:00:00Z", "month out of range"},
      {"2024-13-10T00:00:00Z", "month out of range"},
      {"2024-01-00T00:00:00Z", "day out of range"},
      {"2024-01-32T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2024-04-31T00:00:00Z", "day out of range"},
      {"2024-01-01T24:00:00Z", "hour out of range"},
      {"2024-01-01T00:60:00Z", "minute out of range"},
      {"2024-01-01T00:00:60Z", "second out of range"},
      {"2024-01-01T00:00:00.Z", "at least one digit"},
      {"2024-01-01T00:00:00.+01:00", "at least one digit"},
      {"2024-01-01T00:00:00.1234567890", "zone"},
      {"2024-01-01T00:00:00.5", "zone"},
      {"2024-01-01T00:00:00ZZ", "zone"},
      {"2024-01-01T00:00:00Z ", "zone"},
      {"2024-01-01T00:00:00+0100", "zone"},
      {"2024-01-01T00:00:00+01", "zone"},
      {"2024-01-01T00:00:00 +01:00", "zone"},
      {"2024-01-01T00:00:00+1:00", "zone"},
      {"2024-01-01T00:00:00+24:00", "zone offset out of range"},
      {"2024-01-01T00:00:00-01:60", "zone offset out of range"},
      {"2024-01-01T00:00:00UTC", "zone"},
  };
  for (const auto& c : cases) {
    auto got = Time::ParseRFC3339(c.in);
    EXPECT_THAT(got, IsErrorWith(std::string(c.reason))) << c.in;
    // EXPECT_THAT lets the test go on after a mismatch, and error() must not be called on a result
    // that holds a value.
    if (!got) {
      EXPECT_THAT(got.error().message(), testing::StartsWith("parsing time \"")) << c.in;
    }
  }
}

TEST(TimeTest, HTTPDate) {
  EXPECT_EQ(Time::FromUnix(784111777).FormatHTTPDate(), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(Time::FromUnix(1797227278, 999'999'999).In(3600).FormatHTTPDate(), "Mon, 14 Dec 2026 05:47:58 GMT");
  EXPECT_EQ(Time::FromUnix(0).FormatHTTPDate(), "Thu, 01 Jan 1970 00:00:00 GMT");

  struct Case {
    std::string_view text;
    int64_t unix;  // -1: refused
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Mon, 14 Dec 2026 05:47:58 GMT", 1797227278},
      {"", -1},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", -1},        // asctime
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", -1},
      {"Sun,  6 Nov 1994 08:49:37 GMT", -1},
      {"Mon, 06 Nov 1994 08:49:37 GMT", -1},  // wrong weekday
      {"sun, 06 nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Fri, 29 Feb 2023 00:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:60:00 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:60 GMT", -1},
      {"Sun, 06 Nov 1994 08:49:3x GMT", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Time::ParseHTTPDate(c.text);
    if (c.unix < 0) {
      ASSERT_FALSE(t.has_value());
      EXPECT_THAT(t.error().message(), ::testing::StartsWith("parsing time"));
      continue;
    }
    ASSERT_OK(t);
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->OffsetSeconds(), 0);
    EXPECT_EQ(t->FormatHTTPDate(), c.text);
  }
}

TEST(TimeTest, ArithmeticAndComparison) {
  const Time t = Time::FromUnix(1704067200, 250'000'000);
  EXPECT_EQ(t.Add(seconds(1)).Unix(), 1704067201);
  // 250 ms plus 750 ms is exactly one second, so the nanoseconds must wrap to 0 and not stay at
  // 1000000000.
  EXPECT_EQ(t.Add(nanoseconds(750'000'000)), Time::FromUnix(1704067201));
  // One nanosecond more than the fraction is taken away, which borrows from the seconds.
  EXPECT_EQ(t.Add(-nanoseconds(250'000'001)), Time::FromUnix(1704067199, 999'999'999));
  EXPECT_EQ(t.Add(hours(24)).FormatRFC3339Nano(), "2024-01-02T00:00:00.25Z");
  EXPECT_EQ(t.Add(seconds(5)).Sub(t), seconds(5));
  // The seconds are equal here, so the difference comes from the nanoseconds alone.
  EXPECT_EQ(t.Sub(t.Add(nanoseconds(1))), -nanoseconds(1));
  // The distance from the zero time to now does not fit in a Duration.
  EXPECT_EQ(t.Sub(Time()), Duration::max());
  // The two are about 63.8 billion seconds apart and a Duration holds about 9.2 billion; the
  // earlier minus the later ends at the minimum.
  EXPECT_EQ(Time().Sub(t), Duration::min());

  // The same instant at different offsets compares equal.
  auto a = Time::ParseRFC3339("2024-03-01T00:59:59+01:00");
  auto b = Time::ParseRFC3339("2024-02-29T23:59:59Z");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Both are second 1709251199, one shown at +01:00 and one in UTC.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->UTC().FormatRFC3339(), "2024-02-29T23:59:59Z");
  EXPECT_LT(*b, b->Add(nanoseconds(1)));
  EXPECT_GT(*b, Time());
  // Add builds its result through FromUnix, which resets the offset, so it has to be copied back.
  EXPECT_EQ(a->Add(seconds(1)).OffsetSeconds(), 3600);
}

// Needs a machine clock set between 2024 and 2200; the wide bounds avoid any dependence on timing.
TEST(TimeTest, NowIsUTCAndRecent) {
  const Time now = Time::Now();
  EXPECT_EQ(now.OffsetSeconds(), 0);
  EXPECT_GT(now, Time::ParseRFC3339("2024-01-01T00:00:00Z").value());
  EXPECT_LT(now, Time::ParseRFC3339("2200-01-01T00:00:00Z").value());
}

}  // namespace
}  // namespace base
