/*
 * Checks the JSON encoder, the tree parser, the streaming parser and the record readers against
 * exact output bytes and exact error texts. The encoder tests send one sample document through
 * compact and indented writers, then try raw members and invalid input. The parser tests cover
 * positions in errors, the nesting limit and repeated members, and compare the event parser on a
 * whole text with the same text cut into pieces. The reader tests mostly start from ParseJson,
 * pull members out with ReadMember and look at both the returned status and the destination, which
 * is often preset so that an untouched value can be told from a written one.
 */
#include "internal/base/json.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/quote.h"
#include "internal/testing/small_stack.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

using testing::HasSubstr;

// Returns the literal for s in a fresh string, because AppendJsonString adds to whatever its
// target already holds. The default for escapeHtml repeats the one in the header, so a call with
// one argument tests the default behaviour.
std::string JsonString(std::string_view s, bool escapeHtml = true) {
  std::string out;
  AppendJsonString(out, s, escapeHtml);
  return out;
}

TEST(JsonEncodeTest, StringEscaping) {
  struct Case {
    std::string_view in, html, plain;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")",
       R"("<a href=\"x\">&amp;</a>")"},
      {"\u2028|\u2029", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"Gr\u00fc\u00dfe \u20ac \U0001F600", "\"Gr\u00fc\u00dfe \u20ac \U0001F600\"",
       "\"Gr\u00fc\u00dfe \u20ac \U0001F600\""},
      // One \ufffd per byte that does not start valid UTF-8.
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xe2\x82\xac\x80", "\"\u20ac\\ufffd\"", "\"\u20ac\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.html) << c.in;
    EXPECT_EQ(JsonString(c.in, false), c.plain) << c.in;
  }
}

// Writes a small document that uses every kind of value.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("version").Int(1);
  // UINT64_MAX and INT64_MIN are the far ends of the two integer writers. Neither fits the other's
  // type, so a writer that converted between them would show up in the expected text.
  w.Key("device_id").Uint(UINT64_MAX);
  w.Key("min").Int(INT64_MIN);
  w.Key("name").String("<b>");
  w.Key("ok").Bool(true).Key("off").Bool(false).Key("none").Null();
  w.Key("empty_object").BeginObject().EndObject();
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("gaps").BeginArray().Uint(5).Uint(9).EndArray();
  // This chain runs on into the next line: the outer list stays open after the object {"a":[]},
  // then receives [-1] as its second element, and the last EndArray there closes it. The comma
  // between the two elements comes from the writer's own record of open levels.
  w.Key("nested").BeginArray().BeginObject().Key("a").BeginArray().EndArray().EndObject();
  w.BeginArray().Int(-1).EndArray().EndArray();
  w.EndObject();
}

TEST(JsonEncodeTest, CompactLayout) {
  std::string out;
  JsonWriter w(out);
  WriteSample(w);
  EXPECT_EQ(out, R"({"version":1,"device_id":18446744073709551615,"min":-9223372036854775808,)"
                 R"("name":"\u003cb\u003e","ok":true,"off":false,"none":null,"empty_object":{},)"
                 R"("empty_list":[],"gaps":[5,9],"nested":[{"a":[]},[-1]]})");
  // Whatever we write parses back.
  EXPECT_OK(ParseJson(out));
}

TEST(JsonEncodeTest, IndentedLayout) {
  std::string out;
  // The same calls as in the compact test, so the two expected texts differ in white space alone.
  // Setting just indent leaves escapeHtml at its default of true.
  JsonWriter w(out, {.indent = true});
  WriteSample(w);
  EXPECT_EQ(out, R"({
  "version": 1,
  "device_id": 18446744073709551615,
  "min": -9223372036854775808,
  "name": "\u003cb\u003e",
  "ok": true,
  "off": false,
  "none": null,
  "empty_object": {},
  "empty_list": [],
  "gaps": [
    5,
    9
  ],
  "nested": [
    {
      "a": []
    },
    [
      -1
    ]
  ]
})");
}

