#include "internal/watcher/market.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "internal/base/quote.h"

namespace watcher {

base::Status ReadValue(const base::Json& value, MarketItem& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "item_id", out.ItemID));
  RETURN_IF_ERROR(base::ReadMember(value, "p10", out.P10));
  RETURN_IF_ERROR(base::ReadMember(value, "median", out.Median));
  RETURN_IF_ERROR(base::ReadMember(value, "p90", out.P90));
  RETURN_IF_ERROR(base::ReadMember(value, "qty", out.Qty));
  RETURN_IF_ERROR(base::ReadMember(value, "sold", out.Sold));
  RETURN_IF_ERROR(base::ReadMember(value, "updated_at", out.UpdatedAt));
  return base::Ok();
}

base::Status ReadValue(const base::Json& value, MarketHouse& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "house_id", out.HouseID));
  RETURN_IF_ERROR(base::ReadMember(value, "items", out.Items));
  return base::Ok();
}

base::Status ReadValue(const base::Json& value, MarketResponse& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  RETURN_IF_ERROR(base::ReadMember(value, "generated_at", out.GeneratedAt));
  RETURN_IF_ERROR(base::ReadMember(value, "houses", out.Houses));
  return base::Ok();
}

namespace {

// Member names in the order ReadValue above reads them; that order decides
// which error counts when a record has several.
constexpr std::array<std::string_view, 2> kResponseFields = {"generated_at", "houses"};
constexpr std::array<std::string_view, 2> kHouseFields = {"house_id", "items"};
constexpr std::array<std::string_view, 7> kItemFields = {"item_id", "p10",  "median",    "p90",
                                                         "qty",     "sold", "updated_at"};

// The items of the house being read. Their number is known only at the end
// of the list, and the house gets them as one vector of exactly that size,
// so until then they are held packed: every full chunk of kChunkItems items
// is stored field by field, each value as its offset from the smallest of
// that field in the chunk, in as many bytes as the largest offset needs or
// in as few 7-bit groups as each offset needs, whichever is smaller. A
// packed item takes about a third of a MarketItem, and the packed items and
// the final vector together stay well below the answer's text in size.
class ItemStore {
 public:
  void Add(const MarketItem& item) {
    open_.push_back(item);
    if (open_.size() == kChunkItems) Pack();
  }

  void Clear() {
    packed_.clear();
    open_.clear();
  }

  [[nodiscard]] std::vector<MarketItem> Take() {
    std::vector<MarketItem> items;
    items.reserve(packed_.size() * kChunkItems + open_.size());
    for (auto& chunk : packed_) {
      Unpack(chunk, items);
      std::vector<uint8_t>().swap(chunk);
    }
    items.insert(items.end(), open_.begin(), open_.end());
    Clear();
    return items;
  }

 private:
  static constexpr size_t kChunkItems = 4096;
  static constexpr size_t kFields = 7;

  static uint64_t Field(const MarketItem& item, size_t field) {
    switch (field) {
      case 0:
        return item.ItemID;
      case 1:
        return item.P10;
      case 2:
        return item.Median;
      case 3:
        return item.P90;
      case 4:
        return item.Qty;
      case 5:
        return static_cast<uint64_t>(item.Sold);
      default:
        return static_cast<uint64_t>(item.UpdatedAt);
    }
  }

  static void SetField(MarketItem& item, size_t field, uint64_t v) {
    switch (field) {
      case 0:
        item.ItemID = static_cast<uint32_t>(v);
        break;
      case 1:
        item.P10 = v;
        break;
      case 2:
        item.Median = v;
        break;
      case 3:
        item.P90 = v;
        break;
      case 4:
        item.Qty = v;
        break;
      case 5:
        item.Sold = static_cast<int64_t>(v);
        break;
      default:
        item.UpdatedAt = static_cast<int64_t>(v);
        break;
    }
  }

