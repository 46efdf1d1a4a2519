#include "internal/base/file.h"

#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

TEST(FileTest, ReadMissingFileIsNotExist) {
  testing_util::TempDir dir;
  auto r = ReadFile(dir.Join("missing.json"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_THAT(r, IsErrorWith("open " + dir.Join("missing.json") + ": "));
  // A directory is no file, and no missing one either.
  auto d = ReadFile(dir.path().string());
  ASSERT_FALSE(d);
  EXPECT_FALSE(IsNotExist(d.error()));
}

TEST(FileTest, TempFileWriteRenameReplacesTarget) {
  testing_util::TempDir dir;
  std::string target = dir.Join("state.json");
  testing_util::WriteFile(target, "old");
  auto tmp = File::CreateTemp(dir.path().string(), ".x-", ".tmp", 0600);
  ASSERT_OK(tmp);
  std::string tmp_path = tmp->path();
  EXPECT_TRUE(tmp_path.starts_with(dir.Join(".x-")));
  EXPECT_TRUE(tmp_path.ends_with(".tmp"));
  ASSERT_OK(tmp->Write("new content"));
  ASSERT_OK(tmp->Sync());
  ASSERT_OK(tmp->Close());
  ASSERT_OK(Rename(tmp_path, target));
  ASSERT_OK(SyncDir(dir.path().string()));
  EXPECT_EQ(*ReadFile(target), "new content");
  EXPECT_EQ(testing_util::ListDir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(FileTest, CreateExclusiveRefusesExistingFile) {
  testing_util::TempDir dir;
  std::string path = dir.Join("a");
  ASSERT_OK(File::CreateExclusive(path, 0600));
  auto again = File::CreateExclusive(path, 0600);
  ASSERT_FALSE(again);
  const auto* sys = again.error().As<SystemErrorDetail>();
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->code, std::errc::file_exists);
}

TEST(FileTest, MkdirAllCreatesParentsAndAppendKeepsContent) {
  testing_util::TempDir dir;
  std::string nested = JoinPath(dir.path().string(), "a", "b", "c");
  ASSERT_OK(MkdirAll(nested, 0700));
  ASSERT_OK(MkdirAll(nested, 0700));  // existing is fine
  auto info = Stat(nested);
  ASSERT_OK(info);
  EXPECT_TRUE(info->is_dir);
  std::string log = JoinPath(nested, "x.log");
  {
    auto f = File::OpenForAppend(log, false, 0600);
    ASSERT_OK(f);
    ASSERT_OK(f->Write("one\n"));
  }
  {
    auto f = File::OpenForAppend(log, false, 0600);
    ASSERT_OK(f);
    ASSERT_OK(f->Write("two\n"));
    EXPECT_EQ(*f->Size(), 8);
  }
  EXPECT_EQ(*ReadFile(log), "one\ntwo\n");
  auto f = File::OpenForAppend(log, true, 0600);
  ASSERT_OK(f);
  EXPECT_EQ(*f->Size(), 0);
  // A file in the way of a directory.
  EXPECT_FALSE(MkdirAll(JoinPath(log, "sub"), 0700));
}

}  // namespace
}  // namespace base
