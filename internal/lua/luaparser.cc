#include "internal/lua/luaparser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <new>

#include "internal/base/quote.h"
#include "internal/lua/lua_internal.h"
#include "internal/lua/luaarena.h"

namespace lua {

namespace {

constexpr int kMaxDepth = 32;
// Strings up to this length are shared within one parse (keys repeat a lot).
constexpr size_t kInternMax = 40;
// A shallow read builds the tables of about this share of its input, the
// rest being the skipped tables, far larger in the files it is used for.
constexpr size_t kShallowTreeShare = 16;

enum ByteClass : uint8_t {
  kIdentStartBit = 1,
  kIdentPartBit = 2,
  kDigitBit = 4,
  kHexBit = 8,
  kStringStopBit = 16,   // ends the fast scan of a string body
  kBlankOrDashBit = 32,  // may start blanks or a comment
};

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t v = 0;
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || c == '_') v |= kIdentStartBit | kIdentPartBit;
    if (digit) v |= kIdentPartBit | kDigitBit | kHexBit;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) v |= kHexBit;
    if (c == '"' || c == '\'' || c == '\\' || c == '\n' || c == '\r') v |= kStringStopBit;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-') v |= kBlankOrDashBit;
    t[static_cast<size_t>(c)] = v;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();

inline bool isIdentStart(unsigned char c) { return kByteClass[c] & kIdentStartBit; }
inline bool isIdentPart(unsigned char c) { return kByteClass[c] & kIdentPartBit; }
inline bool isDigit(unsigned char c) { return kByteClass[c] & kDigitBit; }
inline bool isHexDigit(unsigned char c) { return kByteClass[c] & kHexBit; }

// The number of decimal digits at the start of p (avail bytes readable).
inline size_t DigitRun(const unsigned char* p, size_t avail) {
  size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: x holds 0..9 in a digit's byte; y's top bit
    // marks the bytes of x that are 10 or more (no carry leaves a byte).
    while (avail - n >= 8) {
      uint64_t w;
      std::memcpy(&w, p + n, 8);
      const uint64_t x = w ^ 0x3030303030303030ULL;
      const uint64_t y = (x & 0x7F7F7F7F7F7F7F7FULL) + 0x7676767676767676ULL;
      const uint64_t other = (x | y) & 0x8080808080808080ULL;
      if (other != 0) return n + static_cast<size_t>(std::countr_zero(other)) / 8;
      n += 8;
    }
  }
  while (n < avail && p[n] >= '0' && p[n] <= '9') ++n;
  return n;
}

// The value of eight ASCII digits read as a little-endian word.
inline uint64_t EightDigits(uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = w * 10 + (w >> 8);
  constexpr uint64_t kMask = 0x000000FF000000FFULL;
  constexpr uint64_t kMul1 = 100 + (uint64_t{1000000} << 32);
  constexpr uint64_t kMul2 = 1 + (uint64_t{10000} << 32);
  return (((w & kMask) * kMul1) + (((w >> 16) & kMask) * kMul2)) >> 32;
}

// The value of the n <= 18 decimal digits at p; avail bytes are readable.
inline int64_t DecimalValue(const unsigned char* p, size_t n, size_t avail) {
  if constexpr (std::endian::native == std::endian::little) {
    auto load = [](const unsigned char* q) {
      uint64_t w;
      std::memcpy(&w, q, 8);
      return w;
    };
    // k < 8 digits at the start of a word, as eight digits with leading zeros.
    auto padded = [&](const unsigned char* q, size_t k) {
      return EightDigits(load(q) << (8 * (8 - k)) | 0x3030303030303030ULL >> (8 * k));
    };
    if (n == 8) return static_cast<int64_t>(EightDigits(load(p)));
    if (n < 8 && avail >= 8) return static_cast<int64_t>(padded(p, n));
    if (n > 8 && n < 16) return static_cast<int64_t>(padded(p, n - 8) * 100000000 + EightDigits(load(p + n - 8)));
    if (n == 16) return static_cast<int64_t>(EightDigits(load(p)) * 100000000 + EightDigits(load(p + 8)));
  }
  int64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

int HexValue(unsigned char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

constexpr const char* kOutOfRange = "value out of range";

}  // namespace

// The fields of the open tables, as one contiguous stack shared by all
// depths: a table's fields sit above those of the tables around it, and
// closing it takes them off. It grows fourfold from a small heap block, to
// large blocks (huge pages where offered) once big, so that a big table's
// fields do not fault in page by page, while a few thousand fields take no
// more than they need.
template <class T>
class ParseStack {
 public:
  ParseStack() = default;
  ParseStack(const ParseStack&) = delete;
  ParseStack& operator=(const ParseStack&) = delete;
  ~ParseStack() {
    truncate(0);
    freeLargeBlock(block_);
  }

  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == cap_) Grow();
    new (&data_[size_]) T(std::forward<Args>(args)...);
    ++size_;
  }
  // Removes the elements from index n on.
  void truncate(size_t n) noexcept {
    while (size_ > n) data_[--size_].~T();
  }

 private:
  void Grow() {
    constexpr size_t kSmall = size_t{64} << 10;
    const size_t bytes = cap_ == 0 ? kSmall : 4 * cap_ * sizeof(T);
    LargeBlock fresh = allocateLargeBlock(bytes);
    T* data = static_cast<T*>(fresh.data);
    for (size_t i = 0; i < size_; ++i) {
      new (&data[i]) T(std::move(data_[i]));
      data_[i].~T();
    }
    freeLargeBlock(block_);
    block_ = fresh;
    data_ = data;
    cap_ = fresh.size / sizeof(T);
  }

  LargeBlock block_;
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The reader's state over one input. Positions: pos_ is the next unread byte;
// the line is counted in line_ and the column derived from the offset of the
// line's first byte, so that stepping over ordinary bytes is a plain
// increment.
//
// A table's fields are gathered on the shared field stacks and, when the
// table closes, moved (exactly sized) into an arena shared by all tables of
// the parse.
class luaParser {
 public:
  luaParser(std::string_view data, const ParseOptions& options)
      : p_(reinterpret_cast<const unsigned char*>(data.data())),
        n_(data.size()),
        arena_(options.ShallowKeys.empty() ? LuaArena::Create(data.size(), kArenaBias)
                                           : LuaArena::Create(data.size() / kShallowTreeShare, kArenaBias, true)),
        shallowKeys_(options.ShallowKeys) {}
  luaParser(const luaParser&) = delete;
  luaParser& operator=(const luaParser&) = delete;
  ~luaParser() {
    settleCounts();
    arena_->Release();
  }

