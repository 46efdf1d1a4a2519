// Operating-system errors as Error values: the one place where errno (POSIX)
// and GetLastError() (Windows) become errors.
//
//   if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe"));
//       // "pipe: Too many open files"
//   if (fd < 0) return std::unexpected(SystemErrorf("open lock file {}", path));
//
// The codes compare equal to the portable std::errc conditions on both
// platforms (a missing file is std::errc::no_such_file_or_directory), so
// IsNotExist and IsFileBusy recognise them through any wrapping. The code is
// kept as the error's SystemErrorDetail. Thread-safe: the last error is the
// calling thread's.
#pragma once

#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace base {

// The calling thread's last system error: errno on POSIX, GetLastError() on
// Windows. Read it right after the call that failed, before anything that
// may overwrite it (allocating, formatting, closing a handle).
std::error_code LastSystemError();

// An error code for a C runtime errno value, on every platform (the C
// runtime's functions, such as fwrite, set errno on Windows too), or for
// an errno value that another process reported.
std::error_code ErrnoCode(int number);

// "<op>: <system's description of code>", wrapping the code.
Error SystemError(std::string_view op, std::error_code code);
// SystemError(op, LastSystemError()).
Error SystemError(std::string_view op);

// SystemError with a formatted operation; the last error is read before
// formatting.
template <class... Args>
Error SystemErrorf(fmt::format_string<Args...> format, Args&&... args) {
  const std::error_code code = LastSystemError();
  return SystemError(fmt::format(format, std::forward<Args>(args)...), code);
}

}  // namespace base
