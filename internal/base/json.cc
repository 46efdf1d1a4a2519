#include "internal/base/json.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "internal/base/quote.h"

namespace base {

// ---------------------------------------------------------------------------
// Encoding

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (escapeHtml) {
            AppendEscapedByte(out, b);
          } else {
            out += static_cast<char>(b);
          }
          break;
        default:
          if (b < 0x20) {
            AppendEscapedByte(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const DecodedRune r = DecodeUTF8(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

void JsonWriter::NewLine() {
  if (!options_.indent) return;
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({.object = true});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({.object = false});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  NewLine();
  AppendJsonString(out_, key, options_.escapeHtml);
  out_ += options_.indent ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s, options_.escapeHtml);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Status JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return Ok();
  }
  bool valid = false;
  try {
    valid = Json::accept(json);
  } catch (const std::exception&) {
    valid = false;
  }
  if (!valid) return std::unexpected(Error("json: invalid raw JSON value"));

  // The text is valid JSON: copy its tokens through the writer's own
  // layout. Strings are copied as they stand apart from the characters that
  // this writer always escapes.
  BeforeValue();
  size_t i = 0;
  bool justOpened = false;  // after { or [, until the first token inside
  auto startItem = [&] {
    if (justOpened) {
      justOpened = false;
      NewLine();
    }
  };
  while (i < json.size()) {
    const char c = json[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++i;
        break;
      case '{':
      case '[':
        startItem();
        out_ += c;
        stack_.push_back({.object = c == '{', .empty = false});
        justOpened = true;
        ++i;
        break;
      case '}':
      case ']':
        stack_.pop_back();
        if (justOpened) {
          justOpened = false;  // empty container stays on one line
        } else {
          NewLine();
        }
        out_ += c;
        ++i;
        break;
      case ',':
        out_ += ',';
        NewLine();
        ++i;
        break;
      case ':':
        out_ += options_.indent ? ": " : ":";
        ++i;
        break;
      case '"': {
        startItem();
        out_ += '"';
        ++i;
        while (json[i] != '"') {
          const auto b = static_cast<unsigned char>(json[i]);
          if (json[i] == '\\') {
            out_.append(json.substr(i, 2));
            i += 2;
          } else if (options_.escapeHtml && (b == '<' || b == '>' || b == '&')) {
            AppendEscapedByte(out_, b);
            ++i;
          } else if (b == 0xE2 && i + 2 < json.size() && json[i + 1] == '\x80' &&
                     (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out_ += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 3;
          } else {
            out_ += json[i];
            ++i;
          }
        }
        out_ += '"';
        ++i;
        break;
      }
      default: {
        // A number or a literal: copy up to the next delimiter.
        startItem();
        const size_t end = json.find_first_of(" \t\n\r,:]}", i);
        const size_t stop = end == std::string_view::npos ? json.size() : end;
        out_.append(json.substr(i, stop - i));
        i = stop;
      }
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Deeper than any answer or file of ours, and shallow enough that code
// which walks a document recursively stays safe on any thread's stack.
constexpr size_t kMaxDepth = 128;

// The parser quotes the token it stopped in ("last read: '...'", "number
// overflow parsing '...'"), and a token may be as long as the input: keep an
// excerpt of it.
std::string CutQuotedInput(std::string msg) {
  for (std::string_view opener : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    size_t begin = msg.find(opener);
    if (begin == std::string::npos) continue;
    begin += opener.size();
    size_t end = msg.rfind("'; expected");
    if (end == std::string::npos || end < begin) end = msg.rfind('\'');
    if (end == std::string::npos || end < begin) continue;
    msg.replace(begin, end - begin, Excerpt(std::string_view(msg).substr(begin, end - begin)));
  }
  return msg;
}

// Turns parser events into JsonVisitor calls, and keeps the nesting limit
// and the first error.
class EventAdapter {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit EventAdapter(JsonVisitor& visitor) : visitor_(visitor) {}

  bool null() { return Scalar(Json(nullptr)); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Scalar(Json(v)); }
  bool string(string_t& v) { return Scalar(Json(std::move(v))); }
  bool binary(binary_t&) {
    error_ = "invalid JSON: binary value";
    return false;
  }

  bool start_object(size_t) {
    if (!Open()) return false;
    visitor_.BeginObject();
    return true;
  }
  bool start_array(size_t) {
    if (!Open()) return false;
    visitor_.BeginArray();
    return true;
  }
  bool end_object() {
    --depth_;
    visitor_.EndObject();
    return true;
  }
  bool end_array() {
    --depth_;
    visitor_.EndArray();
    return true;
  }
  bool key(string_t& k) {
    visitor_.Key(k);
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = CutQuotedInput(CleanMessage(e.what()));
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Turns "[json.exception.parse_error.101] parse error at line 1, column 4:
  // syntax error while parsing value - invalid literal; last read: 'tru'"
  // into "invalid JSON at line 1, column 4: invalid literal; last read:
  // 'tru'".
  static std::string CleanMessage(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      const size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    std::string msg;
    if (what.starts_with("parse error")) {
      what.remove_prefix(std::string_view("parse error").size());
      msg = "invalid JSON";
    } else {
      msg = "invalid JSON: ";
    }
    const std::string_view kSyntax = "syntax error while parsing ";
    const size_t syntax = what.find(kSyntax);
    if (syntax != std::string_view::npos) {
      const size_t dash = what.find(" - ", syntax);
      if (dash != std::string_view::npos) {
        msg.append(what.substr(0, syntax));
        msg.append(what.substr(dash + 3));
        return msg;
      }
    }
    msg.append(what);
    return msg;
  }

  bool Scalar(Json value) {
    visitor_.Scalar(value);
    return true;
  }

  bool Open() {
    if (depth_ >= kMaxDepth) {
      error_ = fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth);
      return false;
    }
    ++depth_;
    return true;
  }

  JsonVisitor& visitor_;
  size_t depth_ = 0;
  std::string error_;
};

// Builds an ordered_json document. Unlike the library's own builder, a
// repeated key is moved to the position of its last occurrence, so that
// "last one wins" also holds between spellings that differ in letter case.
class Builder : public JsonVisitor {
 public:
  void Scalar(Json& value) override { Add(std::move(value)); }
  void BeginObject() override { stack_.push_back(Add(Json::object())); }
  void BeginArray() override { stack_.push_back(Add(Json::array())); }
  void EndObject() override { stack_.pop_back(); }
  void EndArray() override { stack_.pop_back(); }
  void Key(std::string& k) override {
    Json& object = *stack_.back();
    object.erase(k);  // a later duplicate replaces the earlier one, at its own place
    key_ = std::move(k);
  }

  Json TakeRoot() { return std::move(root_); }

 private:
  Json* Add(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// Replaces every byte that does not start valid UTF-8 with U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    const DecodedRune r = DecodeUTF8(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
    } else {
      AppendUTF8(out, 0xFFFD);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string_view KindName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Runs nlohmann's event parser: parse(adapter) calls it with the input.
template <class Parse>
[[nodiscard]] Status RunEventParser(JsonVisitor& visitor, Parse parse) {
  EventAdapter adapter(visitor);
  bool ok = false;
  try {
    ok = parse(adapter);
  } catch (const std::exception& e) {
    return std::unexpected(Errorf("invalid JSON: {}", Excerpt(e.what(), 4 * kExcerptBytes)));
  }
  if (!ok) return std::unexpected(Error(adapter.error().empty() ? "invalid JSON" : adapter.error()));
  return Ok();
}

// The number of bytes at the end of s that begin a UTF-8 sequence without
// completing it (0 to 3). Such a sequence may go on in the next piece; every
// byte before it is decoded the same whatever follows, because a sequence
// that starts earlier ends before a lead byte.
size_t OpenSequenceLength(std::string_view s) {
  const size_t stop = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t i = s.size(); i > stop; --i) {
    const auto b = static_cast<unsigned char>(s[i - 1]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte
    if (b < 0xC0) return 0;            // ASCII ends every sequence
    const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    const size_t have = s.size() - (i - 1);
    return have < need ? have : 0;
  }
  return 0;
}

// Feeds the parser from a JsonSource a piece at a time, with the repair of
// ReplaceInvalidUTF8 applied as to the whole text: a sequence cut at the end
// of a piece is kept back and read with the next one.
class SourceBuffer {
 public:
  explicit SourceBuffer(const JsonSource& source) : source_(source) {}
  SourceBuffer(const SourceBuffer&) = delete;
  SourceBuffer& operator=(const SourceBuffer&) = delete;

  // The parser's input: an iterator over the text that reads the next piece
  // when it reaches the end of one. The default one stands for the end.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    Iterator() = default;
    explicit Iterator(SourceBuffer* buffer) : buffer_(buffer) {}

    reference operator*() const { return *buffer_->next_; }
    Iterator& operator++() {
      ++buffer_->next_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    // Only ever compared with the end.
    bool operator==(const Iterator& other) const { return AtEnd() == other.AtEnd(); }

   private:
    bool AtEnd() const {
      if (buffer_ == nullptr) return true;
      while (buffer_->next_ == buffer_->end_) {
        if (!buffer_->Fill()) return true;
      }
      return false;
    }

    SourceBuffer* buffer_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  static Iterator end() { return Iterator(); }

  // The source's error, when it failed.
  const std::optional<Error>& error() const { return error_; }

 private:
  static constexpr size_t kPieceBytes = 64 * 1024;

  // Reads the next piece; false at the end of the text or on an error.
  bool Fill() {
    if (ended_) return false;
    std::string& piece = raw_;
    piece.assign(held_);
    const size_t held = piece.size();
    piece.resize(held + kPieceBytes);
    auto got = source_(piece.data() + held, kPieceBytes);
    if (!got) {
      error_ = std::move(got.error());
      ended_ = true;
      return false;
    }
    piece.resize(held + std::min(*got, kPieceBytes));
    if (*got == 0) ended_ = true;  // what was held back is all there is
    const size_t open = ended_ ? 0 : OpenSequenceLength(piece);
    held_.assign(piece, piece.size() - open, open);
    piece.resize(piece.size() - open);
    if (!IsValidUTF8(piece)) {
      repaired_ = ReplaceInvalidUTF8(piece);
      piece.swap(repaired_);
    }
    next_ = piece.data();
    end_ = piece.data() + piece.size();
    return !piece.empty() || !ended_;
  }

  const JsonSource& source_;
  std::string raw_;       // the piece being read
  std::string repaired_;  // room for a repaired piece
  std::string held_;      // the open sequence at the end of the last piece
  const char* next_ = nullptr;
  const char* end_ = nullptr;
  std::optional<Error> error_;
  bool ended_ = false;
};

}  // namespace

Status ParseJsonEvents(std::string_view text, JsonVisitor& visitor) {
  std::string repaired;
  if (!IsValidUTF8(text)) {
    repaired = ReplaceInvalidUTF8(text);
    text = repaired;
  }
  return RunEventParser(visitor, [&](EventAdapter& adapter) {
    return Json::sax_parse(text, &adapter, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  });
}

Status ParseJsonEvents(const JsonSource& source, JsonVisitor& visitor) {
  SourceBuffer buffer(source);
  Status st = RunEventParser(visitor, [&](EventAdapter& adapter) {
    return Json::sax_parse(buffer.begin(), SourceBuffer::end(), &adapter, Json::input_format_t::json,
                           /*strict=*/true, /*ignore_comments=*/false);
  });
  if (buffer.error()) return std::unexpected(*buffer.error());
  return st;
}

Result<Json> ParseJson(std::string_view text) {
  Builder builder;
  RETURN_IF_ERROR(ParseJsonEvents(text, builder));
  return builder.TakeRoot();
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (EqualFoldASCII(key, name)) found = &value;
  }
  return found;
}

Status ExpectObject(const Json& value) {
  if (value.is_object() || value.is_null()) return Ok();
  return std::unexpected(json_internal::TypeError(value, "object"));
}

Status ReadValue(const Json& value, std::string& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return std::unexpected(json_internal::TypeError(value, "string"));
  out = value.get_ref<const std::string&>();
  return Ok();
}

Status ReadValue(const Json& value, bool& out) {
  if (value.is_null()) return Ok();
  if (!value.is_boolean()) return std::unexpected(json_internal::TypeError(value, "bool"));
  out = value.get<bool>();
  return Ok();
}

Status ReadValue(const Json& value, Time& out) {
  if (value.is_null()) return Ok();
  if (!value.is_string()) return std::unexpected(json_internal::TypeError(value, "time"));
  ASSIGN_OR_RETURN(out, Time::ParseRFC3339(value.get_ref<const std::string&>()));
  return Ok();
}

namespace json_internal {

Error TypeError(const Json& value, std::string_view target) {
  if (value.is_number()) {
    return Errorf("cannot unmarshal number {} into {}", value.dump(), target);
  }
  return Errorf("cannot unmarshal {} into {}", KindName(value), target);
}

Error AtPath(const Error& err, std::string_view segment) {
  const std::string& inner = err.message();
  std::string msg(segment);
  if (!inner.starts_with('[')) msg += ": ";
  msg += inner;
  return Error::WithCause(std::move(msg), err);
}

}  // namespace json_internal

Error JsonTypeError(const Json& value, std::string_view target) { return json_internal::TypeError(value, target); }
Error JsonErrorAt(const Error& err, std::string_view segment) { return json_internal::AtPath(err, segment); }

}  // namespace base
