// The setup is started with its fixed update arguments, and only from the
// updates folder: a stand-in setup (a shell script) writes down what it got.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/testing/testing.h"
#include "internal/update/install.h"

namespace update {
namespace {

namespace fs = std::filesystem;

// A stand-in setup at path that writes its arguments, one a line, to done.
void WriteStandIn(const fs::path& path, const fs::path& done) {
  testing_util::WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + done.string() +
                                    ".part'\nmv '" + done.string() + ".part' '" + done.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

TEST(InstallPosixTest, TheSetupStartsFromTheUpdatesFolderWithItsFixedArguments) {
  testing_util::TempDir data;
  const fs::path setup = data.path() / "updates" / "AmbervaleWatcher-Setup-0.1.5.exe";
  WriteStandIn(setup, data.path() / "args");

  ASSERT_OK(StartSetup(setup.string(), data.path().string()));
  ASSERT_TRUE(testing_util::WaitForFile(data.path() / "args"));
  EXPECT_EQ(testing_util::ReadFile(data.path() / "args"),
            "/S\n/UPDATE\n/LOG=" + (data.path() / "updates" / "setup.log").string() + "\n");
}

TEST(InstallPosixTest, ASetupOutsideTheUpdatesFolderIsNotStarted) {
  testing_util::TempDir data;
  for (const fs::path& setup : {data.path() / "AmbervaleWatcher-Setup-0.1.5.exe",
                                data.path() / "updates" / "x" / "setup.exe", data.path() / "elsewhere" / "setup.exe"}) {
    SCOPED_TRACE(setup.string());
    WriteStandIn(setup, data.path() / "args");
    EXPECT_THAT(StartSetup(setup.string(), data.path().string()), IsErrorWith("not in the updates folder"));
  }
  EXPECT_FALSE(testing_util::WaitForFile(data.path() / "args", std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace update
