#include <windows.h>

#include <vector>

#include "internal/base/env.h"
#include "internal/base/wide.h"

namespace base {

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return Narrow(std::wstring_view(buf.data(), got));
}

std::optional<std::string> HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return std::nullopt;
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace base
