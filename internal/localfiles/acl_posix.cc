#include "internal/localfiles/acl.h"

#include "internal/base/file.h"

namespace localfiles {

// POSIX permission bits already express "this user only": owner-only modes,
// which the directory and file steps set. Set them here again so that a
// directory that existed with wider rights is narrowed too.
[[nodiscard]] base::Status restrictPathACL(const std::string& path, bool isDir) {
  return base::Chmod(path, isDir ? 0700 : 0600);
}

}  // namespace localfiles
