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
#include <type_traits>
#include <utility>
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
uint64_t SortPrefix(std::string_view key) {
  uint64_t prefix = 0;
  const size_t n = std::min<size_t>(key.size(), 8);
  for (size_t i = 0; i < n; ++i) prefix |= uint64_t{static_cast<unsigned char>(key.data()[i])} << (56 - 8 * i);
  return prefix;
}

// Sorts keys of distinct prefixes (integer keys) by their prefix: a radix
// sort on the bytes in which the prefixes differ, through scratch.
void RadixSort(std::span<SortKey> keys, std::vector<SortKey>& scratch) {
  uint64_t any = 0;
  uint64_t all = ~uint64_t{0};
  for (const SortKey& k : keys) {
    any |= k.prefix;
    all &= k.prefix;
  }
  const uint64_t differ = any ^ all;
  scratch.resize(keys.size());
  SortKey* from = keys.data();
  SortKey* to = scratch.data();
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((differ >> shift) & 0xff) == 0) continue;
    std::array<size_t, 256> start{};
    for (size_t i = 0; i < keys.size(); ++i) ++start[(from[i].prefix >> shift) & 0xff];
    size_t sum = 0;
    for (size_t& s : start) sum += std::exchange(s, sum);
    for (size_t i = 0; i < keys.size(); ++i) to[start[(from[i].prefix >> shift) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != keys.data()) std::copy(from, from + keys.size(), keys.data());
}

// The orders of the last few small string-keyed maps sorted. Records of one
// kind (the items of a market table, the events) have the same keys, which
// the reader shares between them, stored in the same order: a map whose
// keys are the very strings of a remembered one, in the same places, takes
// its order without sorting.
class KeyOrderCache {
 public:
  static constexpr size_t kMaxKeys = 32;
  // The order of elements (indices in key order) when remembered, else null.
  const uint8_t* Find(const LuaMap<LuaString>::Element* elements, size_t n) const {
    for (const Entry& e : entries_) {
      if (e.size != n) continue;
      size_t i = 0;
      while (i < n && e.keys[i] == elements[i].key.data()) ++i;
      if (i == n) return e.order.data();
    }
    return nullptr;
  }
  void Remember(const LuaMap<LuaString>::Element* elements, std::span<const SortKey> sorted) {
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e.size = sorted.size();
    for (size_t i = 0; i < sorted.size(); ++i) {
      e.keys[i] = elements[i].key.data();
      e.order[i] = static_cast<uint8_t>(static_cast<const LuaMap<LuaString>::Element*>(sorted[i].element) - elements);
    }
  }

 private:
  struct Entry {
    size_t size = 0;
    std::array<const char*, kMaxKeys> keys;
    std::array<uint8_t, kMaxKeys> order;
  };
  std::array<Entry, 4> entries_{};
  size_t next_ = 0;
};

// The elements of a map in key order. Small maps sort on the stack.
template <class Map>
class SortedElements {
 public:
  using Element = typename Map::Element;
  SortedElements(const Map& map, KeyOrderCache& cache) {
    SortKey* out = small_.data();
    if (map.size() > small_.size()) {
      large_.resize(map.size());
      out = large_.data();
    }
    const Element* elements = map.elements();
    keys_ = std::span<SortKey>(out, map.size());
    constexpr bool kStringKeys = std::is_same_v<Map, LuaMap<LuaString>>;
    if constexpr (kStringKeys) {
      if (map.size() <= KeyOrderCache::kMaxKeys) {
        if (const uint8_t* order = cache.Find(elements, map.size())) {
          for (size_t i = 0; i < map.size(); ++i) out[i] = {0, &elements[order[i]]};
          return;
        }
      }
    }
    for (size_t i = 0; i < map.size(); ++i) out[i] = {SortPrefix(elements[i].key), &elements[i]};
    auto less = [](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      return static_cast<const Element*>(a.element)->key < static_cast<const Element*>(b.element)->key;
    };
    // A file this writer wrote keeps its keys in order.
    if (!std::is_sorted(keys_.begin(), keys_.end(), less)) {
      if (!kStringKeys && keys_.size() > 64) {
        std::vector<SortKey> scratch;
        RadixSort(keys_, scratch);
      } else {
        std::sort(keys_.begin(), keys_.end(), less);
      }
    }
    if constexpr (kStringKeys) {
      if (map.size() <= KeyOrderCache::kMaxKeys) cache.Remember(elements, keys_);
    }
  }
  size_t size() const { return keys_.size(); }
  const Element& operator[](size_t i) const { return *static_cast<const Element*>(keys_[i].element); }

