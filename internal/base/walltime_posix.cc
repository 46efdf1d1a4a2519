#include <ctime>
#include <limits>
#include <mutex>

#include "internal/base/walltime.h"

namespace base {

int LocalOffsetAt(int64_t unix_sec) {
  if (unix_sec < std::numeric_limits<time_t>::min() || unix_sec > std::numeric_limits<time_t>::max()) {
    return 0;
  }
  const time_t t = static_cast<time_t>(unix_sec);
  // The zone is read once per process (or again by an explicit tzset()).
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { tzset(); });
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace base
