/*
 * Turns the calls to couple a device, upload data and fetch the market into HTTP exchanges, and
 * their answers into typed results or errors. All of them pass through open, which sends the
 * request, measures the service's clock from the answer and makes an APIError of a refused status.
 * Couple and Upload then read the whole body through send, while FetchMarket decodes it from the
 * stream. Upload and FetchMarket sign their requests first, with a timestamp corrected by the
 * offset that earlier answers left. That clock reading is the state the calls share and change,
 * guarded by clockMu_.
 */
#include "internal/api/client.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/localfiles/config.h"

namespace api {

namespace {

// The name goes into error texts, the flag lets status 201 count as success beside 200, and the
// last value caps the body. For kMarket a 201 therefore ends as an APIError.
constexpr APIClient::Exchange kCouple{"couple", true, kMaxResponseBytes};
constexpr APIClient::Exchange kUpload{"upload", true, kMaxResponseBytes};
constexpr APIClient::Exchange kMarket{"market", false, kMaxMarketResponseBytes};

// Stops at the first member that fails and leaves out partly filled; Decode then returns the error
// and drops the value.
[[nodiscard]] base::Status ReadCoupleResponse(const base::Json& doc, CoupleResponse& out) {
  RETURN_IF_ERROR(base::ExpectObject(doc));
  RETURN_IF_ERROR(base::ReadMember(doc, "device_id", out.DeviceID));
  RETURN_IF_ERROR(base::ReadMember(doc, "name", out.Name));
  RETURN_IF_ERROR(base::ReadMember(doc, "status", out.Status));
  RETURN_IF_ERROR(base::ReadMember(doc, "created_at", out.CreatedAt));
  return base::Ok();
}

[[nodiscard]] base::Status ReadUploadResponse(const base::Json& doc, UploadResponse& out) {
  RETURN_IF_ERROR(base::ExpectObject(doc));
  RETURN_IF_ERROR(base::ReadMember(doc, "accepted", out.Accepted));
  RETURN_IF_ERROR(base::ReadMember(doc, "upload_id", out.UploadID));
  RETURN_IF_ERROR(base::ReadMember(doc, "content_hash", out.ContentHash));
  RETURN_IF_ERROR(base::ReadMember(doc, "received_at", out.ReceivedAt));
  RETURN_IF_ERROR(base::ReadMember(doc, "new_events", out.NewEvents));
  RETURN_IF_ERROR(base::ReadMember(doc, "minutes_granted", out.MinutesGranted));
  RETURN_IF_ERROR(base::ReadMember(doc, "name_gaps", out.NameGaps));
  return base::Ok();
}

// Decodes an answer body with `read`; failures become "decode <name> response: ...".
template <class T, class F>
[[nodiscard]] base::Result<T> Decode(std::string_view name, std::string_view body, F read) {
  T out{};
  auto doc = base::ParseJson(body);
  if (!doc) return std::unexpected(base::Wrapf(doc.error(), "decode {} response", name));
  if (auto st = read(*doc, out); !st) return std::unexpected(base::Wrapf(st.error(), "decode {} response", name));
  return out;
}

// The answer's body up to limit bytes; a failure is "read <exchange> response: ...".
[[nodiscard]] base::Result<std::string> readAnswer(HTTPBodyStream& stream, const APIClient::Exchange& exchange,
                                                   size_t limit) {
  auto body = ReadBody(stream, limit);
  if (!body) return std::unexpected(base::Wrapf(body.error(), "read {} response", exchange.name));
  return body;
}

}  // namespace

// Built on first use and kept for the whole run, so that FetchMarket wraps the same sentinel that
// isRetryableErr looks for.
const base::Error& ErrMarketResponseTooLarge() {
  static const base::Error kErr = base::Error::Sentinel("answer reaches the size limit");
  return kErr;
}

// Status 400 with the reason "bad nonce" reads "server HTTP 400 (bad nonce)", without a reason
// just "server HTTP 400".
std::string APIError::Error() const {
  if (Reason.empty()) return fmt::format("server HTTP {}", StatusCode);
  return fmt::format("server HTTP {} ({})", StatusCode, Reason);
}

// True for 429 and for 500 upwards. An upload answered with 200 or 201 but not accepted also
// becomes an APIError, and its status makes it final.
bool APIError::IsRetryable() const { return StatusCode >= 500 || StatusCode == 429; }

// Looks for the words anywhere in the lower-cased reason, so "Invalid Signature" and "clock_skew"
// both match. New words in the list must be lower case, or they can never match.
bool APIError::BlamesRequest() const {
  const std::string reason = base::ToLowerASCII(Reason);
  for (std::string_view word : {"timestamp", "clock", "skew", "signature", "nonce"}) {
    if (reason.find(word) != std::string::npos) return true;
  }
  return false;
}

// The text is made before the return because detail is moved away there: in one expression the
// move could come before the read. Callers get the status and reason back with As<APIError>().
base::Error NewAPIError(int statusCode, std::string reason) {
  auto detail = std::make_shared<APIError>(statusCode, std::move(reason));
  std::string message = detail->Error();
  return base::Error::WithDetail(std::move(message), std::move(detail));
}

// Errors without an APIError inside, such as a failed connection or an answer that does not
// decode, count as retryable. Cancellation and an oversized market answer carry no APIError
// either, so they have to be ruled out first.
bool isRetryableErr(const base::Error& err) {
  if (err.Is(base::ErrCanceled()) || err.Is(ErrMarketResponseTooLarge())) return false;
  if (const auto* api = err.As<APIError>()) return api->IsRetryable();
  return true;
}

std::string extractErrorReason(std::string_view body) {
  // A refusal says what it has to say early: a large one is decoded from its
  // first MiB only, so that it cannot take memory many times its size.
  auto doc = base::ParseJson(body.substr(0, kMaxErrorBodyBytes));
  // An empty string means that no reason could be read, which is no failure of its own: the
  // APIError then shows the status alone.
  if (!doc || !doc->is_object()) return "";
  std::string rejectReason, error;
  // One member that cannot be read discards the other as well. When both hold text, reject_reason
  // wins over error.
  if (!base::ReadMember(*doc, "reject_reason", rejectReason) || !base::ReadMember(*doc, "error", error)) return "";
  // A reason ends up in error texts and log records: an excerpt of it.
  if (!rejectReason.empty()) return base::Excerpt(rejectReason);
  return base::Excerpt(error);
}

// Both collaborators are optional: a null client is replaced by the curl one and an empty clock by
// the system time.
APIClient::APIClient(std::string_view baseURL, std::shared_ptr<HTTPClient> httpClient, base::Clock clock)
    : baseURL_(localfiles::NormalizeServerURL(baseURL)),
      httpClient_(httpClient ? std::move(httpClient) : NewCurlHTTPClient()),
      clock_(clock ? std::move(clock) : base::Clock(base::Time::Now)) {}

std::shared_ptr<APIClient> NewAPIClient(std::string_view baseURL, std::shared_ptr<HTTPClient> httpClient,
                                        base::Clock clock) {
  return std::make_shared<APIClient>(baseURL, std::move(httpClient), std::move(clock));
}

base::Time APIClient::now() const { return clock_().UTC(); }

// Returns a copy made under the lock, so that offset and change count belong to the same
// measurement.
ClockReading APIClient::Clock() const {
  std::lock_guard lock(clockMu_);
  return clockReading_;
}

// A missing or unreadable date leaves the earlier reading as it is, rather than resetting the
// offset to zero.
void APIClient::measureClock(std::string_view date) const {
  if (date.empty()) return;
  auto theirs = base::Time::ParseHTTPDate(date);
  if (!theirs) return;
  // The header has the service's time cut to whole seconds: half a second
  // more is its middle. The offset is measured to the second.
  const base::Duration measured =
      std::chrono::round<std::chrono::seconds>(theirs->Add(std::chrono::milliseconds(500)).Sub(now()));
  // A date of 12:00:00 against a local 11:58:20.2 measures 100.3 s, rounded to 100 s; a positive
  // value means that the service is ahead. Anything up to kClockTolerance becomes zero, so a clock
  // that is nearly right signs with its own time.
  const base::Duration offset = std::chrono::abs(measured) > kClockTolerance ? measured : base::Duration{0};
  std::lock_guard lock(clockMu_);
  const base::Duration before = clockReading_.offset;
  // Going from zero to an offset or back counts as a change; between two offsets only a step above
  // kClockTolerance does. Smaller steps still replace the offset below, and the next comparison
  // starts from there, so slow drift is not counted.
  if ((before == base::Duration{0}) != (offset == base::Duration{0}) ||
      std::chrono::abs(offset - before) > kClockTolerance) {
    clockReading_.changes++;
  }
  clockReading_.offset = offset;
}

// The 16 random bytes become 32 hex characters. signedHeaders draws a new nonce for each request
// it signs.
base::Result<std::string> generateNonce() {
  watcher::InitCrypto();
  std::string bytes(16, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return base::HexEncode(bytes);
}

// On success the stream comes back with its body still unread, and the caller owns it and applies
// its own limit. On a refused status the body is consumed here and only an error leaves.
base::Result<std::unique_ptr<HTTPBodyStream>> APIClient::open(const base::Context& ctx, const Exchange& exchange,
                                                              std::string_view path,
                                                              std::vector<HTTPHeader> extraHeaders,
                                                              std::string body) const {
  HTTPRequest request;
  request.url = baseURL_ + std::string(path);
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", UserAgent()}};
  for (auto& h : extraHeaders) request.headers.push_back(std::move(h));
  request.body = std::move(body);

  auto stream = httpClient_->Open(ctx, std::move(request), exchange.maxResponseBytes);
  // Measured before the status is looked at, so that a refusal, for instance over a wrong
  // timestamp, also corrects the offset for the next request.
  if (stream) measureClock((*stream)->Date());
  if (!stream) {
    const base::Error& err = stream.error();
    // The error's type tells how far the exchange got: the request could not be built, the answer
    // could not be read, or anything else that failed on the way.
    if (err.As<HTTPBuildError>() != nullptr)
      return std::unexpected(base::Wrapf(err, "build {} request", exchange.name));
    if (err.As<HTTPReadError>() != nullptr) return std::unexpected(base::Wrapf(err, "read {} response", exchange.name));
    return std::unexpected(base::Wrapf(err, "{} request failed", exchange.name));
  }
  const int status = (*stream)->Status();
  const bool success = status == 200 || (exchange.accept201 && status == 201);
  if (success) return stream;
  // A refusal says what it has to say early: the rest of a large one is not
  // even read.
  ASSIGN_OR_RETURN(std::string refusal,
                   readAnswer(**stream, exchange, std::min(exchange.maxResponseBytes, kMaxErrorBodyBytes)));
  // Reached only when the refusal's body could be read; otherwise the caller already has a read
  // error in place of an APIError.
  return std::unexpected(NewAPIError(status, extractErrorReason(refusal)));
}

base::Result<HTTPResponse> APIClient::send(const base::Context& ctx, const Exchange& exchange, std::string_view path,
                                           std::vector<HTTPHeader> extraHeaders, std::string body) const {
  // A refused status has already returned as an error from open, so the response made here has a
  // status that the exchange accepts.
  ASSIGN_OR_RETURN(std::unique_ptr<HTTPBodyStream> stream,
                   open(ctx, exchange, path, std::move(extraHeaders), std::move(body)));
  ASSIGN_OR_RETURN(std::string answer, readAnswer(*stream, exchange, exchange.maxResponseBytes));
  return HTTPResponse{stream->Status(), std::move(answer), stream->Date()};
}

base::Result<CoupleResponse> APIClient::Couple(const base::Context& ctx, std::string_view code,
                                               std::string_view publicKey, std::string_view name) const {
  std::string body;
  base::JsonWriter w(body);
  w.BeginObject();
  // Stray blanks around pasted input are dropped. The public key is also lower-cased, while the
  // code keeps its case.
  w.Key("code").String(base::TrimSpace(code));
  w.Key("public_key").String(base::ToLowerASCII(base::TrimSpace(publicKey)));
  w.Key("name").String(base::TrimSpace(name));
  w.EndObject();

  ASSIGN_OR_RETURN(HTTPResponse response, send(ctx, kCouple, "/api/watcher/couple", {}, std::move(body)));
  ASSIGN_OR_RETURN(CoupleResponse answer, Decode<CoupleResponse>("couple", response.body, ReadCoupleResponse));
  // An answer can decode well and still name no device: with this check, a caller that gets a
  // result can rely on a nonzero ID.
  if (answer.DeviceID == 0) return std::unexpected(base::Error("server returned device_id=0"));
  return answer;
}

base::Result<std::vector<HTTPHeader>> APIClient::signedHeaders(watcher::UploadType uploadType, std::string_view body,
                                                               const localfiles::DeviceIdentity& identity) const {
  if (!identity.IsCoupled()) return std::unexpected(base::Error("device is not coupled"));
  auto key = identity.Ed25519PrivateKey();
  if (!key) return std::unexpected(base::Wrapf(key.error(), "load signing key"));
  auto nonce = generateNonce();
  if (!nonce) return std::unexpected(base::Wrapf(nonce.error(), "generate nonce"));
  // Signed with the service's time when this computer's clock is off.
  const int64_t timestamp = now().Add(Clock().offset).Unix();
  // With a local time of 1000 and an offset of 100 the timestamp is 1100. Timestamp and nonce are
  // computed once and used for both signature and headers; reading the clock again for the header
  // could give another second than the signed one.
  watcher::UploadSignature sig = watcher::SignUpload(*key, identity.DeviceID, uploadType, timestamp, *nonce, body);
  std::vector<HTTPHeader> headers = {
      {"X-Ambervale-Device-ID", std::to_string(identity.DeviceID)},
      {"X-Ambervale-Type", std::string(watcher::UploadTypeText(uploadType))},
      {"X-Ambervale-Timestamp", std::to_string(timestamp)},
      {"X-Ambervale-Nonce", *nonce},
      {"X-Ambervale-Content-SHA256", sig.bodySHA256Hex},
      {"X-Ambervale-Signature", sig.signatureHex},
  };
  return headers;
}

base::Result<UploadResponse> APIClient::Upload(const base::Context& ctx, watcher::UploadType uploadType,
                                               std::string_view body,
                                               const localfiles::DeviceIdentity& identity) const {
  // The signature covers these exact bytes, so the same body must go to send unchanged; formatting
  // it anew in between would break the signature.
  ASSIGN_OR_RETURN(std::vector<HTTPHeader> headers, signedHeaders(uploadType, body, identity));
  ASSIGN_OR_RETURN(HTTPResponse response,
                   send(ctx, kUpload, "/api/watcher/upload", std::move(headers), std::string(body)));
  ASSIGN_OR_RETURN(UploadResponse answer, Decode<UploadResponse>("upload", response.body, ReadUploadResponse));
  // The refusal keeps the success status, and its reason is read from the same body that was just
  // decoded.
  if (!answer.Accepted) return std::unexpected(NewAPIError(response.status, extractErrorReason(response.body)));
  return answer;
}

base::Result<watcher::MarketResponse> APIClient::FetchMarket(const base::Context& ctx,
                                                             const localfiles::DeviceIdentity& identity,
                                                             const watcher::HouseFilter& keep) const {
  // Signed over an empty body because open sends an empty one below; the two must stay equal.
  ASSIGN_OR_RETURN(std::vector<HTTPHeader> headers, signedHeaders(watcher::UploadType::kMarket, "", identity));
  ASSIGN_OR_RETURN(std::unique_ptr<HTTPBodyStream> stream,
                   open(ctx, kMarket, "/api/watcher/market", std::move(headers), ""));
  // The answer holds every house of every account, tens of megabytes: it is
  // decoded as it arrives, and only the houses asked for are kept.
  size_t received = 0;
  // Keeps the transport's own error, because the decoder that calls source may report a failure in
  // its own words.
  std::optional<base::Error> readError;
  const base::JsonSource source = [&](char* buf, size_t size) -> base::Result<size_t> {
    auto got = stream->Read(buf, size);
    if (!got) {
      readError = got.error();
      return got;
    }
    received += *got;
    return got;
  };
  auto answer = watcher::DecodeMarketResponse(source, keep);
  if (readError) return std::unexpected(base::Wrapf(*readError, "read market response"));
  // The transport stops reading at the limit: an answer that fills it may be
  // cut anywhere, even where the rest would still decode.
  if (received >= kMarket.maxResponseBytes) {
    return std::unexpected(base::Wrapf(ErrMarketResponseTooLarge(), "market response of {} bytes", received));
  }
  // Comes last because an answer cut short by a failed read or by the limit can fail to decode
  // too. Reported first, that would hide the cause, and isRetryableErr would have an oversized
  // answer fetched again.
  if (!answer) return std::unexpected(base::Wrapf(answer.error(), "decode market response"));
  return answer;
}

}  // namespace api
