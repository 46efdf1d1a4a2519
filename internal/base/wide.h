// Helpers for the Windows twins (defined in wide_windows.cc): UTF-8 <-> UTF-16
// conversion and error codes for GetLastError() values whose messages come
// from the system and which compare equal to the portable std::errc
// conditions (so IsNotExist works).
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace base {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// An error code for a Windows error number (a GetLastError() value); the
// last error itself is LastSystemError() (syserror.h).
std::error_code WindowsError(unsigned long code);

}  // namespace base
