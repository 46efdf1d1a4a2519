#include "internal/localfiles/backups.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/localfiles/acl.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

// Whether name is "AmberVale-", a time as YYYYMMDD-HHMMSS, then suffix.
bool IsCopyName(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kPrefix = "AmberVale-";
  constexpr size_t kStamp = 15;  // YYYYMMDD-HHMMSS
  if (!name.starts_with(kPrefix) || !name.ends_with(suffix) || name.size() != kPrefix.size() + kStamp + suffix.size()) {
    return false;
  }
  const std::string_view stamp = name.substr(kPrefix.size(), kStamp);
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

std::vector<std::string> Names(const std::string& dir) {
  auto listed = ListBackups(dir);
  EXPECT_OK(listed);
  std::vector<std::string> names;
  if (listed) {
    for (const Backup& b : *listed) names.push_back(b.Name);
  }
  return names;
}

TEST(BackupDirTest, AccountKeySanitisedForAFileName) {
  const struct {
    std::string key;
    std::string folder;
  } cases[] = {
      {"12345678#1", "12345678#1"},
      {"12345678#1|_classic_", "12345678#1__classic_"},
      {"a/b\\c:d", "a_b_c_d"},
      {"..", "_.."},
      {"", "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(BackupDir("/data", c.key), base::JoinPath("/data", "backups", c.folder));
  }
}

// Each copy holds exactly the bytes kept, in a private file whose name tells
// its local time and kind; copies within one second get numbers, and the
// list is oldest first.
TEST(KeepBackupTest, CopiesNamedByTimeAndListedOldestFirst) {
  testing_util::TempDir tmp;
  const std::string dir = BackupDir(base::PathToUTF8(tmp.path()), "12345678#1");
  const base::Time t0 = base::Time::FromUnix(1'800'000'000);
  auto first = KeepBackup(dir, "AmbervaleDB = {1}\n", t0, BackupKind::kRewrite);
  ASSERT_OK(first);
  auto second = KeepBackup(dir, "AmbervaleDB = {2}\n", t0, BackupKind::kRewrite);
  ASSERT_OK(second);
  auto third = KeepBackup(dir, "AmbervaleDB = {3}\n", t0.Add(std::chrono::seconds(1)), BackupKind::kRestore);
  ASSERT_OK(third);

  const std::vector<std::string> names = Names(dir);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(IsCopyName(names[0], "-rewrite.lua")) << names[0];
  EXPECT_TRUE(IsCopyName(names[1], "-rewrite-2.lua")) << names[1];
  EXPECT_TRUE(IsCopyName(names[2], "-restore.lua")) << names[2];
  EXPECT_EQ(testing_util::ReadFile(*first), "AmbervaleDB = {1}\n");
  EXPECT_EQ(testing_util::ReadFile(*second), "AmbervaleDB = {2}\n");
  EXPECT_EQ(testing_util::ReadFile(*third), "AmbervaleDB = {3}\n");
  // Wine makes its access lists up from the POSIX mode, and its icacls is a
  // stub: what is private there is seen on Linux and Windows.
  if (testing_util::RunningUnderWine()) return;
  for (const std::string& path : {*first, *second, *third, dir}) {
    auto open = othersMayAccess(path);
    ASSERT_OK(open);
    EXPECT_FALSE(*open) << path;
  }
}

// The oldest copies go once there are more than the count, or more bytes
// than the bound; the newest is kept even when it alone is over the bound.
TEST(KeepBackupTest, BoundedInCountAndTotalSize) {
  const struct {
    std::string name;
    std::vector<int64_t> sizes;  // of the copies kept in turn
    size_t left;                 // copies left after the last
  } cases[] = {
      {"count", std::vector<int64_t>(kMaxBackupsPerAccount + 3, 10), static_cast<size_t>(kMaxBackupsPerAccount)},
      {"size", {kMaxBackupBytesPerAccount / 2, kMaxBackupBytesPerAccount / 2, 10}, 2},
      {"one too large", {10, kMaxBackupBytesPerAccount + 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir tmp;
    const std::string dir = BackupDir(base::PathToUTF8(tmp.path()), "main");
    base::Time at = base::Time::FromUnix(1'800'000'000);
    std::vector<std::string> kept;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      at = at.Add(std::chrono::minutes(1));
      std::string bytes(static_cast<size_t>(c.sizes[i]), static_cast<char>('a' + i));
      auto path = KeepBackup(dir, bytes, at, BackupKind::kRewrite);
      ASSERT_OK(path);
      kept.push_back(base::PathToUTF8(std::filesystem::path(*path).filename()));
    }
    const std::vector<std::string> expected(kept.end() - static_cast<std::ptrdiff_t>(c.left), kept.end());
    EXPECT_EQ(Names(dir), expected);
  }
}

// The last good game save is one file, replaced by the next, and no copy of
// the rotation.
TEST(KeepLastGoodGameSaveTest, ReplacedByTheNextAndApart) {
  testing_util::TempDir tmp;
  const std::string dir = BackupDir(base::PathToUTF8(tmp.path()), "main");
  ASSERT_OK(KeepLastGoodGameSave(dir, "AmbervaleDB = {1}\n"));
  auto path = KeepLastGoodGameSave(dir, "AmbervaleDB = {2}\n");
  ASSERT_OK(path);
  EXPECT_EQ(*path, base::JoinPath(dir, std::string(kLastGoodGameSaveName)));
  EXPECT_EQ(testing_util::ReadFile(*path), "AmbervaleDB = {2}\n");
  EXPECT_TRUE(Names(dir).empty());
  if (testing_util::RunningUnderWine()) return;  // as above
  auto open = othersMayAccess(*path);
  ASSERT_OK(open);
  EXPECT_FALSE(*open);
}

TEST(ListBackupsTest, MissingFolderHasNone) {
  testing_util::TempDir tmp;
  EXPECT_TRUE(Names(tmp.Join("nothing")).empty());
}

}  // namespace
}  // namespace localfiles
