#include <ctime>
#include <mutex>

#include "internal/base/walltime.h"

namespace base {

int LocalOffsetAt(int64_t unix_sec) {
  // The C runtime handles local times from 1970-01-01 to 3000-12-31; outside
  // that range (kept a day away from its ends, so that the local time fits
  // too) the offset at the nearest end is used.
  constexpr int64_t kMinSec = 86400;
  constexpr int64_t kMaxSec = 32535215999 - 86400;
  const __time64_t t = unix_sec < kMinSec ? kMinSec : (unix_sec > kMaxSec ? kMaxSec : unix_sec);
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { _tzset(); });
  struct tm local {};
  if (_localtime64_s(&local, &t) != 0) return 0;
  const __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<int>(as_utc - t);
}

}  // namespace base
