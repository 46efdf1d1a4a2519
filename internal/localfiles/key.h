// The device identity and its key file, device.key: the Ed25519 key pair that
// signs every upload, and the device ID and name assigned at coupling.
// Plain functions of their arguments; thread-safe. The private key never
// leaves this record except through Ed25519PrivateKey() and the key file; it
// is not part of LogValue() or of any error message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/loaded.h"

namespace localfiles {

struct DeviceIdentity {
  int64_t Version = 0;
  uint64_t DeviceID = 0;
  std::string DeviceName;
  std::string PublicKey;   // 64 hex characters
  std::string PrivateKey;  // 128 hex characters: seed, then public key
  base::Time CoupledAt;    // UTC; zero before coupling

  // The 64 private-key bytes after checking that both keys are hex of the
  // right length and that the private key ends with the public key.
  [[nodiscard]] base::Result<std::string> Ed25519PrivateKey() const;
  // Device ID assigned and usable key material.
  bool IsCoupled() const;
  // What the log shows of an identity: device ID, name and public key.
  base::GroupValue LogValue() const;
};

// A fresh key pair from the system's secure random source; not coupled,
// not saved.
[[nodiscard]] base::Result<DeviceIdentity> GenerateIdentity();

// Reads and checks device.key. A missing file gives an empty identity, not
// found; on an error no identity is returned.
[[nodiscard]] Loaded<DeviceIdentity> LoadIdentity(const std::string& path);

// The identity in the text of a key file, checked as LoadIdentity checks it;
// `name` names the file in error messages.
[[nodiscard]] base::Result<DeviceIdentity> ParseIdentity(std::string_view text, std::string_view name);

// The text SaveIdentity writes (exposed for tests).
std::string EncodeIdentity(const DeviceIdentity& identity);

// Checks and writes device.key privately and atomically.
[[nodiscard]] base::Status SaveIdentity(const std::string& path, DeviceIdentity identity);

// The file beside a key file that holds a key pair while the couple command
// couples it ("device.key.pending" for "device.key"): the same format,
// device ID 0, written and read with SaveIdentity and LoadIdentity.
std::string PendingKeyPath(const std::string& keyPath);

}  // namespace localfiles
