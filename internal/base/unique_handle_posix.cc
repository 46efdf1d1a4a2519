#include "internal/base/unique_handle.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/syserror.h"

namespace base {

std::error_code UniqueFd::Close() {
  if (!valid()) return {};
  const int fd = release();
  // POSIX leaves the descriptor closed even when close reports EINTR; never
  // retry, another thread may already own the number.
  if (::close(fd) != 0 && errno != EINTR) return LastSystemError();
  return {};
}

}  // namespace base
