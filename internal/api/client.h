// The client of the service's HTTP API: coupling a device, and the signed
// events/names uploads and market fetch. It only builds requests, sends them
// through an HTTPClient and classifies the answers; it never retries, prints
// or logs. An APIClient is not changed after construction and may be used
// from several threads at once. Only its reading of the computer's clock
// (Clock) is measured again from every answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/key.h"
#include "internal/watcher/market.h"
#include "internal/watcher/signature.h"

namespace api {

// Answer bodies are read up to this many bytes; the rest is not read.
inline constexpr size_t kMaxResponseBytes = 1048576;
// The same for market answers, which carry the statistics of every house.
inline constexpr size_t kMaxMarketResponseBytes = 64 * 1048576;

// A market answer that filled kMaxMarketResponseBytes: whether the service
// sent more is unknown, so it is not decoded. Not retryable: the same answer
// would come again at once.
const base::Error& ErrMarketResponseTooLarge();  // "answer reaches the size limit"

// The service answered, but not with success. Carried as the detail of a
// base::Error whose message is Error(); find it with err.As<APIError>().
class APIError : public base::ErrorDetail {
 public:
  APIError(int statusCode, std::string reason) : StatusCode(statusCode), Reason(std::move(reason)) {}

  int StatusCode = 0;
  std::string Reason;  // the service's machine-readable reason, or empty

  // "server HTTP <status> (<reason>)", or "server HTTP <status>".
  std::string Error() const;
  // 429 and 5xx may succeed when repeated later.
  bool IsRetryable() const;
  // Whether the reason blames the request itself, its timestamp, signature
  // or nonce ("stale_timestamp", "bad_signature"), rather than the device: a
  // refusal for which a new coupling is no remedy.
  bool BlamesRequest() const;
};

// A base::Error carrying an APIError.
base::Error NewAPIError(int statusCode, std::string reason);

// Whether a failed request may succeed when repeated: not for a
// cancellation or a market answer at the size limit, as the APIError says for
// refusals, and yes for every other failure (transport, time limits,
// unreadable answers).
bool isRetryableErr(const base::Error& err);
// The same for a result: a success is not retryable.
template <class T>
bool isRetryableErr(const base::Result<T>& result) {
  return !result && isRetryableErr(result.error());
}

// The most of a refusal's body that is decoded for its reason.
inline constexpr size_t kMaxErrorBodyBytes = 1048576;

// The refusal reason of an answer body: "reject_reason", else "error", else
// empty (also for a body whose first kMaxErrorBodyBytes are not such a JSON
// object).
std::string extractErrorReason(std::string_view body);

struct CoupleResponse {
  uint64_t DeviceID = 0;
  std::string Name;
  std::string Status;
  base::Time CreatedAt;  // zero when the answer had none
};

struct UploadResponse {
  bool Accepted = false;
  uint64_t UploadID = 0;
  std::string ContentHash;
  base::Time ReceivedAt;
  int64_t NewEvents = 0;
  int64_t MinutesGranted = 0;
  std::vector<uint32_t> NameGaps;  // empty when the answer had none
};

// A computer clock this far from the service's, or nearer, is taken as it
// is; beyond it, requests are signed with the service's time.
inline constexpr base::Duration kClockTolerance = std::chrono::minutes(2);

// What the answers' Date headers tell of this computer's clock.
struct ClockReading {
  // The service's clock minus this computer's, as the last answer with a
  // Date header measured it, in whole seconds; 0 within kClockTolerance.
  base::Duration offset{0};
  // How often offset has changed from 0 to a value, back to 0, or by more
  // than kClockTolerance: a count that moves only when the clock's error
  // does, not with the measurement's jitter.
  uint64_t changes = 0;
  bool operator==(const ClockReading&) const = default;
};

class APIClient {
 public:
  // One of the three exchanges: its name in messages, whether 201 counts as
  // success and how many bytes of its answer are read.
  struct Exchange {
    std::string_view name;
    bool accept201;
    size_t maxResponseBytes;
  };

  // A client for the service at baseURL (surrounding blanks and trailing "/"
  // removed). Without an HTTP client it makes one with the 90-second limit;
  // without a clock it uses the system clock.
  APIClient(std::string_view baseURL, std::shared_ptr<HTTPClient> httpClient, base::Clock clock);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The base URL without trailing "/"; request paths are appended to it.
  const std::string& BaseURL() const { return baseURL_; }

  // The current time of the client's clock, in UTC.
  base::Time now() const;

  // The clock's offset from the service's as measured so far. Every answer
  // with a valid Date header measures it again; requests are signed with
  // now() plus the offset.
  ClockReading Clock() const;

  // Pairs the device's public key with the account that issued the code.
  [[nodiscard]] base::Result<CoupleResponse> Couple(const base::Context& ctx, std::string_view code,
                                                    std::string_view publicKey, std::string_view name) const;

  // Sends an events or names body, signed, exactly as given.
  [[nodiscard]] base::Result<UploadResponse> Upload(const base::Context& ctx, watcher::UploadType uploadType,
                                                    std::string_view body,
                                                    const localfiles::DeviceIdentity& identity) const;

  // Fetches the market statistics of all auction houses, signed. The answer
  // is decoded while it arrives; of its houses only those that keep accepts
  // are returned (all without a filter), though every one is checked.
  [[nodiscard]] base::Result<watcher::MarketResponse> FetchMarket(const base::Context& ctx,
                                                                  const localfiles::DeviceIdentity& identity,
                                                                  const watcher::HouseFilter& keep = {}) const;

 private:
  // Sends a request and returns its answer's body stream when the status is
  // a success; a refusal becomes an APIError, its reason read from the first
  // kMaxErrorBodyBytes of its body.
  [[nodiscard]] base::Result<std::unique_ptr<HTTPBodyStream>> open(const base::Context& ctx, const Exchange& exchange,
                                                                   std::string_view path,
                                                                   std::vector<HTTPHeader> extraHeaders,
                                                                   std::string body) const;
  // open, and the whole body read up to the exchange's limit.
  [[nodiscard]] base::Result<HTTPResponse> send(const base::Context& ctx, const Exchange& exchange,
                                                std::string_view path, std::vector<HTTPHeader> extraHeaders,
                                                std::string body) const;
  // Measures the clock's offset from an answer's Date header (ignored when
  // empty or invalid).
  void measureClock(std::string_view date) const;
  // The signature headers of a request with this type and body.
  [[nodiscard]] base::Result<std::vector<HTTPHeader>> signedHeaders(watcher::UploadType uploadType,
                                                                    std::string_view body,
                                                                    const localfiles::DeviceIdentity& identity) const;

  const std::string baseURL_;
  const std::shared_ptr<HTTPClient> httpClient_;  // shared, safe for concurrent use
  const base::Clock clock_;
  // Measured from the answers, the one thing that changes after
  // construction; any thread.
  mutable std::mutex clockMu_;
  mutable ClockReading clockReading_;  // guarded by clockMu_
};

// A new APIClient (see its constructor); the commands pass only the URL.
std::shared_ptr<APIClient> NewAPIClient(std::string_view baseURL, std::shared_ptr<HTTPClient> httpClient = nullptr,
                                        base::Clock clock = nullptr);

// 16 bytes from the secure random source as 32 lower-case hex characters.
[[nodiscard]] base::Result<std::string> generateNonce();

}  // namespace api
