/*
 * Starts nothing on Windows: StartLocal fails with directions for naming a running service, and
 * StopLocal succeeds because there is nothing to stop.
 */
#include "internal/testing/devservice/devservice.h"

namespace testing_util {

[[nodiscard]] base::Result<Endpoints> StartLocal() {
  return std::unexpected(base::Error(
      "the local service is a Linux program: start ambervale-devservice --control and set "
      "AMBERVALE_DEVSERVICE_URL (for HTTPS also AMBERVALE_DEVSERVICE_TLS_URL and AMBERVALE_DEVSERVICE_CA)"));
}

[[nodiscard]] base::Status StopLocal() { return base::Ok(); }

}  // namespace testing_util