TEST(JsonEncodeTest, ScalarsAtTopLevel) {
  std::string out;
  // The writers in this test are temporaries. That works because the text goes into out, which
  // outlives them. As a writer appends, out has to be cleared before the next one.
  JsonWriter(out).String("x");
  EXPECT_EQ(out, R"("x")");
  out.clear();
  JsonWriter(out, {.indent = true}).BeginArray().EndArray();
  EXPECT_EQ(out, "[]");
  out.clear();
  // Shows that the escapeHtml option governs member names as well as string values: both < and &
  // stay as they are.
  JsonWriter(out, {.escapeHtml = false}).BeginObject().Key("<k>").String("a&b").EndObject();
  EXPECT_EQ(out, R"({"<k>":"a&b"})");
}

TEST(JsonEncodeTest, RawValues) {
  // The adjacent literals form one object with needless white space, a string holding a plain <
  // and a real U+2028 character, and a number in exponent form.
  const std::string_view raw =
      " { \"taken_at\" : 1 , \"char_name\":\"A<\\\"b\u2028\",\"bags\": [ ], \"bank\":[{\"item_id\":2,"
      "\"quantity\":-3.5e2}], \"t\":true } ";
  std::string compact;
  {
    JsonWriter w(compact);
    w.BeginObject().Key("a").Int(1).Key("inventory_snapshot");
    // Raw returns a Status and not the writer, so it cannot be followed by further calls in the
    // chain. The writer still counts the raw text as the value of the pending key, and the next
    // Key puts the comma in front of itself.
    ASSERT_OK(w.Raw(raw));
    w.Key("empty");
    ASSERT_OK(w.Raw(""));
    w.Key("n");
    ASSERT_OK(w.Raw("42"));
    w.EndObject();
  }
  EXPECT_EQ(compact, R"({"a":1,"inventory_snapshot":{"taken_at":1,"char_name":"A\u003c\"b\u2028",)"
                     R"("bags":[],"bank":[{"item_id":2,"quantity":-3.5e2}],"t":true},"empty":null,"n":42})");

  std::string indented;
  {
    JsonWriter w(indented, {.indent = true});
    w.BeginArray();
    // Inside the list the raw object starts at level one, so its members stand at four spaces. The
    // indentation has to follow the writer's level and not start again from zero.
    ASSERT_OK(w.Raw(raw));
    ASSERT_OK(w.Raw("[]"));
    w.EndArray();
  }
  EXPECT_EQ(indented, R"([
  {
    "taken_at": 1,
    "char_name": "A\u003c\"b\u2028",
    "bags": [],
    "bank": [
      {
        "item_id": 2,
        "quantity": -3.5e2
      }
    ],
    "t": true
  },
  []
])");

  std::string out;
  JsonWriter w(out);
  // A member without a value and two values in a row are both refused. Just the statuses are
  // examined, as out is of no use after a failed Raw.
  EXPECT_THAT(w.Raw("{\"a\":}"), IsErrorWith("invalid raw JSON"));
  EXPECT_THAT(w.Raw("1 2"), IsErrorWith("invalid raw JSON"));
}

