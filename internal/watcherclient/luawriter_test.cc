/*
 * Tests the Lua writer by its exact text and by reading that text back. Rewrite sends Lua source
 * through the parser and the writer, so the layout cases depend on both. The remaining tests call
 * the writer's functions directly for names, null tables and indentation, and compare the parsed
 * models before and after a round trip.
 */
#include <string>

#include "internal/testing/testing.h"
#include "internal/watcherclient/lua_testutil.h"
#include "internal/watcherclient/luaparser.h"

namespace watcherclient {
namespace {

// The text of one assignment of the global x, parsed from Lua source.
std::string Rewrite(const std::string& source) {
  auto globals = ParseLua(source);
  // Errors come back as text, so a failed parse or write shows up in the comparison as a readable
  // mismatch. Each source has to assign x, the one global that is looked up.
  if (!globals) return "error: " + globals.error().message();
  auto text = FormatLuaAssignment("x", globals->at("x"));
  if (!text) return "error: " + text.error().message();
  return *text;
}

TEST(FormatLuaAssignmentTest, Layout) {
  const std::pair<std::string, std::string> cases[] = {
      {"x = nil", "\nx = nil\n"},
      {"x = -5", "\nx = -5\n"},
      {"x = -9223372036854775808", "\nx = -9223372036854775808\n"},
      {"x = true", "\nx = true\n"},
      {"x = {}", "\nx = {}\n"},
      {"x = { nil, a = nil }", "\nx = {\n\tnil,\n}\n"},
      {"x = {1, 2}", "\nx = {\n\t1,\n\t2,\n}\n"},
      {"x = { 0.5, 100.0, 1234567.0, 0.00001, 1e21, -0.0 }",
       "\nx = {\n\t0.5,\n\t100,\n\t1.234567e+06,\n\t1e-05,\n\t1e+21,\n\t-0,\n}\n"},
      // Positional items, then integer keys ascending, then string keys by byte.
      {"x = { b = 1, B = 2, _ = 3, a = 4, ab = 5, [10] = 6, [-1] = 7, [2] = 8, 'first', [\"\\255\"] = 9 }",
       "\nx = {\n\t\"first\",\n\t[-1] = 7,\n\t[2] = 8,\n\t[10] = 6,\n\t[\"B\"] = 2,\n\t[\"_\"] = 3,\n\t[\"a\"] = 4,"
       "\n\t[\"ab\"] = 5,\n\t[\"b\"] = 1,\n\t[\"\xff\"] = 9,\n}\n"},
      {"x = { 'x', [1] = 'y' }", "\nx = {\n\t\"x\",\n\t[1] = \"y\",\n}\n"},
      // Nested tables open on the key's line and close indented like it.
      {"x = { format_version = 1, item_name_gaps = { 123, 45 }, market_houses = {} }",
       "\nx = {\n\t[\"format_version\"] = 1,\n\t[\"item_name_gaps\"] = {\n\t\t123,\n\t\t45,\n\t},\n"
       "\t[\"market_houses\"] = {},\n}\n"},
      {"x = { { { 'deep' } } }", "\nx = {\n\t{\n\t\t{\n\t\t\t\"deep\",\n\t\t},\n\t},\n}\n"},
      // Strings: only these escapes; every other byte unchanged.
      {"x = '\\a1'", "\nx = \"\\0071\"\n"},
      {"x = 'it\\'s\\n\\t'", "\nx = \"it's\\n\\t\"\n"},
      {"x = '\\0\\r\"\\\\\\27\\31 \\127\\128\\255'", "\nx = \"\\000\\r\\\"\\\\\\027\\031 \x7f\x80\xff\"\n"},
  };
  // The trace prints the Lua source of the failing case, since the expectation is the same line
  // for each of them.
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(Rewrite(source), want);
  }
}

TEST(FormatLuaAssignmentTest, RefusesNamesThatAreNotIdentifiers) {
  // The last name is a letter outside ASCII in UTF-8; its bytes are neither A-Z, a-z nor an
  // underscore, so it is refused.
  for (const char* name : {"", "1abc", "a-b", "a b", "\xc3\xa9"}) {
    auto text = FormatLuaAssignment(name, LuaValue::OfInt(1));
    EXPECT_THAT(text, IsError("invalid lua variable name " + base::Quote(name))) << name;
  }
  for (const char* name : {"_a1", "nil", "AmbervaleDB", "Z"}) {
    // A default LuaValue is written as nil, which keeps the expected text the same but for the
    // name.
    auto text = FormatLuaAssignment(name, LuaValue{});
    ASSERT_OK(text);
    EXPECT_EQ(*text, std::string("\n") + name + " = nil\n");
  }
}

TEST(FormatLuaAssignmentTest, NullOrEmptyTableIsBraces) {
  std::string buf;
  formatLuaTable(buf, nullptr, 0);
  // Level 3 leaves no trace: an empty table returns before any indentation is written. The
  // formatters append to buf without clearing it, hence three pairs of braces at the end.
  formatLuaTable(buf, newLuaTable(), 3);
  formatLuaValue(buf, LuaValue{.Kind = KindTable}, 0);
  EXPECT_EQ(buf, "{}{}{}");
  writeIndent(buf, 0);
  // A negative count must add nothing; converted to size_t it would be an enormous length.
  writeIndent(buf, -2);
  writeIndent(buf, 2);
  EXPECT_EQ(buf, "{}{}{}\t\t");
}

TEST(FormatLuaAssignmentTest, ReadsBackToTheSameModel) {
  // The split between positional items and integer keys survives, and an
  // integral float comes back as an integer.
  const std::string source = "x = { 'x', [1] = 'y', 2.0, 2.5, [3] = { nil, 1e300 }, s = '\\0\\1\\255\\n' }";
  auto globals = ParseLua(source);
  ASSERT_OK(globals);
  auto text = FormatLuaAssignment("x", globals->at("x"));
  ASSERT_OK(text);
  auto again = ParseLua(*text);
  ASSERT_OK(again);
  // With true the models compare equal although 2.0 was written as 2 and parsed as an integer;
  // with false that difference of kind counts.
  EXPECT_TRUE(luaValuesEqual(globals->at("x"), again->at("x"), true));
  EXPECT_FALSE(luaValuesEqual(globals->at("x"), again->at("x"), false));
  // Here i: marks an integer and f: a float, so 2.0 shows as i:2 while 2.5 stays a float. The
  // positional "x" and the key [1] stay apart.
  EXPECT_EQ(testing::Describe(again->at("x")),
            "{a:[\"x\" i:2 f:2.5] i:[1=\"y\" 3={a:[nil f:1e+300]}] s:[\"s\"=\"\\x00\\x01\\xff\\n\"]}");
}

}  // namespace
}  // namespace watcherclient
