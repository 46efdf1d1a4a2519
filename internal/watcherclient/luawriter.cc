// The Lua writer: lays a value out as the text of a SavedVariables file.

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <vector>

#include "internal/base/quote.h"
#include "internal/watcherclient/luaparser.h"

namespace watcherclient {
namespace {

// Turns a parsed Lua value into source text, appended piece by piece to one buffer.
// FormatLuaAssignment checks the name, walks the value once to bound its length, reserves that
// much and then walks it again to write. FormatCell and FormatTable call each other to descend,
// with level as the number of tabs before the current table's closing brace. Both walks recurse
// once per nesting level, so stack use grows with the depth of the value. The size walk has to
// mirror the writing walk: a longer form in one needs a larger figure in the other.
bool IsLuaIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

void AppendInt(std::string& buf, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code is not looked at.
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof(tmp), v);
  buf.append(tmp, static_cast<size_t>(res.ptr - tmp));
}

// Pointers to the elements of a map, sorted by key. Small maps sort on the
// stack.
template <class Map>
class SortedElements {
 public:
  using Element = typename Map::Element;
  explicit SortedElements(const Map& map) {
    const Element** out = small_.data();
    // 32 elements still fit small_; from 33 on the vector takes over. elements_ then points into
    // whichever was filled, so a copy of this object would still refer to the original's array.
    if (map.size() > small_.size()) {
      large_.resize(map.size());
      out = large_.data();
    }
    const Element* elements = map.elements();
    for (size_t i = 0; i < map.size(); ++i) out[i] = &elements[i];
    elements_ = std::span<const Element*>(out, map.size());
    // Sorting by key makes the text depend on the content alone, not on the order in which the map
    // holds its elements.
    std::sort(elements_.begin(), elements_.end(), [](const Element* a, const Element* b) { return a->key < b->key; });
  }
  auto begin() const { return elements_.begin(); }
  auto end() const { return elements_.end(); }

 private:
  std::array<const Element*, 32> small_;
  std::vector<const Element*> large_;
  std::span<const Element*> elements_;
};

// An upper bound of the bytes FormatCell writes for a value at `level`:
// every string byte as an escape, every number at its longest.
size_t MaxTableSize(const LuaTable* table, int level);

size_t MaxCellSize(const LuaCell& cell, int level) {
  switch (cell.kind()) {
    case KindString:
      // Two quotes, and four bytes for the longest escape, a backslash with three digits. "ab" is
      // counted as 2 + 4 * 2 = 10 though it takes 4.
      return 2 + 4 * cell.string().size();
    case KindTable:
      return MaxTableSize(cell.table(), level);
    default:
      return 32;  // a number, a boolean or nil
  }
}

size_t MaxTableSize(const LuaTable* table, int level) {
  if (IsEmpty(table)) return 2;
  // Per field: indentation, brackets, " = ", ",\n".
  const size_t field = static_cast<size_t>(level) + 1 + 8;
  // The opening brace with its newline, the closing tabs and the closing brace take level + 3
  // bytes, so this leaves one spare.
  size_t n = 4 + static_cast<size_t>(level);
  for (const LuaCell* c = table->Array.cells(), *end = c + table->Array.size(); c != end; ++c) {
    n += field + MaxCellSize(*c, level + 1);
  }
  const auto* ints = table->IntEntries.elements();
  // 20 is the length of the longest int64_t in decimal, sign included.
  for (size_t i = 0; i < table->IntEntries.size(); ++i) n += field + 20 + MaxCellSize(ints[i].cell, level + 1);
  const auto* entries = table->Entries.elements();
  for (size_t i = 0; i < table->Entries.size(); ++i) {
    n += field + 2 + 4 * entries[i].key.size() + MaxCellSize(entries[i].cell, level + 1);
  }
  return n;
}

void FormatTable(std::string& buf, const LuaTable* table, int level);

void FormatCell(std::string& buf, const LuaCell& cell, int level) {
  switch (cell.kind()) {
    case KindBool:
      buf += cell.boolean() ? "true" : "false";
      return;
    case KindInt:
      AppendInt(buf, cell.integer());
      return;
    case KindFloat:
      appendLuaFloat(buf, cell.number());
      return;
    case KindString:
      formatLuaString(buf, cell.string());
      return;
    case KindTable:
      FormatTable(buf, cell.table(), level);
      return;
    case KindNil:
      break;
  }
  buf += "nil";
}

void FormatTable(std::string& buf, const LuaTable* table, int level) {
  if (IsEmpty(table)) {
    buf += "{}";
    return;
  }
  buf += "{\n";
  const LuaCell* items = table->Array.cells();
  for (size_t i = 0; i < table->Array.size(); ++i) {
    writeIndent(buf, level + 1);
    // Positional items carry no key, so their place in the text is their index. A nil item is
    // written too; leaving it out would move the later ones down.
    FormatCell(buf, items[i], level + 1);
    buf += ",\n";
  }
  if (!table->IntEntries.empty()) {
    for (const auto* e : SortedElements(table->IntEntries)) {
      writeIndent(buf, level + 1);
      buf += '[';
      AppendInt(buf, e->key);
      buf += "] = ";
      FormatCell(buf, e->cell, level + 1);
      buf += ",\n";
    }
  }
  if (!table->Entries.empty()) {
    for (const auto* e : SortedElements(table->Entries)) {
      writeIndent(buf, level + 1);
      buf += '[';
      formatLuaString(buf, e->key);
      buf += "] = ";
      FormatCell(buf, e->cell, level + 1);
      buf += ",\n";
    }
  }
  writeIndent(buf, level);
  buf += '}';
}

}  // namespace