  static void Store(uint8_t* out, uint64_t v, size_t width) {
    for (size_t b = 0; b < width; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
  }
  static uint64_t Load(const uint8_t* in, size_t width) {
    uint64_t v = 0;
    for (size_t b = 0; b < width; ++b) v |= static_cast<uint64_t>(in[b]) << (8 * b);
    return v;
  }

  // A value in 7-bit groups, the lowest first, the high bit of a byte set
  // when another follows.
  static size_t VarintSize(uint64_t v) { return v < 0x80 ? 1 : (static_cast<size_t>(std::bit_width(v)) + 6) / 7; }
  static uint8_t* StoreVarint(uint8_t* out, uint64_t v) {
    for (; v >= 0x80; v >>= 7) *out++ = static_cast<uint8_t>(v | 0x80);
    *out++ = static_cast<uint8_t>(v);
    return out;
  }
  static uint64_t LoadVarint(const uint8_t*& in) {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t b = *in++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  // A packed chunk: per field its smallest value (8 bytes) and how its
  // offsets are stored (1 byte: their common width in bytes, or kVarint when
  // each takes only the 7-bit groups it needs, which is smaller when most
  // offsets are far below the largest), then per field the offsets of all
  // its items.
  static constexpr uint8_t kVarint = 0xFF;

  void Pack() {
    std::array<uint64_t, kFields> low;
    std::array<uint64_t, kFields> high{};
    low.fill(std::numeric_limits<uint64_t>::max());
    for (const auto& item : open_) {
      for (size_t f = 0; f < kFields; ++f) {
        low[f] = std::min(low[f], Field(item, f));
        high[f] = std::max(high[f], Field(item, f));
      }
    }
    std::array<uint8_t, kFields> form{};
    size_t size = kFields * 9;
    for (size_t f = 0; f < kFields; ++f) {
      const size_t width = (static_cast<size_t>(std::bit_width(high[f] - low[f])) + 7) / 8;
      size_t varints = 0;
      for (const auto& item : open_) varints += VarintSize(Field(item, f) - low[f]);
      form[f] = varints < width * open_.size() ? kVarint : static_cast<uint8_t>(width);
      size += std::min(varints, width * open_.size());
    }
    std::vector<uint8_t> chunk(size);
    uint8_t* out = chunk.data();
    for (size_t f = 0; f < kFields; ++f) {
      Store(out, low[f], 8);
      out[8] = form[f];
      out += 9;
    }
    for (size_t f = 0; f < kFields; ++f) {
      for (const auto& item : open_) {
        const uint64_t offset = Field(item, f) - low[f];
        if (form[f] == kVarint) {
          out = StoreVarint(out, offset);
        } else {
          Store(out, offset, form[f]);
          out += form[f];
        }
      }
    }
    packed_.push_back(std::move(chunk));
    open_.clear();
  }

  static void Unpack(const std::vector<uint8_t>& chunk, std::vector<MarketItem>& items) {
    const size_t first = items.size();
    items.resize(first + kChunkItems);
    const uint8_t* in = chunk.data() + kFields * 9;
    for (size_t f = 0; f < kFields; ++f) {
      const uint64_t low = Load(chunk.data() + f * 9, 8);
      const uint8_t form = chunk[f * 9 + 8];
      for (size_t k = 0; k < kChunkItems; ++k) {
        uint64_t offset;
        if (form == kVarint) {
          offset = LoadVarint(in);
        } else {
          offset = Load(in, form);
          in += form;
        }
        SetField(items[first + k], f, low + offset);
      }
    }
  }

  std::vector<std::vector<uint8_t>> packed_;
  std::vector<MarketItem> open_;  // the items after the last full chunk
};

// Takes the events of the library's parser and does nothing with them.
class IgnoreEvents final : public base::JsonVisitor {
 public:
  void Scalar(base::Json&) override {}
  void BeginObject() override {}
  void Key(std::string&) override {}
  void EndObject() override {}
  void BeginArray() override {}
  void EndArray() override {}
};

// A scalar value as the records need it.
struct Scalar {
  enum class Type : uint8_t { kNull, kBool, kString, kUnsigned, kInteger, kFloat };
  Type type = Type::kNull;
  bool boolean = false;
  uint64_t unsignedValue = 0;  // a number without sign, fraction or exponent that fits
  int64_t integer = 0;         // the same with a minus sign
  double floating = 0;         // any other number

  // The value as the library's parser gives it (a string only by its kind).
  [[nodiscard]] base::Json ToJson() const {
    switch (type) {
      case Type::kNull:
        return base::Json(nullptr);
      case Type::kBool:
        return base::Json(boolean);
      case Type::kString:
        return base::Json(std::string());
      case Type::kUnsigned:
        return base::Json(unsignedValue);
      case Type::kInteger:
        return base::Json(integer);
      case Type::kFloat:
        break;
    }
    return base::Json(floating);
  }
};

// Decodes a market answer in one pass over its text, straight into the
// records: the answer's shape is fixed, so it is read here without a generic
// parser. The syntax accepted is exactly that of nlohmann-json's parser, as
// base::ParseJsonEvents runs it for every other JSON input (a byte-order mark
// at the start is skipped, a NUL byte where a token would start ends the
// text, at most kMaxDepth levels), bytes that are not UTF-8 count as U+FFFD,
// and the records follow ReadValue above: names in any letter case, the last
// of a member given twice with its own error, null as zero or as an empty
// list, numbers only where they fit, the first error in field order.
//
// A text that does not parse gets the library's own message, found by
// letting the library parse an equivalent text: its lexer quotes what it has
// read since the last string or number began, so the decoder keeps the text
// from there on (kept_), and the containers open at that point are rebuilt in
// front of it ("{\"\":[" for a list in an object, and so on); the message's
// line and column are then moved to where the kept text stands in the
// answer. The syntax error wins over any error of the records, as when the
// whole tree is parsed first.
//
// The text is given whole, or read from a source in pieces; then only the
// text from kept_ on is held, which is a few bytes in any answer the service
// sends.
class Decoder {
 public:
  Decoder(std::string_view text, const HouseFilter* filter) : buf_(text.data()), len_(text.size()), filter_(filter) {}
  Decoder(const base::JsonSource* source, const HouseFilter* filter) : source_(source), filter_(filter) {}

  [[nodiscard]] base::Result<MarketResponse> Run() {
    const bool ok = Document();
    if (sourceError_) return std::unexpected(*sourceError_);
    if (tooDeep_) return std::unexpected(base::Errorf("invalid JSON: nested deeper than {} levels", kMaxDepth));
    if (!ok) return std::unexpected(Replay());
    if (rootError_) return std::unexpected(*rootError_);
    return std::move(response_);
  }

 private:
  // Where the parser stands when a token starts: what it expects there.
  enum class At : uint8_t { kRootValue, kKey, kColon, kObjectValue, kArrayValue, kAfterValue };
  using Slot = std::optional<base::Error>;  // a field's pending error

  static constexpr int kEnd = -1;
  static constexpr size_t kMaxDepth = 128;  // as base::ParseJsonEvents
  static constexpr size_t kPieceBytes = 64 * 1024;

  static bool IsDigit(int c) { return c >= '0' && c <= '9'; }
  static bool StartsStringOrNumber(int c) { return c == '"' || c == '-' || IsDigit(c); }
  static std::string Index(size_t i) { return fmt::format("[{}]", i); }

  // ------------------------------------------------------------------
  // Input

  // The byte at window position i, reading more of the source when needed;
  // kEnd after the end of the text.
  int Peek(size_t i) {
    if (i < len_) [[likely]]
      return static_cast<unsigned char>(buf_[i]);
    return PeekMore(i);
  }

  int PeekMore(size_t i) {
    while (i >= len_) {
      if (!More()) return kEnd;
    }
    return static_cast<unsigned char>(buf_[i]);
  }

  // Appends the source's next piece to the window; false at the end.
  bool More() {
    if (source_ == nullptr || ended_) return false;
    const size_t old = storage_.size();
    storage_.resize(old + kPieceBytes);
    auto got = (*source_)(storage_.data() + old, kPieceBytes);
    const size_t n = got ? std::min(*got, kPieceBytes) : 0;
    storage_.resize(old + n);
    buf_ = storage_.data();
    len_ = storage_.size();
    if (!got) sourceError_ = std::move(got.error());
    if (n == 0) ended_ = true;
    return n > 0;
  }

  // Drops the text before kept_ from the window. Only between tokens, where
  // no position but i_ is held.
  void Compact() {
    if (source_ == nullptr) return;
    const size_t drop = static_cast<size_t>(kept_ - base_);
    if (drop < kPieceBytes) return;
    storage_.erase(0, drop);
    base_ += drop;
    i_ -= drop;
    buf_ = storage_.data();
    len_ = storage_.size();
  }

  // Skips white space; returns the byte that starts the next token, which
  // stays unread, or kEnd.
  int NextToken() {
    for (;;) {
      const int c = Peek(i_);
      switch (c) {
        case ' ':
        case '\t':
        case '\r':
          ++i_;
          break;
        case '\n':
          ++i_;
          ++line_;
          lineStart_ = base_ + i_;
          extra_ = 0;
          break;
        case 0:
          return kEnd;
        default:
          return c;
      }
    }
  }

  // Marks the token starting at i_ as the last string or number.
  void Keep(At at) {
    kept_ = base_ + i_;
    keptAt_ = at;
    keptDepth_ = depth_;
    lowWater_ = depth_;
    keptLine_ = line_;
    keptColumn_ = kept_ - lineStart_ + extra_;
  }

  // The next token in a value position.
  int ValueStart(At at) {
    const int c = NextToken();
    if (StartsStringOrNumber(c)) Keep(at);
    return c;
  }

  bool Fail() {
    failed_ = true;
    return false;
  }

  // Reads the '{' or '[' at i_.
  bool Open(int c) {
    if (depth_ == kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    ++i_;
    stack_[depth_++] = static_cast<char>(c);
    return true;
  }

  void Close() {
    ++i_;
    --depth_;
    if (depth_ < lowWater_) {  // a container open at kept_ ends: remember its kind
      lowWater_ = depth_;
      saved_[depth_] = stack_[depth_];
    }
  }

  // ------------------------------------------------------------------
  // Tokens

  // The UTF-8 sequence at window position j of a string: its size; a byte
  // that does not start valid UTF-8 stands for U+FFFD (three bytes).
  size_t Utf8(size_t j, std::string* out) {
    Peek(j + 3);  // the whole sequence in the window, if the text has it
    const base::DecodedRune r = base::DecodeUTF8(std::string_view(buf_ + j, std::min<size_t>(4, len_ - j)));
    if (!r.valid) {
      extra_ += 2;
      if (out != nullptr) base::AppendUTF8(*out, 0xFFFD);
    } else if (out != nullptr) {
      out->append(buf_ + j, r.size);
    }
    return r.size;
  }

  // The four hex digits at window position j, or -1.
  int Hex4(size_t j) {
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int c = Peek(j + k);
      int d;
      if (IsDigit(c)) {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // The escape sequence at window position j; advances j past it.
  bool Escape(size_t& j, std::string* out) {
    char32_t cp;
    switch (Peek(j + 1)) {
      case '"':
        cp = '"';
        break;
      case '\\':
        cp = '\\';
        break;
      case '/':
        cp = '/';
        break;
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      case 'u': {
        const int high = Hex4(j + 2);
        if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) return false;
        j += 6;
        cp = static_cast<char32_t>(high);
        if (high >= 0xD800 && high <= 0xDBFF) {
          if (Peek(j) != '\\' || Peek(j + 1) != 'u') return false;
          const int low = Hex4(j + 2);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          j += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
        }
        if (out != nullptr) base::AppendUTF8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    j += 2;
    if (out != nullptr) out->push_back(static_cast<char>(cp));
    return true;
  }

  // The string at i_, its text decoded into *out when out is set.
  bool ScanString(std::string* out) {
    size_t j = i_ + 1;
    for (;;) {
      const size_t run = j;
      while (j < len_) {
        const auto b = static_cast<unsigned char>(buf_[j]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++j;
      }
      if (out != nullptr) out->append(buf_ + run, j - run);
      const int c = Peek(j);
      if (c == '"') {
        i_ = j + 1;
        return true;
      }
      if (c < 0x20) return Fail();  // the end of the text, or a control character
      if (c == '\\') {
        if (!Escape(j, out)) return Fail();
      } else if (c >= 0x80) {
        j += Utf8(j, out);
      }
    }
  }

  // A member name at i_: the index of the field in fields that it names, or
  // -1. hint is the field most likely named.
  bool ScanKey(std::span<const std::string_view> fields, size_t hint, int& field) {
    std::string_view key;
    std::string decoded;
    size_t j = i_ + 1;
    while (j < len_) {
      const auto b = static_cast<unsigned char>(buf_[j]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++j;
    }
    if (j < len_ && buf_[j] == '"') {  // the usual name: plain ASCII, no escapes
      key = std::string_view(buf_ + i_ + 1, j - i_ - 1);
      i_ = j + 1;
    } else {
      if (!ScanString(&decoded)) return false;
      key = decoded;
    }
    field = -1;
    if (hint < fields.size() && key == fields[hint]) {
      field = static_cast<int>(hint);
      return true;
    }
    for (size_t f = 0; f < fields.size(); ++f) {
      if (base::EqualFoldASCII(key, fields[f])) {
        field = static_cast<int>(f);
        break;
      }
    }
    return true;
  }

  // The number at i_.
  bool ScanNumber(Scalar& out) {
    size_t j = i_;
    const bool negative = Peek(j) == '-';
    if (negative) ++j;
    int c = Peek(j);
    if (!IsDigit(c)) return Fail();
    uint64_t v = 0;
    bool tooLarge = false;
    if (c == '0') {
      c = Peek(++j);
    } else {
      do {
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          tooLarge = true;
        } else {
          v = v * 10 + d;
        }
        c = Peek(++j);
      } while (IsDigit(c));
    }
    bool floating = false;
    if (c == '.') {
      if (!IsDigit(Peek(++j))) return Fail();
      do c = Peek(++j);
      while (IsDigit(c));
      floating = true;
    }
    if (c == 'e' || c == 'E') {
      c = Peek(++j);
      if (c == '+' || c == '-') c = Peek(++j);
      if (!IsDigit(c)) return Fail();
      do c = Peek(++j);
      while (IsDigit(c));
      floating = true;
    }
    const size_t start = i_;
    i_ = j;
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // of int64's smallest value
    if (!floating && !tooLarge) {
      if (!negative) {
        out.type = Scalar::Type::kUnsigned;
        out.unsignedValue = v;
        return true;
      }
      if (v <= kMinMagnitude) {
        out.type = Scalar::Type::kInteger;
        out.integer = v == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
        return true;
      }
    }
    // As the library reads a number that is no integer of 64 bits.
    const std::string text(buf_ + start, j - start);
    out.type = Scalar::Type::kFloat;
    out.floating = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(out.floating)) return Fail();  // the library refuses it
    return true;
  }

  // The scalar starting with c at i_.
  bool ReadScalar(int c, Scalar& out) {
    std::string_view literal;
    switch (c) {
      case '"':
        out.type = Scalar::Type::kString;
        return ScanString(nullptr);
      case 't':
        literal = "true";
        out.type = Scalar::Type::kBool;
        out.boolean = true;
        break;
      case 'f':
        literal = "false";
        out.type = Scalar::Type::kBool;
        break;
      case 'n':
        literal = "null";
        break;
      default:
        if (c == '-' || IsDigit(c)) return ScanNumber(out);
        return Fail();
    }
    for (size_t k = 1; k < literal.size(); ++k) {
      if (Peek(i_ + k) != static_cast<unsigned char>(literal[k])) return Fail();
    }
    i_ += literal.size();
    return true;
  }

  // ------------------------------------------------------------------
  // Structure

  // The members of the object whose '{' was just read: member(field) reads
  // each value, field being the member's index in fields or -1.
  template <class Member>
  bool ObjectBody(std::span<const std::string_view> fields, Member&& member) {
    int c = NextToken();
    if (c == '}') {
      Close();
      return true;
    }
    size_t hint = 0;
    for (;;) {
      if (StartsStringOrNumber(c)) Keep(At::kKey);
      if (c != '"') return Fail();
      int field;
      if (!ScanKey(fields, hint, field)) return false;
      c = NextToken();
      if (StartsStringOrNumber(c)) Keep(At::kColon);
      if (c != ':') return Fail();
      ++i_;
      if (!member(field)) return false;
      if (field >= 0) hint = static_cast<size_t>(field) + 1;
      c = NextToken();
      if (StartsStringOrNumber(c)) Keep(At::kAfterValue);
      if (c == ',') {
        ++i_;
        c = NextToken();
        continue;
      }
      if (c != '}') return Fail();
      Close();
      return true;
    }
  }

  // The elements of the list whose '[' was just read: element(index) reads
  // each.
  template <class Element>
  bool ArrayBody(Element&& element) {
    int c = NextToken();
    if (c == ']') {
      Close();
      return true;
    }
    for (size_t index = 0;; ++index) {
      Compact();
      if (!element(index)) return false;
      c = NextToken();
      if (StartsStringOrNumber(c)) Keep(At::kAfterValue);
      if (c == ',') {
        ++i_;
        continue;
      }
      if (c != ']') return Fail();
      Close();
      return true;
    }
  }

  // A value that is not stored, starting with c at i_.
  bool SkipToken(int c) {
    if (c == '{') {
      if (!Open(c)) return false;
      return ObjectBody({}, [&](int) { return SkipValue(At::kObjectValue); });
    }
    if (c == '[') {
      if (!Open(c)) return false;
      return ArrayBody([&](size_t) { return SkipValue(At::kArrayValue); });
    }
    Scalar ignored;
    return ReadScalar(c, ignored);
  }

  bool SkipValue(At at) { return SkipToken(ValueStart(at)); }

  static void SetResult(Slot& slot, std::string_view name, const base::Status& st) {
    if (st) {
      slot.reset();
    } else {
      slot = base::JsonErrorAt(st.error(), name);
    }
  }

  // A member's value stored into a number field, as ReadValue stores it into
  // a fresh record.
  template <class T>
  bool NumberField(T& out, Slot& slot, std::string_view name) {
    const int c = ValueStart(At::kObjectValue);
    if (c == '{' || c == '[') {
      out = T{};
      SetResult(slot, name, base::ReadValue(c == '{' ? base::Json::object() : base::Json::array(), out));
      return SkipToken(c);
    }
    Scalar v;
    if (!ReadScalar(c, v)) return false;
    if (v.type == Scalar::Type::kUnsigned && v.unsignedValue <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(v.unsignedValue);
      slot.reset();
      return true;
    }
    out = T{};
    SetResult(slot, name, base::ReadValue(v.ToJson(), out));
    return true;
  }

  // A member's value stored into a list field: null empties the list (clear),
  // a list is read element by element (element(index, listError)) and then
  // handed over (done(failed)), anything else is the field's error.
  template <class Clear, class Element, class Done>
  bool ListField(Slot& slot, std::string_view name, Clear clear, Element element, Done done) {
    const int c = ValueStart(At::kObjectValue);
    if (c == '[') {
      if (!Open(c)) return false;
      clear();
      Slot listError;  // the first failing element's
      if (!ArrayBody([&](size_t index) { return element(index, listError); })) return false;
      done(listError.has_value());
      if (listError) {
        slot = base::JsonErrorAt(*listError, name);
      } else {
        slot.reset();
      }
      return true;
    }
    if (c == '{') {
      slot = base::JsonErrorAt(base::JsonTypeError(base::Json::object(), "list"), name);
      return SkipToken(c);
    }
    Scalar v;
    if (!ReadScalar(c, v)) return false;
    if (v.type == Scalar::Type::kNull) {
      clear();
      slot.reset();
    } else {
      slot = base::JsonErrorAt(base::JsonTypeError(v.ToJson(), "list"), name);
    }
    return true;
  }

  // A list element that is no object, starting with c at i_: null adds a
  // zero record (zero()), anything else fails the list.
  template <class Zero>
  bool OtherElement(int c, size_t index, Slot& listError, Zero zero) {
    if (c == '[') {
      listError = base::JsonErrorAt(base::JsonTypeError(base::Json::array(), "object"), Index(index));
      return SkipToken(c);
    }
    Scalar v;
    if (!ReadScalar(c, v)) return false;
    if (v.type == Scalar::Type::kNull) {
      zero();
    } else {
      listError = base::JsonErrorAt(base::JsonTypeError(v.ToJson(), "object"), Index(index));
    }
    return true;
  }

  template <size_t N>
  static Slot First(std::array<Slot, N>& errors) {
    for (auto& e : errors) {
      if (e) return std::move(e);
    }
    return std::nullopt;
  }

  bool Item(MarketItem& item, Slot& error) {
    std::array<Slot, kItemFields.size()> errors;
    const bool ok = ObjectBody(kItemFields, [&](int field) {
      switch (field) {
        case 0:
          return NumberField(item.ItemID, errors[0], kItemFields[0]);
        case 1:
          return NumberField(item.P10, errors[1], kItemFields[1]);
        case 2:
          return NumberField(item.Median, errors[2], kItemFields[2]);
        case 3:
          return NumberField(item.P90, errors[3], kItemFields[3]);
        case 4:
          return NumberField(item.Qty, errors[4], kItemFields[4]);
        case 5:
          return NumberField(item.Sold, errors[5], kItemFields[5]);
        case 6:
          return NumberField(item.UpdatedAt, errors[6], kItemFields[6]);
        default:
          return SkipValue(At::kObjectValue);
      }
    });
    if (ok) error = First(errors);
    return ok;
  }

  bool ItemElement(size_t index, Slot& listError) {
    if (listError) return SkipValue(At::kArrayValue);  // the list has failed: later elements do not matter
    const int c = ValueStart(At::kArrayValue);
    if (c != '{') return OtherElement(c, index, listError, [&] { items_.Add(MarketItem{}); });
    if (!Open(c)) return false;
    MarketItem item;
    Slot error;
    if (!Item(item, error)) return false;
    if (error) {
      listError = base::JsonErrorAt(*error, Index(index));
    } else {
      items_.Add(item);
    }
    return true;
  }

  bool House(MarketHouse& house, Slot& error) {
    std::array<Slot, kHouseFields.size()> errors;
    const bool ok = ObjectBody(kHouseFields, [&](int field) {
      switch (field) {
        case 0:
          return NumberField(house.HouseID, errors[0], kHouseFields[0]);
        case 1:
          return ListField(
              errors[1], kHouseFields[1],
              [&] {
                house.Items.clear();
                items_.Clear();
              },
              [&](size_t index, Slot& listError) { return ItemElement(index, listError); },
              [&](bool failed) {
                if (failed) {
                  items_.Clear();
                } else {
                  house.Items = items_.Take();
                }
              });
        default:
          return SkipValue(At::kObjectValue);
      }
    });
    if (ok) error = First(errors);
    return ok;
  }

  bool HouseElement(size_t index, Slot& listError) {
    if (listError) return SkipValue(At::kArrayValue);
    const int c = ValueStart(At::kArrayValue);
    if (c != '{') return OtherElement(c, index, listError, [&] { response_.Houses.emplace_back(); });
    if (!Open(c)) return false;
    MarketHouse house;
    Slot error;
    if (!House(house, error)) return false;
    if (error) {
      listError = base::JsonErrorAt(*error, Index(index));
    } else if (filter_ == nullptr || !*filter_ || (*filter_)(house.HouseID)) {
      // Its ID is known for certain only now: a member may come twice.
      response_.Houses.push_back(std::move(house));
    }
    return true;
  }

  bool Document() {
    if (Peek(0) == 0xEF) {  // a byte-order mark
      if (Peek(1) != 0xBB || Peek(2) != 0xBF) return Fail();
      i_ = 3;
    }
    const int c = ValueStart(At::kRootValue);
    if (c == '{') {
      if (!Open(c)) return false;
      std::array<Slot, kResponseFields.size()> errors;
      const bool ok = ObjectBody(kResponseFields, [&](int field) {
        switch (field) {
          case 0:
            return NumberField(response_.GeneratedAt, errors[0], kResponseFields[0]);
          case 1:
            return ListField(
                errors[1], kResponseFields[1], [&] { response_.Houses.clear(); },
                [&](size_t index, Slot& listError) { return HouseElement(index, listError); }, [](bool) {});
          default:
            return SkipValue(At::kObjectValue);
        }
      });
      if (!ok) return false;
      rootError_ = First(errors);
    } else if (c == '[') {
      rootError_ = base::JsonTypeError(base::Json::array(), "object");
      if (!SkipToken(c)) return false;
    } else {
      Scalar v;
      if (!ReadScalar(c, v)) return false;
      if (v.type != Scalar::Type::kNull) rootError_ = base::JsonTypeError(v.ToJson(), "object");
    }
    const int next = NextToken();
    if (next == kEnd) return true;
    if (StartsStringOrNumber(next)) Keep(At::kAfterValue);
    return Fail();
  }

  // ------------------------------------------------------------------
  // The message for a text that does not parse

  // A text that leaves the library's parser where the decoder stood at
  // kept_: the containers open there, each but the innermost with the kept
  // token in its first value, and the innermost as far as keptAt_ says.
  std::string Prefix() const {
    std::string out;
    for (size_t level = 0; level < keptDepth_; ++level) {
      const char kind = level < lowWater_ ? stack_[level] : saved_[level];
      out += kind;
      if (kind != '{') continue;
      if (level + 1 < keptDepth_ || keptAt_ == At::kObjectValue || keptAt_ == At::kAfterValue) {
        out += "\"\":";
      } else if (keptAt_ == At::kColon) {
        out += "\"\"";
      }
    }
    if (keptAt_ == At::kAfterValue) out += "null";
    return out;
  }

  base::Error Replay() {
    const std::string prefix = Prefix();
    size_t prefixDone = 0;
    size_t from = static_cast<size_t>(kept_ - base_);
    const base::JsonSource text = [&](char* out, size_t room) -> base::Result<size_t> {
      size_t n = 0;
      if (prefixDone < prefix.size()) {
        n = std::min(room, prefix.size() - prefixDone);
        std::copy_n(prefix.data() + prefixDone, n, out);
        prefixDone += n;
      } else if (from < len_) {
        n = std::min(room, len_ - from);
        std::copy_n(buf_ + from, n, out);
        from += n;
      } else if (source_ != nullptr && !ended_) {
        return (*source_)(out, room);  // the rest of the answer
      }
      return n;
    };
    IgnoreEvents ignore;
    const base::Status st = base::ParseJsonEvents(text, ignore);
    if (st) return base::Error("invalid JSON");  // not reached: the same text failed here
    return MovePosition(st.error(), prefix.size());
  }

  // "invalid JSON at line L, column C: ..." of the replayed text, as in the
  // answer.
  base::Error MovePosition(const base::Error& err, size_t prefixSize) const {
    constexpr std::string_view kLine = "invalid JSON at line ";
    constexpr std::string_view kColumn = ", column ";
    const std::string_view msg = err.message();
    if (!msg.starts_with(kLine)) return err;
    const char* p = msg.data() + kLine.size();
    const char* end = msg.data() + msg.size();
    uint64_t line = 0;
    uint64_t column = 0;
    auto r = std::from_chars(p, end, line);
    if (r.ec != std::errc() || !std::string_view(r.ptr, end).starts_with(kColumn)) return err;
    r = std::from_chars(r.ptr + kColumn.size(), end, column);
    if (r.ec != std::errc()) return err;
    // On the line where the kept text starts, columns count from its start
    // (column 0 stays: the library's lexer gives it after stepping back over
    // a line feed).
    if (line == 1 && column > 0) column = column + keptColumn_ - prefixSize;
    line += keptLine_ - 1;
    return base::Error(fmt::format("{}{}{}{}{}", kLine, line, kColumn, column, std::string_view(r.ptr, end)));
  }

  // Input: the window buf_[0, len_) holds the text from offset base_ on.
  const base::JsonSource* source_ = nullptr;
  std::string storage_;  // the window when reading from source_
  const char* buf_ = nullptr;
  size_t len_ = 0;
  uint64_t base_ = 0;
  size_t i_ = 0;  // the next byte to read
  bool ended_ = false;
  std::optional<base::Error> sourceError_;

  // Positions as the library counts them: lines, and columns in bytes of
  // the text with each byte that is not UTF-8 taken as U+FFFD.
  uint64_t line_ = 1;
  uint64_t lineStart_ = 0;  // offset of the current line's first byte
  uint64_t extra_ = 0;      // bytes that U+FFFD adds on the current line

  // The open containers ('{' or '['), and where the last string or number
  // began (everything the library's message may quote starts there).
  std::array<char, kMaxDepth> stack_{};
  std::array<char, kMaxDepth> saved_{};  // kinds of those open at kept_ that ended since
  size_t depth_ = 0;
  uint64_t kept_ = 0;
  At keptAt_ = At::kRootValue;
  size_t keptDepth_ = 0;
  size_t lowWater_ = 0;  // the fewest containers open since kept_
  uint64_t keptLine_ = 1;
  uint64_t keptColumn_ = 0;
  bool failed_ = false;
  bool tooDeep_ = false;

  const HouseFilter* filter_;  // the houses stored, or all
  MarketResponse response_;
  ItemStore items_;  // of the items list being read
  std::optional<base::Error> rootError_;
};

}  // namespace
base::Result<MarketResponse> DecodeMarketResponse(std::string_view text) { return Decoder(text, nullptr).Run(); }

base::Result<MarketResponse> DecodeMarketResponse(const base::JsonSource& source, const HouseFilter& keep) {
  return Decoder(&source, &keep).Run();
}

}  // namespace watcher
