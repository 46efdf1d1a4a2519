// The libcurl transport's rule for turning the end of a transfer into an
// answer or an error, apart from the transfer itself so that tests reach
// every way a transfer can end.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace api {

// How a transfer ended.
struct CurlTransferEnd {
  bool cancelled = false;           // the caller's context ended first
  std::optional<CURLcode> result;   // the transfer's result, when it reported its end
  CURLMcode multiError = CURLM_OK;  // a failing call of the multi interface
  long status = 0;                  // the answer's status; 0 until its status line has arrived
  bool truncated = false;           // the body reached the limit and the rest was not read
  std::string errorText;            // libcurl's text for a failed transfer, if any
};

// An answer only for a transfer that reported success (or was stopped at the
// body limit). Every other ending is an error of "<method> <url>" ("Post" or
// "Get"): the context's
// error when it ended first, else libcurl's. Once the status line has
// arrived, the failure is a read failure (HTTPReadError); before, nothing
// came back at all.
[[nodiscard]] base::Result<HTTPResponse> curlTransferResult(const base::Context& ctx, std::string_view url,
                                                            const CurlTransferEnd& end, std::string body,
                                                            base::Duration timeout, std::string_view method = "Post");

}  // namespace api
