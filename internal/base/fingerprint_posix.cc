#include <sys/stat.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/fingerprint.h"
#include "internal/base/syserror.h"

namespace base {
namespace {

// Widened before multiplying, so that a narrower time_t cannot overflow: 2 s and 5 ns give
// 2000000005.
int64_t Nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

[[nodiscard]] Result<FileFingerprint> StatFingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(PathError("stat", path, LastSystemError()));
  }
  return FileFingerprint{
      .size = static_cast<int64_t>(st.st_size),
      .mtimeNs = Nanoseconds(st.st_mtim),
      .ctimeNs = Nanoseconds(st.st_ctim),
      .hasCtime = true,
      .device = static_cast<uint64_t>(st.st_dev),
      .inode = static_cast<uint64_t>(st.st_ino),
      .hasIdentity = true,
  };
}

}  // namespace base
