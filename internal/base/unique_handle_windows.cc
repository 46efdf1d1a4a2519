/*
 * Gives up ownership before closing, so a failed close is reported once and not repeated.
 */
#include "internal/base/unique_handle.h"

#include <windows.h>

#include "internal/base/syserror.h"
#include "internal/base/wide.h"

namespace base {

std::error_code UniqueHandle::Close() {
  if (!valid()) return {};
  if (!CloseHandle(release())) return LastSystemError();
  return {};
}

}  // namespace base
