#include "internal/base/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// A target with old content in a temporary directory.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(path_, "old content"); }
  // The target is as before and alone in its directory.
  void ExpectUntouched() {
    EXPECT_EQ(ReadFile(path_), "old content");
    EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
  }

  TempDir dir_;
  std::string path_ = dir_.Join("AmberVale.lua");
};

TEST_F(AtomicFileTest, InterruptedWriteKeepsOldFileAndLeavesNoTemporaryFile) {
  struct Case {
    AtomicWriteStep step;
    std::string message;
  };
  const Case cases[] = {
      {AtomicWriteStep::kCreateDir, "create target dir " + dir_.path().string() + ": injected failure"},
      {AtomicWriteStep::kCreate, "create temp file in " + dir_.path().string() + ": injected failure"},
      {AtomicWriteStep::kWrite, "write temp file: injected failure"},
      {AtomicWriteStep::kSync, "sync temp file: injected failure"},
      {AtomicWriteStep::kClose, "close temp file: injected failure"},
      {AtomicWriteStep::kRename, " -> " + path_ + ": injected failure"},
  };
  for (const Case& c : cases) {
    std::vector<AtomicWriteStep> seen;
    auto st = AtomicReplaceFile(path_, "new content", {.inject = [&](AtomicWriteStep s) -> Status {
                                  seen.push_back(s);
                                  if (s == c.step) return std::unexpected(Error("injected failure"));
                                  return Ok();
                                }});
    EXPECT_THAT(st, IsErrorWith(c.message)) << c.message;
    EXPECT_EQ(seen.back(), c.step);
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.step) + 1);  // the steps come in order, none after a failure
    ExpectUntouched();
  }
  // The rename names the temporary file, whose name has the default prefix.
  EXPECT_THAT(AtomicReplaceFile(path_, "x", {.inject = [](AtomicWriteStep s) -> Status {
                                  if (s == AtomicWriteStep::kRename) return std::unexpected(Error("no"));
                                  return Ok();
                                }}),
              IsErrorWith("rename " + dir_.Join(".ambervale-")));
}

TEST_F(AtomicFileTest, StreamedContentFailingHalfwayKeepsOldFile) {
  auto st = AtomicReplaceFile(path_, [](const ContentWriter& write) -> Status {
    RETURN_IF_ERROR(write("first half, "));
    return std::unexpected(Error("producer gave up"));
  });
  EXPECT_THAT(st, IsError("write temp file: producer gave up"));
  ExpectUntouched();

  ASSERT_OK(AtomicReplaceFile(path_, [](const ContentWriter& write) -> Status {
    RETURN_IF_ERROR(write("one, "));
    return write("two");
  }));
  EXPECT_EQ(ReadFile(path_), "one, two");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST_F(AtomicFileTest, CreatesTheDirectoryAndReplacesTheFile) {
  std::string path = JoinPath(dir_.path().string(), "WTF", "Account", "A");
  path = JoinPath(path, "AmberVale.lua");
  ASSERT_OK(AtomicReplaceFile(path, "one"));
  ASSERT_OK(AtomicReplaceFile(path, "two"));
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(ListDir(dir_.path() / "WTF" / "Account" / "A"), std::vector<std::string>{"AmberVale.lua"});
  // A directory in the target's place: the rename fails and nothing is left.
  std::string blocked = dir_.Join("blocked");
  WriteFile(std::filesystem::path(blocked) / "inside", "x");
  EXPECT_THAT(AtomicReplaceFile(blocked, "data"), IsErrorWith("rename "));
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"AmberVale.lua", "WTF", "blocked"}));
  // A file in the way of the directory.
  EXPECT_THAT(AtomicReplaceFile(JoinPath(path_, "sub", "x"), "data"),
              IsErrorWith("create target dir " + JoinPath(path_, "sub") + ": "));
}

