#include <ctime>
#include <limits>
#include <mutex>

#include "internal/base/walltime.h"

namespace base {

int LocalOffsetAt(int64_t unixSec) {
  if (unixSec < std::numeric_limits<time_t>::min() || unixSec > std::numeric_limits<time_t>::max()) {
    return 0;
  }
  const time_t t = static_cast<time_t>(unixSec);
  // The zone is read once per process (or again by an explicit tzset()).
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace base
