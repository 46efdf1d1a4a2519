/*
 * Checks the reader through text: many tests pass a Lua snippet to ParseAndDescribe and compare
 * one string, either the description of the globals or "error: " and the message. A description
 * lists a table's positional items under a:, its integer keys under i: and its string keys under
 * s:, and leaves empty parts out. The case tables fix what is accepted, what is refused and at
 * which position. Two of the shallow tests read the same input with and without ShallowKeys, so
 * the full read serves as the reference. The last tests call ParseLua directly and look at the
 * values themselves.
 */
#include "internal/lua/luaparser.h"

#include <charconv>
#include <string>

#include "internal/lua/lua_testutil.h"
#include "internal/testing/testing.h"

namespace lua {
namespace {

// In the table of refused inputs, want leaves out the leading "error: ", which the loop over that
// table adds.
struct Case {
  std::string input;
  std::string want;
};

// depth nested tables, each the only item of the one around it.
std::string Nested(int depth) {
  // Nested(3) is "{{{}}}". A negative depth would become a huge length in the cast to size_t.
  return std::string(static_cast<size_t>(depth), '{') + std::string(static_cast<size_t>(depth), '}');
}
// Builds the expected text from the inside out: the innermost "{}" is wrapped depth - 1 times, so
// depth 2 gives "{a:[{}]}". It fits Nested(depth) from 1 up; for 0 it still returns "{}", while
// Nested returns an empty string.
std::string NestedDescription(int depth) {
  std::string d = "{}";
  for (int i = 1; i < depth; ++i) d = "{a:[" + d + "]}";
  return d;
}

// The table cases fix how keys are sorted into parts. A float key with an integral value in range
// becomes an integer key ([2.0] is 2, [-0.0] is 0), while 1.5, 1e300 and booleans become string
// keys, so [true] and ["true"] are the same field and the later one wins. An explicit [1] stays
// apart from the first positional item. A nil value stores nothing and erases nothing: { a = 1, a
// = nil } keeps 1.
TEST(ParseLuaTest, Accepts) {
  // Decimal integers beyond 64 bits turn into floats, so 9223372036854775808 reads as
  // 9.223372036854776e+18, but leading zeros do not count towards the size. A block comment that
  // is never closed runs to the end of the input, and "--[==[" opens only a line comment.
  const Case cases[] = {
      // Top level.
      {"x = 1", "x=i:1"},
      {"x = nil", "x=nil"},
      {"a = 1 b = 2", "a=i:1 b=i:2"},
      {"a = 1; b = 2;", "a=i:1 b=i:2"},
      {"a = 1\nb = 2\na = 3", "a=i:3 b=i:2"},
      {"nil = 1", "nil=i:1"},
      {"_Under_1 = true", "_Under_1=true"},
      {"\xEF\xBB\xBFx = false", "x=false"},
      {"\r\n\tx\t=\r\n1", "x=i:1"},
      // Comments.
      {"-- note\nx = 1 -- after\n", "x=i:1"},
      {"--[[ block\nspanning ]] x = --[[ inline ]] 1", "x=i:1"},
      {"--[==[ a line comment\nx = 1", "x=i:1"},
      {"x = 1 --[[ never closed\ny = 2", "x=i:1"},
      {"x = { 1 --[[ skipped userdata ]], nil --[[ skipped ]] }", "x={a:[i:1 nil]}"},
      // Table parts stay apart.
      {"t = { \"a\", [1] = \"b\", [2.0] = \"c\", [1.5] = \"d\", [true] = \"e\", x = \"f\", [\"x\"] = \"g\" }",
       "t={a:[\"a\"] i:[1=\"b\" 2=\"c\"] s:[\"1.5\"=\"d\" \"true\"=\"e\" \"x\"=\"g\"]}"},
      {"t = { [\"1\"] = 1, [1] = 2, [false] = 3 }", "t={i:[1=i:2] s:[\"1\"=i:1 \"false\"=i:3]}"},
      {"t = { [-5] = 1, [0] = 2, [1e300] = 3, [-0.0] = 4 }", "t={i:[-5=i:1 0=i:4] s:[\"1e+300\"=i:3]}"},
      {"t = { 1, nil, 3 }", "t={a:[i:1 nil i:3]}"},
      {"t = { [1] = nil, a = nil, [{}] = nil, [nil] = nil }", "t={}"},
      {"t = { a = 1, a = nil }", "t={s:[\"a\"=i:1]}"},
      {"t = { a = 1, [\"a\"] = 2 }", "t={s:[\"a\"=i:2]}"},
      // Sibling records: a key given twice keeps its later value, whatever
      // keys the records before gave at the same places.
      {"t = { { a = 1, b = 2 }, { a = 3, a = 4 }, { a = 5, b = 6 } }",
       "t={a:[{s:[\"a\"=i:1 \"b\"=i:2]} {s:[\"a\"=i:4]} {s:[\"a\"=i:5 \"b\"=i:6]}]}"},
      {"t = { { a = 1, b = 2 }, { a = 3, b = 4 }, { a = 5, a = 6, b = 7 }, { b = 8, b = 9 } }",
       "t={a:[{s:[\"a\"=i:1 \"b\"=i:2]} {s:[\"a\"=i:3 \"b\"=i:4]} {s:[\"a\"=i:6 \"b\"=i:7]} {s:[\"b\"=i:9]}]}"},
      {"t = { { a = nil, a = 1 }, { a = 2, a = 3 }, { [\"a\"] = 4, [\"a\"] = 5 } }",
       "t={a:[{s:[\"a\"=i:1]} {s:[\"a\"=i:3]} {s:[\"a\"=i:5]}]}"},
      {"t = { { a = 1, b = 2, c = 3 }, { a = 4, b = 5, c = 6 }, { a = 7, b = 8, [\"a\"] = 9 } }",
       "t={a:[{s:[\"a\"=i:1 \"b\"=i:2 \"c\"=i:3]} {s:[\"a\"=i:4 \"b\"=i:5 \"c\"=i:6]} {s:[\"a\"=i:9 \"b\"=i:8]}]}"},
      {"t = { { [true] = 1, [\"true\"] = 2 }, { [\"true\"] = 3, [true] = 4 } }",
       "t={a:[{s:[\"true\"=i:2]} {s:[\"true\"=i:4]}]}"},
      {"t = { 1, 2, }", "t={a:[i:1 i:2]}"},
      {"t = { 1; 2; }", "t={a:[i:1 i:2]}"},
      {"t = { true, false, nil, nil = 1, true = 2 }", "t={a:[true false nil] s:[\"nil\"=i:1 \"true\"=i:2]}"},
      {"t = { x --[[c]] = 1, y -- c\n= 2 }", "t={s:[\"x\"=i:1 \"y\"=i:2]}"},
      {"t = {{}, {{}}}", "t={a:[{} {a:[{}]}]}"},
      {"t = " + Nested(32), "t=" + NestedDescription(32)},
      // Numbers.
      {"n = { 0, -0, 007, 123456789012345678, 9223372036854775807, -9223372036854775808 }",
       "n={a:[i:0 i:0 i:7 i:123456789012345678 i:9223372036854775807 i:-9223372036854775808]}"},
      {"n = { 9223372036854775808, -9223372036854775809, 00000000000000000000042 }",
       "n={a:[f:9.223372036854776e+18 f:-9.223372036854776e+18 i:42]}"},
      {"n = { 0x7fffffffffffffff, -0x10, 0X1F, 0x0000000000000000000001, -0x8000000000000000 }",
       "n={a:[i:9223372036854775807 i:-16 i:31 i:1 i:-9223372036854775808]}"},
      {"n = { 1e2, 1E+2, .5, 5., -.5, 0.1, -1353.200073242188, 2.7213970157994e+16 }",
       "n={a:[f:100 f:100 f:0.5 f:5 f:-0.5 f:0.1 f:-1353.200073242188 f:2.7213970157994e+16]}"},
      {"n = { 1e308, 2.5e-320, 1e-400, -1e-400, 0.0, -0.0 }", "n={a:[f:1e+308 f:2.5e-320 f:0 f:-0 f:0 f:-0]}"},
      // Strings.
      {"s = { \"\", '', 'say \"hi\"', \"it's\" }", "s={a:[\"\" \"\" \"say \\\"hi\\\"\" \"it's\"]}"},
      {"s = \"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\\'\"", "s=\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"'\""},
      {"s = \"\\097\\65\\0651\\255\\0\"", "s=\"aAA1\\xff\\x00\""},
      {"s = \"a\\\nb\\\r\nc\\\rd\"", "s=\"a\\nb\\nc\\nd\""},
      {"s = \"raw\x01\t\x7f\xff\xc3\xa9\"", "s=\"raw\\x01\\t\\x7f\\xffé\""},
      {"s = \"--[[ not a comment ]]\"", "s=\"--[[ not a comment ]]\""},
  };
  for (const Case& c : cases) {
    // The expectation below is the same line for each case, so the trace is what names the input
    // that failed.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseAndDescribe(c.input), c.want);
  }
}

// Lines and columns start at 1 and columns count bytes: in the case with a two-byte character
// between quotes, the '#' after it is at column 10. A byte order mark at the start takes no
// column. Errors found after a token point just past it, so the unterminated "abc in an input of 8
// bytes is reported at column 9.
TEST(ParseLuaTest, RefusesWithPositionedMessage) {
  // A table used as a key counts towards the nesting limit: the outer table and the 32 in its key
  // make 33, refused at the last opening brace, column 38. A key of an unsupported kind is refused
  // only after its value is read, so [nil] = 1 is reported at the closing brace. A byte above 0x7f
  // is quoted as the character with that number, so 0xc3 appears as the two bytes c3 83. The
  // 401-byte number is cut to its first and last 100 bytes, which leaves out 201.
  const Case cases[] = {
      // Nothing assigned.
      {"", "lua: empty input (no top-level assignments)"},
      {" \t\r\n ", "lua: empty input (no top-level assignments)"},
      {"-- only a comment\n", "lua: empty input (no top-level assignments)"},
      {"\xEF\xBB\xBF", "lua: empty input (no top-level assignments)"},
      {"--[[ x = 1", "lua: empty input (no top-level assignments)"},
      // Top level.
      {"x = 1, y = 2", "lua:1:6: expected identifier, got ','"},
      {"x = 1;; y = 2", "lua:1:7: expected identifier, got ';'"},
      {"local x = 1", "lua:1:7: expected '=' after \"local\""},
      {"return x", "lua:1:8: expected '=' after \"return\""},
      {"a.b = 1", "lua:1:2: expected '=' after \"a\""},
      {"a[1] = 1", "lua:1:2: expected '=' after \"a\""},
      {"x  ", "lua:1:4: expected '=' after \"x\""},
      {"x = 1 2", "lua:1:7: expected identifier, got '2'"},
      {"x = 1 \xc3\xa9", "lua:1:7: expected identifier, got '\xc3\x83'"},
      {"\xEF\xBB\xBF x = #", "lua:1:6: unexpected character '#'"},
      {"x \xEF\xBB\xBF= 1", "lua:1:3: expected '=' after \"x\""},
      // Values.
      {"x =", "lua:1:4: unexpected EOF, expected value"},
      {"x = -- nothing", "lua:1:15: unexpected EOF, expected value"},
      {"\n\nabcdefghijk = #", "lua:3:15: unexpected character '#'"},
      {"x = ChatFrame1,", "lua:1:15: unexpected identifier \"ChatFrame1\" (expressions/references not supported)"},
      {"x = f(1)", "lua:1:6: unexpected identifier \"f\" (expressions/references not supported)"},
      {"x = +1", "lua:1:5: unexpected character '+'"},
      {"x = [[long]]", "lua:1:5: unexpected character '['"},
      {"x = (1)", "lua:1:5: unexpected character '('"},
      {"x = \x01", "lua:1:5: unexpected character '\\x01'"},
      {"x = '\\'", "lua:1:8: unterminated string literal"},
      {"x = 1\r\ny = #", "lua:2:5: unexpected character '#'"},
      {"x = \"\xc3\xa9\" #", "lua:1:10: expected identifier, got '#'"},
      {"--[[ a\nb ]] x = #", "lua:2:10: unexpected character '#'"},
      // Tables.
      {"x = {", "lua:1:6: unexpected EOF inside table (missing '}')"},
      {"x = {1", "lua:1:7: unexpected EOF inside table (missing '}')"},
      {"x = {1 2}", "lua:1:8: expected ',', ';' or '}' in table, got '2'"},
      {"x = {12abc}", "lua:1:8: expected ',', ';' or '}' in table, got 'a'"},
      {"x = {1,,2}", "lua:1:8: unexpected character ','"},
      {"x = {,}", "lua:1:6: unexpected character ','"},
      {"x = {[1 = 2}", "lua:1:9: expected ']' after table key"},
      {"x = {[1", "lua:1:8: expected ']' after table key"},
      {"x = {[1] 2}", "lua:1:10: expected '=' after table key"},
      {"x = {[1]", "lua:1:9: expected '=' after table key"},
      {"x = {[{}] = 1}", "lua:1:14: unsupported table key kind"},
      {"x = {[nil] = 1}", "lua:1:15: unsupported table key kind"},
      {"x = {a = }", "lua:1:10: unexpected character '}'"},
      {"x = {\n  foo\n}", "lua:2:6: unexpected identifier \"foo\" (expressions/references not supported)"},
      {"x = {\n\t[\"auraspellids\"] = \n\t},", "lua:3:2: unexpected character '}'"},
      {"x = " + Nested(33), "lua:1:37: table nesting exceeds maximum depth 32"},
      {"x = {[" + Nested(32) + "] = 1}", "lua:1:38: table nesting exceeds maximum depth 32"},
      // Strings.
      {"x = \"abc", "lua:1:9: unterminated string literal"},
      {"x = 'a\"", "lua:1:8: unterminated string literal"},
      {"x = \"a\nb\"", "lua:2:1: unescaped newline in string literal"},
      {"x = \"a\rb\"", "lua:1:8: unescaped newline in string literal"},
      {"x = \"\\", "lua:1:7: unterminated escape sequence in string"},
      {"x = \"\\x41\"", "lua:1:8: invalid escape sequence \\x"},
      {"x = \"\\z\"", "lua:1:8: invalid escape sequence \\z"},
      {"x = \"\\u{41}\"", "lua:1:8: invalid escape sequence \\u"},
      {"x = \"\\ \"", "lua:1:8: invalid escape sequence \\ "},
      {"x = \"\\\xc3\"", "lua:1:8: invalid escape sequence \\\xc3\x83"},
      {"x = \"\\256\"", "lua:1:10: decimal escape \\256 out of byte range"},
      {"x = \"\\999\"", "lua:1:10: decimal escape \\999 out of byte range"},
      // Numbers.
      {"x = -", "lua:1:6: unexpected EOF in number"},
      {"x = 0x", "lua:1:7: invalid hex literal"},
      {"x = 0xg", "lua:1:7: invalid hex literal"},
      {"x = 0x8000000000000000", "lua:1:23: invalid hex number \"0x8000000000000000\": value out of range"},
      {"x = -0x8000000000000001", "lua:1:24: invalid hex number \"-0x8000000000000001\": value out of range"},
      {"x = 0x10000000000000000", "lua:1:24: invalid hex number \"0x10000000000000000\": value out of range"},
      {"x = .", "lua:1:6: invalid number"},
      {"x = -.", "lua:1:7: invalid number"},
      {"x = - 1", "lua:1:6: invalid number"},
      {"x = -a", "lua:1:6: invalid number"},
      {"x = 1e", "lua:1:7: invalid exponent in number"},
      {"x = 1e+", "lua:1:8: invalid exponent in number"},
      {"x = 1.5E-x", "lua:1:10: invalid exponent in number"},
      {"x = 1e999", "lua:1:10: invalid number \"1e999\": value out of range"},
      {"x = -1.5e309", "lua:1:13: invalid number \"-1.5e309\": value out of range"},
      {"x = 0.0001e313", "lua:1:15: invalid number \"0.0001e313\": value out of range"},
      {"x = 1" + std::string(400, '0'),
       // A long token is quoted as an excerpt.
       "lua:1:406: invalid number \"1" + std::string(99, '0') + "...[201 bytes left out]..." + std::string(100, '0') +
           "\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseAndDescribe(c.input), "error: " + c.want);
  }
}

// ParseOptions keeps only a span of these keys, so the array must outlive the options; at
// namespace scope it does.
constexpr std::string_view kShallow[] = {"m", "market_data"};
constexpr ParseOptions kShallowOptions{.ShallowKeys = kShallow};

// The option reaches exactly one level: a listed key must be a field of a table assigned to a
// global. A global that is itself named m, or an m deeper down or inside a positional item, is
// read in full.
TEST(ParseLuaShallowTest, BuildsTheShallowKeysValuesWithoutTheirTables) {
  // In the first case the item {2} becomes nil but keeps its place, giving [i:1 nil], while the
  // keyed fields k and [4] vanish because their values are tables. The table under n is not listed
  // and stays whole.
  const Case cases[] = {
      {"db = { m = { 1, {2}, k = {3}, [4] = {}, s = 'x', [5] = 6 }, n = { {1} } }",
       "db={s:[\"m\"={a:[i:1 nil] i:[5=i:6] s:[\"s\"=\"x\"]} \"n\"={a:[{a:[i:1]}]}]}"},
      {"db = { [\"market_data\"] = { [\"items\"] = { [7] = { p = 1 } }, [\"updated_at\"] = 9 } }",
       "db={s:[\"market_data\"={s:[\"updated_at\"=i:9]}]}"},
      {"db = { m = 5 }", "db={s:[\"m\"=i:5]}"},
      {"db = { m = { { { 1 } } } }", "db={s:[\"m\"={a:[nil]}]}"},
      // Only the fields of the globals' own tables.
      {"m = { {1} }", "m={a:[{a:[i:1]}]}"},
      {"db = { x = { m = { {1} } } }", "db={s:[\"x\"={s:[\"m\"={a:[{a:[i:1]}]}]}]}"},
      {"db = { { m = { {1} } } }", "db={a:[{s:[\"m\"={a:[{a:[i:1]}]}]}]}"},
      // A key for a skipped table is refused only when its value is not nil,
      // as a table key is.
      {"db = { m = { [{}] = nil, [{1}] = nil } }", "db={s:[\"m\"={}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseAndDescribe(c.input, kShallowOptions), c.want);
  }
}

// Guards the promise that skipping a table checks it as strictly as building it, down to line and
// column.
TEST(ParseLuaShallowTest, RefusesWhatTheFullReadRefusesWithTheSameMessage) {
  // Bodies put inside a skipped table, at the start of a line after others.
  const std::string bodies[] = {
      "[{}] = 1", "[nil] = 1", "[{1}] = 'x'", "1 2", "12abc", "1,,2", ",", "[1 = 2", "[1", "[1] 2", "a = ", "foo",
      "f(1)", "+1", "[[long]]", "#", "\"abc", "'a\"", "\"a\nb\"", "\"a\rb\"", "\"\\", "\"\\x41\"", "\"\\256\"",
      "\"\\999\"", "-", "0x", "0xg", "0x8000000000000000", "-0x8000000000000001", ".", "-.", "- 1", "1e", "1.5E-x",
      "1e999", "-1.5e309", "1" + std::string(400, '0'), "{", "{1", "{[\"k\"] = }",
      "[\"k\"] = {\n\t[\"auraspellids\"] = \n\t},", "[\"a\\\nb\"] = 1 1", "k = 'x' --[[ c\n ]] 2", Nested(31),
      Nested(32), "[" + Nested(31) + "] = 1", "\"\xc3\xa9\" #", "\\", "a = 1, b",
      // The game's own line shapes, broken late.
      "[\"k\"] = 1,,", "[5] = 1 2", "[\"k\"] = 1e999,", "[12] = 0x8000000000000000,", "[\"k\"] = {",
      "[7] = {\n\t[\"q\"] = 1,,\n}", "[1234567890123456789] = { [\"k\"] = 1, }, [2] = {,}", "[\"k\"] = -,",
      "[\"k\"] = 12345678901234567890123,,", "[3] = " + Nested(30) + ","};
  for (const std::string& body : bodies) {
    // Each body is tried twice: as the content of a table inside m, on the third line after a
    // sibling, and as the value of the field k. The first form adds three levels of nesting, so
    // Nested(31) is already too deep there; the second adds two, which makes 33 and is refused as
    // well.
    for (const std::string& input :
         {"db = { m = {\n\t{ 1, 2 },\n\t{ " + body + " }\n} }", "db = { m = { [1] = { x = 1 }, k = " + body + " } }"}) {
      SCOPED_TRACE(input);
      const std::string full = ParseAndDescribe(input);
      // A body that the full read accepts would not test a refusal, so the test stops here and
      // prints what came out.
      ASSERT_TRUE(full.starts_with("error: lua:")) << full;
      EXPECT_EQ(ParseAndDescribe(input, kShallowOptions), full);
    }
  }
}

// The counterpart for valid input. Nested(29) sits inside three tables, which makes exactly the 32
// levels allowed.
TEST(ParseLuaShallowTest, AcceptsWhatTheFullReadAccepts) {
  const std::string bodies[] = {
      "1, -2, 0x1F, -0x8000000000000000, 1.5, .5, 5., 1e2, 1e-400, 9223372036854775808, 0.0001e-313",
      "'', \"\", 'say \"hi\"', \"\\097\\65\\255\\0\", \"a\\\nb\\\r\nc\", \"--[[ no comment ]]\"",
      "[\"k\"] = 1; k2 = nil; [true] = false, [1.5] = {}, [2.0] = {}; nil, true",
      "--[[ a\nb ]] -- c\n\t{ [1] = { [\"x\"] = { 'deep' } } }, {}, {{}}", Nested(29)};
  for (const std::string& body : bodies) {
    // The field n and the global after come behind the skipped tables, so a skip that ended at the
    // wrong byte would change or lose them.
    const std::string input = "db = { m = {\n\t{ " + body + " },\n}, n = 1 }\nafter = 2";
    SCOPED_TRACE(input);
    auto full = ParseLua(input);
    ASSERT_OK(full);
    auto shallow = ParseLua(input, kShallowOptions);
    ASSERT_OK(shallow);
    std::string want;
    // The expected tree is derived from the full read by ShallowTree, not written by hand. Both
    // strings are joined in iteration order, so the order of the globals is compared too.
    for (const auto& [name, value] : ShallowTree(*full, kShallow)) want += name + "=" + Describe(value) + " ";
    std::string got;
    for (const auto& [name, value] : *shallow) got += name + "=" + Describe(value) + " ";
    EXPECT_EQ(got, want);
  }
}

// The exponents of 20 and more digits do not fit a 64-bit integer. Values too small for a double
// become 0, while values too large are refused.
TEST(ParseLuaTest, HugeExponentsAndTinyValues) {
  EXPECT_EQ(ParseAndDescribe("x = 0.000001e-99999999999999999999"), "x=f:0");
  EXPECT_EQ(ParseAndDescribe("x = 1e-99999999999999999999999"), "x=f:0");
  EXPECT_EQ(ParseAndDescribe("x = 0." + std::string(500, '0') + "1"), "x=f:0");
  // This is the smallest positive double, which must not be rounded to 0; its shortest form is
  // 5e-324.
  EXPECT_EQ(ParseAndDescribe("x = 4.9406564584124654e-324"), "x=f:5e-324");
  EXPECT_EQ(ParseAndDescribe("x = 1e99999999999999999999"),
            "error: lua:1:27: invalid number \"1e99999999999999999999\": value out of range");
}

TEST(ParseLuaTest, IntegersOfEveryLength) {
  // Digits are read in groups; check every length, with a sign, with leading
  // zeros, inside a table and at the very end of the input.
  std::string digits;
  // 19 digits is the longest length here that still fits: the last value, 7418529630741852963, is
  // below the int64_t maximum of 9223372036854775807.
  for (int len = 1; len <= 19; ++len) {
    // digits grows by one in each round: 7, 74, 741, 7418. The first digit is never 0, so the
    // length is also the number of significant digits.
    digits += static_cast<char>('0' + (len * 7) % 10);
    int64_t want = 0;
    // The result code can be ignored because the text holds only digits and its value is in range.
    std::from_chars(digits.data(), digits.data() + digits.size(), want);
    for (const std::string& text : {digits, "-" + digits, "000" + digits}) {
      SCOPED_TRACE(text);
      const int64_t value = text[0] == '-' ? -want : want;
      EXPECT_EQ(ParseAndDescribe("x = " + text), "x=i:" + std::to_string(value));
      // Here the number is followed by a comma and then by a brace, whereas above it ends with the
      // input.
      EXPECT_EQ(ParseAndDescribe("x = {" + text + ", " + text + "}"),
                "x={a:[i:" + std::to_string(value) + " i:" + std::to_string(value) + "]}");
    }
  }
}

// Copying a LuaValue that holds a table shares the table, so a change made through the copy shows
// in the globals.
TEST(ParseLuaTest, GlobalHoldsTheParsedTableByReference) {
  auto globals = ParseLua("db = { inner = { 1 } }");
  ASSERT_OK(globals);
  LuaValue db = globals->at("db");
  // Holding the pointer itself keeps the inner table reachable whatever later happens to the entry
  // it came from.
  LuaTablePtr inner = Get(db.Table, "inner")->Table;
  inner->Array.push_back(LuaValue::OfInt(2));
  db.Table->Entries.insert_or_assign("added", LuaValue::OfBool(true));
  // Describes the value in globals, not the changed copy; "added" comes first because the string
  // keys are listed in byte order.
  EXPECT_EQ(Describe(globals->at("db")), "{s:[\"added\"=true \"inner\"={a:[i:1 i:2]}]}");
}

// The table holds one item of each of five kinds, and the fields that do not belong to an item's
// kind must keep their empty defaults.
TEST(ParseLuaTest, ValuesHandedOutHaveOnlyTheirOwnField) {
  auto globals = ParseLua("t = { 'x', 2.5, 7, true, {} }");
  ASSERT_OK(globals);
  const LuaTablePtr& t = globals->at("t").Table;
  for (const LuaValue& v : t->Array) {
    // The equality works because the only boolean in the input is true; a false item would fail
    // it.
    EXPECT_EQ(v.Bool, v.Kind == KindBool);
    // Each of these lines reads as "of this kind, or else empty": the item 2.5 passes here because
    // its Int is 0.
    EXPECT_TRUE(v.Kind == KindInt || v.Int == 0);
    EXPECT_TRUE(v.Kind == KindFloat || v.Float == 0);
    EXPECT_TRUE(v.Kind == KindString || v.Str.empty());
    EXPECT_TRUE(v.Kind == KindTable || !v.Table);
  }
}

}  // namespace
}  // namespace lua