TEST(JsonParseTest, Errors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"",
       "invalid JSON at line 1, column 1: unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"tru", "invalid JSON at line 1, column 4: invalid literal; last read: 'tru'"},
      {"{\"a\":1,}", "invalid JSON at line 1, column 8: unexpected '}'; expected string literal"},
      {"[1,2", "invalid JSON at line 1, column 5: unexpected end of input; expected ']'"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "invalid JSON at line 3, column 5: unexpected string literal; expected '}'"},
      {"{} x", "invalid JSON at line 1, column 4: invalid literal; last read: '{} x'; expected end of input"},
      {"1e400", "invalid JSON: number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) EXPECT_THAT(ParseJson(c.in), IsError(c.want)) << c.in;

  // These brackets are never closed, yet the error is about depth and not about the end of input,
  // so the limit has to act while the parser is still descending. The next two checks fix the
  // boundary: 129 levels fail and 128 pass.
  EXPECT_THAT(ParseJson(std::string(20000, '[')), IsError("invalid JSON: nested deeper than 128 levels"));
  EXPECT_THAT(ParseJson(std::string(129, '[') + std::string(129, ']')),
              IsError("invalid JSON: nested deeper than 128 levels"));
  EXPECT_OK(ParseJson(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonParseTest, ErrorsQuoteAnExcerptOfALargeInput) {
  const std::string big(1 << 20, 'a');
  const std::string digits(1 << 20, '7');
  struct Case {
    std::string in;
    std::string_view prefix;
  };
  // The column is 11 characters for {"reason":" plus 1048576 letters, plus one for the end of
  // input or the control character: 1048588. In the last row the literal already goes wrong at the
  // first 'a' after tru, in column 9, so the long rest never enters the message.
  const Case cases[] = {
      {"{\"reason\":\"" + big,
       "invalid JSON at line 1, column 1048588: invalid string: missing closing quote; last read: '\"aaa"},
      {"{\"reason\":\"" + big + "\x01\"}", "invalid JSON at line 1, column 1048588: invalid string: control character"},
      {"[" + digits + "e999]", "invalid JSON: number overflow parsing '777"},
      // A short token is quoted whole.
      {"{\"a\":tru" + big + "}", "invalid JSON at line 1, column 9: invalid literal; last read: '\"a\":trua'"},
  };
  for (const auto& c : cases) {
    auto got = ParseJson(c.in);
    // ASSERT ends the test here on an unexpected success, because error() must not be called on a
    // result that holds a value.
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg.substr(0, 300);
    // The bound depends on the excerpt size and not on the input, so a message that quoted the
    // whole megabyte would fail. The failure output is itself cut to 300 characters.
    EXPECT_LE(msg.size(), 2 * kExcerptBytes + 200) << msg.substr(0, 300);
  }
}

TEST(JsonParseTest, DeepMemberAndItsSiblingOnASmallStack) {
  // As deep as the reader goes, then a sibling that must still be read.
  const std::string text = R"({"deep":)" + std::string(127, '[') + "1" + std::string(127, ']') + R"(,"sibling":7})";
  // Starts as a failure, so the check after the run cannot pass unless the function on the small
  // stack got as far as setting it.
  Status parsed = std::unexpected(Error("not run"));
  int depth = 0;
  int sibling = 0;
  ASSERT_TRUE(testing_util::RunOnSmallStack(256 * 1024, [&] {
    Result<Json> doc = ParseJson(text);
    if (!doc) {
      parsed = std::unexpected(doc.error());
      return;
    }
    parsed = ReadMember(*doc, "sibling", sibling);
    // Steps through the first element of each list until it meets the number 1. The enclosing
    // object is level one, so 127 lists bring the text to exactly 128 levels. The result of
    // FindMember is used without a check, since a document that parsed has this member.
    for (const Json* v = FindMember(*doc, "deep"); v->is_array(); v = &v->front()) ++depth;
    // The deep tree is destroyed here, on the small stack too.
  }));
  ASSERT_OK(parsed);
  EXPECT_EQ(depth, 127);
  EXPECT_EQ(sibling, 7);
}

// Writes down the events of a parse, one per line.
class EventRecorder : public JsonVisitor {
 public:
  // dump() keeps the quotes of strings, so the number 1 and the string "1" leave different lines.
  // By default it throws on invalid UTF-8, so the recorder relies on the parser having repaired
  // the text before this call.
  void Scalar(Json& value) override { events_ += value.dump() + "\n"; }
  void BeginObject() override { events_ += "{\n"; }
  void Key(std::string& name) override { events_ += "key " + name + "\n"; }
  void EndObject() override { events_ += "}\n"; }
  void BeginArray() override { events_ += "[\n"; }
  void EndArray() override { events_ += "]\n"; }
  const std::string& events() const { return events_; }

 private:
  std::string events_;
};

// The events and the outcome of a parse, as one text.
template <class Input>
std::string ParseTranscript(const Input& input) {
  // Input decides which ParseJsonEvents overload runs: a string_view goes in whole, a JsonSource
  // in pieces. Events seen before an error stay in the transcript, so a comparison also covers how
  // far a failing parse got.
  EventRecorder recorder;
  Status st = ParseJsonEvents(input, recorder);
  return recorder.events() + (st ? "ok" : "error: " + st.error().message());
}

// A source that hands out text in pieces of at most `piece` bytes.
JsonSource PieceSource(std::string_view text, size_t piece) {
  // The position lives in the closure, hence mutable, and each call moves it on. Ten bytes in
  // pieces of 4 come out as 4, 4, 2 and then 0, which tells the parser that the text has ended. A
  // piece of 0 would signal the end at once. The closure holds a view, so the caller has to keep
  // the text alive.
  return [text, piece, pos = size_t{0}](char* buf, size_t size) mutable -> Result<size_t> {
    const size_t n = std::min({piece, size, text.size() - pos});
    std::copy_n(text.data() + pos, n, buf);
    pos += n;
    return n;
  };
}

TEST(JsonParseTest, TextInPiecesReadsAsTheWholeText) {
  const std::string cut = "\xE2\x82\xAC";  // the euro sign, three bytes
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,true,null,"x"],"b":{"c":"d"}})",
      "\xEF\xBB\xBF{\"bom\":1}",
      "{\"s\":\"" + cut + cut + "\xF0\x9F\x98\x80" + cut + "\"}",
      // Bytes that are not UTF-8: alone, a sequence that stops short, one
      // broken by ASCII, one at the very end.
      "{\"s\":\"a\xE9z\xE2\x82z\xF0\x9F\x98z\xC3\"}",
      "[\"\xE2\x82",
      "[\"x\"]\xE2",
      "",
      "tru",
      "{\"a\":1,}",
      "{\n  \"a\": 1\n  \"b\": 2\n}",
      "{} x",
      "1e400",
      std::string(129, '[') + std::string(129, ']'),
      std::string(128, '[') + std::string(128, ']'),
      "{\"long\":\"" + std::string(200000, 'q') + "\"}",
  };
  for (const std::string& text : texts) {
    // The parse of the whole text supplies the expected transcript, so each text, valid or not,
    // needs no expected value written by hand.
    const std::string want = ParseTranscript(std::string_view(text));
    // Pieces of one byte cut at every possible place, including inside the byte-order mark and
    // multi-byte characters. At the other end, 65536 still splits the longest text, while 1 << 20
    // exceeds them all and delivers each in one go.
    for (size_t piece : {1u, 2u, 3u, 5u, 7u, 65536u, 1u << 20}) {
      EXPECT_EQ(ParseTranscript(PieceSource(text, piece)), want) << "pieces of " << piece << ": " << text.substr(0, 80);
    }
  }
}

