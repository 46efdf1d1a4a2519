// Fuzz target: reading with ParseOptions::ShallowKeys accepts and refuses
// exactly what the full read does, with the same message (and so the same
// position), and gives the full read's tree without the tables it skips.
// The shallow keys are a fixed set the mutations can hit and, for an input
// that reads, every key of the globals' tables.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "lua_shallow_fuzzer: %s\n", what.c_str());
  std::abort();
}

constexpr std::string_view kFixedKeys[] = {"a", "b", "m", "x", "market_data", "market_houses"};

bool Equal(const lua::LuaValue& a, const lua::LuaValue& b) { return lua::luaValuesEqual(a, b, false); }

// got holds want's items and every field of want. It may hold more: a key
// given twice whose later value is a skipped table keeps its earlier value.
bool Covers(const lua::LuaTablePtr& got, const lua::LuaTablePtr& want) {
  if (got->Array.size() != want->Array.size()) return false;
  for (size_t i = 0; i < want->Array.size(); ++i) {
    if (!Equal(std::as_const(got->Array)[i], std::as_const(want->Array)[i])) return false;
  }
  for (const auto& [key, value] : want->IntEntries) {
    auto it = got->IntEntries.find(key);
    if (it == got->IntEntries.end() || !Equal(it->second, value)) return false;
  }
  for (const auto& [key, value] : want->Entries) {
    auto it = got->Entries.find(key);
    if (it == got->Entries.end() || !Equal(it->second, value)) return false;
  }
  for (const auto& [key, value] : got->IntEntries) {
    if (value.Kind == lua::KindTable) return false;
  }
  for (const auto& [key, value] : got->Entries) {
    if (value.Kind == lua::KindTable) return false;
  }
  return true;
}

void Compare(std::string_view input, const base::Result<lua::LuaGlobals>& full,
             std::span<const std::string_view> keys) {
  auto shallow = lua::ParseLua(input, lua::ParseOptions{.ShallowKeys = keys});
  if (!full) {
    if (shallow) Fail("the shallow read accepts what the full read refuses: " + full.error().message());
    if (shallow.error().message() != full.error().message()) {
      Fail("messages differ: full \"" + full.error().message() + "\", shallow \"" + shallow.error().message() + "\"");
    }
    return;
  }
  if (!shallow) Fail("the shallow read refuses what the full read accepts: " + shallow.error().message());
  const lua::LuaGlobals want = lua::ShallowTree(*full, keys);
  if (shallow->size() != want.size()) Fail("globals differ");
  for (const auto& [name, value] : want) {
    auto it = shallow->find(name);
    if (it == shallow->end()) Fail("global " + name + " missing from the shallow read");
    const lua::LuaValue& got = it->second;
    if (value.Kind != lua::KindTable || got.Kind != lua::KindTable) {
      if (!Equal(got, value)) Fail("global " + name + " differs");
      continue;
    }
    if (got.Table->Entries.size() != value.Table->Entries.size()) Fail("fields of " + name + " differ");
    for (const auto& [key, field] : value.Table->Entries) {
      auto f = got.Table->Entries.find(key);
      if (f == got.Table->Entries.end()) Fail(name + "." + key.str() + " missing");
      const bool isShallow = std::find(keys.begin(), keys.end(), key.view()) != keys.end();
      const bool same = isShallow && field.Kind == lua::KindTable && f->second.Kind == lua::KindTable
                            ? Covers(f->second.Table, field.Table)
                            : Equal(f->second, field);
      if (!same) Fail(name + "." + key.str() + " differs");
    }
    // The rest of a global's table is built in full.
    if (got.Table->Array.size() != value.Table->Array.size()) Fail("items of " + name + " differ");
    for (size_t i = 0; i < value.Table->Array.size(); ++i) {
      if (!Equal(std::as_const(got.Table->Array)[i], std::as_const(value.Table->Array)[i]))
        Fail("items of " + name + " differ");
    }
    if (got.Table->IntEntries.size() != value.Table->IntEntries.size()) Fail("integer keys of " + name + " differ");
    for (const auto& [key, field] : value.Table->IntEntries) {
      auto f = got.Table->IntEntries.find(key);
      if (f == got.Table->IntEntries.end() || !Equal(f->second, field)) Fail("integer keys of " + name + " differ");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto full = lua::ParseLua(input);
  Compare(input, full, kFixedKeys);
  if (full) {
    std::vector<std::string> names;
    for (const auto& [name, value] : *full) {
      if (value.Kind != lua::KindTable) continue;
      for (const auto& [key, field] : value.Table->Entries) names.push_back(key.str());
    }
    const std::vector<std::string_view> keys(names.begin(), names.end());
    Compare(input, full, keys);
  }
  return 0;
}
