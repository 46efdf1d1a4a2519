#include "internal/localfiles/acl_windows.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>

#include "internal/base/paths.h"
#include "internal/base/wide.h"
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

// Gives the file an access list of its own with one entry allowing `sid`
// (the icacls repair's result, set without icacls).
void SetOnlyEntry(const std::string& path, const std::string& sid) {
  PSID rawSid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(base::Widen(sid).c_str(), &rawSid));
  const std::unique_ptr<void, decltype(&LocalFree)> owned(rawSid, LocalFree);
  alignas(ACL) char buffer[256] = {};
  auto* acl = reinterpret_cast<PACL>(buffer);
  ASSERT_TRUE(InitializeAcl(acl, sizeof buffer, ACL_REVISION));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, rawSid));
  std::wstring wide = base::Widen(path);
  ASSERT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

// A new file takes the rights of its folder, which let others in (under Wine
// a mode of 0644, Everyone); an access list with the current user alone, or
// with SYSTEM and the Administrators beside, is private, one with another
// account is not; the repair leaves the current user alone.
TEST(RepairPrivateFileTest, AccessListOpenToOthersIsRepaired) {
  testing_util::TempDir dir;
  const std::string path = base::PathToUTF8(dir.path() / "device.key");
  testing_util::WriteFile(dir.path() / "device.key", "key");
  auto open = othersMayAccess(path);
  ASSERT_OK(open);
  EXPECT_TRUE(*open);

  // Wine makes its lists up from the file's POSIX mode, always with SYSTEM,
  // and a list set makes a mode that is group-writable; its icacls is a stub.
  // Only the opening is shown there.
  if (testing_util::RunningUnderWine()) return;
  auto user = currentUserSID();
  ASSERT_OK(user);
  SetOnlyEntry(path, *user);
  open = othersMayAccess(path);
  ASSERT_OK(open);
  EXPECT_FALSE(*open);
  SetOnlyEntry(path, "S-1-5-18");  // SYSTEM
  open = othersMayAccess(path);
  ASSERT_OK(open);
  EXPECT_FALSE(*open);
  SetOnlyEntry(path, "S-1-1-0");  // Everyone
  open = othersMayAccess(path);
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
