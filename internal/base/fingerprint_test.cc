#include "internal/base/fingerprint.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Returns once the file system stamps changes with a time later than
// `after_ns`, so that a change made now is seen in the change time even where
// the file system's clock is coarse (a few milliseconds).
void WaitForFileClockPast(const testing_util::TempDir& dir, int64_t afterNs) {
  const std::string probe = dir.Join("clock-probe");
  for (int i = 0; i < 1000000; ++i) {
    testing_util::WriteFile(probe, "x");
    auto fp = StatFingerprint(probe);
    ASSERT_OK(fp);
    if (fp->ctimeNs > afterNs && fp->mtimeNs > afterNs) return;
  }
  FAIL() << "the file system's clock does not move";
}

TEST(FingerprintTest, EveryKindOfChangeChangesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const testing_util::TempDir& dir)> change;
    bool needsCtime = false;
  };
  const std::vector<Case> cases = {
      {"rewrite with the same size", [](const fs::path& f, auto&) { testing_util::WriteFile(f, "Hello, World"); }},
      {"append", [](const fs::path& f, auto&) { std::ofstream(f, std::ios::binary | std::ios::app) << "!"; }},
      {"touch", [](const fs::path& f, auto&) { fs::last_write_time(f, fs::file_time_type::clock::now()); }},
      {"rewrite with the same size, modification time restored",
       [](const fs::path& f, auto&) {
         const auto old = fs::last_write_time(f);
         testing_util::WriteFile(f, "HELLO, WORLD");
         fs::last_write_time(f, old);
       },
       /*needs_ctime=*/true},
      {"replaced by rename with the same size and modification time",
       [](const fs::path& f, const testing_util::TempDir& dir) {
         const fs::path other = dir.Join("replacement.tmp");
         testing_util::WriteFile(other, "hello, world");
         fs::last_write_time(other, fs::last_write_time(f));
         ASSERT_OK(Rename(other.string(), f.string()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir dir;
    const std::string path = dir.Join("AmberVale.lua");
    testing_util::WriteFile(path, "hello, world");
    // An old modification time, so that a change now gives a different one
    // however coarse the file system's clock is.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(24));
    auto before = StatFingerprint(path);
    ASSERT_OK(before);
    EXPECT_EQ(before->size, 12);
    if (c.needsCtime && !before->hasCtime) continue;
    WaitForFileClockPast(dir, before->ctimeNs);

    c.change(path, dir);
    auto after = StatFingerprint(path);
    ASSERT_OK(after);
    EXPECT_NE(*after, *before);
  }
}

TEST(FingerprintTest, UntouchedFileKeepsIt) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  testing_util::WriteFile(path, "AmbervaleDB = {}\n");
  auto first = StatFingerprint(path);
  ASSERT_OK(first);
  EXPECT_TRUE(first->hasIdentity);
  EXPECT_TRUE(first->hasCtime);
  EXPECT_EQ(first->size, 17);
  // Reading it and changing its neighbours do not count.
  EXPECT_EQ(testing_util::ReadFile(path), "AmbervaleDB = {}\n");
  testing_util::WriteFile(dir.Join("other.lua"), "x");
  auto second = StatFingerprint(path);
  ASSERT_OK(second);
  EXPECT_EQ(*second, *first);
  // The same file under another name after a rename keeps its identity.
  ASSERT_OK(Rename(path, dir.Join("moved.lua")));
  auto moved = StatFingerprint(dir.Join("moved.lua"));
  ASSERT_OK(moved);
  EXPECT_EQ(moved->device, first->device);
  EXPECT_EQ(moved->inode, first->inode);
}

TEST(FingerprintTest, MissingFileIsNotExist) {
  testing_util::TempDir dir;
  auto r = StatFingerprint(dir.Join("absent.lua"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_THAT(r, IsErrorWith("stat " + dir.Join("absent.lua") + ": "));
}

}  // namespace
}  // namespace base
