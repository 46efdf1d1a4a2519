// Tests of the file-system faults that other tests build on: each fault must
// really make the file system refuse, and go away again.
#include "internal/testing/faults.h"

#include <filesystem>
#include <fstream>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"

namespace testing_util {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Writes through the one atomic replacement the program uses.
[[nodiscard]] base::Status Put(const std::string& path, std::string_view data) {
  return base::AtomicReplaceFile(path, data);
}

// A replacement needs room for the new data while the old file still exists, so on a full disk it
// must fail and leave "old" in place.
TEST(SmallDiskTest, FillsUpAndGetsSpaceBack) {
  auto disk = SmallDisk::Mount(256 * 1024);
  // Comes before ASSERT_OK, so that a process without the right to mount skips the test and does
  // not fail it.
  SKIP_IF_FAULT_UNAVAILABLE(disk);
  ASSERT_OK(disk);
  const std::string file = (*disk)->Join("a.txt");
  ASSERT_OK(Put(file, "old"));

  ASSERT_OK((*disk)->Fill());
  EXPECT_THAT(Put(file, "new"), IsErrorWith("No space left on device"));
  EXPECT_EQ(ReadFile(file), "old");
  // The exact list also shows that the failed write left no temporary file behind.
  EXPECT_THAT(ListDir((*disk)->path()), ElementsAre(std::string(kSmallDiskFiller), "a.txt"));

  ASSERT_OK((*disk)->Free());
  ASSERT_OK(Put(file, "new"));
  EXPECT_EQ(ReadFile(file), "new");
}

TEST(SmallDiskTest, TurnsReadOnlyAndBack) {
  auto disk = SmallDisk::Mount(256 * 1024);
  SKIP_IF_FAULT_UNAVAILABLE(disk);
  ASSERT_OK(disk);
  // Nothing here creates "sub", so the first Put has to; the fault is then tried below the root of
  // the disk.
  const std::string file = (*disk)->Join("sub/a.txt");
  ASSERT_OK(Put(file, "old"));

  ASSERT_OK((*disk)->SetReadOnly(true));
  EXPECT_THAT(Put(file, "new"), IsErrorWith("Read-only file system"));
  // Only writes are refused; reading still works.
  EXPECT_EQ(ReadFile(file), "old");

  ASSERT_OK((*disk)->SetReadOnly(false));
  ASSERT_OK(Put(file, "new"));
  EXPECT_EQ(ReadFile(file), "new");
}

TEST(SmallDiskTest, UnmountsWhenGoneEvenWithAFileOpen) {
  fs::path mountPoint;
  // Declared outside the block so that the stream is still open when the disk is destroyed.
  std::ofstream open;
  {
    auto disk = SmallDisk::Mount(64 * 1024);
    SKIP_IF_FAULT_UNAVAILABLE(disk);
    ASSERT_OK(disk);
    // Copied, since the disk's own path is gone after the block.
    mountPoint = (*disk)->path();
    open.open((*disk)->Join("held"));
    ASSERT_TRUE(open.is_open());
  }
  EXPECT_FALSE(fs::exists(mountPoint));
}

TEST(WithoutAccessOverrideTest, AnotherUsersFolderIsOffLimitsOnlyThere) {
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(theirs);
  // Mode 0755: others may list and enter the folder but not write, so a refusal depends on who
  // owns it.
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  base::Status given = OwnByOtherUser(theirs);
  SKIP_IF_FAULT_UNAVAILABLE(given);
  ASSERT_OK(given);
  const std::string file = (theirs / "a.txt").string();

  // The results are carried out of the lambda and checked on the test thread. They can be read
  // without a lock because WithoutAccessOverride joins its thread before it returns.
  base::Status inside = base::Ok();
  base::Status child = base::Ok();
  base::Status ran = WithoutAccessOverride([&] {
    inside = Put(file, "denied");
    // A program started there is held to the same rules.
    ProgramResult r = RunProgram("/bin/sh", {"-c", "echo x > " + file});
    // Puts the shell's error text into a Status, so one matcher serves both attempts.
    child = r.exitCode == 0 ? base::Ok() : base::Status(std::unexpected(base::Error(r.err)));
  });
  // Checked first: if the fault is unavailable the lambda never ran, and inside and child still
  // hold their initial success.
  SKIP_IF_FAULT_UNAVAILABLE(ran);
  ASSERT_OK(ran);
  EXPECT_THAT(inside, IsErrorWith("Permission denied"));
  EXPECT_THAT(child, IsErrorWith("Permission denied"));
  EXPECT_FALSE(fs::exists(file));

  // This thread still may, and the folder's owner again may everywhere.
  EXPECT_OK(Put(file, "mine"));
  // With the folder back in this process's hands, plain owner permission is enough, so the write
  // succeeds even without the override.
  ASSERT_OK(OwnByOtherUser(theirs, false));
  ASSERT_OK(WithoutAccessOverride([&] { inside = Put(file, "mine again"); }));
  EXPECT_OK(inside);
  EXPECT_EQ(ReadFile(file), "mine again");
}

}  // namespace
}  // namespace testing_util
