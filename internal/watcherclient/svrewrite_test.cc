#include "internal/watcherclient/svrewrite.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/walltime.h"
#include "internal/testing/account_file.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {
namespace {

using namespace std::chrono_literals;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// The quiet period against the clock: a file written a moment ago, seen
// from clocks that far from now. Within the period on either side (the
// clock set back) the rewrite is refused and the file left as it was;
// beyond it the file is rewritten.
TEST(SVRewriteTest, FileChangedWithinTheQuietPeriodIsNotRewritten) {
  struct Case {
    std::string name;
    base::Duration clockAhead;  // of the time the file was written
    bool written;
  } cases[] = {
      {"changed 1s ago", 1s, false},
      {"changed 3s ago", 3s, true},
      {"changed 1s from now (clock set back)", -1s, false},
      {"changed 3s from now (clock set back)", -3s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("AmberVale.lua");
    WriteFile(path, testing_util::kAccountFile);
    const base::Time now = base::Time::Now().Add(c.clockAhead);
    const SVRewriteOptions options{.quiet = kSVQuietPeriod, .clock = [now] { return now; }};

    auto written = RewriteSavedVariables(path, NameGapsChange({42}), options);

    if (c.written) {
      ASSERT_TRUE(written) << written.error().error.message();
      EXPECT_EQ(*written, std::vector<uint32_t>{42});
      auto sv = ParseSavedVariables(ReadFile(path));
      ASSERT_TRUE(sv);
      EXPECT_EQ(sv->ItemNameGaps, std::vector<uint32_t>{42});
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().step, SVRewriteStep::kWrite);
      EXPECT_TRUE(written.error().error.Is(ErrSVChangedRecently()));
      EXPECT_EQ(written.error().error.message(), "file changed less than 2s ago");
      EXPECT_EQ(ReadFile(path), testing_util::kAccountFile);
    }
  }
}

}  // namespace
}  // namespace watcherclient
