/*
 * Checks the writer's text from three sides: against literal text, against a reference built with
 * an ordered map, and by parsing the text again and comparing the values. Sources go through
 * ParseLua and FormatLuaAssignment where the layout matters. Larger trees are built by hand and
 * written through WriteLuaAssignment, whose sink either collects the pieces or fails. The
 * streaming cases write one value both as part of a tree and through LuaStreamWriter and expect
 * identical bytes, then break the call order one rule at a time and expect the matching error.
 */
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/testing/testing.h"

namespace lua {
namespace {

using std::string_literals::operator""s;

// The text of one assignment of the global x, parsed from Lua source.
std::string Rewrite(const std::string& source) {
  auto globals = ParseLua(source);
  if (!globals) return "error: " + globals.error().message();
  auto text = FormatLuaAssignment("x", globals->at("x"));
  if (!text) return "error: " + text.error().message();
  return *text;
}

TEST(FormatLuaAssignmentTest, Layout) {
  // Every source passes through the parser as well, so a row shows what both steps do together: in
  // { nil, a = nil } the positional nil keeps its line, while the keyed one leaves no field.
  // Control bytes are written with three digits, which keeps a digit that follows apart from the
  // escape: byte 7 and then "1" gives \0071.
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
  // One name for each way to fail: empty, a leading digit, a forbidden character in the middle
  // (twice), and bytes outside ASCII, of which IsLuaIdentifier accepts none.
  for (const char* name : {"", "1abc", "a-b", "a b", "\xc3\xa9"}) {
    auto text = FormatLuaAssignment(name, LuaValue::OfInt(1));
    EXPECT_THAT(text, IsError("invalid lua variable name " + base::Quote(name))) << name;
  }
  // The check looks at characters alone, so the word nil passes like any other name.
  for (const char* name : {"_a1", "nil", "AmbervaleDB", "Z"}) {
    auto text = FormatLuaAssignment(name, LuaValue{});
    ASSERT_OK(text);
    EXPECT_EQ(*text, std::string("\n") + name + " = nil\n");
  }
}

TEST(FormatLuaAssignmentTest, NullOrEmptyTableIsBraces) {
  std::string buf;
  // All three calls append to the same buf. The level 3 of the second leaves no trace, because an
  // empty table is written as {} without a line of its own to indent.
  formatLuaTable(buf, nullptr, 0);
  formatLuaTable(buf, newLuaTable(), 3);
  formatLuaValue(buf, LuaValue{.Kind = KindTable}, 0);
  EXPECT_EQ(buf, "{}{}{}");
  writeIndent(buf, 0);
  // A negative count adds nothing; without the test for n > 0 it would turn into a huge size_t.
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
  // The last argument decides whether an integer may equal a float. The item 2.0 is written as 2
  // and read back as an integer, so the comparison holds with true and fails with false.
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
    // A piece of a wrong size fails the write from inside the sink, so the caller gets an error
    // text that cannot match the expected one.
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
  // Each group of three bytes becomes seven in the text: \001 takes four, an escaped quote two,
  // and z one. The 307200 bytes therefore grow to 716800, well past one buffer.
  for (int i = 0; i < 300 * 1024; ++i) escaped += static_cast<char>(i % 3 == 0 ? '\1' : (i % 3 == 1 ? '"' : 'z'));
  LuaTablePtr deep = newLuaTable();
  LuaTablePtr inner = deep;
  for (int i = 0; i < 30; ++i) {
    LuaTablePtr next = newLuaTable();
    inner->Array.push_back(LuaValue::OfTable(next));
    inner = next;
  }
  // After the loop inner is the deepest table, so the long key and the long value are both written
  // at the bottom of the nesting. The key alone exceeds the room limit of the fast path, so Field
  // takes its checked path.
  inner->Entries.insert_or_assign(LuaString(escaped), LuaValue::OfString(LuaString(plain)));
  // 7 and 50000 share no factor, so every key from 0 to 49999 occurs once but out of order: 0, 7,
  // 14, up to 49994, then 1. That sends the map through RadixSort. The added 0.5 keeps the values
  // floats when they are read back.
  for (int i = 0; i < 50000; ++i) deep->IntEntries.insert_or_assign(i * 7 % 50000, LuaValue::OfFloat(i + 0.5));

  const LuaValue values[] = {LuaValue::OfString(LuaString(plain)), LuaValue::OfString(LuaString(escaped)),
                             LuaValue::OfTable(deep), LuaValue::OfString(LuaString("")), LuaValue{}};
  for (const LuaValue& value : values) {
    auto want = FormatLuaAssignment("x", value);
    ASSERT_OK(want);
    auto [text, pieces] = WriteInPieces(value);
    EXPECT_EQ(text.size(), want->size());
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing both texts, which can be
    // hundreds of KiB long.
    EXPECT_TRUE(text == *want);
    // Pieces of at most 256 KiB, mostly full ones.
    EXPECT_GE(pieces, static_cast<int>((want->size() + 256 * 1024 - 1) / (256 * 1024)));
    // For these values the writer asks for at most 64 KiB of room at once, so every piece but the
    // last holds more than 192 KiB. The plain string gives 716808 bytes of text, which allows
    // 716808 / 196608 + 1 = 4 pieces, and 4 are made.
    EXPECT_LE(pieces, static_cast<int>(want->size() / (192 * 1024)) + 1);
    auto again = ParseLua(text);
    ASSERT_OK(again);
    EXPECT_TRUE(luaValuesEqual(value, again->at("x"), true));
  }
}

// The text of a table of scalar fields as the writer lays it out, from an
// ordered map: the reference for the writer's own sorting.
template <class K>
std::string ReferenceFields(const std::map<K, int64_t>& fields, int level) {
  std::string text;
  for (const auto& [key, value] : fields) {
    text.append(static_cast<size_t>(level + 1), '\t');
    if constexpr (std::is_same_v<K, int64_t>) {
      text += "[" + std::to_string(key) + "] = ";
    } else {
      text += "[\"" + key + "\"] = ";
    }
    text += std::to_string(value) + ",\n";
  }
  return text;
}

TEST(FormatLuaAssignmentTest, SortsKeysOfAnyOrderAndSize) {
  // The fixed seed makes the generator give the same numbers in every run.
  std::mt19937_64 rng(3);
  // Many records sharing their key strings, as the reader makes them, in
  // shuffled orders, some without a key or with a key of their own; and a
  // large map of integer keys from all over the range.
  const std::vector<LuaString> shared = {"updated_at", "p10", "median", "updated_by", "qty", "a", "ab", "sold"};
  LuaTablePtr root = newLuaTable();
  std::string want = "\nx = {\n";
  for (int r = 0; r < 300; ++r) {
    LuaTablePtr record = newLuaTable();
    // Every third record takes the order of the one before.
    static std::vector<LuaString> keys;
    // The static keys keep their order from one record to the next: r = 3 shuffles, r = 4 reuses
    // that order, r = 5 shuffles again. A repeated order is what KeyOrderCache looks for.
    if (r % 3 != 1) {
      keys = shared;
      std::shuffle(keys.begin(), keys.end(), rng);
    }
    std::vector<LuaString> own = keys;
    // Record 154 meets both conditions: it repeats the order of record 153 but has own154 in place
    // of the last key. Its size is still eight, so a cache lookup that did not compare every key
    // would return the wrong order.
    if (r % 7 == 0) own.pop_back();
    if (r % 11 == 0) own.push_back(LuaString("own" + std::to_string(r)));
    std::map<std::string, int64_t> fields;
    for (const LuaString& key : own) {
      const auto value = static_cast<int64_t>(rng() % 1000);
      record->Entries.insert_or_assign(key, LuaValue::OfInt(value));
      fields[key.str()] = value;
    }
    root->Array.push_back(LuaValue::OfTable(record));
    want += "\t{\n" + ReferenceFields(fields, 1) + "\t},\n";
  }
  LuaTablePtr big = newLuaTable();
  std::map<int64_t, int64_t> intFields;
  for (int i = 0; i < 5000; ++i) {
    // Every fourth key has up to 63 bits and the others up to 24, and every third is negated. The
    // shift by at least one leaves the top bit clear, so the cast is never negative and the
    // negation cannot overflow. Should a key come twice, both maps keep the later value.
    const auto key = static_cast<int64_t>(rng() >> (i % 4 == 0 ? 1 : 40)) * (i % 3 == 0 ? -1 : 1);
    big->IntEntries.insert_or_assign(key, LuaValue::OfInt(i));
    intFields[key] = i;
  }
  // The ends of the range test the flipped sign bit in SortPrefix: INT64_MIN becomes 0 and
  // INT64_MAX becomes all ones, so unsigned order matches signed order.
  intFields[INT64_MIN] = 1;
  intFields[INT64_MAX] = 2;
  big->IntEntries.insert_or_assign(INT64_MIN, LuaValue::OfInt(1));
  big->IntEntries.insert_or_assign(INT64_MAX, LuaValue::OfInt(2));
  root->Entries.insert_or_assign(LuaString("big"), LuaValue::OfTable(big));
  want += "\t[\"big\"] = {\n" + ReferenceFields(intFields, 1) + "\t},\n}\n";
  auto text = FormatLuaAssignment("x", LuaValue::OfTable(root));
  ASSERT_OK(text);
  EXPECT_TRUE(*text == want);
}

// WriteLuaAssignment of root with one streamed field, joined.
std::string WriteStreamed(const LuaTablePtr& root, std::string_view key,
                          const std::function<void(LuaStreamWriter&)>& write) {
  std::string text;
  const LuaStreamedField fields[] = {{.Key = key, .Write = write}};
  auto st = WriteLuaAssignment("x", root, fields, [&](std::string_view piece) -> base::Status {
    text.append(piece);
    return base::Ok();
  });
  if (!st) return "error: " + st.error().message();
  return text;
}

TEST(WriteLuaAssignmentTest, StreamedFieldsGiveTheTextOfTheSameTree) {
  // A value streamed under a key gives the bytes of the tree holding it
  // there: before, between and after the other keys, in place of an old
  // value, in an empty root, with every kind of field and a string larger
  // than the writer's buffer.
  const std::string large(300 * 1024, 'q');
  auto nested = [] {
    LuaTablePtr t = newLuaTable();
    t->Array.push_back(LuaValue::OfString(LuaString("in\ttree")));
    t->Entries.insert_or_assign(LuaString("k"), LuaValue::OfFloat(0.5));
    return t;
  };
  // The value both ways: into the tree, and through the stream writer.
  struct Value {
    std::function<LuaValue()> tree;
    std::function<void(LuaStreamWriter&)> stream;
  };
  const Value values[] = {
      {[] { return LuaValue::OfInt(-7); }, [](LuaStreamWriter& w) { w.Int(-7); }},
      {[] { return LuaValue::OfTable(newLuaTable()); },
       [](LuaStreamWriter& w) {
         w.BeginTable();
         w.EndTable();
       }},
      {[&] {
         LuaTablePtr t = newLuaTable();
         t->Array.push_back(LuaValue::OfString(LuaString("a\"b")));
         t->Array.push_back(LuaValue::OfTable(newLuaTable()));
         t->Array.push_back(LuaValue::OfTable(nested()));
         t->IntEntries.insert_or_assign(-3, LuaValue::OfBool(true));
         t->IntEntries.insert_or_assign(40, LuaValue::OfString(LuaString(large)));
         t->Entries.insert_or_assign(LuaString("ab"), LuaValue::OfInt(1));
         t->Entries.insert_or_assign(LuaString("ab\0"s), LuaValue::OfInt(2));
         t->Entries.insert_or_assign(LuaString("updated_at"), LuaValue::OfInt(3));
         t->Entries.insert_or_assign(LuaString("updated_by"), LuaValue::OfInt(4));
         t->Entries.insert_or_assign(LuaString("z"), LuaValue{});
         return LuaValue::OfTable(t);
       },
       [&](LuaStreamWriter& w) {
         w.BeginTable();
         w.Item();
         w.String("a\"b");
         w.Item();
         w.BeginTable();
         w.EndTable();
         w.Item();
         w.Value(LuaValue::OfTable(nested()));
         w.Key(-3);
         w.Value(LuaValue::OfBool(true));
         w.Key(40);
         w.String(large);
         w.Field("ab", 1);
         // The s suffix keeps the zero byte; a plain literal would end before it and repeat the
         // key "ab". Both keys have the same SortPrefix, so Follows decides by size: 3 is greater
         // than 2.
         w.Field("ab\0"s, 2);
         w.Field("updated_at", 3);
         // The first eight bytes, "updated_", equal those of the key before, so here the order
         // rests on comparing the whole keys.
         w.Field("updated_by", 4);
         w.Key("z");
         // The stream writes this field out as nil, so the tree above has to hold a nil entry
         // under z to match.
         w.Value(LuaValue{});
         w.EndTable();
       }},
  };
  // The root holds b, old and y, so these keys fall before them, between them, after them, and on
  // an existing one.
  for (const char* key : {"a", "m", "zz", "old"}) {
    for (size_t v = 0; v < std::size(values); ++v) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(v));
      auto root = [] {
        LuaTablePtr t = newLuaTable();
        t->Array.push_back(LuaValue::OfInt(1));
        t->IntEntries.insert_or_assign(5, LuaValue::OfInt(2));
        t->Entries.insert_or_assign(LuaString("b"), LuaValue::OfInt(3));
        t->Entries.insert_or_assign(LuaString("old"), LuaValue::OfString(LuaString("replaced")));
        t->Entries.insert_or_assign(LuaString("y"), LuaValue::OfTable(newLuaTable()));
        return t;
      };
      // Each call of root builds separate tables, so the entry put into one tree does not show up
      // in the other.
      LuaTablePtr without = root();
      LuaTablePtr with = root();
      with->Entries.insert_or_assign(LuaString(key), values[v].tree());
      auto want = FormatLuaAssignment("x", LuaValue::OfTable(with));
      ASSERT_OK(want);
      EXPECT_TRUE(WriteStreamed(without, key, values[v].stream) == *want);

      LuaTablePtr alone = newLuaTable();
      alone->Entries.insert_or_assign(LuaString(key), values[v].tree());
      want = FormatLuaAssignment("x", LuaValue::OfTable(alone));
      ASSERT_OK(want);
      // With a null root the streamed field is the only one, which must read like a table holding
      // just that key.
      EXPECT_TRUE(WriteStreamed(nullptr, key, values[v].stream) == *want);
    }
  }
}