TEST(JsonParseTest, TextInPiecesStopsAtTheSourcesError) {
  const Error broken("connection reset");
  size_t calls = 0;
  const JsonSource source = [&](char* buf, size_t size) -> Result<size_t> {
    // The first call delivers the start of a document and the second fails. The final count of 2
    // shows that the source is not asked again after its error.
    if (++calls > 1) return std::unexpected(broken);
    const std::string_view start = R"({"a":[1,2,)";
    std::copy_n(start.data(), std::min(size, start.size()), buf);
    return std::min(size, start.size());
  };
  EventRecorder recorder;
  Status st = ParseJsonEvents(source, recorder);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(broken)) << st.error().message();
  // Both numbers are followed by a comma in the piece, so both are complete and have reached the
  // visitor before the error. The open list and object get no end events.
  EXPECT_EQ(recorder.events(), "{\nkey a\n[\n1\n2\n");
  EXPECT_EQ(calls, 2u);

  // A syntax error ends the reading: the rest of a long text is not asked for.
  size_t read = 0;
  // The bad literal is the fourth byte, well inside the first piece of 4096. A total of exactly
  // 4096 bytes read therefore means that the source was called for one piece and no more.
  const std::string text = "[1,x" + std::string(1 << 20, ' ');
  JsonSource pieces = PieceSource(text, 4096);
  EXPECT_THAT(ParseJsonEvents(
                  [&](char* buf, size_t size) -> Result<size_t> {
                    auto got = pieces(buf, size);
                    if (got) read += *got;
                    return got;
                  },
                  recorder),
              IsErrorWith("invalid literal"));
  EXPECT_EQ(read, 4096u);
}

TEST(JsonParseTest, Leniencies) {
  // Byte-order mark and invalid UTF-8 inside strings.
  auto doc = ParseJson("\xEF\xBB\xBF{\"name\":\"Caf\xe9\"}");
  ASSERT_OK(doc);
  std::string name;
  EXPECT_OK(ReadMember(*doc, "name", name));
  // The byte e9 would begin a three-byte sequence, but a quote follows it, so it alone is replaced
  // and the closing quote still ends the string.
  EXPECT_EQ(name, "Caf\uFFFD");
}

