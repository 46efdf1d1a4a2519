/*
 * Restricts a path by running the system folder's icacls for the current user's SID, and judges
 * whether a file is open by reading its access list through the Windows API, so the check does not
 * rest on the tool's own report. Both start from currentUserSID: its text form goes to icacls, and
 * is turned back into a binary SID for comparison with the entries of a list. Calls share no
 * state.
 */
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <system_error>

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
  // This first call has no buffer and is expected to fail; it only fills in the size, which stays
  // 0 when even that did not work.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return std::unexpected(base::SystemError("query token user"));
  }
  // User.Sid points into buf, so buf must live until the SID has been converted.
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
  // On success n is the length without the terminating null; for a short buffer it is the size
  // needed, so n >= MAX_PATH means dir was not filled.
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

[[nodiscard]] base::Result<bool> othersMayAccess(const std::string& path) {
  auto sidText = currentUserSID();
  if (!sidText) return std::unexpected(base::Wrapf(sidText.error(), "lookup current user"));
  PSID rawUser = nullptr;
  if (!ConvertStringSidToSidW(base::Widen(*sidText).c_str(), &rawUser)) {
    return std::unexpected(base::SystemError("convert SID"));
  }
  const std::unique_ptr<void, decltype(&LocalFree)> user(rawUser, LocalFree);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(base::Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &rawDescriptor);
  if (rc != ERROR_SUCCESS) {
    // GetNamedSecurityInfoW returns its error code instead of setting the last error, so rc is
    // passed on explicitly.
    return std::unexpected(base::SystemError(fmt::format("read access list of {}", path),
                                             std::error_code(static_cast<int>(rc), std::system_category())));
  }
  // dacl points into this descriptor, so it must stay owned until the loop below is done.
  const std::unique_ptr<void, decltype(&LocalFree)> descriptor(rawDescriptor, LocalFree);
  // No list at all lets everyone in; otherwise an entry allowing another
  // account opens the file. SYSTEM and the Administrators group are no
  // others: they may read every file whatever its list says. Entries that
  // deny are no opening.
  if (dacl == nullptr) return true;
  // An empty list runs no iteration and counts as private: it grants nobody anything, unlike a
  // missing list.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return std::unexpected(base::SystemError(fmt::format("read access list of {}", path)));
    if (static_cast<const ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // SidStart is the first part of the SID stored inside the entry, so its address serves as the
    // SID's.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, user.get()) || IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    // One such entry decides: a list of the current user, then Everyone (S-1-1-0), returns true at
    // i = 1.
    return true;
  }
  return false;
}

}  // namespace localfiles
