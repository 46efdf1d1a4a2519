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

}  // namespace
}  // namespace localfiles
