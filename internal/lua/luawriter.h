// The writer of SavedVariables files: lays a value of the model in
// luavalue.h out as the text of a file that assigns it to one global.
//
// Thread safety: the writer keeps no shared state; any number of writes may
// run at once, each over its own tree (see luavalue.h).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/lua/luavalue.h"  // IWYU pragma: export

namespace lua {

// The whole text of a SavedVariables file assigning value to the global name:
// a line feed, name, " = ", the value, a line feed. Tables are written with
// tab indentation, one field a line with a trailing comma, positional items
// first, then integer keys ascending, then string keys in byte order. Fails
// only when name is not a Lua identifier.
[[nodiscard]] base::Result<std::string> FormatLuaAssignment(std::string_view name, const LuaValue& value);
// Receives the text of WriteLuaAssignment piece by piece, in order.
using LuaTextSink = std::function<base::Status(std::string_view)>;
// The text of FormatLuaAssignment handed to sink in pieces of up to about
// 256 KiB, without holding the whole text in memory. Stops at the first error
// of sink and returns it.
[[nodiscard]] base::Status WriteLuaAssignment(std::string_view name, const LuaValue& value, const LuaTextSink& sink);

class LuaTextWriter;  // luawriter.cc

// Writes a value that no tree holds (such as market tables made straight
// from a service answer) into the writer's text, in exactly the bytes that
// the same value held in a tree would give: one value (Int, String, Value, or
// a table from BeginTable to EndTable), where a table's fields each start
// with Item or Key and are followed by their value. The fields must come in
// the writer's order: positional items, then integer keys ascending, then
// string keys in byte order, each key once. Anything else (a key out of that
// order, a value without its field, a table left open, not exactly one
// value) fails the whole write with "lua writer: <what>".
class LuaStreamWriter {
 public:
  LuaStreamWriter(const LuaStreamWriter&) = delete;
  LuaStreamWriter& operator=(const LuaStreamWriter&) = delete;

  void Int(int64_t v);
  void String(std::string_view bytes);
  // A value of the model, tables included.
  void Value(const LuaValue& value);
  void BeginTable();
  void EndTable();
  // The next field of the open table: a positional item, or a key.
  void Item();
  void Key(int64_t key);
  void Key(std::string_view key);
  // Key and Int.
  void Field(std::string_view key, int64_t v);

 private:
  friend class LuaTextWriter;
  explicit LuaStreamWriter(LuaTextWriter& w) : w_(w) {}
  LuaTextWriter& w_;
};

// A field of the assigned table that is written by Write (exactly one value)
// in place of anything the table holds under Key.
struct LuaStreamedField {
  std::string_view Key;
  std::function<void(LuaStreamWriter&)> Write;
};

// WriteLuaAssignment of root (a table) with the streamed fields in its
// string keys: the text that the tree would give with each streamed value
// stored under its key. Keys given twice fail.
[[nodiscard]] base::Status WriteLuaAssignment(std::string_view name, const LuaTablePtr& root,
                                              std::span<const LuaStreamedField> streamed, const LuaTextSink& sink);

}  // namespace lua
