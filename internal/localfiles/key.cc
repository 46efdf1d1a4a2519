/*
 * Turns a device's Ed25519 key pair and coupling data into the JSON of the key file and back.
 * Loading reads the file and hands the text to ParseIdentity, which decodes it, checks the version
 * and then the keys; saving makes the same key check before it writes. Ed25519PrivateKey is that
 * shared check, so an identity with unusable keys is neither loaded nor saved. Key pairs are held
 * as hex text and decoded at each use.
 */
#include "internal/localfiles/key.h"

#include <sodium.h>

#include "internal/base/file.h"
#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/localfiles/acl.h"
#include "internal/watcher/signature.h"

namespace localfiles {
namespace {

constexpr int64_t kKeyFileVersion = 1;

// Hex text of exactly `size` bytes, ignoring surrounding blanks and letter case.
[[nodiscard]] base::Result<std::string> DecodeKey(std::string_view text, size_t size) {
  auto bytes = base::HexDecode(base::ToLowerASCII(base::TrimSpace(text)));
  // Both causes give one fixed message without the text, which may be a private key;
  // Ed25519PrivateKey replaces it with one naming the field.
  if (!bytes || bytes->size() != size) return std::unexpected(base::Error("wrong size"));
  return bytes;
}

// Stops at the first bad member and leaves id partly filled, so the caller must drop id on an
// error.
[[nodiscard]] base::Status Decode(std::string_view text, DeviceIdentity& id) {
  auto parsed = base::ParseJson(text);
  if (!parsed) {
    // The parser quotes the text it stopped in, which may be key material.
    std::string message = parsed.error().message();
    if (size_t cut = message.find("; last read"); cut != std::string::npos) message.resize(cut);
    return std::unexpected(base::Error(std::move(message)));
  }
  const base::Json& doc = *parsed;
  RETURN_IF_ERROR(base::ExpectObject(doc));
  RETURN_IF_ERROR(base::ReadMember(doc, "version", id.Version));
  RETURN_IF_ERROR(base::ReadMember(doc, "device_id", id.DeviceID));
  RETURN_IF_ERROR(base::ReadMember(doc, "device_name", id.DeviceName));
  RETURN_IF_ERROR(base::ReadMember(doc, "public_key", id.PublicKey));
  RETURN_IF_ERROR(base::ReadMember(doc, "private_key", id.PrivateKey));
  RETURN_IF_ERROR(base::ReadMember(doc, "coupled_at", id.CoupledAt));
  // The file holds the time in UTC; one whose UTC year has no four digits
  // (0000-01-01T00:30:00+01:00) could be read but not written back.
  if (!base::Time::ParseRFC3339(id.CoupledAt.UTC().FormatRFC3339Nano())) {
    return std::unexpected(base::Errorf("coupled_at: {} is out of range in UTC", id.CoupledAt.FormatRFC3339Nano()));
  }
  return base::Ok();
}

}  // namespace

std::string EncodeIdentity(const DeviceIdentity& id) {
  std::string out;
  base::JsonWriter w(out, {.indent = true});
  w.BeginObject();
  w.Key("version").Int(id.Version);
  w.Key("device_id").Uint(id.DeviceID);
  w.Key("device_name").String(id.DeviceName);
  w.Key("public_key").String(id.PublicKey);
  w.Key("private_key").String(id.PrivateKey);
  w.Key("coupled_at").String(id.CoupledAt.UTC().FormatRFC3339Nano());
  w.EndObject();
  out += '\n';
  return out;
}

base::Result<std::string> DeviceIdentity::Ed25519PrivateKey() const {
  auto priv = DecodeKey(PrivateKey, crypto_sign_SECRETKEYBYTES);
  if (!priv) return std::unexpected(base::Error("private_key must be 64 bytes hex"));
  auto pub = DecodeKey(PublicKey, crypto_sign_PUBLICKEYBYTES);
  if (!pub) return std::unexpected(base::Error("public_key must be 32 bytes hex"));
  // libsodium's 64-byte secret key is the 32-byte seed followed by the 32-byte public key, so the
  // second half must equal the separate public key.
  if (std::string_view(*priv).substr(32) != *pub) {
    return std::unexpected(base::Error("public_key does not match private_key"));
  }
  return priv;
}

// A pending key pair has valid keys but device ID 0, so it does not count as coupled.
bool DeviceIdentity::IsCoupled() const { return DeviceID != 0 && Ed25519PrivateKey().has_value(); }

base::GroupValue DeviceIdentity::LogValue() const {
  return {{"device_id", DeviceID}, {"device_name", DeviceName}, {"public_key", PublicKey}};
}

base::Result<DeviceIdentity> GenerateIdentity() {
  // libsodium must be initialised before its other functions are used.
  watcher::InitCrypto();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_keypair(pk, sk) != 0) {
    return std::unexpected(base::Wrapf(base::Error("key generation failed"), "generate ed25519 keypair"));
  }
  DeviceIdentity id;
  id.Version = kKeyFileVersion;
  id.PublicKey = base::HexEncode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
  id.PrivateKey = base::HexEncode(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  // Wipes the binary copy on the stack once the hex text has been made from it; sodium_memzero is
  // not optimised away as a plain memset could be.
  sodium_memzero(sk, sizeof sk);
  return id;
}

Loaded<DeviceIdentity> LoadIdentity(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::IsNotExist(text.error())) return {DeviceIdentity{}, false};
    return {std::unexpected(base::Wrapf(text.error(), "read key file {}", path)), false};
  }
  // Found is true even when parsing fails, which keeps a damaged key file distinct from a missing
  // one.
  return {ParseIdentity(*text, path), true};
}

base::Result<DeviceIdentity> ParseIdentity(std::string_view text, std::string_view name) {
  DeviceIdentity id;
  if (auto st = Decode(text, id); !st) return std::unexpected(base::Wrapf(st.error(), "parse key file {}", name));
  if (id.Version != kKeyFileVersion) {
    return std::unexpected(base::Errorf("unsupported key file version {} (want {})", id.Version, kKeyFileVersion));
  }
  if (auto key = id.Ed25519PrivateKey(); !key) {
    return std::unexpected(base::Wrapf(key.error(), "invalid key material in {}", name));
  }
  return id;
}

base::Status SaveIdentity(const std::string& path, DeviceIdentity identity) {
  // A version of 0 means not set and is filled in here, on the function's own copy; ParseIdentity
  // would refuse a file that said 0.
  if (identity.Version == 0) identity.Version = kKeyFileVersion;
  // Checked before the write, so a refused identity leaves an existing key file as it was.
  if (auto key = identity.Ed25519PrivateKey(); !key) {
    return std::unexpected(base::Wrapf(key.error(), "refusing to save invalid identity"));
  }
  return atomicWritePrivateFile(path, EncodeIdentity(identity));
}

std::string PendingKeyPath(const std::string& keyPath) { return keyPath + ".pending"; }

}  // namespace localfiles
