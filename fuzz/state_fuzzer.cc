// Fuzz target: reading state.json text never crashes, and a record read is
// written as text that reads back to the same record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/localfiles/state.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "state_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto state = localfiles::ParseState(input, "state.json");
  if (!state) {
    if (state.error().message().empty()) Fail("empty error message");
    return 0;
  }
  const std::string text = localfiles::EncodeState(*state);
  auto again = localfiles::ParseState(text, "state.json");
  if (!again) Fail("written record does not read back: " + again.error().message() + "\n" + text);
  if (again->Version != state->Version || again->Accounts != state->Accounts) {
    Fail("record changed in the round trip:\n" + text);
  }
  return 0;
}