TEST(JsonParseTest, RepeatedMembersKeepTheLastValue) {
  struct Case {
    std::string_view in;
    int64_t want;
  };
  // Several rows mix spellings, which are separate entries in the document. For
  // {"N":1,"n":2,"N":3} the repeated N must move behind n: if it kept its first place, n would be
  // the last match and the answer would be 2 instead of 3. Members of the nested object x do not
  // count.
  const Case cases[] = {
      {R"({"n":1})", 1},
      {R"({"N":1})", 1},
      {R"({"n":1,"n":2})", 2},
      {R"({"n":1,"N":2})", 2},
      {R"({"N":1,"n":2})", 2},
      {R"({"n":1,"N":2,"n":3})", 3},
      {R"({"N":1,"n":2,"N":3})", 3},
      {R"({"n":1,"x":{"n":5},"N":2})", 2},
      // The last value is null, which leaves the destination as it was.
      {R"({"n":1,"n":null})", 0},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.in);
    ASSERT_OK(doc) << c.in;
    // A fresh zero for each row makes the null case visible: the last n is null, so the result is
    // 0 and not the earlier 1.
    int64_t n = 0;
    EXPECT_OK(ReadMember(*doc, "n", n)) << c.in;
    EXPECT_EQ(n, c.want) << c.in;
  }
  // The document keeps one entry per spelling, the repeated one moved to its
  // last place.
  auto doc = ParseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_OK(doc);
  EXPECT_EQ(doc->dump(), R"({"b":2,"a":3})");
}

