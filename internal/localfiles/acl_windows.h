// What only the Windows twin of acl.h offers (used by acl_windows.cc and its
// test).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace localfiles {

// The SID of the user the process runs as, in its S-1-… text form.
[[nodiscard]] base::Result<std::string> currentUserSID();

// The full path of a system tool ("icacls" → C:\Windows\system32\icacls.exe),
// which restrictPathACL runs instead of looking the name up through PATH.
[[nodiscard]] base::Result<std::string> systemToolPath(const std::string& program);

}  // namespace localfiles
