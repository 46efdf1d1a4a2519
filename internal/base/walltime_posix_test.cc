#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/walltime.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

// Sets TZ for the life of the object and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_(std::in_place, "TZ", tz) { tzset(); }
  ~ScopedTZ() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<testing_util::ScopedEnv> env_;
};

TEST(TimeTest, LocalUsesTheMachineOffset) {
  const Time t = Time::FromUnix(1709251199, 5);
  {
    ScopedTZ tz("XYZ+03:30");  // POSIX sign: 3h30m west of UTC
    const Time local = t.Local();
    EXPECT_EQ(local, t);
    EXPECT_EQ(local.OffsetSeconds(), -12600);
    EXPECT_EQ(local.FormatRFC3339Nano(), "2024-02-29T20:29:59.000000005-03:30");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(t.Local().FormatRFC3339Nano(), "2024-02-29T23:59:59.000000005Z");
  }
  {
    // Daylight saving time: +1 in winter, +2 in summer.
    ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(Time::FromUnix(1704067200).Local().OffsetSeconds(), 3600);
    EXPECT_EQ(Time::FromUnix(1719792000).Local().FormatRFC3339(), "2024-07-01T02:00:00+02:00");
  }
}

}  // namespace
}  // namespace base
