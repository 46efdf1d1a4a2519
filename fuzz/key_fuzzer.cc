// Fuzz target: reading device.key text never crashes, never quotes the
// private key in an error message, and an identity read is written as text
// that reads back to the same identity.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/localfiles/key.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "key_fuzzer: %s\n", what.c_str());
  std::abort();
}

// The privateKey text of a key file that holds it once, or empty: no error
// message may quote it. (The same text in another member may be quoted as
// that member's value.)
std::string PrivateKeyText(std::string_view input) {
  auto doc = base::ParseJson(input);
  if (!doc || !doc->is_object()) return "";
  const base::Json* key = base::FindMember(*doc, "private_key");
  if (key == nullptr || !key->is_string()) return "";
  const std::string& text = key->get_ref<const std::string&>();
  if (text.size() < 16 || input.find(text) == std::string_view::npos || input.find(text) != input.rfind(text)) {
    return "";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto id = localfiles::ParseIdentity(input, "device.key");
  if (!id) {
    const std::string& msg = id.error().message();
    if (msg.empty()) Fail("empty error message");
    const std::string secret = PrivateKeyText(input);
    if (!secret.empty() && msg.find(secret) != std::string::npos) Fail("error quotes key material: " + msg);
    return 0;
  }
  if (!id->Ed25519PrivateKey()) Fail("accepted an identity without usable key material");

  const std::string text = localfiles::EncodeIdentity(*id);
  auto again = localfiles::ParseIdentity(text, "device.key");
  if (!again) Fail("written identity does not read back: " + again.error().message() + "\n" + text);
  if (again->Version != id->Version || again->DeviceID != id->DeviceID || again->DeviceName != id->DeviceName ||
      again->PublicKey != id->PublicKey || again->PrivateKey != id->PrivateKey || again->CoupledAt != id->CoupledAt) {
    Fail("identity changed in the round trip:\n" + text);
  }
  return 0;
}
