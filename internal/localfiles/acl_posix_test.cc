#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/localfiles/acl.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

// The real process runner against a stand-in icacls on the search path:
// it records its arguments and answers with a chosen status and output.
TEST(IcaclsTest, StandInProgramOnThePath) {
  testing_util::TempDir dir;
  std::string bin = dir.Join("bin");
  std::string log = dir.Join("args.txt");
  testing_util::WriteFile(std::filesystem::path(bin) / "icacls",
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                              log +
                              "\"; done\n"
                              "echo \"$ICACLS_OUTPUT\"\n"
                              "echo 'on stderr' >&2\n"
                              "exit \"$ICACLS_STATUS\"\n");
  ASSERT_OK(base::Chmod(base::JoinPath(bin, "icacls"), 0755));
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  setenv("ICACLS_STATUS", "0", 1);
  setenv("ICACLS_OUTPUT", "1 Dateien erfolgreich verarbeitet", 1);
  EXPECT_OK(runIcacls(runProcessMerged, "/data/Ambervale watcher", "S-1-5-21-42", true));
  EXPECT_EQ(testing_util::ReadFile(log),
            "/data/Ambervale watcher\n/inheritance:r\n/grant:r\n*S-1-5-21-42:(OI)(CI)(F)\n");
  setenv("ICACLS_STATUS", "3", 1);
  setenv("ICACLS_OUTPUT", "Zugriff verweigert", 1);
  EXPECT_THAT(runIcacls(runProcessMerged, "/data/device.key", "S-1-5-21-42", false),
              IsError("icacls /data/device.key: exit status 3 (Zugriff verweigert\non stderr)"));
  setenv("PATH", oldPath.c_str(), 1);
}

// A file that the group or others may read, write or run is restricted to
// 0600 and reported; a private one is left alone, even a read-only one.
TEST(RepairPrivateFileTest, ModesOpenToOthersAreRepaired) {
  struct Case {
    int mode;
    bool repaired;
    int after;
  };
  const Case cases[] = {
      {0600, false, 0600}, {0400, false, 0400}, {0644, true, 0600}, {0640, true, 0600},
      {0604, true, 0600},  {0666, true, 0600},  {0610, true, 0600}, {0601, true, 0600},
  };
  testing_util::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string path = dir.Join("device.key");
    testing_util::WriteFile(path, "key");
    ASSERT_OK(base::Chmod(path, c.mode));
    auto open = othersMayAccess(path);
    ASSERT_OK(open);
    EXPECT_EQ(*open, c.repaired);
    auto repaired = repairPrivateFile(path);
    ASSERT_OK(repaired);
    EXPECT_EQ(*repaired, c.repaired);
    EXPECT_EQ(std::filesystem::status(path).permissions(), static_cast<std::filesystem::perms>(c.after));
    EXPECT_EQ(testing_util::ReadFile(path), "key");
  }
  EXPECT_THAT(repairPrivateFile(dir.Join("missing")), IsErrorWith("stat " + dir.Join("missing") + ": "));
}

}  // namespace
}  // namespace localfiles
