/*
 * Turns an upload into a fixed text, signs that text through libsodium and checks such signatures.
 * SignUpload hashes the body, places the hex digest in the canonical text and signs the result, so
 * the signature covers the body only through its digest. Signing, verifying and hashing each run
 * InitCrypto first, so their callers need no set-up call.
 */
#include "internal/watcher/signature.h"

#include <sodium.h>

#include <cstdlib>

#include "internal/base/hex.h"

namespace watcher {

void InitCrypto() {
  // A local static is initialised once even if several threads arrive together. sodium_init
  // returns 1 when the library is already set up, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no usable random source or CPU features: nothing can be signed safely
}

std::string_view UploadTypeText(UploadType uploadType) {
  switch (uploadType) {
    case UploadType::kEvents:
      return "events";
    case UploadType::kNames:
      return "names";
    case UploadType::kMarket:
      return "market";
  }
  std::abort();  // not a value of the enum
}

std::optional<UploadType> ParseUploadType(std::string_view text) {
  // Compares against UploadTypeText, so both directions share one spelling. A new enum value must
  // be added to this list too, or its text parses as nothing.
  for (UploadType t : {UploadType::kEvents, UploadType::kNames, UploadType::kMarket}) {
    if (UploadTypeText(t) == text) return t;
  }
  return std::nullopt;
}

std::string CanonicalUploadBytes(uint64_t deviceID, UploadType uploadType, int64_t timestamp, std::string_view nonce,
                                 std::string_view bodySHA256Hex) {
  std::string out;
  const std::string_view type = UploadTypeText(uploadType);
  // The 64 covers the first line with its line feed (20), up to 20 characters each for device ID
  // and timestamp, and the other four line feeds.
  out.reserve(type.size() + nonce.size() + bodySHA256Hex.size() + 64);
  out += "ambervale-upload-v1\n";
  out += std::to_string(deviceID);
  out += '\n';
  out += type;
  out += '\n';
  out += std::to_string(timestamp);
  out += '\n';
  out += nonce;
  out += '\n';
  for (char c : bodySHA256Hex) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

namespace {
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string SignEd25519(std::string_view privateKey, std::string_view message) {
  InitCrypto();
  // libsodium gets a bare pointer and reads a fixed number of key bytes, so the length must be
  // checked first.
  if (privateKey.size() != crypto_sign_SECRETKEYBYTES) std::abort();
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, Bytes(message), message.size(),
                       Bytes(privateKey));
  return sig;
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  InitCrypto();
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(), Bytes(publicKey)) == 0;
}

std::string SHA256(std::string_view data) {
  InitCrypto();
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()), Bytes(data), data.size());
  return digest;
}

UploadSignature SignUpload(std::string_view privateKey, uint64_t deviceID, UploadType uploadType, int64_t timestamp,
                           std::string_view nonce, std::string_view body) {
  UploadSignature result;
  result.bodySHA256Hex = base::HexEncode(SHA256(body));
  const std::string canonical = CanonicalUploadBytes(deviceID, uploadType, timestamp, nonce, result.bodySHA256Hex);
  result.signatureHex = base::HexEncode(SignEd25519(privateKey, canonical));
  return result;
}

}  // namespace watcher
