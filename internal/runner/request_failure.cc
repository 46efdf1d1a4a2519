#include "internal/runner/request_failure.h"

namespace runner {

requestFailure classifyFailure(const base::Error& err) {
  if (const api::APIError* api = err.As<api::APIError>()) {
    return api->IsRetryable() ? requestFailure::kRetryableRefusal : requestFailure::kRefusal;
  }
  return api::isRetryableErr(err) ? requestFailure::kNetwork : requestFailure::kCanceled;
}

}  // namespace runner
