/*
 * Checks FormatDuration against a table of canonical texts, ParseDuration against tables of
 * accepted and rejected texts, and then the two against each other. The cases crowd around the
 * points where the code changes branch: the step from one unit to the next, the ends of the signed
 * 64-bit range, and digits too long for a 64-bit accumulator. Each table row goes through one
 * shared loop, so a new case needs only a new row.
 */
#include "internal/base/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The range is lopsided: the magnitude of kMin is 9223372036854775808, one more than kMax. Both
// ends are therefore tested apart, since a limit that is right for one sign is off by one for the
// other.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Rows come in pairs around a unit boundary, such as 999 and 1000 ns. Once hours appear, minutes
// are printed even at zero, hence "1h0m1s", while 60 seconds gives "1m0s" because the seconds part
// is never dropped. In 1001 ns the remainder 1 is padded to "001" before trailing zeros are cut,
// giving "1.001".
TEST(FormatDurationTest, CanonicalText) {
  struct Case {
    Duration in;
    std::string_view want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(10), "10ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1001), "1.001\u00b5s"},
      {milliseconds(1), "1ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(2500), "2.5s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(30), "30s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {seconds(300), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {hours(26) + minutes(3) + milliseconds(4500), "26h3m4.5s"},
      {-seconds(90), "-1m30s"},
      {-milliseconds(500), "-500ms"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// Units may come in any order ("10.5s4m") and either side of the point may be empty (".5s",
// "1.s"). In "0.3333333333333333333h" the exact product lies about 0.0000001 ns below 20 minutes,
// and rounding in double must bring it up before the cast truncates. In the long fraction the
// digits after the first 19 are skipped without raising the scale, so the value stays a tenth of
// an hour.
TEST(ParseDurationTest, Valid) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", -seconds(5)},
      {"+5s", seconds(5)},
      {"1.5h", minutes(90)},
      {"1m30s", seconds(90)},
      {"1h0m0s", hours(1)},
      {"250ms", milliseconds(250)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\u00b5s", microseconds(12)},  // micro sign
      {"13\u03bcs", microseconds(13)},  // Greek small letter mu
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"2m3.4s", milliseconds(123400)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -milliseconds(123400)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"0.3333333333333333333h", minutes(20)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036.854775807s", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},  // long fraction
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // The assertion has to stop the test here, because reading the value of a failed Result is
    // undefined.
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// The overflow rows reach different checks. "2562048h" fails before the multiplication, as 2562047
// whole hours is the most that fits. "9223372036854775807ns1ns" adds up to 2^63, which only a
// negative value may have, so the last check refuses it. Twice 2^63 must fail before the addition,
// or the sum would wrap to 0. "00" lacks a unit because the bare-zero shortcut matches "0" alone.
TEST(ParseDurationTest, Invalid) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
  };
  for (const auto& c : cases) EXPECT_THAT(ParseDuration(c.in), IsError(c.want)) << c.in;
}

// The trip is exact because the printed fraction never goes below a nanosecond: for "1.5µs" the
// parser computes 5 * (1000 / 10) = 500 in whole numbers, with nothing for the cast to cut off.
TEST(DurationTest, FormatThenParseRoundTrips) {
  const int64_t values[] = {0,
                            1,
                            999,
                            1000,
                            1500,
                            999'999'999,
                            1'000'000'000,
                            90'000'000'000,
                            3'600'000'000'000,
                            93'784'005'006'007,
                            -1'500'000'000,
                            kMax,
                            kMin};
  for (int64_t v : values) {
    auto got = ParseDuration(FormatDuration(nanoseconds(v)));
    ASSERT_OK(got) << v;
    EXPECT_EQ(got->count(), v);
  }
}

}  // namespace
}  // namespace base
