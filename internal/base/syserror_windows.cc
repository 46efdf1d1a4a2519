/*
 * Takes the last system error from the calling thread's GetLastError().
 */
#include <windows.h>

#include "internal/base/syserror.h"
#include "internal/base/wide.h"

namespace base {

std::error_code LastSystemError() { return WindowsError(GetLastError()); }

}  // namespace base
