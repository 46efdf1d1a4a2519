// The reader of the data-only Lua that SavedVariables files contain: a
// sequence of global assignments whose values are nil, booleans, numbers,
// strings and table constructors. It makes values of the model in
// luavalue.h.
//
// Thread safety: the reader keeps no shared state; any number of parses may
// run at once.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/lua/luavalue.h"  // IWYU pragma: export

namespace lua {

// The globals of a file: name to value. Iterates in ascending byte order of
// the names.
using LuaGlobals = std::map<std::string, LuaValue, std::less<>>;

// Reads a whole SavedVariables file. Errors carry "lua:LINE:COL: " before the
// message, except the one for an input without assignments.
[[nodiscard]] base::Result<LuaGlobals> ParseLua(std::string_view data);

struct ParseOptions {
  // Keys of the tables assigned to globals (for AmberVale.lua, keys of
  // AmbervaleDB) whose values are read without the tables nested in them:
  // such a value's own fields are built, but every table inside it is only
  // checked and counts as nil (a keyed field holding one is left out, a
  // positional one is a nil item). The input is accepted or refused exactly
  // as without the option, with the same message and position; only the
  // tree is smaller. For reads that need none of those tables and never
  // write the tree back.
  std::span<const std::string_view> ShallowKeys;
};

// ParseLua with options.
[[nodiscard]] base::Result<LuaGlobals> ParseLua(std::string_view data, const ParseOptions& options);

}  // namespace lua
