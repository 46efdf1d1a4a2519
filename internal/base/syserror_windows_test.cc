/*
 * Checks on Windows that errors are built from the calling thread's last-error value and
 * classified like their portable counterparts. The tests set that value directly or make a call
 * fail. A formatter that overwrites it shows whether the value was read before the message was
 * formatted.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "internal/base/syserror.h"
#include "internal/base/wide.h"

// Sets the last error while it is formatted, as other calls may.
struct LastErrorClobber {};

// Inherits the string_view formatter for parsing and output, and adds only the side effect on the
// last error.
template <>
struct fmt::formatter<LastErrorClobber> : fmt::formatter<std::string_view> {
  auto format(LastErrorClobber, fmt::format_context& ctx) const {
    SetLastError(ERROR_INVALID_PARAMETER);
    return fmt::formatter<std::string_view>::format("clobbered", ctx);
  }
};

namespace base {
namespace {

TEST(SystemErrorWindowsTest, LastErrorIsGetLastError) {
  struct Case {
    DWORD number;
    bool notExist;
    bool busy;
  };
  for (const Case& c : {Case{ERROR_FILE_NOT_FOUND, true, false}, Case{ERROR_PATH_NOT_FOUND, true, false},
                        Case{ERROR_SHARING_VIOLATION, false, true}, Case{ERROR_ACCESS_DENIED, false, true},
                        Case{ERROR_TOO_MANY_OPEN_FILES, false, false}}) {
    SCOPED_TRACE(c.number);
    SetLastError(c.number);
    EXPECT_EQ(LastSystemError(), WindowsError(c.number));
    // Set again because the calls and the assertion above may have changed the last error, which
    // SystemError reads itself.
    SetLastError(c.number);
    const Error err = SystemError("open x");
    EXPECT_EQ(err.message(), "open x: " + WindowsError(c.number).message());
    EXPECT_EQ(IsNotExist(err), c.notExist);
    EXPECT_EQ(IsFileBusy(err), c.busy);
  }
}

TEST(SystemErrorWindowsTest, FailedCallGivesItsError) {
  // The parent directory does not exist either, so the call fails with a path error rather than a
  // file error.
  const HANDLE h = CreateFileW(L"C:\\nonexistent\\ambervale\\x", GENERIC_READ, 0, /*lpSecurityAttributes=*/nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
  ASSERT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(IsNotExist(SystemError("open x")));
}

TEST(SystemErrorWindowsTest, FormattedOperationKeepsTheErrorBeforeFormatting) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  // Reading the code after formatting would yield ERROR_INVALID_PARAMETER, and both checks below
  // would fail.
  const Error err = SystemErrorf("open {}", LastErrorClobber{});
  EXPECT_EQ(err.message(), "open clobbered: " + WindowsError(ERROR_FILE_NOT_FOUND).message());
  EXPECT_TRUE(IsNotExist(err));
}

}  // namespace
}  // namespace base
