// Helpers for the tests of the Lua model: a compact text of a value that
// shows every kind, and parsing straight to that text.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/quote.h"
#include "internal/watcherclient/luaparser.h"

namespace watcherclient::testing {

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
inline std::string ParseAndDescribe(std::string_view input) {
  auto globals = ParseLua(input);
  if (!globals) return "error: " + globals.error().message();
  std::string out;
  for (const auto& [name, value] : *globals) {
    if (!out.empty()) out += ' ';
    out += name + "=" + Describe(value);
  }
  return out;
}

}  // namespace watcherclient::testing