void writeIndent(std::string& buf, int n) {
  if (n > 0) buf.append(static_cast<size_t>(n), '\t');
}

void formatLuaString(std::string& buf, std::string_view bytes) {
  buf += '"';
  // Start of the bytes not yet copied. Plain bytes are appended in stretches: for a"b the quote at
  // i = 1 flushes a and sets run to 2, and the append after the loop adds b.
  size_t run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned type, bytes from 0x80 up could be negative, fall below 0x20 and be
    // escaped instead of copied.
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buf.append(bytes.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\t':
        buf += "\\t";
        break;
      case '\n':
        buf += "\\n";
        break;
      case '\r':
        buf += "\\r";
        break;
      case '"':
        buf += "\\\"";
        break;
      case '\\':
        buf += "\\\\";
        break;
      default: {
        // Three digits even for small values, so that a digit after the escape is not read as part
        // of it: byte 7 before the character 1 gives \0071, where \71 would be the single byte 71.
        // Byte 27 yields 0, 2, 7.
        const char escape[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                                static_cast<char>('0' + c % 10)};
        buf.append(escape, 4);
      }
    }
  }
  buf.append(bytes.data() + run, bytes.size() - run);
  buf += '"';
}

void formatLuaValue(std::string& buf, const LuaValue& value, int level) {
  if (value.Kind == KindTable) {
    // A null Table pointer is fine here, as FormatTable writes {} for it.
    FormatTable(buf, value.Table.get(), level);
  } else {
    FormatCell(buf, LuaCell(value), level);
  }
}

void formatLuaTable(std::string& buf, const LuaTablePtr& table, int level) { FormatTable(buf, table.get(), level); }

base::Result<std::string> FormatLuaAssignment(std::string_view name, const LuaValue& value) {
  if (!IsLuaIdentifier(name)) return std::unexpected(base::Errorf("invalid lua variable name {}", base::Quote(name)));
  std::string buf;
  // One allocation for the whole text; pages past its end are never touched.
  const size_t bound = value.Kind == KindTable ? MaxTableSize(value.Table.get(), 0) : MaxCellSize(LuaCell(value), 0);
  // The newlines and " = " take 5 bytes, within the 8. For x = 5 this reserves 1 + 8 + 32 = 41
  // bytes and 7 are written.
  buf.reserve(name.size() + 8 + bound);
  buf += '\n';
  buf += name;
  buf += " = ";
  formatLuaValue(buf, value, 0);
  buf += '\n';
  return buf;
}

}  // namespace watcherclient
