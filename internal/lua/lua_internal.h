// Details of the Lua value model shared by its implementation, the reader and
// LuaTableMaker, which build tables in place: access to the representation
// of strings, cells and tables, and the placing of tables and their parts in
// a LuaArena. Not for users of the model.
//
// Everything here is inline: the reader calls it for every value it reads.
#pragma once

#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/lua/luaarena.h"
#include "internal/lua/luavalue.h"

namespace lua {

// The integer reading of a float: no fractional part, -2^63 <= f < 2^63.
inline std::optional<int64_t> luaFloatAsInt64(double f) noexcept {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(f >= -kTwo63 && f < kTwo63)) return std::nullopt;  // NaN fails too
  if (std::trunc(f) != f) return std::nullopt;
  return static_cast<int64_t>(f);
}

// Appends luaFloatText(f) to buf.
void appendLuaFloat(std::string& buf, double f);

// The one friend of the model's classes.
struct LuaInternal {
  // The shared bytes of a LuaString, with their reference count.
  using StringRep = LuaString::Rep;

  // A string with the given bytes and their precomputed luaHashBytes.
  static LuaString MakeString(std::string_view s, uint32_t hash) { return LuaString(s, hash); }
  // Takes the string's reference to its bytes (null for the empty string).
  static StringRep* TakeRep(LuaString& s) noexcept { return std::exchange(s.rep_, nullptr); }
  // A string holding one reference to rep, which the caller gives up.
  static LuaString AdoptRep(StringRep* rep) noexcept {
    LuaString s;
    s.rep_ = rep;
    return s;
  }
  static void DestroyRep(StringRep* rep) noexcept { LuaString::Destroy(rep); }
  // The string held by a KindString cell, taken out of it.
  static LuaString TakeString(LuaCell& cell) noexcept { return AdoptRep(std::exchange(cell.word_.s, nullptr)); }

  // A new empty table in the arena. The table's reference to the arena is
  // the caller's to count (the arena is released when the table goes).
  static LuaTablePtr PlaceTable(LuaArena& arena) {
    auto* t = new (arena.Allocate(sizeof(LuaTable))) LuaTable();
    t->arena_ = &arena;
    return LuaTablePtr(t);
  }
  // Gives the empty array arena memory for cap cells.
  static void PlaceArray(LuaArray& array, LuaArena& arena, uint32_t cap) {
    array.AdoptArenaStorage(arena.Allocate(cap * sizeof(LuaCell)), cap);
  }
  // Gives the empty map arena memory for cap elements.
  template <class K>
  static void PlaceMap(LuaMap<K>& map, LuaArena& arena, uint32_t cap) {
    map.AdoptArenaStorage(arena.Allocate(LuaMap<K>::StorageBytes(cap)), cap);
  }
  // Appends a cell; the array has room for it.
  static void AppendCell(LuaArray& array, LuaCell cell) noexcept { array.AppendCell(std::move(cell)); }
  // Stores cell under key; a key given again keeps the later cell.
  template <class K>
  static void Put(LuaMap<K>& map, K key, LuaCell cell) {
    map.Put(std::move(key), std::move(cell));
  }

  // Stores cell under a key known not to be in the map.
  template <class K>
  static void Append(LuaMap<K>& map, K key, LuaCell cell) {
    map.Append(std::move(key), std::move(cell));
  }

  // Destroys a table whose last reference went away, with the tables below
  // it that it held the last reference to (LuaTable::Free).
  static void FreeTree(LuaTable* t) noexcept;
  struct TreeFreer;
};

}  // namespace lua
