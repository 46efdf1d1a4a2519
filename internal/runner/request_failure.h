// How a failed request of either loop (an upload, a market fetch) counts in
// its cycle's summary. Pure functions.
#pragma once

#include "internal/api/client.h"
#include "internal/base/error.h"

namespace runner {

// A refusal of the service, retryable (such as 503 or 429) or not, a network
// error (retryable), or the end of the context.
enum class RequestFailure { kRetryableRefusal, kRefusal, kNetwork, kCanceled };

RequestFailure classifyFailure(const base::Error& err);

// Counts a failure in a PollSummary or a MarketSummary: a refusal as
// rejected (and unauthorized for 401 and 403, of which those whose reason
// blames the request are counted once more), a retryable refusal or a
// network error as retryable, a cancellation not at all.
template <class Summary>
void countFailure(RequestFailure failure, const base::Error& err, Summary& summary) {
  if (failure == RequestFailure::kRefusal) {
    summary.Rejected++;
    const api::APIError* api = err.As<api::APIError>();
    if (api != nullptr && (api->StatusCode == 401 || api->StatusCode == 403)) {
      summary.Unauthorized++;
      if (api->BlamesRequest()) summary.BlamedRequest++;
    }
  } else if (failure != RequestFailure::kCanceled) {
    summary.Retryable++;
  }
}

}  // namespace runner
