/*
 * Builds key pairs and signed feed documents from libsodium and the watcher's own signing code. A
 * key comes from fresh randomness or from the seed in the build's PEM file; SignedFeed then signs
 * a manifest's text byte for byte, so it takes the finished text and not the fields.
 */
#include "internal/testing/release_feed.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/testing/testing.h"
#include "internal/watcher/signature.h"

namespace testing_util {

ReleaseKeyPair NewReleaseKeyPair() {
  watcher::InitCrypto();
  ReleaseKeyPair key;
  // libsodium writes through a raw pointer, so the string must have its full size first.
  key.secret.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(key.publicKey.data(), reinterpret_cast<unsigned char*>(key.secret.data()));
  return key;
}

ReleaseKeyPair BuildReleaseKey() {
  watcher::InitCrypto();
  ReleaseKeyPair key;
  // release-key.pem is PKCS#8 in PEM: its DER form ends with the 32-byte seed.
  const std::string pem = ReadFile(BuiltProgram("ambervale-watcher").parent_path() / "release-key.pem");
  std::string b64;
  for (std::string_view rest = pem; !rest.empty();) {
    const size_t end = rest.find('\n');
    // Without a further line feed `end` is npos: the remainder is the last line, and `rest`
    // becomes empty.
    const std::string_view line = rest.substr(0, end);
    if (!line.starts_with("-----")) b64 += line;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // Base64 shrinks when decoded (64 characters give at most 48 bytes), so the text's length is
  // room enough.
  std::string der(b64.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(der.data()), der.size(), b64.data(), b64.size(), "\r ", &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len < 32) {
    ADD_FAILURE() << "release-key.pem of the build is not a key";
    return key;
  }
  der.resize(len);
  key.secret.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(key.publicKey.data(), reinterpret_cast<unsigned char*>(key.secret.data()),
                           reinterpret_cast<const unsigned char*>(der.data() + len - 32));
  return key;
}

std::string ManifestJSON(const ManifestFields& fields) {
  base::Json m = base::Json::object();
  m["version"] = fields.version;
  m["url"] = fields.url;
  m["size"] = fields.size;
  m["sha256"] = fields.sha256;
  m["date"] = fields.date;
  m["note"] = fields.note;
  return m.dump();
}

std::string SignedFeed(std::string_view manifest, const ReleaseKeyPair& key) {
  base::Json feed = base::Json::object();
  // Stored as a JSON string, not a nested object, so a reader recovers exactly the bytes that were
  // signed.
  feed["manifest"] = std::string(manifest);
  feed["signature"] = base::HexEncode(watcher::SignEd25519(key.secret, manifest));
  return feed.dump();
}

std::string SHA256Hex(std::string_view data) { return base::HexEncode(watcher::SHA256(data)); }

}  // namespace testing_util