  [[nodiscard]] base::Result<LuaGlobals> parse();

 private:
  // Reference counts during the parse. Nothing made here is visible to
  // another thread before parse() returns, so instead of one atomic
  // increment per table and per use of a shared string, the parser counts
  // them in plain integers and settles the counts once at the end. Until
  // then the atomic counts carry a bias, so that references dropped during
  // the parse (a key given twice, a field whose value is nil) cannot take
  // them to zero.
  static constexpr uint64_t kArenaBias = uint64_t{1} << 62;
  static constexpr uint32_t kStringBias = uint32_t{1} << 31;

  // A string shared within this parse; `uses` counts the handles given out.
  struct Interned {
    LuaInternal::StringRep* rep;
    uint32_t uses;
    bool plain;        // no quote, backslash or line break: the text is the bytes
    uint64_t head[2];  // the first 16 bytes, zero-padded
    std::string_view view() const { return {rep->bytes(), rep->size}; }
    // True when the bytes at `in` (avail of them readable) begin with these.
    bool IsAt(const unsigned char* in, size_t avail) const {
      const size_t len = rep->size;
      if constexpr (std::endian::native == std::endian::little) {
        if (len <= 16 && avail >= 16) {
          uint64_t a, b;
          std::memcpy(&a, in, 8);
          std::memcpy(&b, in + 8, 8);
          const uint64_t m0 = len >= 8 ? ~uint64_t{0} : ~uint64_t{0} >> (64 - 8 * len);
          const uint64_t m1 = len <= 8 ? 0 : len >= 16 ? ~uint64_t{0} : ~uint64_t{0} >> (64 - 8 * (len - 8));
          return ((a ^ head[0]) & m0) == 0 && ((b ^ head[1]) & m1) == 0;
        }
      }
      return avail >= len && std::memcmp(in, rep->bytes(), len) == 0;
    }
  };

  // Per depth: the string keys of the previous table at this depth, in
  // order. Records of one kind repeat their keys, so most keys are found by
  // comparing bytes, without hashing, and a table whose keys are all the
  // hints at their places, among those known distinct, needs no search for
  // a key given twice.
  struct Frame {
    std::vector<Interned*> hints;
    size_t distinct = 0;  // hints[0, distinct) are distinct keys
  };
  // The string keys of the table being read, against its frame's hints.
  struct TableKeys {
    size_t count = 0;       // string keys so far: the next key's place
    bool allHits = true;    // each key was the hint at its place, below distinct
    bool allHinted = true;  // each key is now the hint at its place
    // Notes how the key at index relates to the hints (after the hints were
    // brought up to date).
    void Hit(const Frame& f, size_t index) {
      if (index >= f.distinct) allHits = false;
    }
    void Hinted() { allHits = false; }
    void Unhinted() { allHits = allHinted = false; }
  };

  bool eof() const { return pos_ >= n_; }
  void advance() {
    if (pos_ >= n_) return;
    if (p_[pos_] == '\n') {
      ++line_;
      lineStart_ = pos_ + 1;
    }
    ++pos_;
  }

  // Records a positioned error and returns false.
  template <class... Args>
  bool errorf(fmt::format_string<Args...> format, Args&&... args) {
    error_ =
        base::Errorf("lua:{}:{}: {}", line_, pos_ - lineStart_ + 1, fmt::format(format, std::forward<Args>(args)...));
    return false;
  }

