// Release feeds for the update tests: key pairs, manifests and signed feed
// documents in the form the watcher verifies, and the secret half of the
// release key that configure made for the build directory.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_util {

struct ReleaseKeyPair {
  std::string secret;                   // 64 bytes: seed, then public key
  std::array<uint8_t, 32> publicKey{};  // the public half
};

// A fresh key pair.
ReleaseKeyPair NewReleaseKeyPair();

// The build directory's release key (release-key.pem, made by configure):
// the key the built programs trust. Fails the current test when there is
// none.
ReleaseKeyPair BuildReleaseKey();

struct ManifestFields {
  std::string version = "9.0.0";
  std::string url = "https://127.0.0.1/updates/AmbervaleWatcher-Setup-9.0.0.exe";
  int64_t size = 1;
  std::string sha256 = std::string(64, 'a');
  std::string date = "2027-01-05";
  std::string note = "Behebt Fehler.";
};

// The manifest's JSON text.
std::string ManifestJSON(const ManifestFields& fields);
// The feed document for a manifest text: the text and its signature made
// with the key's secret half.
std::string SignedFeed(std::string_view manifest, const ReleaseKeyPair& key);
// The lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);

}  // namespace testing_util
