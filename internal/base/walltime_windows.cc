#include <ctime>
#include <mutex>

#include "internal/base/walltime.h"

namespace base {

int LocalOffsetAt(int64_t unixSec) {
  // The C runtime handles local times from 1970-01-01 to 3000-12-31; outside
  // that range (kept a day away from its ends, so that the local time fits
  // too) the offset at the nearest end is used.
  constexpr int64_t kMinSec = 86400;
  constexpr int64_t kMaxSec = 32535215999 - 86400;
  const __time64_t t = unixSec < kMinSec ? kMinSec : (unixSec > kMaxSec ? kMaxSec : unixSec);
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { _tzset(); });
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  const __time64_t asUtc = _mkgmtime64(&local);
  if (asUtc == -1) return 0;
  return static_cast<int>(asUtc - t);
}

}  // namespace base
