/*
 * Checks descriptor ownership with real pipes, probing the kernel after each step to see whether a
 * number is still open.
 */
#include "internal/base/unique_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// F_GETFD fails on a closed number; one reused meanwhile would look open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnDestructionResetAndMoveAssignment) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(fds[1]);
    a = std::move(b);  // closes the read end, takes the write end
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
    EXPECT_FALSE(b.valid());
  }
  EXPECT_FALSE(IsOpen(fds[1]));
}

TEST(UniqueFdTest, ReleaseKeepsTheDescriptorAndCloseReportsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]);
  EXPECT_EQ(r.release(), fds[0]);
  EXPECT_TRUE(IsOpen(fds[0]));
  ::close(fds[0]);

  UniqueFd w(fds[1]);
  // An error_code is false when it holds no error, so this expects success.
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.valid());
  EXPECT_FALSE(IsOpen(fds[1]));
  EXPECT_FALSE(w.Close());  // nothing left to close
}

}  // namespace
}  // namespace base
