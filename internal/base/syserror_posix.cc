/*
 * Takes the last system error from the calling thread's errno.
 */
#include <cerrno>

#include "internal/base/syserror.h"

namespace base {

std::error_code LastSystemError() { return ErrnoCode(errno); }

}  // namespace base
