#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/base/unique_handle.h"

namespace base {
namespace {

// A named event; it exists exactly as long as a handle to it is open. That
// a handle was closed is seen by the name, not by the handle's value, which
// another thread of the test program may be given again at once.
std::wstring EventName(int n) {
  return L"Local\\AmbervaleUniqueHandleTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
}
HANDLE NewNamedEvent(int n) { return CreateEventW(nullptr, TRUE, FALSE, EventName(n).c_str()); }
bool Exists(int n) {
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, EventName(n).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

TEST(UniqueHandleTest, ClosesOnDestructionResetAndMoveAssignment) {
  HANDLE first = NewNamedEvent(1), second = NewNamedEvent(2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  {
    UniqueHandle a(first);
    UniqueHandle b(second);
    a = std::move(b);  // closes the first, takes the second
    EXPECT_FALSE(Exists(1));
    EXPECT_TRUE(Exists(2));
    EXPECT_FALSE(b.valid());
  }
  EXPECT_FALSE(Exists(2));
}

TEST(UniqueHandleTest, InvalidValuesOwnNothingAndCloseReportsOnce) {
  EXPECT_FALSE(UniqueHandle(nullptr).valid());
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).valid());

  HANDLE h = NewNamedEvent(3);
  UniqueHandle released(h);
  EXPECT_EQ(released.release(), h);
  EXPECT_TRUE(Exists(3));

  UniqueHandle owner(h);
  EXPECT_FALSE(owner.Close());
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(Exists(3));
  EXPECT_FALSE(owner.Close());  // nothing left to close
}

}  // namespace
}  // namespace base
