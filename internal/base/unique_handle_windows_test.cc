#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/unique_handle.h"

namespace base {
namespace {

bool IsOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

HANDLE NewEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST(UniqueHandleTest, ClosesOnDestructionResetAndMoveAssignment) {
  HANDLE first = NewEvent(), second = NewEvent();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  {
    UniqueHandle a(first);
    UniqueHandle b(second);
    a = std::move(b);  // closes the first, takes the second
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    EXPECT_FALSE(b.valid());
  }
  EXPECT_FALSE(IsOpen(second));
}

TEST(UniqueHandleTest, InvalidValuesOwnNothingAndCloseReportsOnce) {
  EXPECT_FALSE(UniqueHandle(nullptr).valid());
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).valid());

  HANDLE h = NewEvent();
  UniqueHandle released(h);
  EXPECT_EQ(released.release(), h);
  EXPECT_TRUE(IsOpen(h));

  UniqueHandle owner(h);
  EXPECT_FALSE(owner.Close());
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(IsOpen(h));
  EXPECT_FALSE(owner.Close());  // nothing left to close
}

}  // namespace
}  // namespace base
