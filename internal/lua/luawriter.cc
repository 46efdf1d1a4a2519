// The Lua writer: lays a value out as the text of a SavedVariables file.
//
// The text goes through a fixed buffer that is handed to a sink whenever it
// fills, so a large file is written without holding its text in memory.

#include "internal/lua/luawriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/quote.h"
#include "internal/lua/lua_internal.h"

namespace lua {
namespace {

constexpr size_t kBufferSize = 256 * 1024;

bool IsLuaIdentifier(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!start(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

// What the elements of a map are sorted by: the key itself for integers,
// the first eight bytes of a string key as a big-endian number (which orders
// like the bytes), with the whole keys compared only when those are equal.
struct SortKey {
  uint64_t prefix;
  const void* element;
};

uint64_t SortPrefix(int64_t key) { return static_cast<uint64_t>(key) ^ (uint64_t{1} << 63); }
uint64_t SortPrefix(const LuaString& key) {
  uint64_t prefix = 0;
  const size_t n = std::min<size_t>(key.size(), 8);
  for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<unsigned char>(key.data()[i])} << (56 - 8 * i);
  return prefix;
}

// The elements of a map in key order. Small maps sort on the stack.
template <class Map>
class SortedElements {
 public:
  using Element = typename Map::Element;
  explicit SortedElements(const Map& map) {
    SortKey* out = small_.data();
    if (map.size() > small_.size()) {
      large_.resize(map.size());
      out = large_.data();
    }
    const Element* elements = map.elements();
    for (size_t i = 0; i < map.size(); ++i) out[i] = {SortPrefix(elements[i].key), &elements[i]};
    keys_ = std::span<SortKey>(out, map.size());
    auto less = [](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return static_cast<const Element*>(a.element)->key < static_cast<const Element*>(b.element)->key;
    };
    // A file this writer wrote keeps its keys in order.
    if (!std::is_sorted(keys_.begin(), keys_.end(), less)) std::sort(keys_.begin(), keys_.end(), less);
  }
  size_t size() const { return keys_.size(); }
  const Element& operator[](size_t i) const { return *static_cast<const Element*>(keys_[i].element); }

 private:
  std::array<SortKey, 32> small_;
  std::vector<SortKey> large_;
  std::span<SortKey> keys_;
};

// Formats values into a buffer of kBufferSize bytes and passes each full
// buffer to the sink. Every write first makes room for its longest form, so
// the copying itself needs no checks. After the sink has failed, the rest of
// the text is formatted and dropped, and Finish reports the failure.
class Writer {
 public:
  explicit Writer(const LuaTextSink& sink) : sink_(sink), buf_(new char[kBufferSize]) {
    cur_ = buf_.get();
    end_ = cur_ + kBufferSize;
  }

  [[nodiscard]] base::Status Finish() {
    Flush();
    return status_;
  }

  void Byte(char c) {
    Room(1);
    *cur_++ = c;
  }
  void Bytes(std::string_view s) {
    while (!s.empty()) {
      Room(1);
      const size_t n = std::min(s.size(), static_cast<size_t>(end_ - cur_));
      std::memcpy(cur_, s.data(), n);
      cur_ += n;
      s.remove_prefix(n);
    }
  }
  // n tabs.
  void Indent(int n) {
    while (n > 0) {
      Room(1);
      const int k = std::min(n, static_cast<int>(end_ - cur_));
      std::memset(cur_, '\t', static_cast<size_t>(k));
      cur_ += k;
      n -= k;
    }
  }
  void Int(int64_t v) {
    Room(20);
    cur_ = std::to_chars(cur_, end_, v).ptr;
  }
  void Float(double f) {
    std::string text;
    appendLuaFloat(text, f);
    Bytes(text);
  }

  // A double-quoted Lua string: \t \n \r \" \\ for those bytes, \ddd for the
  // other bytes below 0x20; all other bytes as they are.
  void String(std::string_view bytes) {
    Byte('"');
    // Each byte takes at most four; long strings go in parts, each needing
    // no more than a quarter of the buffer.
    constexpr size_t kPart = kBufferSize / 16;
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), kPart);
      Room(4 * n);
      StringPart(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    Byte('"');
  }

  void Cell(const LuaCell& cell, int level) {
    switch (cell.kind()) {
      case KindBool:
        Bytes(cell.boolean() ? "true" : "false");
        return;
      case KindInt:
        Int(cell.integer());
        return;
      case KindFloat:
        Float(cell.number());
        return;
      case KindString:
        String(cell.string());
        return;
      case KindTable:
        Table(cell.table(), level);
        return;
      case KindNil:
        break;
    }
    Bytes("nil");
  }

  // The keyed fields of a map, in key order.
  template <class Map>
  void Fields(const Map& map, int level) {
    if (map.empty()) return;
    const SortedElements sorted(map);
    for (size_t i = 0; i < sorted.size(); ++i) {
      Indent(level + 1);
      Byte('[');
      Key(sorted[i].key);
      Bytes("] = ");
      Cell(sorted[i].cell, level + 1);
      Bytes(",\n");
    }
  }
  void Key(int64_t key) { Int(key); }
  void Key(const LuaString& key) { String(key); }

  void Table(const LuaTable* table, int level) {
    if (IsEmpty(table)) {
      Bytes("{}");
      return;
    }
    Bytes("{\n");
    const LuaCell* items = table->Array.cells();
    for (size_t i = 0; i < table->Array.size(); ++i) {
      Indent(level + 1);
      Cell(items[i], level + 1);
      Bytes(",\n");
    }
    Fields(table->IntEntries, level);
    Fields(table->Entries, level);
    Indent(level);
    Byte('}');
  }

 private:
  // At least n (at most kBufferSize) free bytes at cur_.
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Flush();
  }