 private:
  std::array<SortKey, 32> small_;
  std::vector<SortKey> large_;
  std::span<SortKey> keys_;
};

}  // namespace

// Formats values into a buffer of kBufferSize bytes and passes each full
// buffer to the sink. Every write first makes room for its longest form, so
// the copying itself needs no checks; a field whose whole line fits takes
// that room once. After the sink has failed, the rest of the text is
// formatted and dropped, and Finish reports the failure.
class LuaTextWriter {
 public:
  explicit LuaTextWriter(const LuaTextSink& sink) : sink_(sink), buf_(new char[kBufferSize]) {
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
    Room(kIntRoom);
    PutInt(v);
  }
  void Float(double f) {
    floatText_.clear();
    appendLuaFloat(floatText_, f);
    Bytes(floatText_);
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
      PutStringBody(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
    Byte('"');
  }

  void Cell(const LuaCell& cell, int level) {
    if (cell.kind() == KindTable) {
      Table(cell.table(), level);
      return;
    }
    if (cell.kind() == KindString) {
      String(cell.string());
      return;
    }
    Room(kScalarRoom);
    PutScalar(cell);
  }

  void Table(const LuaTable* table, int level) {
    if (IsEmpty(table)) {
      Bytes("{}");
      return;
    }
    Bytes("{\n");
    Items(table->Array, level);
    Fields(table->IntEntries, level);
    Fields(table->Entries, level);
    Indent(level);
    Byte('}');
  }

  // The table assigned at level 0 with the streamed fields among its string
  // keys (sorted and distinct).
  void RootTable(const LuaTable* table, std::span<const LuaStreamedField* const> streamed) {
    if (streamed.empty()) {
      Table(table, 0);
      return;
    }
    Bytes("{\n");
    if (table != nullptr) {
      Items(table->Array, 0);
      Fields(table->IntEntries, 0);
    }
    size_t next = 0;
    if (table != nullptr && !table->Entries.empty()) {
      const SortedElements sorted(table->Entries, keyOrders_);
      for (size_t i = 0; i < sorted.size(); ++i) {
        const std::string_view key = sorted[i].key;
        while (next < streamed.size() && streamed[next]->Key < key) StreamedField(*streamed[next++]);
        if (next < streamed.size() && streamed[next]->Key == key) {
          StreamedField(*streamed[next++]);
          continue;
        }
        Field(sorted[i], 0);
      }
    }
    while (next < streamed.size()) StreamedField(*streamed[next++]);
    Byte('}');
  }

  // ---- the calls of LuaStreamWriter ----

  void StreamInt(int64_t v) {
    if (!BeginStreamValue()) return;
    Room(kIntRoom + 2);
    PutInt(v);
    if (depth_ != 0) {
      PutLiteral(",\n");
    } else {
      ++streamValues_;
    }
  }
  void StreamString(std::string_view bytes) {
    if (!BeginStreamValue()) return;
    String(bytes);
    EndStreamValue();
  }
  void StreamValue(const LuaValue& value) {
    if (!BeginStreamValue()) return;
    if (value.Kind == KindTable) {
      Table(value.Table.get(), StreamLevel());
    } else {
      Cell(LuaCell(value), StreamLevel());
    }
    EndStreamValue();
  }
  void StreamBeginTable() {
    const int level = StreamLevel();
    if (!BeginStreamValue()) return;
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& frame = frames_[depth_++];
    frame.level = level;
    frame.part = Frame::kNone;
  }
  void StreamEndTable() {
    if (depth_ == 0 || fieldOpen_) {
      StreamFail(depth_ == 0 ? "end of a table that is not open" : "field without a value");
      return;
    }
    const Frame& frame = frames_[--depth_];
    if (frame.part == Frame::kNone) {
      Bytes("{}");
    } else {
      Indent(frame.level);
      Byte('}');
    }
    EndStreamValue();
  }
  void StreamItem() {
    Frame* frame = BeginStreamField();
    if (frame == nullptr) return;
    if (frame->part > Frame::kItems) {
      StreamFail("positional item after a key");
      return;
    }
    frame->part = Frame::kItems;
    Indent(frame->level + 1);
  }
  void StreamKey(int64_t key) {
    Frame* frame = BeginStreamField();
    if (frame == nullptr) return;
    if (frame->part > Frame::kIntKeys || (frame->part == Frame::kIntKeys && key <= frame->lastInt)) {
      StreamFail(fmt::format("integer key {} out of order", key));
      return;
    }
    frame->part = Frame::kIntKeys;
    frame->lastInt = key;
    Room(static_cast<size_t>(frame->level) + kIndentSlack + kIntRoom + 4);
    PutIndent(frame->level + 1);
    *cur_++ = '[';
    PutInt(key);
    PutLiteral("] = ");
  }
  void StreamKey(std::string_view key) {
    Frame* frame = BeginStreamField();
    if (frame == nullptr) return;
    const uint64_t prefix = SortPrefix(key);
    if (frame->part == Frame::kStringKeys && !frame->Follows(prefix, key)) {
      StreamFail(fmt::format("string key {} out of order", base::Quote(key)));
      return;
    }
    frame->part = Frame::kStringKeys;
    frame->lastPrefix = prefix;
    frame->lastSize = key.size();
    if (key.size() >= 8) frame->lastKey.assign(key);
    const size_t room = static_cast<size_t>(frame->level) + kFieldRoom + 2 + 4 * key.size();
    if (room > kBufferSize / 2) {
      Indent(frame->level + 1);
      Byte('[');
      String(key);
      Bytes("] = ");
      return;
    }
    // The value's room too, when it is a number.
    Room(room);
    PutIndent(frame->level + 1);
    *cur_++ = '[';
    PutQuoted(key);
    PutLiteral("] = ");
  }

 private:
  static constexpr size_t kIntRoom = 20;
  // Room for any value but a string or a table ("false", a float's text).
  static constexpr size_t kScalarRoom = 32;
  // PutIndent writes this many bytes beyond the tabs it keeps.
  static constexpr size_t kIndentSlack = 16;
  // The most a field line may take to go the fast way: [key] = value,\n
  // with everything but its strings.
  static constexpr size_t kFieldRoom = kIndentSlack + 1 + kIntRoom + 4 + kScalarRoom + 2;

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

  // ---- writes into room already made ----

  // n tabs; room for n + kIndentSlack.
  void PutIndent(int n) {
    static constexpr char kTabs[kIndentSlack + 1] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    if (n <= static_cast<int>(kIndentSlack)) {
      std::memcpy(cur_, kTabs, kIndentSlack);
    } else {
      std::memset(cur_, '\t', static_cast<size_t>(n));
    }
    cur_ += n;
  }
  template <size_t N>
  void PutLiteral(const char (&text)[N]) {
    std::memcpy(cur_, text, N - 1);
    cur_ += N - 1;
  }
  void PutInt(int64_t v) {
    // Numbers of 32 bits (most of a file's) take the cheaper arithmetic.
    if (v >= 0 && v <= int64_t{UINT32_MAX}) {
      cur_ = std::to_chars(cur_, cur_ + kIntRoom, static_cast<uint32_t>(v)).ptr;
    } else {
      cur_ = std::to_chars(cur_, cur_ + kIntRoom, v).ptr;
    }
  }
  // A value that is no string or table; room for kScalarRoom.
  void PutScalar(const LuaCell& cell) {
    switch (cell.kind()) {
      case KindInt:
        PutInt(cell.integer());
        return;
      case KindBool:
        if (cell.boolean()) {
          PutLiteral("true");
        } else {
          PutLiteral("false");
        }
        return;
      case KindFloat:
        floatText_.clear();
        appendLuaFloat(floatText_, cell.number());
        std::memcpy(cur_, floatText_.data(), floatText_.size());
        cur_ += floatText_.size();
        return;
      case KindNil:
      case KindString:
      case KindTable:
        break;
    }
    PutLiteral("nil");
  }
  void PutQuoted(std::string_view bytes) {
    *cur_++ = '"';
    PutStringBody(bytes);
    *cur_++ = '"';
  }
  // Room for 4 * bytes.size() is made.
  void PutStringBody(std::string_view bytes) {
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

  // ---- the parts of a table ----

  // What a field's value takes at most when it is no table.
  static size_t ValueRoom(const LuaCell& cell) {
    return cell.kind() == KindString ? 2 + 4 * cell.string().size() : kScalarRoom;
  }
  static size_t KeyRoom(int64_t) { return kIntRoom; }
  static size_t KeyRoom(const LuaString& key) { return 2 + 4 * key.size(); }
  void PutKey(int64_t key) { PutInt(key); }
  void KeyChecked(int64_t key) { Int(key); }
  void KeyChecked(const LuaString& key) { String(key); }
  void PutKey(const LuaString& key) { PutQuoted(key); }

  // The value of a field or item whose line start is written: a table, or a
  // scalar or string with room made when fits.
  void FieldValue(const LuaCell& cell, int level, bool fits) {
    if (!fits) {
      Cell(cell, level);
      Bytes(",\n");
      return;
    }
    if (cell.kind() == KindString) {
      PutQuoted(cell.string());
    } else {
      PutScalar(cell);
    }
    PutLiteral(",\n");
  }

  void Items(const LuaArray& array, int level) {
    const LuaCell* items = array.cells();
    for (size_t i = 0; i < array.size(); ++i) {
      const LuaCell& cell = items[i];
      if (cell.kind() == KindTable) {
        Indent(level + 1);
        Table(cell.table(), level + 1);
        Bytes(",\n");
        continue;
      }
      const size_t room = static_cast<size_t>(level) + kFieldRoom + ValueRoom(cell);
      const bool fits = room <= kBufferSize / 2;
      if (fits) {
        Room(room);
        PutIndent(level + 1);
      } else {
        Indent(level + 1);
      }
      FieldValue(cell, level + 1, fits);
    }
  }

  // One keyed field at level + 1.
  template <class Element>
  void Field(const Element& element, int level) {
    const LuaCell& cell = element.cell;
    const bool table = cell.kind() == KindTable;
    const size_t room = static_cast<size_t>(level) + kFieldRoom + KeyRoom(element.key) + (table ? 0 : ValueRoom(cell));
    if (room > kBufferSize / 2) {
      Indent(level + 1);
      Byte('[');
      KeyChecked(element.key);
      Bytes("] = ");
      FieldValue(cell, level + 1, false);
      return;
    }
    Room(room);
    PutIndent(level + 1);
    *cur_++ = '[';
    PutKey(element.key);
    PutLiteral("] = ");
    if (table) {
      Table(cell.table(), level + 1);
      Bytes(",\n");
    } else {
      FieldValue(cell, level + 1, true);
    }
  }

  // The keyed fields of a map, in key order. The tables of the fields a
  // few steps ahead are fetched into the cache meanwhile: in a file the
  // game wrote, key order is not the order in which they lie in memory.
  template <class Map>
  void Fields(const Map& map, int level) {
    if (map.empty()) return;
    const SortedElements sorted(map, keyOrders_);
    constexpr size_t kAhead = 8;
    const size_t n = sorted.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) {
        if (const LuaTable* t = sorted[i + kAhead].cell.table()) __builtin_prefetch(t);
      }
      if (i + kAhead / 2 < n) {
        if (const LuaTable* t = sorted[i + kAhead / 2].cell.table()) {
          __builtin_prefetch(t->Entries.elements());
          __builtin_prefetch(t->IntEntries.elements());
          __builtin_prefetch(t->Array.cells());
        }
      }
      Field(sorted[i], level);
    }
  }