  // Steps over blanks and comments; inline for the common cases of nothing
  // to skip and of the single blank around "=".
  void skipWSAndComments() {
    if (pos_ < n_ && p_[pos_] == ' ') ++pos_;
    if (pos_ < n_ && !(kByteClass[p_[pos_]] & kBlankOrDashBit)) return;
    skipBlanksAndComments();
  }
  void skipBlanksAndComments();
  bool parseIdent(std::string_view& out);
  std::string_view readIdent();
  bool parseValue(int depth, LuaCell& out);
  bool parseTable(int depth, LuaCell& out);
  bool parseString(LuaString& out, Interned** interned = nullptr);
  bool parseStringKey(Frame& f, TableKeys& keys, LuaString& out);
  LuaString identKey(Frame& f, TableKeys& keys, size_t index, std::string_view name);
  void setHint(Frame& f, TableKeys& keys, size_t index, Interned* interned);
  bool parseNumber(LuaCell& out);
  // What a value that was only checked is, as far as the table around it
  // cares: a key must be neither nil nor a table, a nil value is no field.
  enum class Checked : uint8_t { kNil, kTable, kOther };
  bool skipValue(int depth, Checked& kind);
  bool skipTable(int depth);
  bool skipString();
  bool skipNumber();
  const unsigned char* gameFieldValue() const;
  size_t plainIntegerEnd(size_t at) const;
  // True when the field of a global's table with this key is read shallowly.
  bool isShallowKey(std::string_view key) const {
    return std::find(shallowKeys_.begin(), shallowKeys_.end(), key) != shallowKeys_.end();
  }
  bool convertFloat(size_t start, LuaCell& out);
  LuaTablePtr finishTable(Frame& f, const TableKeys& keys, size_t arrayStart, size_t entriesStart, size_t intsStart);
  // The shared string with these bytes (made on first use), or null for
  // strings not shared (empty or long).
  Interned* findInterned(std::string_view s);
  LuaString use(Interned* e);
  LuaString intern(std::string_view s);
  void settleCounts() noexcept;

  const unsigned char* p_;
  size_t n_;
  LuaArena* arena_;  // holds the tables of this parse; one reference here
  std::span<const std::string_view> shallowKeys_;
  // Tables nested deeper than this are checked, not built (ShallowKeys).
  int buildDepth_ = kMaxDepth;
  size_t pos_ = 0;
  int64_t line_ = 1;
  size_t lineStart_ = 0;
  std::optional<base::Error> error_;
  std::string scratch_;
  std::array<Frame, kMaxDepth + 1> frames_;
  ParseStack<LuaCell> array_;
  ParseStack<std::pair<LuaString, LuaCell>> entries_;
  ParseStack<std::pair<int64_t, LuaCell>> ints_;
  std::deque<Interned> interned_;      // stable addresses
  std::vector<uint32_t> internIndex_;  // open addressing: index into interned_ + 1
  uint64_t tablesMade_ = 0;
  bool settled_ = false;
};

base::Result<LuaGlobals> ParseLua(std::string_view data) { return luaParser(data, {}).parse(); }

base::Result<LuaGlobals> ParseLua(std::string_view data, const ParseOptions& options) {
  return luaParser(data, options).parse();
}

base::Result<LuaGlobals> luaParser::parse() {
  if (n_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
    pos_ = 3;
    lineStart_ = 3;
  }
  LuaGlobals globals;
  for (;;) {
    skipWSAndComments();
    if (eof()) break;
    std::string_view name;
    if (!parseIdent(name)) return std::unexpected(*error_);
    skipWSAndComments();
    if (eof() || p_[pos_] != '=') {
      errorf("expected '=' after {}", base::Quote(name));
      return std::unexpected(*error_);
    }
    ++pos_;
    LuaCell value;
    if (!parseValue(0, value)) return std::unexpected(*error_);
    globals.insert_or_assign(std::string(name), value.value());
    skipWSAndComments();
    if (!eof() && p_[pos_] == ';') ++pos_;
  }
  if (globals.empty()) return std::unexpected(base::Error("lua: empty input (no top-level assignments)"));
  settleCounts();
  return globals;
}

void luaParser::settleCounts() noexcept {
  if (settled_) return;
  settled_ = true;
  // The arena: one reference per table made, and the parser's own.
  arena_->AddRefs(tablesMade_ + 1 - kArenaBias);
  for (Interned& e : interned_) {
    const uint32_t delta = e.uses - kStringBias;  // modulo 2^32
    if (e.rep->refs.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) LuaInternal::DestroyRep(e.rep);
  }
  interned_.clear();
  internIndex_.clear();
}

void luaParser::skipBlanksAndComments() {
  for (;;) {
    // In locals: the members would be stored back at every byte.
    size_t pos = pos_;
    while (pos < n_) {
      const unsigned char c = p_[pos];
      if (c == '\r' && pos + 1 < n_ && p_[pos + 1] == '\n') ++pos;  // CRLF as one step
      if (p_[pos] == '\n') {
        ++line_;
        lineStart_ = ++pos;
        // Indentation: a tight loop, whose exit the branch predictor learns
        // for lines of one depth, so the scan runs ahead of it.
        while (pos < n_ && p_[pos] == '\t') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos;
      } else {
        break;
      }
    }
    pos_ = pos;
    if (pos_ + 1 >= n_ || p_[pos_] != '-' || p_[pos_ + 1] != '-') return;
    if (pos_ + 3 < n_ && p_[pos_ + 2] == '[' && p_[pos_ + 3] == '[') {
      // Block comment: up to and including "]]", or to the end.
      pos_ += 4;
      while (pos_ < n_) {
        if (p_[pos_] == ']' && pos_ + 1 < n_ && p_[pos_ + 1] == ']') {
          pos_ += 2;
          break;
        }
        advance();
      }
    } else {
      // Line comment: up to the line feed, which the loop above steps over.
      pos_ += 2;
      const void* nl = std::memchr(p_ + pos_, '\n', n_ - pos_);
      pos_ = nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - p_) : n_;
    }
  }
}