  void Flush() {
    const size_t n = static_cast<size_t>(cur_ - buf_.get());
    cur_ = buf_.get();
    if (n == 0 || !status_) return;
    status_ = sink_(std::string_view(buf_.get(), n));
  }

  // Room for 4 * bytes.size() is made.
  void StringPart(std::string_view bytes) {
    char* out = cur_;
    const char* run = bytes.data();
    for (const char *p = bytes.data(), *e = p + bytes.size(); p != e; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      std::memcpy(out, run, static_cast<size_t>(p - run));
      out += p - run;
      run = p + 1;
      *out++ = '\\';
      switch (c) {
        case '\t':
          *out++ = 't';
          break;
        case '\n':
          *out++ = 'n';
          break;
        case '\r':
          *out++ = 'r';
          break;
        case '"':
        case '\\':
          *out++ = static_cast<char>(c);
          break;
        default:
          *out++ = static_cast<char>('0' + c / 100);
          *out++ = static_cast<char>('0' + c / 10 % 10);
          *out++ = static_cast<char>('0' + c % 10);
      }
    }
    const size_t tail = static_cast<size_t>(bytes.data() + bytes.size() - run);
    std::memcpy(out, run, tail);
    cur_ = out + tail;
  }

  const LuaTextSink& sink_;
  std::unique_ptr<char[]> buf_;
  char* cur_;
  char* end_;
  base::Status status_ = base::Ok();
};

// Runs format on a writer whose pieces are appended to buf.
template <class F>
void FormatInto(std::string& buf, F&& format) {
  const LuaTextSink append = [&](std::string_view piece) -> base::Status {
    buf.append(piece);
    return base::Ok();
  };
  Writer w(append);
  format(w);
  (void)w.Finish();
}

}  // namespace

// The pieces below are declared for the tests in lua_testutil.h.

void writeIndent(std::string& buf, int n) {
  if (n > 0) buf.append(static_cast<size_t>(n), '\t');
}

void formatLuaString(std::string& buf, std::string_view bytes) {
  FormatInto(buf, [&](Writer& w) { w.String(bytes); });
}

void formatLuaValue(std::string& buf, const LuaValue& value, int level) {
  FormatInto(buf, [&](Writer& w) {
    if (value.Kind == KindTable) {
      w.Table(value.Table.get(), level);
    } else {
      w.Cell(LuaCell(value), level);
    }
  });
}

void formatLuaTable(std::string& buf, const LuaTablePtr& table, int level) {
  FormatInto(buf, [&](Writer& w) { w.Table(table.get(), level); });
}

base::Status WriteLuaAssignment(std::string_view name, const LuaValue& value, const LuaTextSink& sink) {
  if (!IsLuaIdentifier(name)) return std::unexpected(base::Errorf("invalid lua variable name {}", base::Quote(name)));
  Writer w(sink);
  w.Byte('\n');
  w.Bytes(name);
  w.Bytes(" = ");
  if (value.Kind == KindTable) {
    w.Table(value.Table.get(), 0);
  } else {
    w.Cell(LuaCell(value), 0);
  }
  w.Byte('\n');
  return w.Finish();
}

base::Result<std::string> FormatLuaAssignment(std::string_view name, const LuaValue& value) {
  std::string buf;
  RETURN_IF_ERROR(WriteLuaAssignment(name, value, [&](std::string_view piece) -> base::Status {
    buf.append(piece);
    return base::Ok();
  }));
  return buf;
}

}  // namespace lua