  // One streamed field of the root table.
  void StreamedField(const LuaStreamedField& field) {
    Indent(1);
    Byte('[');
    String(field.Key);
    Bytes("] = ");
    depth_ = 0;
    fieldOpen_ = false;
    streamValues_ = 0;
    if (field.Write) {
      LuaStreamWriter stream(*this);
      field.Write(stream);
    }
    if (depth_ != 0) {
      StreamFail(fmt::format("streamed field {} leaves a table open", base::Quote(field.Key)));
    } else if (streamValues_ != 1) {
      StreamFail(fmt::format("streamed field {} wrote {} values", base::Quote(field.Key), streamValues_));
    }
    Bytes(",\n");
  }

  // The level at which the next streamed value is written: that of the root's
  // fields, or one below the innermost open table.
  int StreamLevel() const { return depth_ == 0 ? 1 : frames_[depth_ - 1].level + 1; }
  bool BeginStreamValue() {
    if (depth_ == 0) {
      if (streamValues_ != 0) {
        StreamFail("more than one value");
        return false;
      }
    } else if (!fieldOpen_) {
      StreamFail("value without a field");
      return false;
    }
    fieldOpen_ = false;
    return true;
  }
  void EndStreamValue() {
    if (depth_ == 0) {
      ++streamValues_;
    } else {
      Bytes(",\n");
    }
  }
  // The open table whose next field starts, its opening written.
  struct Frame;
  Frame* BeginStreamField() {
    if (depth_ == 0 || fieldOpen_) {
      StreamFail(depth_ == 0 ? "field outside a table" : "field without a value");
      return nullptr;
    }
    Frame& frame = frames_[depth_ - 1];
    if (frame.part == Frame::kNone) Bytes("{\n");
    fieldOpen_ = true;
    return &frame;
  }
  void StreamFail(std::string_view what) {
    if (status_) status_ = std::unexpected(base::Errorf("lua writer: {}", what));
  }

