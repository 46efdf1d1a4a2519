/*
 * Converts text between UTF-8 and UTF-16 and wraps Windows error numbers as std::error_code. The
 * category fetches the system's message as UTF-16 and passes it through Narrow, and it maps common
 * numbers to portable conditions.
 */
#include "internal/base/wide.h"

#include <windows.h>

namespace base {
namespace {

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }

  std::string message(int code) const override {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
    // pointer; LocalFree below releases it. IGNORE_INSERTS is needed because no arguments are
    // given for placeholders.
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
      text = Narrow(std::wstring_view(buf, n));
      // System messages usually end in a line break, which would split a longer error text.
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
      }
    }
    if (buf != nullptr) LocalFree(buf);
    if (text.empty()) text = "Windows error " + std::to_string(code);
    return text;
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_SHARING_VIOLATION:
      case ERROR_LOCK_VIOLATION:
        return std::errc::device_or_resource_busy;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return std::errc::no_space_on_device;
      default:
        // An unlisted number stays in this category and so matches no std::errc value.
        return {code, *this};
    }
  }
};

}  // namespace

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call measures and the second fills. The explicit length means no terminator is
  // counted; a length of 0 would be an error, hence the early return.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::error_code WindowsError(unsigned long code) {
  // Categories compare by address, so all codes must share this one object.
  static const WindowsCategory kCategory;
  return {static_cast<int>(code), kCategory};
}

}  // namespace base
