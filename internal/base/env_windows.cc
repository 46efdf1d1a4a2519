/*
 * Answers the questions of env.h through wide-character Windows calls and converts the results
 * with Narrow. Environment values and the host name are fetched in two calls, size first, while
 * the executable path is read into a growing buffer.
 */
#include <windows.h>

#include <string>
#include <vector>

#include "internal/base/env.h"
#include "internal/base/syserror.h"
#include "internal/base/wide.h"

namespace base {

std::optional<std::string> LookupEnv(std::string_view name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Only the not-found error counts as unset; another failure yields an empty value.
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  // n includes the terminating null and got does not: for "abc" they are 4 and 3.
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return Narrow(std::wstring_view(buf.data(), got));
}

std::optional<std::string> HostName() {
  // The DNS host name keeps its letter case and length; the NetBIOS computer
  // name (GetComputerNameW) is upper case and cut to 15 characters.
  DWORD n = 0;
  // Expected to fail: without a buffer it only stores the needed size in n. The second call sets n
  // to the length without the null.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  if (n == 0) return std::nullopt;
  std::vector<wchar_t> buf(n);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) return std::nullopt;
  return Narrow(std::wstring_view(buf.data(), n));
}

[[nodiscard]] Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return std::unexpected(SystemError("read executable path"));
    }
    // A cut path returns the full buffer size, so only a smaller n proves that it fitted.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// RtlGetVersion tells the truth where GetVersionExW, for a program without
// a compatibility manifest, says Windows 8.
std::string OSVersion() {
  using RtlGetVersionFunc = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "unbekannt";
  auto get = reinterpret_cast<RtlGetVersionFunc>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return "unbekannt";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + " (Build " +
         std::to_string(info.dwBuildNumber) + ")";
}

}  // namespace base
