// Fuzz target: the development service's request handling never crashes and
// always answers with a status and a JSON object: a refusal with its reason,
// a success with a body that the watcher's API client accepts.
//
// The input is one or more requests separated by a line "%%". A request is a
// line "METHOD PATH", header lines "Name: value", an empty line and the body.
// Only POST to the three API paths reaches the service (the HTTP server
// answers everything else itself). Each input meets a fresh service with the
// clock at kNow, device 1 coupled with the key pair of kPrivateKey and the
// coupling code "FUZZ-CODE" pending. A header value "auto" of
// X-Ambervale-Content-SHA256 becomes the body's digest, and of
// X-Ambervale-Signature the signature by device 1 of the request's headers,
// so that inputs get past the verification to the body's decoding. With
// DEVSERVICE_FUZZER_VERBOSE set, every answer is shown on standard error.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/api/scripted_http.h"
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/watcher/market.h"
#include "internal/watcher/signature.h"
#include "tools/devservice/service.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "devservice_fuzzer: %s\n", what.c_str());
  std::abort();
}

const base::Time kNow = base::Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
// RFC 8032, test 1: seed, then public key.
constexpr std::string_view kPrivateKey =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kPublicKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

const localfiles::DeviceIdentity& Device() {
  static const localfiles::DeviceIdentity identity = [] {
    localfiles::DeviceIdentity id;
    id.Version = 1;
    id.DeviceID = 1;
    id.PublicKey = std::string(kPublicKey);
    id.PrivateKey = std::string(kPrivateKey);
    return id;
  }();
  return identity;
}

struct ParsedRequest {
  std::string method;
  std::string path;
  devservice::Request request;
};

ParsedRequest ParseRequest(std::string_view text) {
  ParsedRequest out;
  out.request.remoteAddr = "127.0.0.1";
  auto line = [&]() {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view first = line();
  size_t space = first.find(' ');
  out.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) out.path = std::string(first.substr(space + 1));
  while (!text.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    size_t colon = l.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.request.headers.push_back({std::string(l.substr(0, colon)), std::string(value)});
  }
  out.request.body = std::string(text);
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Fills in the "auto" digest and signature headers.
void Sign(devservice::Request& request) {
  auto one = [&](std::string_view name) -> std::string* {
    std::string* found = nullptr;
    for (auto& h : request.headers) {
      if (base::ToLowerASCII(h.name) == base::ToLowerASCII(name)) found = &h.value;
    }
    return found;
  };
  std::string* digest = one("X-Ambervale-Content-SHA256");
  if (digest != nullptr && *digest == "auto") *digest = base::HexEncode(watcher::SHA256(request.body));
  std::string* signature = one("X-Ambervale-Signature");
  if (signature == nullptr || *signature != "auto") return;
  const std::string* device = one("X-Ambervale-Device-ID");
  const std::string* type = one("X-Ambervale-Type");
  const std::string* timestamp = one("X-Ambervale-Timestamp");
  const std::string* nonce = one("X-Ambervale-Nonce");
  uint64_t deviceID = 0;
  int64_t seconds = 0;
  if (device == nullptr || type == nullptr || timestamp == nullptr || nonce == nullptr || digest == nullptr ||
      !ParseNumber(*device, deviceID) || !ParseNumber(*timestamp, seconds)) {
    return;
  }
  auto uploadType = watcher::ParseUploadType(*type);
  if (!uploadType) return;
  const std::string canonical = watcher::CanonicalUploadBytes(deviceID, *uploadType, seconds, *nonce, *digest);
  *signature = base::HexEncode(watcher::SignEd25519(*base::HexDecode(kPrivateKey), canonical));
}

std::unique_ptr<devservice::Service> NewService() {
  auto service = std::make_unique<devservice::Service>(devservice::Service::Options{.now = [] { return kNow; }});
  if (!service->IssueCode("SETUP-CODE") || !service->IssueCode("FUZZ-CODE")) Fail("cannot issue codes");
  devservice::Request couple;
  couple.headers = {{"Content-Type", "application/json"}};
  couple.body = std::string(R"({"code":"SETUP-CODE","name":"fuzz","public_key":")") + std::string(kPublicKey) + "\"}";
  couple.remoteAddr = "127.0.0.1";
  if (devservice::Reply r = service->Couple(couple); r.status != 201) Fail("cannot couple: " + r.body);
  return service;
}

// The watcher's API client given the reply as the service's answer.
std::shared_ptr<api::APIClient> ClientWithAnswer(const devservice::Reply& reply) {
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  http->Answer(reply.status, reply.body);
  return api::NewAPIClient("https://service.example", http, [] { return kNow; });
}

void CheckReply(std::string_view endpoint, const devservice::Reply& reply) {
  if (reply.status < 200 || reply.status > 599) Fail("status " + std::to_string(reply.status));
  auto doc = base::ParseJson(reply.body);
  if (!doc || !doc->is_object()) Fail("answer is no JSON object: " + reply.body);
  if (reply.status >= 300) {
    if (api::extractErrorReason(reply.body).empty()) Fail("refusal without a reason: " + reply.body);
    return;
  }
  const base::Context ctx = base::Context::Background();
  auto client = ClientWithAnswer(reply);
  if (endpoint == "/api/watcher/couple") {
    if (auto r = client->Couple(ctx, "FUZZ-CODE", kPublicKey, "pc"); !r) {
      Fail("client refuses the couple answer: " + r.error().message());
    }
  } else if (endpoint == "/api/watcher/upload") {
    if (auto r = client->Upload(ctx, watcher::UploadType::kEvents, "{}", Device()); !r) {
      Fail("client refuses the upload answer: " + r.error().message());
    }
  } else if (auto r = watcher::DecodeMarketResponse(reply.body); !r) {
    Fail("client refuses the market answer: " + r.error().message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto service = NewService();
  constexpr std::string_view kSeparator = "\n%%\n";
  for (int n = 0; n < 8 && !input.empty(); ++n) {
    size_t cut = input.find(kSeparator);
    ParsedRequest parsed = ParseRequest(input.substr(0, cut));
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + kSeparator.size());
    if (parsed.method != "POST") continue;
    Sign(parsed.request);
    devservice::Reply reply;
    if (parsed.path == "/api/watcher/couple") {
      reply = service->Couple(parsed.request);
    } else if (parsed.path == "/api/watcher/upload") {
      reply = service->Upload(parsed.request);
    } else if (parsed.path == "/api/watcher/market") {
      reply = service->Market(parsed.request);
    } else {
      continue;
    }
    if (std::getenv("DEVSERVICE_FUZZER_VERBOSE") != nullptr) {
      std::fprintf(stderr, "%s -> %d %s\n", parsed.path.c_str(), reply.status, reply.body.c_str());
    }
    CheckReply(parsed.path, reply);
  }
  (void)service->StateJSON();
  return 0;
}
