#include "internal/localfiles/acl.h"

#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/syserror.h"

namespace localfiles {

// POSIX permission bits already express "this user only": owner-only modes,
// which the directory and file steps set. Set them here again so that a
// directory that existed with wider rights is narrowed too.
[[nodiscard]] base::Status restrictPathACL(const std::string& path, bool isDir) {
  return base::Chmod(path, isDir ? 0700 : 0600);
}

[[nodiscard]] base::Result<bool> othersMayAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::SystemErrorf("stat {}", path));
  return (st.st_mode & 077) != 0;
}

}  // namespace localfiles
