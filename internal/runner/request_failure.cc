/*
 * Looks for an APIError in the error first; without one, whatever is not retryable counts as
 * kCanceled.
 */
#include "internal/runner/request_failure.h"

namespace runner {

RequestFailure classifyFailure(const base::Error& err) {
  if (const api::APIError* api = err.As<api::APIError>()) {
    return api->IsRetryable() ? RequestFailure::kRetryableRefusal : RequestFailure::kRefusal;
  }
  return api::isRetryableErr(err) ? RequestFailure::kNetwork : RequestFailure::kCanceled;
}

}  // namespace runner
