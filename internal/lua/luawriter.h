// The writer of SavedVariables files: lays a value of the model in
// luavalue.h out as the text of a file that assigns it to one global.
//
// Thread safety: the writer keeps no shared state; any number of writes may
// run at once, each over its own tree (see luavalue.h).
#pragma once

#include <functional>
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

}  // namespace lua
