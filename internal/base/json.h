// JSON text: an encoder that writes exact bytes, and lenient decoding of
// records on top of nlohmann-json's parser.
//
// Encoding. JsonWriter appends to a std::string, compact by default:
//
//   std::string body;
//   JsonWriter w(body);                                  // {"code":"x","n":[1,2]}
//   w.BeginObject().Key("code").String(code);
//   w.Key("n").BeginArray().Int(1).Int(2).EndArray().EndObject();
//
// or indented (two spaces per level, ": " after keys, each member and element
// on its own line, empty containers as {} and []):
//
//   JsonWriter w(text, {.indent = true});
//   ...
//   text += '\n';                                       // files end with one line feed
//
// The writer adds nothing after the last value; callers that write files add
// the final "\n" themselves.
//
// Decoding is lenient, as for every JSON record the program reads: members
// that a record does not know are ignored, absent members (and members that
// are null) keep the destination's value, names match exactly or else
// without regard to ASCII letter case, and a member given twice counts with
// its last value. Numbers must fit their target exactly: no fractions, no
// exponents, no out-of-range values for integer targets.
//
//   ASSIGN_OR_RETURN(Json doc, ParseJson(text));
//   RETURN_IF_ERROR(ExpectObject(doc));
//   RETURN_IF_ERROR(ReadMember(doc, "version", rec.version));
//   RETURN_IF_ERROR(ReadMember(doc, "marker", [&](const Json& v) {
//     return ReadMarker(v, rec.marker);   // a nested record
//   }));
//
// A record type takes part in ReadMember and ReadValue (also inside lists,
// optionals and maps) when its namespace provides
// `base::Status ReadValue(const base::Json&, Record&)`.
//
// Everything here is free of shared state: safe from any thread as long as
// each writer and each destination is used by one thread at a time. No
// exception escapes.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace base {

// A parsed JSON document; objects keep their members in input order.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Encoding

// Appends s as a JSON string literal, quotes included. Escapes `"` and `\`,
// the control characters (as \b \f \n \r \t or \u00XX), U+2028 and U+2029
// (as \u2028 and \u2029) and, when escape_html is set, `<` `>` `&` (as
// \u003c \u003e \u0026). Each byte that does not start valid UTF-8 becomes
// \ufffd.
void AppendJsonString(std::string& out, std::string_view s, bool escapeHtml = true);

class JsonWriter {
 public:
  struct Options {
    bool indent = false;     // two spaces per level; compact otherwise
    bool escapeHtml = true;  // write < > & as \u003c \u003e \u0026
  };

  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string& out) : JsonWriter(out, Options{}) {}
  JsonWriter(std::string& out, Options options) : out_(out), options_(options) {}

  // Containers. Inside an object, every value must be preceded by Key().
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  // Scalars.
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();

  // A value that is already JSON text (an embedded raw member). It is
  // checked, written without its insignificant white space (re-indented in
  // indented mode) and with the same string escaping as everything else.
  // Empty text is written as null. Invalid JSON fails and leaves the output
  // incomplete: discard it.
  [[nodiscard]] Status Raw(std::string_view json);

 private:
  void BeforeValue();
  void NewLine();

  struct Level {
    bool object;
    bool empty = true;
  };
  std::string& out_;
  Options options_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// ---------------------------------------------------------------------------
// Decoding

// Parses JSON text. A UTF-8 byte-order mark at the start is skipped; bytes
// that are not valid UTF-8 become U+FFFD; a member given twice keeps its last
// value, placed where that last one stood. Nesting is limited to 128
// levels, and the tree is built without recursion. Errors read like "invalid
// JSON at line 1, column 4: invalid literal; last read: 'tru'", quoting at
// most an excerpt of the input (base::Excerpt).
[[nodiscard]] Result<Json> ParseJson(std::string_view text);

// The member of `object` with the given name, or nullptr (also when `object`
// is not an object). Among members whose names equal `name` exactly or
// without regard to ASCII letter case, the one that comes last counts, so
// {"Name":1,"name":2} and {"name":1,"NAME":2} both give 2.
const Json* FindMember(const Json& object, std::string_view name);

// Succeeds for an object and for null (which reads as an object with no
// members); fails with "cannot unmarshal <kind> into object" otherwise.
[[nodiscard]] Status ExpectObject(const Json& value);

// Value readers. A null value leaves `out` unchanged; a value of the wrong
// kind fails with "cannot unmarshal <kind> into <type>", for example
// "cannot unmarshal number -1 into uint32" or "cannot unmarshal string into
// bool".
[[nodiscard]] Status ReadValue(const Json& value, std::string& out);
[[nodiscard]] Status ReadValue(const Json& value, bool& out);
// Any integer type but bool: only JSON integers within the type's range.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) [[nodiscard]] Status ReadValue(const Json& value, T& out);
// RFC 3339 text (Time::ParseRFC3339).
[[nodiscard]] Status ReadValue(const Json& value, Time& out);
// A list; a null element becomes a zero element. Errors name the element:
// "[3]: cannot unmarshal ...".
template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::vector<T>& out);
// Present (and not null): the value is read into a fresh T.
template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::optional<T>& out);
// An object read as a map; keys are taken as they stand.
template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::map<std::string, T, std::less<>>& out);
template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::map<std::string, T>& out);

template <class T>
concept JsonReadable = requires(const Json& v, T& out) {
  { ReadValue(v, out) } -> std::same_as<Status>;
};

// Reads member `name` of `object` (see FindMember) into out. An absent or
// null member leaves out unchanged. `object` must be an object or null.
// Errors start with the member name: "device_id: cannot unmarshal number -1
// into uint64".
template <JsonReadable T>
[[nodiscard]] Status ReadMember(const Json& object, std::string_view name, T& out);

