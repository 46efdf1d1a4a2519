// The hold against writers as Windows shares files: a writer that has the
// target open keeps the replacement off, and one that comes during it is
// refused.
#include <gtest/gtest.h>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(AtomicFileWindowsTest, TargetIsHeldAgainstWritersUntilTheRename) {
  TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, "old content");
  const AtomicWriteOptions options{.holdAgainstWriters = true, .wait = [](Duration) {}};

  {
    // The game has the file open to save it: no try of the rename gets in.
    auto game = File::OpenForAppend(path, /*truncate=*/false, 0644);
    ASSERT_OK(game);
    auto st = AtomicReplaceFile(path, "new content", options);
    EXPECT_THAT(st, IsErrorWith("open " + path + ": "));
    EXPECT_TRUE(IsFileBusy(st.error()));
    ASSERT_OK(game->Write(" and the game's save"));
    ASSERT_OK(game->Close());
  }
  EXPECT_EQ(ReadFile(path), "old content and the game's save");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});

  // The game comes while we check: its open for writing is refused.
  AtomicWriteOptions checking = options;
  checking.beforeRename = [&](const std::string& target) -> Status {
    auto game = File::OpenForAppend(target, /*truncate=*/false, 0644);
    EXPECT_FALSE(game);
    if (!game) {
      EXPECT_TRUE(IsFileBusy(game.error())) << game.error().message();
    }
    return Ok();
  };
  ASSERT_OK(AtomicReplaceFile(path, "new content", checking));
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
  // The hold ended with the write: the game opens the new file.
  auto game = File::OpenForAppend(path, /*truncate=*/false, 0644);
  ASSERT_OK(game);
  ASSERT_OK(game->Close());
}

}  // namespace
}  // namespace base
