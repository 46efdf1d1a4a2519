#include "internal/localfiles/acl_windows.h"

#include "internal/testing/testing.h"

namespace app {
namespace {

TEST(IcaclsTest, CurrentUserSID) {
  auto sid = currentUserSID();
  ASSERT_OK(sid);
  EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
}

}  // namespace
}  // namespace app