TEST(JsonReadTest, Integers) {
  struct Case {
    std::string_view json;   // the value of member "v"
    std::string_view error;  // empty for success
    int64_t want;
  };
  // Into int32.
  const Case int32Cases[] = {
      {"0", "", 0},
      {"-2147483648", "", INT32_MIN},
      {"2147483647", "", INT32_MAX},
      {"2147483648", "v: cannot unmarshal number 2147483648 into int32", 0},
      {"-2147483649", "v: cannot unmarshal number -2147483649 into int32", 0},
      {"1.5", "v: cannot unmarshal number 1.5 into int32", 0},
      {"1.0", "v: cannot unmarshal number 1.0 into int32", 0},
      {"1e3", "v: cannot unmarshal number 1000.0 into int32", 0},
      {"\"5\"", "v: cannot unmarshal string into int32", 0},
      {"true", "v: cannot unmarshal bool into int32", 0},
      {"[1]", "v: cannot unmarshal array into int32", 0},
      {"{}", "v: cannot unmarshal object into int32", 0},
      {"null", "", 7},  // keeps the value it had
  };
  // A fraction or an exponent makes the parser store a floating-point number, which the integer
  // reader refuses even when its value is whole. That is why 1.0 fails, and why 1e3 fails with the
  // text 1000.0, the stored value printed again.
  for (const auto& c : int32Cases) {
    // Doubled braces are literal ones for fmt, so the value 5 gives {"v":5}.
    auto doc = ParseJson(fmt::format(R"({{"v":{}}})", c.json));
    ASSERT_OK(doc) << c.json;
    int32_t v = 7;
    if (c.error.empty()) {
      EXPECT_OK(ReadMember(*doc, "v", v)) << c.json;
      EXPECT_EQ(v, c.want == 0 && c.json != "0" ? 7 : c.want) << c.json;
    } else {
      EXPECT_THAT(ReadMember(*doc, "v", v), IsError(c.error)) << c.json;
      EXPECT_EQ(v, 7) << c.json;  // untouched on failure
    }
  }

  // 4294967295 equals the upper limit and passes, one more fails. A negative number is stored as
  // signed, a branch in which the reader accepts nothing for unsigned targets.
  const Case uint32Cases[] = {
      {"4294967295", "", UINT32_MAX},
      {"4294967296", "v: cannot unmarshal number 4294967296 into uint32", 0},
      {"-1", "v: cannot unmarshal number -1 into uint32", 0},
  };
  for (const auto& c : uint32Cases) {
    auto doc = ParseJson(fmt::format(R"({{"v":{}}})", c.json));
    ASSERT_OK(doc);
    uint32_t v = 0;
    if (c.error.empty()) {
      EXPECT_OK(ReadMember(*doc, "v", v));
      EXPECT_EQ(v, static_cast<uint32_t>(c.want));
    } else {
      EXPECT_THAT(ReadMember(*doc, "v", v), IsError(c.error)) << c.json;
    }
  }

  // The value of big is one above UINT64_MAX, so the parser falls back to a floating-point number
  // and the check avoids its exact digits. The value of small is 2^63: it fits the unsigned
  // storage but is one above the largest int64.
  auto doc = ParseJson(R"({"u":18446744073709551615,"big":18446744073709551616,"i":-9223372036854775808,)"
                       R"("neg":-1,"small":9223372036854775808})");
  ASSERT_OK(doc);
  uint64_t u = 0;
  int64_t i = 0;
  EXPECT_OK(ReadMember(*doc, "u", u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_THAT(ReadMember(*doc, "big", u), IsErrorWith("cannot unmarshal number"));
  EXPECT_THAT(ReadMember(*doc, "neg", u), IsError("neg: cannot unmarshal number -1 into uint64"));
  EXPECT_OK(ReadMember(*doc, "i", i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_THAT(ReadMember(*doc, "small", i), IsError("small: cannot unmarshal number 9223372036854775808 into int64"));
  // Where int64_t is long, long long is a separate type of the same size. The integer template has
  // to accept it as well as plain int.
  int plainInt = 0;
  long long ll = 0;
  EXPECT_OK(ReadMember(*doc, "neg", plainInt));
  EXPECT_OK(ReadMember(*doc, "neg", ll));
  EXPECT_EQ(plainInt, -1);
  EXPECT_EQ(ll, -1);
}

TEST(JsonReadTest, OtherKinds) {
  auto doc = ParseJson(R"({
    "Account": "Main", "has_uploaded": true, "coupled_at": "2024-02-29T23:30:00.5-05:30",
    "zero_time": "0001-01-01T00:00:00Z", "bad_time": "2024-02-30T00:00:00Z", "num_time": 5,
    "flag_text": "true", "name_num": 5, "unknown": {"deep": [1, 2, 3]}, "none": null
  })");
  ASSERT_OK(doc);
  std::string account, none = "kept";
  bool hasUploaded = false, flag = false;
  // The presets give the checks their meaning: zero starts at a nonzero time, so IsZero proves
  // that it was written, and absent keeps its 7 when the member is missing.
  Time coupled, zero = Time::FromUnix(5), absent = Time::FromUnix(7), t;
  EXPECT_OK(ReadMember(*doc, "account", account));  // case-insensitive name
  EXPECT_EQ(account, "Main");
  EXPECT_OK(ReadMember(*doc, "has_uploaded", hasUploaded));
  EXPECT_TRUE(hasUploaded);
  EXPECT_OK(ReadMember(*doc, "coupled_at", coupled));
  // The fraction and the offset of -05:30 survive the round trip, so the time is not converted to
  // UTC on reading. The date is a leap day, whereas bad_time names February 30, which must be
  // refused.
  EXPECT_EQ(coupled.FormatRFC3339Nano(), "2024-02-29T23:30:00.5-05:30");
  EXPECT_OK(ReadMember(*doc, "zero_time", zero));
  EXPECT_TRUE(zero.IsZero());
  EXPECT_OK(ReadMember(*doc, "missing", absent));
  EXPECT_EQ(absent, Time::FromUnix(7));
  EXPECT_OK(ReadMember(*doc, "none", none));
  EXPECT_EQ(none, "kept");

  EXPECT_THAT(ReadMember(*doc, "bad_time", t),
              IsError("bad_time: parsing time \"2024-02-30T00:00:00Z\" as RFC 3339: day out of "
                      "range"));
  EXPECT_THAT(ReadMember(*doc, "num_time", t), IsError("num_time: cannot unmarshal number 5 into time"));
  EXPECT_THAT(ReadMember(*doc, "flag_text", flag), IsError("flag_text: cannot unmarshal string into bool"));
  EXPECT_THAT(ReadMember(*doc, "name_num", account), IsError("name_num: cannot unmarshal number 5 into string"));
}

TEST(JsonReadTest, ListsOptionalsAndMaps) {
  auto doc = ParseJson(R"({
    "gaps": [5, 9, null, 4294967295], "bad_gaps": [1, -1], "nolist": {"a": 1},
    "names": ["a", "b"], "nested": [[1], [2, 3]], "null_list": null,
    "opt": 0, "opt_null": null, "map": {"a": 1, "b": 2, "a": 3}, "bad_map": {"x": "y"}
  })");
  ASSERT_OK(doc);
  std::vector<uint32_t> gaps;
  EXPECT_OK(ReadMember(*doc, "gaps", gaps));
  EXPECT_EQ(gaps, (std::vector<uint32_t>{5, 9, 0, 4294967295}));
  // The reader fills a list of its own and moves it into the target at the end. Element 0
  // converts, element 1 fails, and 42 is still there. The index joins the member name without a
  // separator, as in bad_gaps[1], while a map key is set off by a colon.
  std::vector<uint32_t> bad{42};
  EXPECT_THAT(ReadMember(*doc, "bad_gaps", bad), IsError("bad_gaps[1]: cannot unmarshal number -1 into uint32"));
  EXPECT_EQ(bad, std::vector<uint32_t>{42});
  EXPECT_THAT(ReadMember(*doc, "nolist", bad), IsError("nolist: cannot unmarshal object into list"));
  std::vector<std::string> names;
  EXPECT_OK(ReadMember(*doc, "names", names));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  std::vector<std::vector<int64_t>> nested;
  EXPECT_OK(ReadMember(*doc, "nested", nested));
  EXPECT_EQ(nested, (std::vector<std::vector<int64_t>>{{1}, {2, 3}}));
  // A null in place of the whole list leaves the target alone, unlike a null element in gaps
  // above, which becomes 0.
  std::vector<int64_t> nullList{1};
  EXPECT_OK(ReadMember(*doc, "null_list", nullList));
  EXPECT_EQ(nullList, std::vector<int64_t>{1});

  std::optional<int64_t> opt, optNull, optAbsent;
  EXPECT_OK(ReadMember(*doc, "opt", opt));
  EXPECT_OK(ReadMember(*doc, "opt_null", optNull));
  EXPECT_OK(ReadMember(*doc, "opt_absent", optAbsent));
  EXPECT_EQ(opt, std::optional<int64_t>(0));  // a present zero is kept
  EXPECT_FALSE(optNull.has_value());
  EXPECT_FALSE(optAbsent.has_value());

  std::map<std::string, int> map;
  EXPECT_OK(ReadMember(*doc, "map", map));
  // The repeated key a was already reduced to its last value, 3, by the parser, before the map
  // reader saw it.
  EXPECT_EQ(map, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
  EXPECT_THAT(ReadMember(*doc, "bad_map", map), IsError("bad_map: x: cannot unmarshal string into int32"));
}

// A nested record, read the way record decoders are meant to be written.
struct Marker {
  int64_t timestamp = 0;
  std::string contentHash;
};
// The optional marker lets a caller tell a record without a marker from one whose marker holds
// default values.
struct Entry {
  std::string account;
  std::optional<Marker> marker;
  std::vector<Marker> history;
};

// Null passes ExpectObject and has no members, so it leaves out as it was. Fields are written one
// by one: if content_hash fails, timestamp may already have changed. The callers here therefore
// pass in a fresh Marker.
[[nodiscard]] Status ReadMarker(const Json& v, Marker& out) {
  RETURN_IF_ERROR(ExpectObject(v));
  RETURN_IF_ERROR(ReadMember(v, "timestamp", out.timestamp));
  RETURN_IF_ERROR(ReadMember(v, "content_hash", out.contentHash));
  return Ok();
}

[[nodiscard]] Status ReadEntry(const Json& v, Entry& out) {
  RETURN_IF_ERROR(ExpectObject(v));
  RETURN_IF_ERROR(ReadMember(v, "account", out.account));
  // The callback is not run for an absent or null member, so out.marker stays empty then. The
  // marker is assigned after its reader has succeeded, so a bad one never ends up half read in the
  // entry.
  RETURN_IF_ERROR(ReadMember(v, "marker", [&](const Json& m) -> Status {
    Marker marker;
    RETURN_IF_ERROR(ReadMarker(m, marker));
    out.marker = marker;
    return Ok();
  }));
  RETURN_IF_ERROR(ReadMember(v, "history", [&](const Json& list) -> Status {
    // The callback receives any value that is not null, so it has to check the kind itself before
    // going through the elements.
    if (!list.is_array()) return std::unexpected(Error("want a list"));
    for (size_t i = 0; i < list.size(); ++i) {
      Marker m;
      if (auto st = ReadMarker(list[i], m); !st) {
        // The bracketed index is what lets ReadMember put the name directly in front, giving
        // history[1]: timestamp: and so on.
        return std::unexpected(Wrapf(st.error(), "[{}]", i));
      }
      // Elements are appended straight to the entry. Those before a failing one remain there, and
      // reading into an entry that already has a history extends it.
      out.history.push_back(m);
    }
    return Ok();
  }));
  return Ok();
}

// Found by argument-dependent lookup, so Marker works inside lists too.
[[nodiscard]] Status ReadValue(const Json& v, Marker& out) { return ReadMarker(v, out); }

TEST(JsonReadTest, RecordsWithTheirOwnReader) {
  auto doc = ParseJson(R"({"markers":[{"timestamp":1},null,{"timestamp":3,"content_hash":"c"}],
                          "by_name":{"x":{"timestamp":"bad"}}})");
  ASSERT_OK(doc);
  // The list reader calls the ReadValue for Marker on each element. The null in the middle reads
  // as an object without members, so it yields a default Marker and still takes up its place in
  // the list.
  std::vector<Marker> markers;
  ASSERT_OK(ReadMember(*doc, "markers", markers));
  ASSERT_EQ(markers.size(), 3u);
  EXPECT_EQ(markers[0].timestamp, 1);
  EXPECT_EQ(markers[1].timestamp, 0);
  EXPECT_EQ(markers[2].contentHash, "c");
  std::map<std::string, Marker> byName;
  EXPECT_THAT(ReadMember(*doc, "by_name", byName),
              IsError("by_name: x: timestamp: cannot unmarshal string into int64"));
}

TEST(JsonReadTest, NestedRecords) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"account":"A","marker":{"timestamp":5,"content_hash":"ab"},"extra":[1]})", ""},
      {R"({"account":"A"})", ""},
      {R"({"account":"A","marker":null,"history":null})", ""},
      {R"({"marker":{"timestamp":"5"}})", "marker: timestamp: cannot unmarshal string into int64"},
      {R"({"marker":[1]})", "marker: cannot unmarshal array into object"},
      {R"({"history":[{"timestamp":1},{"timestamp":1.5}]})",
       "history[1]: timestamp: cannot unmarshal number 1.5 into int64"},
      {R"({"history":{}})", "history: want a list"},
      {R"([1])", "cannot unmarshal array into object"},
      {R"("text")", "cannot unmarshal string into object"},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.in);
    ASSERT_OK(doc) << c.in;
    // A new Entry for each row, because ReadEntry adds to history and would otherwise carry over
    // elements from earlier rows.
    Entry e;
    if (c.error.empty()) {
      EXPECT_OK(ReadEntry(*doc, e)) << c.in;
    } else {
      EXPECT_THAT(ReadEntry(*doc, e), IsError(c.error)) << c.in;
    }
  }

  // Matching without regard to case has to work in the nested record too, where TimeStamp fills
  // timestamp. The empty object in history gives an element with default values.
  auto doc = ParseJson(R"({"ACCOUNT":"A","Marker":{"TimeStamp":5,"content_hash":"ab"},
                          "history":[{"timestamp":1},{}]})");
  ASSERT_OK(doc);
  Entry e;
  ASSERT_OK(ReadEntry(*doc, e));
  EXPECT_EQ(e.account, "A");
  ASSERT_TRUE(e.marker.has_value());
  EXPECT_EQ(e.marker->timestamp, 5);
  EXPECT_EQ(e.marker->contentHash, "ab");
  ASSERT_EQ(e.history.size(), 2u);
  EXPECT_EQ(e.history[0].timestamp, 1);
  EXPECT_EQ(e.history[1].timestamp, 0);

  // A member name that only differs beyond ASCII letter case does not match.
  EXPECT_EQ(FindMember(*doc, "account "), nullptr);
  // A value that is not an object gives nullptr here and not an error; ReadMember guards against
  // that by calling ExpectObject first.
  EXPECT_EQ(FindMember(Json::array(), "account"), nullptr);
}

}  // namespace
}  // namespace base