// The settings callers choose: the temporary file's name, its mode, their
// own directory step and the steps around the rename, in order.
TEST_F(AtomicFileTest, OptionsShapeTheSteps) {
  std::vector<std::string> calls;
  AtomicWriteOptions options{
      .temp_prefix = ".custom-",
      .create_dir = [&](const std::string& dir) -> Status {
        calls.push_back("create_dir " + dir);
        return MkdirAll(dir, 0700);
      },
      .prepare_temp = [&](const std::string& tmp) -> Status {
        calls.push_back("prepare_temp");
        EXPECT_TRUE(tmp.starts_with(dir_.Join(".custom-"))) << tmp;
        EXPECT_TRUE(tmp.ends_with(".tmp")) << tmp;
        return Ok();
      },
      .after_rename = [&](const std::string& path) -> Status {
        calls.push_back("after_rename " + path);
        EXPECT_EQ(ReadFile(path), "new");
        return Ok();
      },
  };
  ASSERT_OK(AtomicReplaceFile(path_, "new", options));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"create_dir " + dir_.path().string(), "prepare_temp", "after_rename " + path_}));
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});

  // The mode reaches the file (read-only is what both platforms can show).
  const std::string read_only = dir_.Join("read-only.lua");
  ASSERT_OK(AtomicReplaceFile(read_only, "x", {.file_mode = 0400}));
  EXPECT_EQ(Stat(read_only)->mode & 0222, 0u);
  ASSERT_OK(Chmod(read_only, 0600));
  ASSERT_OK(Remove(read_only));

  // The callers' errors come back as they are; a failed preparation leaves
  // no temporary file, a failure after the rename the new content.
  options.create_dir = [](const std::string&) -> Status { return std::unexpected(Error("dir refused")); };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("dir refused"));
  options.create_dir = nullptr;
  options.prepare_temp = [](const std::string&) -> Status { return std::unexpected(Error("temp refused")); };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("temp refused"));
  EXPECT_EQ(ReadFile(path_), "new");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
  options.prepare_temp = nullptr;
  options.before_rename = [&](const std::string& target) -> Status {
    EXPECT_EQ(target, path_);
    return std::unexpected(Error("changed meanwhile"));
  };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("changed meanwhile"));
  EXPECT_EQ(ReadFile(path_), "new");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
  options.before_rename = nullptr;
  options.after_rename = [](const std::string&) -> Status { return std::unexpected(Error("restrict refused")); };
  EXPECT_THAT(AtomicReplaceFile(path_, "newer", options), IsError("restrict refused"));
  EXPECT_EQ(ReadFile(path_), "newer");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST_F(AtomicFileTest, StaleTemporaryFilesAreSwept) {
  // What a write killed before its rename leaves, beside files that only
  // look similar.
  for (const char* name : {".ambervale-sv-123.tmp", ".ambervale-sv-9.tmp", ".ambervale-sv-.tmp.keep",
                           "ambervale-sv-1.tmp", ".ambervale-1.tmp", "AmberVale.lua.tmp"}) {
    WriteFile(dir_.Join(name), "partial");
  }
  ASSERT_OK(MkdirAll(dir_.Join(".ambervale-sv-dir.tmp"), 0755));
  auto removed = RemoveStaleTempFiles(dir_.path().string(), ".ambervale-sv-");
  ASSERT_OK(removed);
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{dir_.Join(".ambervale-sv-123.tmp"), dir_.Join(".ambervale-sv-9.tmp")}));
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{".ambervale-1.tmp", ".ambervale-sv-.tmp.keep", ".ambervale-sv-dir.tmp",
                                      "AmberVale.lua", "AmberVale.lua.tmp", "ambervale-sv-1.tmp"}));
  EXPECT_EQ(ReadFile(path_), "old content");

  auto missing = RemoveStaleTempFiles(dir_.Join("missing"), ".ambervale-");
  ASSERT_OK(missing);
  EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace base