TEST(WriteLuaAssignmentTest, StreamedFieldsOutOfTheWritersOrderFail) {
  struct Case {
    std::string name;
    std::function<void(LuaStreamWriter&)> write;
    std::string want;
  };
  // The inner lambda holds its own copy of fields, because it is called long after the parameter
  // is gone.
  auto table = [](std::function<void(LuaStreamWriter&)> fields) {
    return [fields](LuaStreamWriter& w) {
      w.BeginTable();
      fields(w);
      w.EndTable();
    };
  };
  const Case cases[] = {
      {"integer keys descending", table([](LuaStreamWriter& w) {
         // Key 2 is refused because a string key came first and the table has moved past its
         // integer part; no earlier integer is compared.
         w.Field("a", 1);
         w.Key(2);
         w.Int(0);
       }),
       "lua writer: integer key 2 out of order"},
      {"integer key twice", table([](LuaStreamWriter& w) {
         w.Key(2);
         w.Int(0);
         w.Key(2);
         w.Int(0);
       }),
       "lua writer: integer key 2 out of order"},
      {"string keys descending", table([](LuaStreamWriter& w) {
         w.Field("b", 1);
         w.Field("a", 1);
       }),
       "lua writer: string key \"a\" out of order"},
      {"string key twice", table([](LuaStreamWriter& w) {
         w.Field("qty", 1);
         w.Field("qty", 1);
       }),
       "lua writer: string key \"qty\" out of order"},
      {"long keys descending", table([](LuaStreamWriter& w) {
         w.Field("updated_by", 1);
         w.Field("updated_at", 1);
       }),
       "lua writer: string key \"updated_at\" out of order"},
      {"longer key before its prefix", table([](LuaStreamWriter& w) {
         w.Field("ab\0"s, 1);
         w.Field("ab", 1);
       }),
       "lua writer: string key \"ab\" out of order"},
      {"item after a key", table([](LuaStreamWriter& w) {
         w.Key(1);
         w.Int(0);
         w.Item();
         w.Int(0);
       }),
       "lua writer: positional item after a key"},
      {"value without a field", table([](LuaStreamWriter& w) { w.Int(0); }), "lua writer: value without a field"},
      {"field without a value", table([](LuaStreamWriter& w) { w.Key("a"); }), "lua writer: field without a value"},
      {"two values",
       [](LuaStreamWriter& w) {
         w.Int(1);
         w.Int(2);
       },
       "lua writer: more than one value"},
      {"no value", [](LuaStreamWriter&) {}, "lua writer: streamed field \"f\" wrote 0 values"},
      {"table left open", [](LuaStreamWriter& w) { w.BeginTable(); },
       "lua writer: streamed field \"f\" leaves a table open"},
      {"end without a table", [](LuaStreamWriter& w) { w.EndTable(); }, "lua writer: end of a table that is not open"},
      {"field outside a table", [](LuaStreamWriter& w) { w.Key(1); }, "lua writer: field outside a table"},
  };
  for (const Case& c : cases) {
    // The writer keeps its first error. In the case of a field without a value, EndTable fails and
    // leaves the table open, yet the later complaint about the open table does not replace the
    // message.
    EXPECT_EQ(WriteStreamed(nullptr, "f", c.write), "error: " + c.want) << c.name;
  }
  const auto one = [](LuaStreamWriter& w) { w.Int(1); };
  const LuaStreamedField twice[] = {{.Key = "f", .Write = one}, {.Key = "f", .Write = one}};
  // Equal keys are found next to each other after sorting, before any text is formatted, so the
  // sink is not called.
  EXPECT_THAT(WriteLuaAssignment("x", nullptr, twice, [](std::string_view) { return base::Ok(); }),
              IsError("lua writer: streamed field \"f\" given twice"));
}

TEST(WriteLuaAssignmentTest, StopsAtTheSinksFirstError) {
  LuaTablePtr t = newLuaTable();
  // Each item takes 9 bytes, a tab, the quoted word, a comma and a line feed, so the text comes to
  // about 1.8 MB, or several buffers.
  for (int i = 0; i < 200000; ++i) t->Array.push_back(LuaValue::OfString(LuaString("item")));
  int calls = 0;
  auto st = WriteLuaAssignment("x", LuaValue::OfTable(t), [&](std::string_view) -> base::Status {
    ++calls;
    return std::unexpected(base::Error("disk full"));
  });
  EXPECT_THAT(st, IsError("disk full"));
  // The writer still formats the rest of the table, but Flush skips the sink once an error is
  // stored.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(WriteLuaAssignment("1x", LuaValue{}, [&](std::string_view) { return base::Ok(); }),
              IsError("invalid lua variable name \"1x\""));
}

}  // namespace
}  // namespace lua