  const LuaTextSink& sink_;
  std::unique_ptr<char[]> buf_;
  char* cur_;
  char* end_;
  base::Status status_ = base::Ok();
  std::string floatText_;
  KeyOrderCache keyOrders_;

  // A table being streamed: the level of its closing brace and the part its
  // last field was in, with that field's key.
  struct Frame {
    enum Part : uint8_t { kNone, kItems, kIntKeys, kStringKeys };
    int level = 0;
    Part part = kNone;
    int64_t lastInt = 0;
    // The last string key: its SortPrefix, its size, and the key itself
    // when it has eight bytes or more. Keys of equal prefixes of which one
    // is shorter than eight bytes differ only in the zero bytes of the longer.
    uint64_t lastPrefix = 0;
    size_t lastSize = 0;
    std::string lastKey;

    // Whether key (of that SortPrefix) comes after the last string key.
    bool Follows(uint64_t prefix, std::string_view key) const {
      if (prefix != lastPrefix) return prefix > lastPrefix;
      if (key.size() < 8 || lastSize < 8) return key.size() > lastSize;
      return key > std::string_view(lastKey);
    }
  };
  std::vector<Frame> frames_;  // the open tables are the first depth_
  size_t depth_ = 0;
  bool fieldOpen_ = false;  // the innermost open table has a field without its value yet
  int streamValues_ = 0;    // values written outside any open table
};

