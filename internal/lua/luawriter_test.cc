#include <string>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/testing/testing.h"

namespace lua {
namespace {

// The text of one assignment of the global x, parsed from Lua source.
std::string Rewrite(const std::string& source) {
  auto globals = ParseLua(source);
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
  for (const auto& [source, want] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(Rewrite(source), want);
  }
}

TEST(FormatLuaAssignmentTest, RefusesNamesThatAreNotIdentifiers) {
  for (const char* name : {"", "1abc", "a-b", "a b", "\xc3\xa9"}) {
    auto text = FormatLuaAssignment(name, LuaValue::OfInt(1));
    EXPECT_THAT(text, IsError("invalid lua variable name " + base::Quote(name))) << name;
  }
  for (const char* name : {"_a1", "nil", "AmbervaleDB", "Z"}) {
    auto text = FormatLuaAssignment(name, LuaValue{});
    ASSERT_OK(text);
    EXPECT_EQ(*text, std::string("\n") + name + " = nil\n");
  }
}

TEST(FormatLuaAssignmentTest, NullOrEmptyTableIsBraces) {
  std::string buf;
  formatLuaTable(buf, nullptr, 0);
  formatLuaTable(buf, newLuaTable(), 3);
  formatLuaValue(buf, LuaValue{.Kind = KindTable}, 0);
  EXPECT_EQ(buf, "{}{}{}");
  writeIndent(buf, 0);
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
  EXPECT_TRUE(luaValuesEqual(globals->at("x"), again->at("x"), true));
  EXPECT_FALSE(luaValuesEqual(globals->at("x"), again->at("x"), false));
  EXPECT_EQ(Describe(again->at("x")),
            "{a:[\"x\" i:2 f:2.5] i:[1=\"y\" 3={a:[nil f:1e+300]}] s:[\"s\"=\"\\x00\\x01\\xff\\n\"]}");
}

// WriteLuaAssignment's pieces joined, and how many there were.
std::pair<std::string, int> WriteInPieces(const LuaValue& value) {
  std::string text;
  int pieces = 0;
  auto st = WriteLuaAssignment("x", value, [&](std::string_view piece) -> base::Status {
    if (piece.empty() || piece.size() > 256 * 1024) return std::unexpected(base::Errorf("piece of {}", piece.size()));
    text.append(piece);
    ++pieces;
    return base::Ok();
  });
  if (!st) return {"error: " + st.error().message(), pieces};
  return {text, pieces};
}

TEST(WriteLuaAssignmentTest, PiecesJoinToTheFormattedText) {
  // Strings larger than one piece, escapes that expand a string fourfold,
  // and nesting as deep as the reader takes, across piece boundaries.
  const std::string plain(700 * 1024, 'a');
  std::string escaped;
  for (int i = 0; i < 300 * 1024; ++i) escaped += static_cast<char>(i % 3 == 0 ? '\1' : (i % 3 == 1 ? '"' : 'z'));
  LuaTablePtr deep = newLuaTable();
  LuaTablePtr inner = deep;
  for (int i = 0; i < 30; ++i) {
    LuaTablePtr next = newLuaTable();
    inner->Array.push_back(LuaValue::OfTable(next));
    inner = next;
  }
  inner->Entries.insert_or_assign(LuaString(escaped), LuaValue::OfString(LuaString(plain)));
  for (int i = 0; i < 50000; ++i) deep->IntEntries.insert_or_assign(i * 7 % 50000, LuaValue::OfFloat(i + 0.5));

  const LuaValue values[] = {LuaValue::OfString(LuaString(plain)), LuaValue::OfString(LuaString(escaped)),
                             LuaValue::OfTable(deep), LuaValue::OfString(LuaString("")), LuaValue{}};
  for (const LuaValue& value : values) {
    auto want = FormatLuaAssignment("x", value);
    ASSERT_OK(want);
    auto [text, pieces] = WriteInPieces(value);
    EXPECT_EQ(text.size(), want->size());
    EXPECT_TRUE(text == *want);
    // Pieces of at most 256 KiB, mostly full ones.
    EXPECT_GE(pieces, static_cast<int>((want->size() + 256 * 1024 - 1) / (256 * 1024)));
    EXPECT_LE(pieces, static_cast<int>(want->size() / (192 * 1024)) + 1);
    auto again = ParseLua(text);
    ASSERT_OK(again);
    EXPECT_TRUE(luaValuesEqual(value, again->at("x"), true));
  }
}

TEST(WriteLuaAssignmentTest, StopsAtTheSinksFirstError) {
  LuaTablePtr t = newLuaTable();
  for (int i = 0; i < 200000; ++i) t->Array.push_back(LuaValue::OfString(LuaString("item")));
  int calls = 0;
  auto st = WriteLuaAssignment("x", LuaValue::OfTable(t), [&](std::string_view) -> base::Status {
    ++calls;
    return std::unexpected(base::Error("disk full"));
  });
  EXPECT_THAT(st, IsError("disk full"));
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(WriteLuaAssignment("1x", LuaValue{}, [&](std::string_view) { return base::Ok(); }),
              IsError("invalid lua variable name \"1x\""));
}

}  // namespace
}  // namespace lua
