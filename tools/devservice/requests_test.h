// Helpers for the local service's tests: key pairs, request bodies and signed
// requests built by hand, so that tests can tamper with any part.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/testing/events_body.h"
#include "internal/watcher/signature.h"
#include "tools/devservice/service.h"

namespace devservice {

struct TestDevice {
  uint64_t id = 0;
  std::string privateKey;  // 64 bytes
  std::string publicKeyHex;
};

inline TestDevice NewKeyPair() {
  watcher::InitCrypto();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  TestDevice d;
  d.privateKey.assign(reinterpret_cast<const char*>(sk), sizeof sk);
  d.publicKeyHex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  return d;
}

inline std::string FreshNonce() {
  watcher::InitCrypto();
  std::string bytes(16, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return base::HexEncode(bytes);
}

inline std::string Hash(uint64_t i) { return fmt::format("{:016x}", i); }

inline std::string CoupleBody(std::string_view code, std::string_view publicKey, std::string_view name) {
  std::string body;
  base::JsonWriter w(body);
  w.BeginObject().Key("code").String(code).Key("public_key").String(publicKey).Key("name").String(name).EndObject();
  return body;
}

// Events bodies (the watcher's encoding).
using testing_util::EventsBody;
using testing_util::EventSpec;

// A request signed the way the watcher signs it. `type` is the text of an
// upload type; any other text throws (tests change the header afterwards to
// send one).
inline Request SignedRequest(const TestDevice& device, std::string_view type, std::string_view body, int64_t timestamp,
                             const std::string& nonce) {
  watcher::UploadSignature sig =
      watcher::SignUpload(device.privateKey, device.id, watcher::ParseUploadType(type).value(), timestamp, nonce, body);
  Request r;
  r.headers = {
      {"Content-Type", "application/json"},
      {"X-Ambervale-Device-ID", std::to_string(device.id)},
      {"X-Ambervale-Type", std::string(type)},
      {"X-Ambervale-Timestamp", std::to_string(timestamp)},
      {"X-Ambervale-Nonce", nonce},
      {"X-Ambervale-Content-SHA256", sig.bodySHA256Hex},
      {"X-Ambervale-Signature", sig.signatureHex},
  };
  r.body = std::string(body);
  r.remoteAddr = "127.0.0.1";
  return r;
}

// The JSON of an answer body; null when it is not JSON.
inline base::Json ParseReply(const Reply& reply) {
  auto doc = base::ParseJson(reply.body);
  return doc ? *doc : base::Json();
}

}  // namespace devservice
