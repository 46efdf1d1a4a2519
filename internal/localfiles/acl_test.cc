/*
 * Checks private writes in a real temporary directory, and the icacls arguments and error texts
 * with lambdas standing in for the process runner. Modes are compared only off Windows, where they
 * carry the restriction; contents and directory listings are compared everywhere. Each test makes
 * its own directory or runners, so none depends on another having run.
 */
#include "internal/localfiles/acl.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

using testing_util::ListDir;
using testing_util::TempDir;

TEST(PrivateFileTest, CreatesDirectoriesAndLeavesOnlyTheTarget) {
  TempDir dir;
  std::string sub = base::JoinPath(dir.path().string(), "a", "b");
  std::string target = base::JoinPath(sub, "device.key");
  ASSERT_OK(atomicWritePrivateFile(target, "secret\n"));
  EXPECT_EQ(testing_util::ReadFile(target), "secret\n");
  // The exact listing also catches a temporary file left beside the target.
  EXPECT_EQ(ListDir(sub), std::vector<std::string>{"device.key"});
#ifndef _WIN32
  EXPECT_EQ(base::Stat(target)->mode, 0600u);
  EXPECT_EQ(base::Stat(sub)->mode, 0700u);
  // An existing directory with wider rights is narrowed on the next write.
  ASSERT_OK(base::Chmod(sub, 0755));
  // The target is widened as well: the next write must give it 0600 and not carry the old file's
  // mode over to the new one.
  ASSERT_OK(base::Chmod(target, 0644));
  ASSERT_OK(atomicWritePrivateFile(target, "new\n"));
  EXPECT_EQ(base::Stat(target)->mode, 0600u);
  EXPECT_EQ(base::Stat(sub)->mode, 0700u);
#endif
  // On Windows this is the first write over an existing target, so replacement is covered there
  // too.
  ASSERT_OK(atomicWritePrivateFile(target, "replaced"));
  EXPECT_EQ(testing_util::ReadFile(target), "replaced");
  EXPECT_EQ(ListDir(sub), std::vector<std::string>{"device.key"});
}

TEST(PrivateFileTest, FailedRenameKeepsOldContentAndRemovesTemporaryFile) {
  TempDir dir;
  // A directory (not empty, so it cannot be replaced) stands where the file
  // should go.
  std::string target = dir.Join("state.json");
  testing_util::WriteFile(std::filesystem::path(target) / "keep", "old");
  auto st = atomicWritePrivateFile(target, "{}\n");
  ASSERT_FALSE(st);
  // The temporary name between these two parts is not known beforehand, so the message is matched
  // in two pieces.
  EXPECT_THAT(st, IsErrorWith("rename " + dir.path().string()));
  EXPECT_THAT(st, IsErrorWith(" -> " + target + ": "));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(testing_util::ReadFile(std::filesystem::path(target) / "keep"), "old");
}

TEST(PrivateFileTest, UncreatableDirectoryFailsWithoutWriting) {
  TempDir dir;
  testing_util::WriteFile(dir.path() / "file", "x");
  // A regular file stands where a parent directory is needed, so creating sub fails; that step
  // comes before the temporary file, and the listing must show nothing new.
  std::string target = base::JoinPath(dir.Join("file"), "sub", "config.toml");
  auto st = atomicWritePrivateFile(target, "x");
  EXPECT_THAT(st, IsErrorWith("create dir " + base::JoinPath(dir.Join("file"), "sub") + ": "));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"file"});
}

TEST(IcaclsTest, Arguments) {
  struct Case {
    std::string identity;
    bool isDir;
    std::string grant;
  };
  // The last two rows mark the edge of the SID test: S- is the shortest text that gets the
  // asterisk, while S alone is taken as an account name.
  const Case cases[] = {
      {"S-1-5-21-1004336348-1177238915-682003330-512", true,
       "*S-1-5-21-1004336348-1177238915-682003330-512:(OI)(CI)(F)"},
      {"S-1-5-21-7", false, "*S-1-5-21-7:(F)"},
      {"alice", false, "alice:(F)"},
      {"S", true, "S:(OI)(CI)(F)"},
      {"S-", false, "*S-:(F)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icaclsArgs("C:\\Users\\u\\AppData\\Local\\Ambervale\\watcher", c.identity, c.isDir),
              (std::vector<std::string>{"C:\\Users\\u\\AppData\\Local\\Ambervale\\watcher", "/inheritance:r",
                                        "/grant:r", c.grant}));
  }
}

TEST(IcaclsTest, FailureReportsPathStatusAndTrimmedOutput) {
  ProcessRunner failing = [](const std::string& program,
                             const std::vector<std::string>& args) -> base::Result<base::ProcessResult> {
    EXPECT_EQ(program, "icacls");
    EXPECT_EQ(args.size(), 4u);
    // The spaces in front and the line end behind must be gone from the quoted output.
    return base::ProcessResult{.exitCode = 5, .out = "  Zugriff verweigert\r\n"};
  };
  EXPECT_THAT(runIcacls(failing, "C:\\x\\device.key", "S-1-5-21-7", false),
              IsError("icacls C:\\x\\device.key: exit status 5 (Zugriff verweigert)"));
  ProcessRunner missing = [](const std::string&, const std::vector<std::string>&) -> base::Result<base::ProcessResult> {
    return std::unexpected(base::Error("exec: \"icacls\": executable file not found in %PATH%"));
  };
  EXPECT_THAT(runIcacls(missing, "C:\\x", "S-1-5-21-7", true),
              IsError("icacls C:\\x: exec: \"icacls\": executable file not found in %PATH% ()"));
  ProcessRunner ok = [](const std::string&, const std::vector<std::string>&) -> base::Result<base::ProcessResult> {
    return base::ProcessResult{.exitCode = 0, .out = "processed file: C:\\x\n"};
  };
  // Exit status 0 alone decides success; the output is not looked at.
  EXPECT_OK(runIcacls(ok, "C:\\x", "S-1-5-21-7", true));
}

}  // namespace
}  // namespace localfiles
