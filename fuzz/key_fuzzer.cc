// Fuzz target: reading device.key text never crashes, never puts key
// material into an error message, and an identity read is written as text
// that reads back to the same identity.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/ambervale-watcher/key.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "key_fuzzer: %s\n", what.c_str());
  std::abort();
}

// A private key from the seeds; no error may quote any part of it.
constexpr std::string_view kSeedPrivateKeyPart = "9d61b19deffd5a60ba844af492ec2cc4";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto id = app::ParseIdentity(input, "device.key");
  if (!id) {
    const std::string& msg = id.error().message();
    if (msg.empty()) Fail("empty error message");
    if (msg.find(kSeedPrivateKeyPart) != std::string::npos) Fail("error quotes key material: " + msg);
    return 0;
  }
  if (!id->Ed25519PrivateKey()) Fail("accepted an identity without usable key material");

  const std::string text = app::EncodeIdentity(*id);
  auto again = app::ParseIdentity(text, "device.key");
  if (!again) Fail("written identity does not read back: " + again.error().message() + "\n" + text);
  if (again->Version != id->Version || again->DeviceID != id->DeviceID || again->DeviceName != id->DeviceName ||
      again->PublicKey != id->PublicKey || again->PrivateKey != id->PrivateKey || again->CoupledAt != id->CoupledAt) {
    Fail("identity changed in the round trip:\n" + text);
  }
  return 0;
}
