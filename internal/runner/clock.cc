/*
 * Logs a change in the offset from the service's clock once, whichever loop asks, and returns the
 * current offset.
 */
#include "internal/runner/runner.h"

namespace runner {

base::Duration Runner::reportClock() {
  const api::ClockReading reading = Client->Clock();
  uint64_t reported = clockReported_.load();
  // One record per change, whichever loop sees it first.
  while (reported < reading.changes) {
    // A failed exchange reloads reported: if another loop has just stored 5 for change 5, this one
    // leaves without logging.
    if (!clockReported_.compare_exchange_weak(reported, reading.changes)) continue;
    if (reading.offset == base::Duration{0}) {
      logger().Info("computer clock agrees with the service's again");
    } else {
      logger().Warn("computer clock differs from the service's, requests are signed with the service's time",
                    {{"offset", reading.offset}});
    }
    break;
  }
  return reading.offset;
}

}  // namespace runner
