// Fuzz target: the API client's handling of an upload answer body never
// crashes. As a success (200) the body gives an accepted upload or an error
// (a body that does not accept is a refusal with the body's reason); an
// upload read is written back as an answer that gives the same record. As a
// refusal (400) the error carries the status and the body's refusal reason.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/api/scripted_http.h"
#include "internal/base/json.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "upload_fuzzer: %s\n", what.c_str());
  std::abort();
}

const localfiles::DeviceIdentity& Identity() {
  static const localfiles::DeviceIdentity identity = [] {
    auto id = localfiles::GenerateIdentity();
    if (!id) Fail("no identity: " + id.error().message());
    id->DeviceID = 7;
    return *id;
  }();
  return identity;
}

[[nodiscard]] base::Result<api::UploadResponse> UploadWithAnswer(int status, std::string body) {
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  http->Answer(status, std::move(body));
  auto client = api::NewAPIClient("https://service.example", http);
  return client->Upload(base::Context::Background(), watcher::UploadType::kEvents, "{}", Identity());
}

std::string Encode(const api::UploadResponse& r) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject().Key("accepted").Bool(r.Accepted).Key("upload_id").Uint(r.UploadID);
  w.Key("content_hash").String(r.ContentHash);
  if (!r.ReceivedAt.IsZero()) w.Key("received_at").String(r.ReceivedAt.FormatRFC3339Nano());
  w.Key("new_events").Int(r.NewEvents).Key("minutes_granted").Int(r.MinutesGranted);
  w.Key("name_gaps").BeginArray();
  for (uint32_t id : r.NameGaps) w.Uint(id);
  w.EndArray().EndObject();
  return out;
}

void ExpectRefusal(const base::Result<api::UploadResponse>& result, int status, const std::string& body) {
  const auto* api = result ? nullptr : result.error().As<api::APIError>();
  if (api == nullptr || api->StatusCode != status || api->Reason != api::extractErrorReason(body)) {
    Fail("refusal not reported as such: " + (result ? std::string("success") : result.error().message()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  ExpectRefusal(UploadWithAnswer(400, body), 400, body);

  auto answer = UploadWithAnswer(200, body);
  if (!answer) {
    if (answer.error().message().empty()) Fail("empty error message");
    // A decoded answer that does not accept the upload is a refusal.
    if (answer.error().As<api::APIError>() != nullptr) ExpectRefusal(answer, 200, body);
    return 0;
  }
  if (!answer->Accepted) Fail("success without acceptance");
  const std::string text = Encode(*answer);
  auto again = UploadWithAnswer(201, text);
  if (!again) Fail("written answer does not decode: " + again.error().message() + "\n" + text);
  if (again->UploadID != answer->UploadID || again->ContentHash != answer->ContentHash ||
      again->ReceivedAt != answer->ReceivedAt || again->NewEvents != answer->NewEvents ||
      again->MinutesGranted != answer->MinutesGranted || again->NameGaps != answer->NameGaps) {
    Fail("record changed in the round trip:\n" + text);
  }
  return 0;
}
