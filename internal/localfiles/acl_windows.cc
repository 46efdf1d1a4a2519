#include <windows.h>

#include <sddl.h>

#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"
#include "internal/localfiles/acl.h"
#include "internal/localfiles/acl_windows.h"

namespace localfiles {

base::Result<std::string> currentUserSID() {
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    return std::unexpected(base::SystemError("open process token"));
  }
  const base::UniqueHandle token(rawToken);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return std::unexpected(base::SystemError("query token user"));
  }
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
    return std::unexpected(base::SystemError("convert SID"));
  }
  std::string sid = base::Narrow(text);
  LocalFree(text);
  return sid;
}

base::Result<std::string> systemToolPath(const std::string& program) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return std::unexpected(base::SystemError("system folder"));
  }
  return base::Narrow(std::wstring(dir, n)) + "\\" + program + ".exe";
}

[[nodiscard]] base::Status restrictPathACL(const std::string& path, bool isDir) {
  auto sid = currentUserSID();
  if (!sid) return std::unexpected(base::Wrapf(sid.error(), "lookup current user"));
  // icacls from the system folder: a damaged or planted PATH must not decide
  // which program sets the rights.
  const ProcessRunner fromSystemFolder = [](const std::string& program, const std::vector<std::string>& args) {
    auto exe = systemToolPath(program);
    if (!exe) return base::Result<base::ProcessResult>(std::unexpected(exe.error()));
    return runProcessMerged(*exe, args);
  };
  return runIcacls(fromSystemFolder, path, *sid, isDir);
}

}  // namespace localfiles
