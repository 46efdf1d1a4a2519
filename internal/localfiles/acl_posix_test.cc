#include <cstdlib>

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

}  // namespace
}  // namespace localfiles
