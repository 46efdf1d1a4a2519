/*
 * Finds or creates a path's mutex under mu_, then locks it after releasing mu_, so waiting for one
 * file blocks no other.
 */
#include "internal/runner/svlocks.h"

#include "internal/base/quote.h"

namespace runner {

std::unique_lock<std::mutex> SvFileLocks::Lock(std::string_view path) {
  std::mutex* m = nullptr;
  {
    std::lock_guard guard(mu_);
    std::unique_ptr<std::mutex>& slot = locks_[base::ToLowerASCII(path)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace runner
