// Helpers for the tests of the Lua model, reader and writer (and the
// fuzzers): structural equality of values, a compact text of a value that
// shows every kind, parsing straight to that text, and the writer's pieces.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/quote.h"
#include "internal/lua/lua_internal.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luavalue.h"
#include "internal/lua/luawriter.h"

namespace lua {

namespace equal_internal {

inline bool CellsEqual(const LuaCell& a, const LuaCell& b, bool integral);

inline bool TablesEqual(const LuaTable* a, const LuaTable* b, bool integral) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return integral && IsEmpty(a) && IsEmpty(b);
  if (a->Array.size() != b->Array.size() || a->Entries.size() != b->Entries.size() ||
      a->IntEntries.size() != b->IntEntries.size()) {
    return false;
  }
  for (size_t i = 0; i < a->Array.size(); ++i) {
    if (!CellsEqual(a->Array.cells()[i], b->Array.cells()[i], integral)) return false;
  }
  for (auto it = a->Entries.begin(); it != a->Entries.end(); ++it) {
    auto other = b->Entries.find(it.element()->key);
    if (other == b->Entries.end() || !CellsEqual(it.element()->cell, other.element()->cell, integral)) return false;
  }
  for (auto it = a->IntEntries.begin(); it != a->IntEntries.end(); ++it) {
    auto other = b->IntEntries.find(it.element()->key);
    if (other == b->IntEntries.end() || !CellsEqual(it.element()->cell, other.element()->cell, integral)) {
      return false;
    }
  }
  return true;
}

inline bool CellsEqual(const LuaCell& a, const LuaCell& b, bool integral) {
  if (a.kind() != b.kind()) {
    if (!integral || a.kind() != KindFloat || b.kind() != KindInt) return false;
    std::string text = luaFloatText(a.number());
    return text.find_first_of(".eNI") == std::string::npos && luaFloatAsInt64(a.number()) == b.integer();
  }
  switch (a.kind()) {
    case KindNil:
      return true;
    case KindBool:
      return a.boolean() == b.boolean();
    case KindInt:
      return a.integer() == b.integer();
    case KindFloat: {
      const double x = a.number();
      const double y = b.number();
      return std::memcmp(&x, &y, sizeof(double)) == 0;
    }
    case KindString:
      return a.string() == b.string();
    case KindTable:
      return TablesEqual(a.table(), b.table(), integral);
  }
  return false;
}

}  // namespace equal_internal

// Structural equality of two values: same kinds, same scalars (floats by
// bits), tables equal part by part (maps regardless of order). With
// integral_floats_as_ints, a float on the left whose written text has
// neither point nor exponent also equals the same integer on the right, and a
// null table equals an empty one: how such values read back after writing.
inline bool luaValuesEqual(const LuaValue& a, const LuaValue& b, bool integralFloatsAsInts = false) {
  return equal_internal::CellsEqual(LuaCell(a), LuaCell(b), integralFloatsAsInts);
}

// The writer's pieces (luawriter.cc): a value or table laid out at the given
// indentation level, a quoted string, and n tabs (none for n <= 0).
void formatLuaValue(std::string& buf, const LuaValue& value, int level);
void formatLuaString(std::string& buf, std::string_view bytes);
void formatLuaTable(std::string& buf, const LuaTablePtr& table, int level);
void writeIndent(std::string& buf, int n);

// nil, true, i:5, f:0.5, "text", and tables as
// {a:[...] i:[k=v ...] s:["k"=v ...]} with keys sorted and empty parts left
// out: {} is an empty table.
inline std::string Describe(const LuaValue& v) {
  switch (v.Kind) {
    case KindNil:
      return "nil";
    case KindBool:
      return v.Bool ? "true" : "false";
    case KindInt:
      return "i:" + std::to_string(v.Int);
    case KindFloat:
      return "f:" + luaFloatText(v.Float);
    case KindString:
      return base::Quote(v.Str.view());
    case KindTable:
      break;
  }
  if (!v.Table) return "null-table";
  std::vector<std::string> parts;
  if (!v.Table->Array.empty()) {
    std::string s = "a:[";
    bool first = true;
    for (const LuaValue& item : v.Table->Array) {
      if (!first) s += ' ';
      first = false;
      s += Describe(item);
    }
    parts.push_back(s + "]");
  }
  if (!v.Table->IntEntries.empty()) {
    std::vector<std::pair<int64_t, std::string>> ints;
    for (const auto& [key, value] : v.Table->IntEntries) ints.emplace_back(key, Describe(value));
    std::sort(ints.begin(), ints.end());
    std::string s = "i:[";
    for (size_t i = 0; i < ints.size(); ++i) s += (i ? " " : "") + std::to_string(ints[i].first) + "=" + ints[i].second;
    parts.push_back(s + "]");
  }
  if (!v.Table->Entries.empty()) {
    std::vector<std::pair<std::string, std::string>> strs;
    for (const auto& [key, value] : v.Table->Entries) strs.emplace_back(key.str(), Describe(value));
    std::sort(strs.begin(), strs.end());
    std::string s = "s:[";
    for (size_t i = 0; i < strs.size(); ++i) s += (i ? " " : "") + base::Quote(strs[i].first) + "=" + strs[i].second;
    parts.push_back(s + "]");
  }
  std::string out = "{";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out + "}";
}

// "name=value name=value" in name order, or "error: <message>".
inline std::string ParseAndDescribe(std::string_view input, const ParseOptions& options = {}) {
  auto globals = ParseLua(input, options);
  if (!globals) return "error: " + globals.error().message();
  std::string out;
  for (const auto& [name, value] : *globals) {
    if (!out.empty()) out += ' ';
    out += name + "=" + Describe(value);
  }
  return out;
}

// The tree a read with ShallowKeys gives, made from the full read's: below
// the globals' fields with those keys, nested tables are nil (a positional
// item becomes nil, a keyed field goes). For trees without keys given twice.
inline LuaGlobals ShallowTree(const LuaGlobals& full, std::span<const std::string_view> keys) {
  auto withoutTables = [](const LuaTablePtr& t) {
    LuaTablePtr out = newLuaTable();
    for (const LuaValue& v : t->Array) out->Array.push_back(v.Kind == KindTable ? LuaValue() : v);
    for (const auto& [key, value] : t->IntEntries) {
      if (value.Kind != KindTable) out->IntEntries.insert_or_assign(key, value);
    }
    for (const auto& [key, value] : t->Entries) {
      if (value.Kind != KindTable) out->Entries.insert_or_assign(key, value);
    }
    return out;
  };
  LuaGlobals shallow;
  for (const auto& [name, value] : full) {
    if (value.Kind != KindTable) {
      shallow.emplace(name, value);
      continue;
    }
    LuaTablePtr t = newLuaTable();
    for (const LuaValue& v : value.Table->Array) t->Array.push_back(v);
    for (const auto& [key, field] : value.Table->IntEntries) t->IntEntries.insert_or_assign(key, field);
    for (const auto& [key, field] : value.Table->Entries) {
      const bool isShallow = std::find(keys.begin(), keys.end(), key.view()) != keys.end();
      t->Entries.insert_or_assign(
          key, isShallow && field.Kind == KindTable ? LuaValue::OfTable(withoutTables(field.Table)) : field);
    }
    shallow.emplace(name, LuaValue::OfTable(t));
  }
  return shallow;
}

}  // namespace lua