// Calls read(value) with the member's value when it is present and not null,
// for nested records and lists; read returns a Status. Its error is returned
// with the member name in front.
template <class F>
requires std::is_invocable_r_v<Status, F&, const Json&>
[[nodiscard]] Status ReadMember(const Json& object, std::string_view name, F&& read);

// ---------------------------------------------------------------------------
// Streaming decoding, for documents too large to hold as a Json tree: the
// parser hands each part to a visitor as it reads it, and the visitor stores
// what it needs straight into its records.

// Receives the parts of a document in text order. A value in an object comes
// right after its Key; a member given twice arrives twice.
class JsonVisitor {
 public:
  virtual ~JsonVisitor() = default;
  // A null, bool, number or string; the visitor may move from it.
  virtual void Scalar(Json& value) = 0;
  virtual void BeginObject() = 0;
  // A member name; the visitor may move from it.
  virtual void Key(std::string& name) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

// Parses text with the checks, repairs and error messages of ParseJson,
// handing every part to visitor. At the first syntax error parsing stops (the
// visitor has seen everything before it) and that error is returned. The
// text is not copied unless it holds bytes that are not valid UTF-8.
[[nodiscard]] Status ParseJsonEvents(std::string_view text, JsonVisitor& visitor);

// Hands out a document's text piece by piece: fills buf with up to size
// bytes and returns how many, 0 at the end of the text. An error ends the
// parse and is returned as it stands.
using JsonSource = std::function<Result<size_t>(char* buf, size_t size)>;

// The same for a text that arrives in pieces (for example an answer as it
// comes in over the network): the results, repairs and error messages are
// those of the whole text, while no more than a small buffer of it is held
// at any time. The source is read up to the end of the document's text and
// no further than the first syntax error.
[[nodiscard]] Status ParseJsonEvents(const JsonSource& source, JsonVisitor& visitor);

// The errors of the readers above, for decoders that do without a Json tree:
// "cannot unmarshal <kind> into <target>" for a value of the wrong kind (a
// container value may be an empty one of its kind), and err with a path
// segment in front ("name: ..." or "name[3]: ..." for segment "[3]").
Error JsonTypeError(const Json& value, std::string_view target);
Error JsonErrorAt(const Error& err, std::string_view segment);

// ---------------------------------------------------------------------------
// Implementation details of the templates above.

namespace json_internal {

// "cannot unmarshal <what the value is> into <target>".
Error TypeError(const Json& value, std::string_view target);
// `segment` placed in front of err: "name: ..." or "name[3]: ...".
Error AtPath(const Error& err, std::string_view segment);

template <class T>
std::string IntTypeName() {
  return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
}

}  // namespace json_internal

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) [[nodiscard]] Status ReadValue(const Json& value, T& out) {
  using Limits = std::numeric_limits<T>;
  if (value.is_null()) return Ok();
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v <= static_cast<std::make_unsigned_t<T>>(Limits::max())) {
      out = static_cast<T>(v);
      return Ok();
    }
  } else if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    // Negative here (non-negative integers are stored as unsigned).
    if constexpr (std::is_signed_v<T>) {
      if (v >= static_cast<int64_t>(Limits::min())) {
        out = static_cast<T>(v);
        return Ok();
      }
    }
  }
  return std::unexpected(json_internal::TypeError(value, json_internal::IntTypeName<T>()));
}

template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::vector<T>& out) {
  if (value.is_null()) return Ok();
  if (!value.is_array()) return std::unexpected(json_internal::TypeError(value, "list"));
  std::vector<T> result;
  result.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    T element{};
    if (auto st = ReadValue(value[i], element); !st) {
      return std::unexpected(json_internal::AtPath(st.error(), fmt::format("[{}]", i)));
    }
    result.push_back(std::move(element));
  }
  out = std::move(result);
  return Ok();
}

template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::optional<T>& out) {
  if (value.is_null()) return Ok();
  T v{};
  RETURN_IF_ERROR(ReadValue(value, v));
  out = std::move(v);
  return Ok();
}

namespace json_internal {
template <class Map>
[[nodiscard]] Status ReadMap(const Json& value, Map& out) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return std::unexpected(TypeError(value, "map"));
  Map result;
  for (const auto& [key, element] : value.items()) {
    typename Map::mapped_type v{};
    if (auto st = ReadValue(element, v); !st) return std::unexpected(AtPath(st.error(), key));
    result.insert_or_assign(key, std::move(v));
  }
  out = std::move(result);
  return Ok();
}
}  // namespace json_internal

template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::map<std::string, T, std::less<>>& out) {
  return json_internal::ReadMap(value, out);
}
template <class T>
[[nodiscard]] Status ReadValue(const Json& value, std::map<std::string, T>& out) {
  return json_internal::ReadMap(value, out);
}

template <JsonReadable T>
[[nodiscard]] Status ReadMember(const Json& object, std::string_view name, T& out) {
  RETURN_IF_ERROR(ExpectObject(object));
  const Json* member = FindMember(object, name);
  if (member == nullptr) return Ok();
  if (auto st = ReadValue(*member, out); !st) {
    return std::unexpected(json_internal::AtPath(st.error(), name));
  }
  return Ok();
}

template <class F>
requires std::is_invocable_r_v<Status, F&, const Json&>
[[nodiscard]] Status ReadMember(const Json& object, std::string_view name, F&& read) {
  RETURN_IF_ERROR(ExpectObject(object));
  const Json* member = FindMember(object, name);
  if (member == nullptr || member->is_null()) return Ok();
  if (Status st = read(*member); !st) {
    return std::unexpected(json_internal::AtPath(st.error(), name));
  }
  return Ok();
}

}  // namespace base
