// The canonical text of a signed request and its Ed25519 signature. Every
// byte here is part of the contract with the service, which rebuilds the text
// from the request headers and verifies the signature with the device's
// registered public key. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace watcher {

// The kind of a signed request.
enum class UploadType { kEvents, kNames, kMarket };

// The type's text in the type header and the canonical text: "events",
// "names" or "market".
std::string_view UploadTypeText(UploadType uploadType);
// The type whose text is exactly `text` (letter case included), or nothing.
std::optional<UploadType> ParseUploadType(std::string_view text);

// The six lines "ambervale-upload-v1", device ID, type, timestamp, nonce and
// body digest (converted to lower case), separated by line feeds, the last
// line without one. Nothing is trimmed or validated.
std::string CanonicalUploadBytes(uint64_t deviceID, UploadType uploadType, int64_t timestamp, std::string_view nonce,
                                 std::string_view bodySHA256Hex);

struct UploadSignature {
  std::string bodySHA256Hex;  // 64 lower-case hex characters
  std::string signatureHex;   // 128 lower-case hex characters
};

// Digests the body with SHA-256 and signs the canonical text with the 64-byte
// Ed25519 private key (seed followed by public key). A key of another length
// is a programming error and aborts.
UploadSignature SignUpload(std::string_view privateKey, uint64_t deviceID, UploadType uploadType, int64_t timestamp,
                           std::string_view nonce, std::string_view body);

// The 64-byte Ed25519 signature (RFC 8032, no pre-hashing, no context) of a
// message, and its verification with a 32-byte public key.
std::string SignEd25519(std::string_view privateKey, std::string_view message);
bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// The 32-byte SHA-256 digest of data.
std::string SHA256(std::string_view data);

// Library set-up for the crypto primitives; safe to call from any thread, any
// number of times.
void InitCrypto();

}  // namespace watcher
