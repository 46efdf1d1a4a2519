// Fuzz target: extraction never crashes, and a file rewritten from its
// parsed root extracts to the same record.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/lua/luawriter.h"
#include "internal/watcherclient/sv.h"

namespace {

// Aborts instead of returning a code: libFuzzer takes the abort for a crash and saves the input
// that led to it.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "sv_fuzzer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto sv = watcherclient::ParseSavedVariables(input);
  if (!sv) {
    // Refusing arbitrary bytes is a normal outcome, so the run ends here without a failure as long
    // as the error has a text.
    if (sv.error().message().empty()) Fail("empty error message");
    return 0;
  }
  if (!sv->RawRoot) Fail("no root table");

  // Written as an assignment to kSVGlobalName, so that the text is a whole file again and not a
  // bare table.
  auto text = lua::FormatLuaAssignment(watcherclient::kSVGlobalName, lua::LuaValue::OfTable(sv->RawRoot));
  if (!text) Fail("cannot write the root: " + text.error().message());
  auto again = watcherclient::ParseSavedVariables(*text);
  if (!again) Fail("rewritten file does not extract: " + again.error().message());

  // Optional members are compared by presence only. Events are compared by number here and by
  // content below, so a lost event and an altered one fail with different messages.
  if (again->FormatVersion != sv->FormatVersion || again->PlayerName != sv->PlayerName ||
      again->ItemNameGaps != sv->ItemNameGaps || again->ResolvedItemNames != sv->ResolvedItemNames ||
      again->AGHEvents.size() != sv->AGHEvents.size() ||
      again->LastScanMarker.has_value() != sv->LastScanMarker.has_value() ||
      again->ResolvedRealm.has_value() != sv->ResolvedRealm.has_value() ||
      again->InventorySnapshot.has_value() != sv->InventorySnapshot.has_value()) {
    Fail("record changed in the round trip");
  }
  if (again->AGHEvents != sv->AGHEvents) Fail("event changed in the round trip");
  return 0;
}