// Reads the identifier that starts at pos_ (an isIdentStart byte).
std::string_view luaParser::readIdent() {
  const size_t start = pos_;
  ++pos_;
  while (pos_ < n_ && isIdentPart(p_[pos_])) ++pos_;
  return {reinterpret_cast<const char*>(p_ + start), pos_ - start};
}

bool luaParser::parseIdent(std::string_view& out) {
  if (eof()) return errorf("unexpected EOF, expected identifier");
  const unsigned char c = p_[pos_];
  if (!isIdentStart(c)) return errorf("expected identifier, got {}", base::QuoteByte(c));
  out = readIdent();
  return true;
}

bool luaParser::parseValue(int depth, LuaCell& out) {
  skipWSAndComments();
  if (eof()) return errorf("unexpected EOF, expected value");
  const unsigned char c = p_[pos_];
  if (c == '"' || c == '\'') {
    LuaString s;
    if (!parseString(s)) return false;
    out = LuaCell(std::move(s));
    return true;
  }
  if (c == '-' || c == '.' || isDigit(c)) return parseNumber(out);
  if (isIdentStart(c)) {
    const std::string_view ident = readIdent();
    if (ident == "nil") {
      out = LuaCell();
    } else if (ident == "true" || ident == "false") {
      out = LuaCell::Bool(ident == "true");
    } else {
      return errorf("unexpected identifier {} (expressions/references not supported)", base::Quote(ident));
    }
    return true;
  }
  if (c == '{') {
    if (depth >= kMaxDepth) return errorf("table nesting exceeds maximum depth {}", kMaxDepth);
    if (depth >= buildDepth_) {
      out = LuaCell();
      return skipTable(depth + 1);
    }
    return parseTable(depth + 1, out);
  }
  return errorf("unexpected character {}", base::QuoteByte(c));
}

// The check-only twins of parseValue and parseTable: they step over the
// same text, and refuse it with the same message at the same place, in the
// same order of checks, but build nothing. Anything out of the ordinary
// (escapes, numbers beyond the plain integer) goes to the building reader,
// whose result is dropped.
bool luaParser::skipValue(int depth, Checked& kind) {
  skipWSAndComments();
  if (eof()) return errorf("unexpected EOF, expected value");
  const unsigned char c = p_[pos_];
  kind = Checked::kOther;
  if (c == '"' || c == '\'') return skipString();
  if (c == '-' || c == '.' || isDigit(c)) return skipNumber();
  if (c == '{') {
    if (depth >= kMaxDepth) return errorf("table nesting exceeds maximum depth {}", kMaxDepth);
    kind = Checked::kTable;
    return skipTable(depth + 1);
  }
  LuaCell value;
  if (!parseValue(depth, value)) return false;
  if (value.kind() == KindNil) kind = Checked::kNil;
  return true;
}

bool luaParser::skipTable(int depth) {
  ++pos_;  // the '{'
  for (;;) {
    skipWSAndComments();
    if (eof()) return errorf("unexpected EOF inside table (missing '}}')");
    unsigned char c = p_[pos_];
    if (c == '}') {
      ++pos_;
      return true;
    }
    Checked value = Checked::kOther;
    if (c == '[') {
      if (const unsigned char* q = gameFieldValue()) {
        // The value of `["key"] = ` or `[123] = `, where the common ones end
        // the field here.
        const size_t at = static_cast<size_t>(q - p_);
        if (const size_t end = plainIntegerEnd(at); end != 0 && end < n_ && p_[end] == ',') {
          pos_ = end + 1;
          continue;
        }
        if (*q == '{' && depth < kMaxDepth) {
          pos_ = at;
          if (!skipTable(depth + 1)) return false;
          value = Checked::kTable;
          goto separator;
        }
      }
      ++pos_;
      skipWSAndComments();
      Checked key = Checked::kOther;
      if (!eof() && (p_[pos_] == '"' || p_[pos_] == '\'')) {
        if (!skipString()) return false;
      } else if (!skipValue(depth, key)) {
        return false;
      }
      skipWSAndComments();
      if (eof() || p_[pos_] != ']') return errorf("expected ']' after table key");
      ++pos_;
      skipWSAndComments();
      if (eof() || p_[pos_] != '=') return errorf("expected '=' after table key");
      ++pos_;
      if (!skipValue(depth, value)) return false;
      if (value != Checked::kNil && key != Checked::kOther) return errorf("unsupported table key kind");
    } else if (isIdentStart(c)) {
      const size_t savedPos = pos_;
      const int64_t savedLine = line_;
      const size_t savedLineStart = lineStart_;
      readIdent();
      skipWSAndComments();
      if (!eof() && p_[pos_] == '=') {
        ++pos_;
        if (!skipValue(depth, value)) return false;
      } else {
        pos_ = savedPos;
        line_ = savedLine;
        lineStart_ = savedLineStart;
        if (!skipValue(depth, value)) return false;
      }
    } else if (!skipValue(depth, value)) {
      return false;
    }
  separator:
    skipWSAndComments();
    if (eof()) return errorf("unexpected EOF inside table (missing '}}')");
    c = p_[pos_];
    if (c == ',' || c == ';') {
      ++pos_;
    } else if (c != '}') {
      return errorf("expected ',', ';' or '}}' in table, got {}", base::QuoteByte(c));
    }
  }
}

