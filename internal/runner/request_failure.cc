#include "internal/runner/request_failure.h"

namespace app {

requestFailure classifyFailure(const base::Error& err) {
  if (const APIError* api = err.As<APIError>()) {
    return api->IsRetryable() ? requestFailure::kRetryableRefusal : requestFailure::kRefusal;
  }
  return isRetryableErr(err) ? requestFailure::kNetwork : requestFailure::kCanceled;
}

}  // namespace app
