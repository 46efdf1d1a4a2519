// Fuzz target: the release feed. Whatever the network sends, VerifyFeed
// never crashes, refuses every document whose manifest the release key did
// not sign, and accepts a signed manifest only with every field valid: a
// version, an https URL, a size within bounds and a 64-hex digest. The input
// is tried twice: as the feed document itself, and as a manifest that the
// fuzzer's own release key signs (then a manifest changed by one byte after
// signing must be refused for its signature).

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/hex.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/update/update.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "update_fuzzer: %s\n", what.c_str());
  std::abort();
}

struct Keys {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> Public{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> Secret{};
};

const Keys& FuzzKeys() {
  static const Keys keys = [] {
    if (sodium_init() < 0) Fail("sodium_init");
    Keys k;
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(k.Public.data(), k.Secret.data(), seed.data());
    return k;
  }();
  return keys;
}

std::string Sign(std::string_view manifest) {
  std::array<uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size(),
                       FuzzKeys().Secret.data());
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

std::string Feed(std::string_view manifest, const std::string& signature) {
  base::Json doc = base::Json::object();
  doc["manifest"] = std::string(manifest);
  doc["signature"] = signature;
  return doc.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

void CheckRelease(const update::Release& r) {
  if (!update::IsVersion(r.Version)) Fail("accepted a version that is not one");
  if (!r.URL.starts_with("https://")) Fail("accepted a URL that is not https");
  if (r.Size <= 0 || r.Size > update::kMaxSetupSize) Fail("accepted a size out of bounds");
  if (r.SHA256.size() != 64 || r.SHA256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    Fail("accepted a digest that is not 64 lower-case hex");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Keys& keys = FuzzKeys();

  // The input as the feed: nobody signed it with the fuzzer's key.
  if (update::VerifyFeed(input, keys.Public)) Fail("accepted a feed the release key did not sign");

  // The input as a manifest the release key signed.
  const std::string manifest(input);
  if (!base::IsValidUTF8(manifest)) return 0;  // a JSON string member holds only UTF-8
  const std::string signature = Sign(manifest);
  auto signed_ = update::VerifyFeed(Feed(manifest, signature), keys.Public);
  if (signed_) CheckRelease(*signed_);
  if (!signed_ && signed_.error().Is(update::ErrBadSignature()) &&
      Feed(manifest, signature).size() <= update::kMaxFeedSize) {
    Fail("refused the signature of a signed manifest: " + signed_.error().message());
  }

  // The same manifest changed by one byte after it was signed.
  if (!manifest.empty()) {
    std::string changed = manifest;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    if (base::IsValidUTF8(changed)) {
      auto r = update::VerifyFeed(Feed(changed, signature), keys.Public);
      if (r) Fail("accepted a manifest changed after it was signed");
      if (!r.error().Is(update::ErrBadSignature()) && !r.error().Is(update::ErrFeedTooLarge())) {
        Fail("a changed manifest refused for another reason than its signature: " + r.error().message());
      }
    }
  }
  return 0;
}