// At a '[': the start of the value when the key is written as the game
// writes it, `["plain key"] = ` or `[123] = ` (at most 18 digits), else null.
// Such a key is valid and, being a string or an integer, never refused.
const unsigned char* luaParser::gameFieldValue() const {
  const unsigned char* q = p_ + pos_ + 1;
  const unsigned char* const end = p_ + n_;
  if (q < end && *q == '"') {
    for (++q; q < end && !(kByteClass[*q] & kStringStopBit);) ++q;
  } else {
    const size_t digits = DigitRun(q, static_cast<size_t>(end - q));
    if (digits == 0 || digits > 18) return nullptr;
    q += digits - 1;
  }
  if (end - q < 6 || (*q != '"' && !isDigit(*q))) return nullptr;
  return q[1] == ']' && q[2] == ' ' && q[3] == '=' && q[4] == ' ' ? q + 5 : nullptr;
}

// The end of the plain integer (at most 18 digits, optionally negative, not
// followed by what would make it a float or hex) at `at`, or 0 for none.
size_t luaParser::plainIntegerEnd(size_t at) const {
  const size_t sign = at < n_ && p_[at] == '-' ? 1 : 0;
  const size_t digits = DigitRun(p_ + at + sign, n_ - at - sign);
  if (digits == 0 || digits > 18) return 0;
  const size_t end = at + sign + digits;
  if (end < n_) {
    const unsigned char next = p_[end];
    if (next == '.' || next == 'e' || next == 'E' || next == 'x' || next == 'X') return 0;
  }
  return end;
}

bool luaParser::skipString() {
  const unsigned char quote = p_[pos_];
  for (size_t i = pos_ + 1; i < n_; ++i) {
    const unsigned char c = p_[i];
    if (kByteClass[c] & kStringStopBit) {
      if (c == quote) {
        pos_ = i + 1;
        return true;
      }
      if (c != '"' && c != '\'') break;
    }
  }
  LuaString ignored;
  return parseString(ignored);
}

bool luaParser::skipNumber() {
  // A plain integer cannot fail; everything else is read.
  if (const size_t end = plainIntegerEnd(pos_); end != 0) {
    pos_ = end;
    return true;
  }
  LuaCell ignored;
  return parseNumber(ignored);
}

bool luaParser::parseTable(int depth, LuaCell& out) {
  if (eof() || p_[pos_] != '{') return errorf("expected '{{'");
  ++pos_;
  Frame& f = frames_[static_cast<size_t>(depth)];
  TableKeys keys;
  const size_t arrayStart = array_.size();
  const size_t entriesStart = entries_.size();
  const size_t intsStart = ints_.size();
  for (;;) {
    skipWSAndComments();
    if (eof()) return errorf("unexpected EOF inside table (missing '}}')");
    unsigned char c = p_[pos_];
    if (c == '}') {
      ++pos_;
      break;
    }
    if (c == '[') {
      if (const unsigned char* q = gameFieldValue()) {
        // `["key"] = ` or `[123] = ` as the game writes them, with an integer
        // value and its comma or a table: read here, without the general
        // steps. The fields of a global's table may be read shallowly, so
        // their tables take the general path.
        const size_t at = static_cast<size_t>(q - p_);
        const size_t intEnd = plainIntegerEnd(at);
        const bool table = *q == '{' && depth < buildDepth_ && (depth != 1 || shallowKeys_.empty());
        if (table || (intEnd != 0 && intEnd < n_ && p_[intEnd] == ',')) {
          LuaString name;
          int64_t intKey = 0;
          const bool stringKey = p_[pos_ + 1] == '"';
          if (stringKey) {
            // Plain bytes between the quotes: they are the key's text.
            name = identKey(f, keys, keys.count++, {reinterpret_cast<const char*>(p_ + pos_ + 2), at - pos_ - 7});
          } else {
            const size_t digits = at - pos_ - 5;
            intKey = DecimalValue(p_ + pos_ + 1, digits, n_ - pos_ - 1);
          }
          LuaCell value;
          pos_ = at;
          if (table) {
            if (!parseTable(depth + 1, value)) return false;
          } else {
            const size_t sign = p_[at] == '-' ? 1 : 0;
            const int64_t magnitude = DecimalValue(p_ + at + sign, intEnd - at - sign, n_ - at - sign);
            value = LuaCell::Int(sign != 0 ? -magnitude : magnitude);
            pos_ = intEnd + 1;
          }
          if (stringKey) {
            entries_.emplace_back(std::move(name), std::move(value));
          } else {
            ints_.emplace_back(intKey, std::move(value));
          }
          if (!table) continue;
          goto separator;
        }
      }
      ++pos_;
      skipWSAndComments();
      LuaCell key;
      if (!eof() && (p_[pos_] == '"' || p_[pos_] == '\'')) {
        LuaString name;
        if (!parseStringKey(f, keys, name)) return false;
        key = LuaCell(std::move(name));
      } else if (!parseValue(depth, key)) {
        return false;
      }
      skipWSAndComments();
      if (eof() || p_[pos_] != ']') return errorf("expected ']' after table key");
      ++pos_;
      skipWSAndComments();
      if (eof() || p_[pos_] != '=') return errorf("expected '=' after table key");
      ++pos_;
      LuaCell value;
      if (depth == 1 && !shallowKeys_.empty() && key.kind() == KindString && isShallowKey(key.string())) {
        buildDepth_ = depth + 1;
        if (!parseValue(depth, value)) return false;
        buildDepth_ = kMaxDepth;
      } else if (!parseValue(depth, value)) {
        return false;
      }
      if (value.kind() != KindNil) {
        switch (key.kind()) {
          case KindBool:
            keys.Unhinted();
            entries_.emplace_back(intern(key.boolean() ? "true" : "false"), std::move(value));
            break;
          case KindInt:
            ints_.emplace_back(key.integer(), std::move(value));
            break;
          case KindFloat:
            if (auto i = luaFloatAsInt64(key.number())) {
              ints_.emplace_back(*i, std::move(value));
            } else {
              keys.Unhinted();
              entries_.emplace_back(intern(luaFloatText(key.number())), std::move(value));
            }
            break;
          case KindString: {
            entries_.emplace_back(LuaInternal::TakeString(key), std::move(value));
            break;
          }
          default:
            return errorf("unsupported table key kind");
        }
      }
    } else if (isIdentStart(c)) {
      const size_t savedPos = pos_;
      const int64_t savedLine = line_;
      const size_t savedLineStart = lineStart_;
      const std::string_view name = readIdent();
      skipWSAndComments();
      LuaCell value;
      if (!eof() && p_[pos_] == '=') {
        ++pos_;
        if (depth == 1 && !shallowKeys_.empty() && isShallowKey(name)) {
          buildDepth_ = depth + 1;
          if (!parseValue(depth, value)) return false;
          buildDepth_ = kMaxDepth;
        } else if (!parseValue(depth, value)) {
          return false;
        }
        const size_t index = keys.count++;
        if (value.kind() != KindNil) entries_.emplace_back(identKey(f, keys, index, name), std::move(value));
      } else {
        pos_ = savedPos;
        line_ = savedLine;
        lineStart_ = savedLineStart;
        if (!parseValue(depth, value)) return false;
        array_.emplace_back(std::move(value));
      }
    } else {
      LuaCell value;
      if (!parseValue(depth, value)) return false;
      array_.emplace_back(std::move(value));
    }
  separator:
    skipWSAndComments();
    if (eof()) return errorf("unexpected EOF inside table (missing '}}')");
    c = p_[pos_];
    if (c == ',' || c == ';') {
      ++pos_;
    } else if (c != '}') {
      return errorf("expected ',', ';' or '}}' in table, got {}", base::QuoteByte(c));
    }
  }
  out = LuaCell(finishTable(f, keys, arrayStart, entriesStart, intsStart));
  return true;
}

