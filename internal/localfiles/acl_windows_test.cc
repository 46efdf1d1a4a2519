#include "internal/localfiles/acl_windows.h"

#include <filesystem>

#include "internal/base/paths.h"
#include "internal/localfiles/acl.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

TEST(IcaclsTest, CurrentUserSID) {
  auto sid = currentUserSID();
  ASSERT_OK(sid);
  EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
}

// icacls is the system folder's, whatever PATH holds: a PATH without the
// system folder still restricts a directory.
TEST(IcaclsTest, RunsFromTheSystemFolderWithoutPath) {
  auto exe = systemToolPath("icacls");
  ASSERT_OK(exe);
  EXPECT_TRUE(exe->ends_with("\\icacls.exe")) << *exe;
  EXPECT_TRUE(std::filesystem::is_regular_file(base::PathFromUTF8(*exe))) << *exe;
  testing_util::TempDir dir;
  const testing_util::ScopedEnv path("PATH", "C:\\nowhere");
  EXPECT_OK(restrictPathACL(base::PathToUTF8(dir.path()), true));
}

// A new file takes the rights of its folder, which lets others in (the
// temporary folder's: SYSTEM, Administrators); the repair leaves the current
// user alone, and a second repair finds nothing to do.
TEST(RepairPrivateFileTest, AccessListOpenToOthersIsRepaired) {
  testing_util::TempDir dir;
  const std::string path = base::PathToUTF8(dir.path() / "device.key");
  testing_util::WriteFile(dir.path() / "device.key", "key");
  auto open = othersMayAccess(path);
  ASSERT_OK(open);
  EXPECT_TRUE(*open);
  auto repaired = repairPrivateFile(path);
  ASSERT_OK(repaired);
  EXPECT_TRUE(*repaired);
  open = othersMayAccess(path);
  ASSERT_OK(open);
  EXPECT_FALSE(*open);
  repaired = repairPrivateFile(path);
  ASSERT_OK(repaired);
  EXPECT_FALSE(*repaired);
  EXPECT_EQ(testing_util::ReadFile(dir.path() / "device.key"), "key");
}

}  // namespace
}  // namespace localfiles