void LuaStreamWriter::Int(int64_t v) { w_.StreamInt(v); }
void LuaStreamWriter::String(std::string_view bytes) { w_.StreamString(bytes); }
void LuaStreamWriter::Value(const LuaValue& value) { w_.StreamValue(value); }
void LuaStreamWriter::BeginTable() { w_.StreamBeginTable(); }
void LuaStreamWriter::EndTable() { w_.StreamEndTable(); }
void LuaStreamWriter::Item() { w_.StreamItem(); }
void LuaStreamWriter::Key(int64_t key) { w_.StreamKey(key); }
void LuaStreamWriter::Key(std::string_view key) { w_.StreamKey(key); }
void LuaStreamWriter::Field(std::string_view key, int64_t v) {
  w_.StreamKey(key);
  w_.StreamInt(v);
}

namespace {

// Runs format on a writer whose pieces are appended to buf.
template <class F>
void FormatInto(std::string& buf, F&& format) {
  const LuaTextSink append = [&](std::string_view piece) -> base::Status {
    buf.append(piece);
    return base::Ok();
  };
  LuaTextWriter w(append);
  format(w);
  (void)w.Finish();
}

}  // namespace

// The pieces below are declared for the tests in lua_testutil.h.

void writeIndent(std::string& buf, int n) {
  if (n > 0) buf.append(static_cast<size_t>(n), '\t');
}

void formatLuaString(std::string& buf, std::string_view bytes) {
  FormatInto(buf, [&](LuaTextWriter& w) { w.String(bytes); });
}

void formatLuaValue(std::string& buf, const LuaValue& value, int level) {
  FormatInto(buf, [&](LuaTextWriter& w) {
    if (value.Kind == KindTable) {
      w.Table(value.Table.get(), level);
    } else {
      w.Cell(LuaCell(value), level);
    }
  });
}

void formatLuaTable(std::string& buf, const LuaTablePtr& table, int level) {
  FormatInto(buf, [&](LuaTextWriter& w) { w.Table(table.get(), level); });
}

base::Status WriteLuaAssignment(std::string_view name, const LuaValue& value, const LuaTextSink& sink) {
  if (!IsLuaIdentifier(name)) return std::unexpected(base::Errorf("invalid lua variable name {}", base::Quote(name)));
  LuaTextWriter w(sink);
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

base::Status WriteLuaAssignment(std::string_view name, const LuaTablePtr& root,
                                std::span<const LuaStreamedField> streamed, const LuaTextSink& sink) {
  if (!IsLuaIdentifier(name)) return std::unexpected(base::Errorf("invalid lua variable name {}", base::Quote(name)));
  std::vector<const LuaStreamedField*> sorted;
  sorted.reserve(streamed.size());
  for (const LuaStreamedField& field : streamed) sorted.push_back(&field);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->Key < b->Key; });
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i]->Key == sorted[i - 1]->Key) {
      return std::unexpected(base::Errorf("lua writer: streamed field {} given twice", base::Quote(sorted[i]->Key)));
    }
  }
  LuaTextWriter w(sink);
  w.Byte('\n');
  w.Bytes(name);
  w.Bytes(" = ");
  w.RootTable(root.get(), sorted);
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