// Moves the fields above the given starts of the stacks into a new table in
// the arena, sized exactly. A key given twice keeps its later value. Notes in
// the frame whether the table's keys, now its hints, are distinct.
LuaTablePtr luaParser::finishTable(Frame& f, const TableKeys& keys, size_t arrayStart, size_t entriesStart,
                                   size_t intsStart) {
  LuaTablePtr t = LuaInternal::PlaceTable(*arena_);
  ++tablesMade_;
  // Parts of this size would need an input of gigabytes; the heap takes them.
  constexpr size_t kArenaPartMax = size_t{1} << 24;
  if (const size_t n = array_.size() - arrayStart; n != 0) {
    if (n <= kArenaPartMax) {
      LuaInternal::PlaceArray(t->Array, *arena_, static_cast<uint32_t>(n));
    } else {
      t->Array.reserve(n);
    }
    for (size_t i = arrayStart; i < array_.size(); ++i) LuaInternal::AppendCell(t->Array, std::move(array_[i]));
    array_.truncate(arrayStart);
  }
  if (const size_t n = entries_.size() - entriesStart; n != 0) {
    if (n <= kArenaPartMax) {
      const auto cap = static_cast<uint32_t>(n);
      LuaInternal::PlaceMap(t->Entries, *arena_, cap);
    }
    if (keys.allHits) {
      for (size_t i = entriesStart; i < entries_.size(); ++i) {
        LuaInternal::Append(t->Entries, std::move(entries_[i].first), std::move(entries_[i].second));
      }
    } else {
      for (size_t i = entriesStart; i < entries_.size(); ++i) {
        LuaInternal::Put(t->Entries, std::move(entries_[i].first), std::move(entries_[i].second));
      }
      f.distinct = keys.allHinted && n == keys.count && t->Entries.size() == n ? n : 0;
    }
    entries_.truncate(entriesStart);
  } else if (!keys.allHits) {
    f.distinct = 0;
  }
  if (const size_t n = ints_.size() - intsStart; n != 0) {
    if (n <= kArenaPartMax) {
      const auto cap = static_cast<uint32_t>(n);
      LuaInternal::PlaceMap(t->IntEntries, *arena_, cap);
    }
    for (size_t i = intsStart; i < ints_.size(); ++i) {
      LuaInternal::Put(t->IntEntries, ints_[i].first, std::move(ints_[i].second));
    }
    ints_.truncate(intsStart);
  }
  return t;
}

