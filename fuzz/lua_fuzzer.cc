// Fuzz target: the Lua reader never crashes, and whatever it reads, the
// writer writes as text that reads back to an equal model.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"

namespace {

// Aborting makes libFuzzer report the input as a crash. As this never returns, code after a failed
// check can use the result without testing it again.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "lua_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto globals = lua::ParseLua(input);
  if (!globals) {
    const std::string& msg = globals.error().message();
    // With start position 0, rfind can match only at the front, so this is a prefix test.
    if (msg.rfind("lua:", 0) != 0) Fail("message without the lua: prefix: " + msg);
    return 0;
  }
  if (globals->empty()) Fail("success without globals");

  std::string text;
  for (const auto& [name, value] : *globals) {
    auto assignment = lua::FormatLuaAssignment(name, value);
    if (!assignment) Fail("cannot write a parsed global: " + assignment.error().message());
    // Nothing is put between assignments, so each one must be written so that the next can follow
    // it directly.
    text += *assignment;
  }
  auto again = lua::ParseLua(text);
  if (!again) Fail("written text does not read back: " + again.error().message());
  // The loop below looks up only the first read's names, so an extra global in the second would go
  // unnoticed without this.
  if (again->size() != globals->size()) Fail("globals lost in the round trip");
  for (const auto& [name, value] : *globals) {
    auto it = again->find(name);
    if (it == again->end() || !lua::luaValuesEqual(value, it->second, true)) {
      Fail("value of " + name + " changed in the round trip");
    }
  }
  return 0;
}
