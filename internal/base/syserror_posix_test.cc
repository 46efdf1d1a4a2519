/*
 * Checks on POSIX that errors are built from errno, and that errno is read before the operation's
 * text is formatted.
 */
#include "internal/base/syserror.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

// Sets errno while it is formatted, as allocating or other calls may.
struct ErrnoClobber {};

// Formatting this type overwrites errno with EINVAL, which makes a late read visible.
template <>
struct fmt::formatter<ErrnoClobber> : fmt::formatter<std::string_view> {
  auto format(ErrnoClobber, fmt::format_context& ctx) const {
    errno = EINVAL;
    return fmt::formatter<std::string_view>::format("clobbered", ctx);
  }
};

namespace base {
namespace {

TEST(SystemErrorPosixTest, LastErrorIsErrno) {
  ASSERT_LT(::open("/nonexistent/ambervale/x", O_RDONLY | O_CLOEXEC), 0);
  const Error err = SystemError("open x");
  EXPECT_EQ(err.message(), "open x: No such file or directory");
  EXPECT_TRUE(IsNotExist(err));

  // Set directly, since running out of descriptors for real would disturb the test process.
  errno = EMFILE;
  EXPECT_EQ(LastSystemError(), std::errc::too_many_files_open);
  EXPECT_EQ(SystemError("pipe").message(), "pipe: Too many open files");
}

TEST(SystemErrorPosixTest, FormattedOperationKeepsTheErrorBeforeFormatting) {
  errno = ENOENT;
  // Reading errno after formatting would report EINVAL, and IsNotExist would then be false.
  const Error err = SystemErrorf("open {}", ErrnoClobber{});
  EXPECT_EQ(err.message(), "open clobbered: No such file or directory");
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace base