luaParser::Interned* luaParser::findInterned(std::string_view s) {
  if (s.empty() || s.size() > kInternMax) return nullptr;
  const uint32_t hash = luaHashBytes(s);
  if (interned_.size() * 2 >= internIndex_.size()) {
    std::vector<uint32_t> bigger(internIndex_.empty() ? 256 : internIndex_.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (size_t k = 0; k < interned_.size(); ++k) {
      size_t i = interned_[k].rep->hash & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = static_cast<uint32_t>(k + 1);
    }
    internIndex_.swap(bigger);
  }
  const size_t mask = internIndex_.size() - 1;
  size_t i = hash & mask;
  for (; internIndex_[i] != 0; i = (i + 1) & mask) {
    Interned& e = interned_[internIndex_[i] - 1];
    if (e.rep->hash == hash && e.view() == s) return &e;
  }
  LuaString made = LuaInternal::MakeString(s, hash);
  LuaInternal::StringRep* rep = LuaInternal::TakeRep(made);
  rep->refs.store(kStringBias, std::memory_order_relaxed);
  const bool plain = std::none_of(
      s.begin(), s.end(), [](char c) { return (kByteClass[static_cast<unsigned char>(c)] & kStringStopBit) != 0; });
  Interned entry{rep, 0, plain, {0, 0}};
  std::memcpy(entry.head, s.data(), std::min(s.size(), sizeof(entry.head)));
  interned_.push_back(entry);
  internIndex_[i] = static_cast<uint32_t>(interned_.size());
  return &interned_.back();
}

LuaString luaParser::use(Interned* e) {
  if (++e->uses == kStringBias / 2) {
    // Settle early rather than let the plain count grow into the bias.
    e->rep->refs.fetch_add(e->uses, std::memory_order_relaxed);
    e->uses = 0;
  }
  return LuaInternal::AdoptRep(e->rep);
}

LuaString luaParser::intern(std::string_view s) {
  if (Interned* e = findInterned(s)) return use(e);
  return LuaString(s);
}

// A bracketed key that is a string literal, at its opening quote. The key at
// the same place in the previous table at this depth is tried first.
bool luaParser::parseStringKey(Frame& f, TableKeys& keys, LuaString& out) {
  const size_t index = keys.count++;
  if (index < f.hints.size()) {
    Interned* hint = f.hints[index];
    const unsigned char quote = p_[pos_];
    const size_t len = hint->rep->size;
    if (hint->plain && n_ - pos_ > len + 1 && p_[pos_ + 1 + len] == quote && hint->IsAt(p_ + pos_ + 1, n_ - pos_ - 1)) {
      pos_ += len + 2;
      out = use(hint);
      keys.Hit(f, index);
      return true;
    }
  }
  Interned* interned = nullptr;
  if (!parseString(out, &interned)) return false;
  setHint(f, keys, index, interned);
  return true;
}

void luaParser::setHint(Frame& f, TableKeys& keys, size_t index, Interned* interned) {
  if (interned != nullptr && index < f.hints.size()) {
    if (f.hints[index] == interned) {
      keys.Hit(f, index);
      return;
    }
    f.hints[index] = interned;
    keys.Hinted();
  } else if (interned != nullptr && index == f.hints.size()) {
    f.hints.push_back(interned);
    keys.Hinted();
  } else {
    keys.Unhinted();
  }
}

// The key of a field written as `name = value`, or of a bracketed string
// key without escapes, from its bytes.
LuaString luaParser::identKey(Frame& f, TableKeys& keys, size_t index, std::string_view name) {
  if (index < f.hints.size() && f.hints[index]->view() == name) {
    keys.Hit(f, index);
    return use(f.hints[index]);
  }
  Interned* interned = findInterned(name);
  setHint(f, keys, index, interned);
  return interned == nullptr ? LuaString(name) : use(interned);
}

bool luaParser::parseString(LuaString& out, Interned** interned) {
  const unsigned char quote = p_[pos_];
  ++pos_;
  const size_t start = pos_;
  // Fast path: a body without escapes is taken directly from the input.
  while (pos_ < n_) {
    const unsigned char c = p_[pos_];
    if (kByteClass[c] & kStringStopBit) {
      if (c == quote) {
        const std::string_view body(reinterpret_cast<const char*>(p_ + start), pos_ - start);
        ++pos_;
        Interned* e = findInterned(body);
        out = e ? use(e) : LuaString(body);
        if (interned != nullptr) *interned = e;
        return true;
      }
      if (c != '"' && c != '\'') break;
    }
    ++pos_;
  }
  scratch_.assign(reinterpret_cast<const char*>(p_ + start), pos_ - start);
  for (;;) {
    if (eof()) return errorf("unterminated string literal");
    const unsigned char c = p_[pos_];
    if (c == quote) {
      ++pos_;
      break;
    }
    if (c == '\n' || c == '\r') {
      advance();
      return errorf("unescaped newline in string literal");
    }
    if (c != '\\') {
      const size_t run = pos_;
      ++pos_;
      while (pos_ < n_ && !(kByteClass[p_[pos_]] & kStringStopBit)) ++pos_;
      scratch_.append(reinterpret_cast<const char*>(p_ + run), pos_ - run);
      continue;
    }
    ++pos_;
    if (eof()) return errorf("unterminated escape sequence in string");
    const unsigned char e = p_[pos_];
    char decoded = 0;
    switch (e) {
      case '\n':
        scratch_ += '\n';
        advance();
        continue;
      case '\r':
        scratch_ += '\n';
        ++pos_;
        if (!eof() && p_[pos_] == '\n') advance();
        continue;
      case 'n':
        decoded = '\n';
        break;
      case '"':
      case '\'':
      case '\\':
        decoded = static_cast<char>(e);
        break;
      case 'a':
        decoded = '\a';
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'v':
        decoded = '\v';
        break;
      default:
        if (isDigit(e)) {
          int value = 0;
          for (int k = 0; k < 3 && pos_ < n_ && isDigit(p_[pos_]); ++k) value = value * 10 + (p_[pos_++] - '0');
          if (value > 255) return errorf("decimal escape \\{} out of byte range", value);
          scratch_ += static_cast<char>(value);
          continue;
        }
        ++pos_;
        return errorf("invalid escape sequence \\{}", base::ByteAsChar(e));
    }
    scratch_ += decoded;
    ++pos_;
  }
  Interned* e = findInterned(scratch_);
  out = e ? use(e) : LuaString(scratch_);
  if (interned != nullptr) *interned = e;
  return true;
}

bool luaParser::parseNumber(LuaCell& out) {
  const size_t start = pos_;
  bool negative = false;
  if (p_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (eof()) return errorf("unexpected EOF in number");
  }
  auto text = [&] { return std::string_view(reinterpret_cast<const char*>(p_ + start), pos_ - start); };

  if (p_[pos_] == '0' && pos_ + 1 < n_ && (p_[pos_ + 1] == 'x' || p_[pos_ + 1] == 'X')) {
    pos_ += 2;
    const size_t digitsStart = pos_;
    while (pos_ < n_ && isHexDigit(p_[pos_])) ++pos_;
    if (pos_ == digitsStart) return errorf("invalid hex literal");
    size_t i = digitsStart;
    while (i < pos_ && p_[i] == '0') ++i;
    const bool overflow = pos_ - i > 16;
    uint64_t magnitude = 0;
    for (; !overflow && i < pos_; ++i) magnitude = magnitude << 4 | static_cast<uint64_t>(HexValue(p_[i]));
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) {
      return errorf("invalid hex number {}: {}", base::Quote(text()), kOutOfRange);
    }
    out = LuaCell::Int(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
    return true;
  }

  const size_t intStart = pos_;
  const size_t intDigits = DigitRun(p_ + pos_, n_ - pos_);
  pos_ += intDigits;
  size_t fracDigits = 0;
  bool isFloat = false;
  if (pos_ < n_ && p_[pos_] == '.') {
    ++pos_;
    isFloat = true;
    fracDigits = DigitRun(p_ + pos_, n_ - pos_);
    pos_ += fracDigits;
  }
  if (intDigits + fracDigits == 0) return errorf("invalid number");
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    const size_t expStart = pos_;
    while (pos_ < n_ && isDigit(p_[pos_])) ++pos_;
    if (pos_ == expStart) return errorf("invalid exponent in number");
    isFloat = true;
  }
  if (!isFloat) {
    if (intDigits <= 18) {
      const int64_t magnitude = DecimalValue(p_ + intStart, intDigits, n_ - intStart);
      out = LuaCell::Int(negative ? -magnitude : magnitude);
      return true;
    }
    const std::string_view t = text();
    int64_t value = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), value, 10);
    if (res.ec == std::errc() && res.ptr == t.data() + t.size()) {
      out = LuaCell::Int(value);
      return true;
    }
    // Out of the integer range: read as a float.
  }
  return convertFloat(start, out);
}

