// The memo of idle files on its own: no service, no files.
#include "internal/runner/idle_files.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace runner {
namespace {

using namespace std::chrono_literals;

// The first two tests only compare fingerprints for equality, so the tiny mtimeNs does no harm
// there; modifiedAgo replaces it with a time near the present.
const base::FileFingerprint kFingerprint{.size = 10, .mtimeNs = 1000, .device = 1, .inode = 2, .hasIdentity = true};
// A fixed point, so that the ages given to Repeat do not depend on the real monotonic clock.
const IdleFiles::TimePoint kReadAt = IdleFiles::TimePoint{} + 1h;

localfiles::AccountState Entry() {
  return localfiles::AccountState{.Account = "Main", .HasUploaded = true, .LastUploadID = 7};
}

// Each case starts from the same Remember call; the defaults of Case are the arguments that match
// it, so a case names only what it alters.
TEST(IdleFilesTest, RepeatsOnlyWhileFileAccountAndEntryStaySo) {
  struct Case {
    std::string name;
    std::function<void(IdleFiles&)> meanwhile;
    std::string path = "/a/AmberVale.lua";
    std::string account = "Main";
    base::FileFingerprint fingerprint = kFingerprint;
    std::optional<localfiles::AccountState> entry = Entry();
    // One second short of kIdleRereadAfter and still repeated; the case with 10min meets the limit
    // exactly and is not.
    base::Duration later = 9min + 59s;
    bool repeated = false;
  };
  base::FileFingerprint touched = kFingerprint;
  // Size and mtimeNs stay the same, so this case passes only if the comparison takes in the change
  // time as well.
  touched.ctimeNs = 5;
  localfiles::AccountState changed = Entry();
  changed.LastError = "x";
  const std::vector<Case> cases = {
      {.name = "unchanged", .repeated = true},
      {.name = "another path", .path = "/b/AmberVale.lua"},
      {.name = "the account renamed", .account = "main"},
      {.name = "another fingerprint", .fingerprint = touched},
      {.name = "the entry changed", .entry = changed},
      {.name = "no entry", .entry = std::nullopt},
      {.name = "ten minutes later", .later = 10min},
      {.name = "forgotten", .meanwhile = [](IdleFiles& idle) { idle.Forget("/a/AmberVale.lua"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleFiles idle;
    idle.Remember("/a/AmberVale.lua", "Main", kFingerprint, kReadAt, Entry(), "no_change");
    // Calling an empty std::function throws, and only the last case sets one.
    if (c.meanwhile) c.meanwhile(idle);
    const std::optional<std::string> reason =
        idle.Repeat(c.path, c.account, c.fingerprint, c.entry ? &*c.entry : nullptr, kReadAt + c.later);
    EXPECT_EQ(reason, c.repeated ? std::optional<std::string>("no_change") : std::nullopt);
  }
}

TEST(IdleFilesTest, ForgetsEveryFileAfterAClockStep) {
  struct Case {
    std::string name;
    base::Duration wallMoved;  // while the monotonic clock moved a minute
    bool remembered = true;
    std::optional<base::Duration> step;
  };
  const std::vector<Case> cases = {
      {"in step", 1min, true, std::nullopt},
      {"slewed", 1min + 999ms, true, std::nullopt},
      {"a second ahead", 1min + 1s, true, 1s},
      {"set back", -1h, true, -1h - 1min},
      {"nothing remembered", -1h, false, std::nullopt},
  };
  const base::Time wall = base::Time::FromUnix(1765699200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdleFiles idle;
    EXPECT_EQ(idle.ForgetAfterClockStep(wall, kReadAt), std::nullopt);  // the first reading
    if (c.remembered) idle.Remember("/a/AmberVale.lua", "Main", kFingerprint, kReadAt, Entry(), "no_change");
    // The monotonic clock moves by one minute, so the step is wallMoved less 1min: -1h gives -61
    // minutes, and 1min + 999ms gives 999 ms, just under the tolerance.
    EXPECT_EQ(idle.ForgetAfterClockStep(wall.Add(c.wallMoved), kReadAt + 1min), c.step);
    const localfiles::AccountState entry = Entry();
    // One minute after kReadAt is well within kIdleRereadAfter, so only the clearing of the map
    // can lose the record.
    const bool kept = idle.Repeat("/a/AmberVale.lua", "Main", kFingerprint, &entry, kReadAt + 1min).has_value();
    EXPECT_EQ(kept, c.remembered && !c.step);
  }
}

TEST(IdleFilesTest, OnlyFilesUnwrittenForThreeSecondsHaveSettled) {
  auto modifiedAgo = [](base::Duration age) {
    base::FileFingerprint fingerprint = kFingerprint;
    fingerprint.mtimeNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() - age)
            .count();
    return fingerprint;
  };
  EXPECT_FALSE(IdleFiles::Settled(modifiedAgo(0s)));
  EXPECT_FALSE(IdleFiles::Settled(modifiedAgo(2s)));
  // Settled reads the clock after modifiedAgo did, so an age of exactly 3s has reached the limit
  // by then; the 2s case above leaves a second of slack for a slow run.
  EXPECT_TRUE(IdleFiles::Settled(modifiedAgo(3s)));
  EXPECT_TRUE(IdleFiles::Settled(modifiedAgo(1h)));
}

}  // namespace
}  // namespace runner
