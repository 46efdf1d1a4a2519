// Fuzz target: the API client's handling of a couple answer body never
// crashes. As a success (201) the body gives a device record with an ID or
// an error; a record read is written back as an answer that gives the same
// record. As a refusal (409) the error carries the status and the body's
// refusal reason.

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
  std::fprintf(stderr, "couple_fuzzer: %s\n", what.c_str());
  std::abort();
}

constexpr std::string_view kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

[[nodiscard]] base::Result<api::CoupleResponse> CoupleWithAnswer(int status, std::string body) {
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  http->Answer(status, std::move(body));
  auto client = api::NewAPIClient("https://service.example", http);
  return client->Couple(base::Context::Background(), "ABCD-EFGH", kPublicKey, "pc");
}

std::string Encode(const api::CoupleResponse& r) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject().Key("device_id").Uint(r.DeviceID).Key("name").String(r.Name).Key("status").String(r.Status);
  if (!r.CreatedAt.IsZero()) w.Key("created_at").String(r.CreatedAt.FormatRFC3339Nano());
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  auto refused = CoupleWithAnswer(409, body);
  if (refused) Fail("a refusal counted as success");
  const auto* api = refused.error().As<api::APIError>();
  if (api == nullptr || api->StatusCode != 409 || api->Reason != api::extractErrorReason(body)) {
    Fail("refusal not reported as such: " + refused.error().message());
  }

  auto answer = CoupleWithAnswer(201, body);
  if (!answer) {
    if (answer.error().message().empty()) Fail("empty error message");
    if (answer.error().As<api::APIError>() != nullptr) Fail("a success reported as a refusal");
    return 0;
  }
  if (answer->DeviceID == 0) Fail("success without a device ID");
  const std::string text = Encode(*answer);
  auto again = CoupleWithAnswer(200, text);
  if (!again) Fail("written answer does not decode: " + again.error().message() + "\n" + text);
  if (again->DeviceID != answer->DeviceID || again->Name != answer->Name || again->Status != answer->Status ||
      again->CreatedAt != answer->CreatedAt) {
    Fail("record changed in the round trip:\n" + text);
  }
  return 0;
}