// Converts the number text from start to pos_ (a valid decimal literal) to
// the nearest double. Too large fails; too small becomes zero.
bool luaParser::convertFloat(size_t start, LuaCell& out) {
  const char* first = reinterpret_cast<const char*>(p_ + start);
  const char* last = reinterpret_cast<const char*>(p_ + pos_);
  double value = 0;
  const auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc()) {
    out = LuaCell::Float(value);
    return true;
  }
  // Out of range: overflow when the value is at least 1, else underflow. The
  // value's decimal exponent is that of its first non-zero digit plus the
  // written exponent.
  const char* p = first;
  const bool negative = *p == '-';
  if (negative) ++p;
  bool found = false;
  int64_t magnitude = 0;
  for (; p < last && *p >= '0' && *p <= '9'; ++p) {
    if (found) {
      ++magnitude;
    } else if (*p != '0') {
      found = true;
    }
  }
  if (p < last && *p == '.') {
    ++p;
    for (int64_t index = 0; p < last && *p >= '0' && *p <= '9'; ++p, ++index) {
      if (!found && *p != '0') {
        found = true;
        magnitude = -(index + 1);
      }
    }
  }
  int64_t exponent = 0;
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    bool expNegative = false;
    if (*p == '+' || *p == '-') expNegative = *p++ == '-';
    for (; p < last; ++p) {
      if (exponent < 1'000'000'000'000LL) exponent = exponent * 10 + (*p - '0');
    }
    if (expNegative) exponent = -exponent;
  }
  if (magnitude + exponent >= 0) {
    return errorf("invalid number {}: {}", base::Quote(std::string_view(first, static_cast<size_t>(last - first))),
                  kOutOfRange);
  }
  out = LuaCell::Float(negative ? -0.0 : 0.0);
  return true;
}

}  // namespace lua
