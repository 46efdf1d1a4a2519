/*
 * Exercises the value model through its public interface: scalar readings, table parts, shared
 * references, slots, float text and batch-made tables. Some tables are built by hand with
 * newLuaTable or LuaTableMaker, others come from ParseLua, whose tables sit in shared memory
 * blocks. Several tests therefore end an inner scope first, so that the parsed tree or the maker
 * is destroyed, and only then check what was kept. Describe renders a whole tree as one string, so
 * a single comparison covers the kinds, the values and the table part each landed in.
 */
#include "internal/lua/luavalue.h"

#include <cmath>
#include <limits>
#include <string>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/testing/testing.h"

namespace lua {
namespace {

TEST(LuaValueTest, Readings) {
  // 2^63 is exact as a double, while the largest int64_t, 2^63 - 1, is not. The valid range is
  // therefore half open: -2^63 reads as an integer and +2^63 does not.
  constexpr double kTwo63 = 9223372036854775808.0;
  EXPECT_EQ(LuaValue::OfInt(-5).AsInt64(), -5);
  EXPECT_EQ(LuaValue::OfFloat(100).AsInt64(), 100);
  EXPECT_EQ(LuaValue::OfFloat(-0.0).AsInt64(), 0);
  EXPECT_EQ(LuaValue::OfFloat(-kTwo63).AsInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(LuaValue::OfFloat(100.5).AsInt64(), std::nullopt);
  EXPECT_EQ(LuaValue::OfFloat(kTwo63).AsInt64(), std::nullopt);
  EXPECT_EQ(LuaValue::OfFloat(std::nan("")).AsInt64(), std::nullopt);
  EXPECT_EQ(LuaValue::OfFloat(std::numeric_limits<double>::infinity()).AsInt64(), std::nullopt);
  EXPECT_EQ(LuaValue::OfString("5").AsInt64(), std::nullopt);
  EXPECT_EQ(LuaValue{}.AsInt64(), std::nullopt);

  EXPECT_EQ(LuaValue::OfString("s").AsString(), LuaString("s"));
  EXPECT_EQ(LuaValue::OfInt(1).AsString(), std::nullopt);
  // Comparing with false passes only for an optional that holds false; a plain truth test could
  // not tell that from nullopt.
  EXPECT_EQ(LuaValue::OfBool(false).AsBool(), false);
  EXPECT_EQ(LuaValue::OfInt(0).AsBool(), std::nullopt);
  // The kind is KindTable here, but a null reference still counts as no table.
  EXPECT_FALSE(LuaValue::OfTable(nullptr).AsTable());
  EXPECT_FALSE(LuaValue::OfInt(1).AsTable());
  LuaTablePtr t = newLuaTable();
  EXPECT_EQ(LuaValue::OfTable(t).AsTable(), t);
}

TEST(LuaTableTest, GetAndIsEmpty) {
  EXPECT_EQ(Get(nullptr, "a"), std::nullopt);
  EXPECT_TRUE(IsEmpty(LuaTablePtr()));
  LuaTablePtr t = newLuaTable();
  EXPECT_TRUE(IsEmpty(t));
  t->IntEntries.insert_or_assign(1, LuaValue::OfString("int key"));
  t->Array.push_back(LuaValue::OfString("positional"));
  EXPECT_FALSE(IsEmpty(t));
  // Integer key 1 and the first positional item both exist by now, and neither answers for the
  // string "1".
  EXPECT_EQ(Get(t, "1"), std::nullopt);  // only string keys
  t->Entries["1"] = LuaValue::OfString("string key");
  ASSERT_TRUE(Get(t, "1"));
  EXPECT_EQ(Get(t, "1")->Str, "string key");
}

TEST(LuaTableTest, MapsKeepEveryKeyThroughGrowthAndErase) {
  LuaTablePtr t = newLuaTable();
  for (int64_t k = -500; k < 500; ++k) {
    // A thousand insertions pass kLinearMax (16) early, so both maps change from linear search to
    // the hash index on the way. The factor spreads the integer keys from -3959500 to 3951581.
    EXPECT_TRUE(t->IntEntries.insert_or_assign(k * 7919, LuaValue::OfInt(k)));
    t->Entries[std::to_string(k)] = LuaValue::OfInt(-k);
  }
  // Key 3 * 7919 is already present, so the call returns false and replaces 3 by 42 without
  // changing the size. As 3 is odd, the entry also survives the erasing of the even k below.
  EXPECT_FALSE(t->IntEntries.insert_or_assign(3 * 7919, LuaValue::OfInt(42)));
  EXPECT_EQ(t->IntEntries.size(), 1000u);
  EXPECT_EQ(t->Entries.size(), 1000u);
  for (int64_t k = -500; k < 500; k += 2) {
    EXPECT_EQ(t->IntEntries.erase(k * 7919), 1u);
    EXPECT_EQ(t->Entries.erase(std::to_string(k)), 1u);
  }
  EXPECT_EQ(t->IntEntries.erase(-500 * 7919), 0u);
  EXPECT_EQ(t->IntEntries.size(), 500u);
  for (int64_t k = -499; k < 500; k += 2) {
    ASSERT_TRUE(t->IntEntries.contains(k * 7919)) << k;
    EXPECT_EQ(t->IntEntries.get(k * 7919)->Int, k == 3 ? 42 : k);
    EXPECT_EQ(Get(t, std::to_string(k))->Int, -k);
  }
}

TEST(LuaTableTest, PartsMovedOutOfAParsedTableOutliveIt) {
  LuaTablePtr target = newLuaTable();
  {
    auto globals = ParseLua("t = { 'a', 'b', x = { 1 }, [5] = 'five' }");
    ASSERT_OK(globals);
    LuaTable& parsed = *globals->at("t").Table;
    // Storage owned by the parsed table's memory blocks can't simply change hands, because those
    // blocks may go when globals does.
    target->Array = std::move(parsed.Array);
    target->Entries = std::move(parsed.Entries);
    target->IntEntries = std::move(parsed.IntEntries);
    EXPECT_TRUE(IsEmpty(globals->at("t").Table));
  }
  // Appending after the parsed tree is gone shows that the array can still grow in its new home.
  target->Array.push_back(LuaValue::OfString("c"));
  EXPECT_EQ(Describe(LuaValue::OfTable(target)), "{a:[\"a\" \"b\" \"c\"] i:[5=\"five\"] s:[\"x\"={a:[i:1]}]}");
}

// Dropping a parsed tree releases its keys, strings and tables in one walk
// (shared keys counted down together): whatever was copied out, and what was
// put into the tree from outside, stays valid and keeps its own count.
TEST(LuaTableTest, CopiesOutOfAParsedTreeOutliveItsFreeing) {
  // More distinct keys than the walk gathers at once, each in many records.
  std::string text = "t = {\n";
  for (int record = 0; record < 300; ++record) {
    text += fmt::format("  [{}] = {{ ", record);
    // The step is 1, 2 or 3 by record, giving 90, 45 or 30 keys. Record 7 steps by 2 and record
    // 299 by 3, so both reach key42, whose value is "v0" as 42 % 7 is 0.
    for (int key = 0; key < 90; key += 1 + record % 3) text += fmt::format("[\"key{}\"] = \"v{}\", ", key, key % 7);
    text += fmt::format("sub = {{ [\"key1\"] = {} }} }},\n", record);
  }
  text += "}";
  LuaString key;
  LuaString value;
  LuaTablePtr subtree;
  LuaTablePtr outside = newLuaTable();
  outside->Array.push_back(LuaValue::OfString("outside"));
  {
    auto globals = ParseLua(text);
    ASSERT_OK(globals);
    const LuaTablePtr& t = globals->at("t").Table;
    const LuaTablePtr record = t->IntEntries.get(7)->Table;
    for (const auto& [k, v] : record->Entries) {
      if (k == "key42") {
        key = k;
        value = v.Str;
      }
    }
    subtree = t->IntEntries.get(299)->Table;
    t->IntEntries.get(5)->Table->Entries.insert_or_assign("outside", LuaValue::OfTable(outside));
    // One reference is the local variable, the other the entry in record 5; freeing the tree must
    // drop exactly the second.
    EXPECT_EQ(outside.use_count(), 2);
  }
  EXPECT_EQ(key, "key42");
  EXPECT_EQ(value, "v0");
  EXPECT_EQ(outside.use_count(), 1);
  EXPECT_EQ(Describe(LuaValue::OfTable(outside)), "{a:[\"outside\"]}");
  EXPECT_EQ(Describe(subtree->Entries.get("sub").value()), "{s:[\"key1\"=i:299]}");
  EXPECT_EQ(subtree->Entries.get("key42")->Str, "v0");
  // The parent's reference went with the tree, leaving this variable as the sole owner.
  EXPECT_EQ(subtree.use_count(), 1);
}

// The writer copies a cell's bytes with memcpy, which takes no null pointer
// even for no bytes.
TEST(LuaCellTest, BytesOfNoStringAreNeverNull) {
  // The first two cells have KindString with a null word, the last two are not strings at all;
  // string() must give a non-null empty view for both.
  const LuaCell cells[] = {LuaCell(LuaString("")), LuaCell(LuaString()), LuaCell::Int(1), LuaCell()};
  for (const LuaCell& cell : cells) {
    EXPECT_NE(cell.string().data(), nullptr);
    EXPECT_TRUE(cell.string().empty());
  }
}

TEST(LuaTableTest, SlotsWriteIntoTheTable) {
  auto globals = ParseLua("t = { 1, 2, k = 'v' }");
  ASSERT_OK(globals);
  LuaTable& t = *globals->at("t").Table;
  t.Array[1] = LuaValue::OfString("two");
  // Assigning nil keeps the key, unlike erase, so the description below still lists "k".
  t.Entries["k"] = LuaValue{};
  t.Array.pop_back();
  t.Array.push_back(LuaValue::OfFloat(2.5));
  EXPECT_EQ(Describe(globals->at("t")), "{a:[i:1 f:2.5] s:[\"k\"=nil]}");
  EXPECT_EQ(LuaValue(t.Entries["k"]).Kind, KindNil);
}

TEST(LuaFloatTextTest, ShortestRoundTripLayout) {
  // The layout switches at both ends of the plain range: 0.0001 and 999999 stay plain, 0.00001 and
  // 1e6 take an exponent. The sign of negative zero is kept.
  const std::pair<double, std::string> cases[] = {
      {0.5, "0.5"},
      {100.0, "100"},
      {1234567.0, "1.234567e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {123456.5, "123456.5"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9223372036854775808.0, "9.223372036854776e+18"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(luaFloatText(value), text) << text;
}

TEST(LuaTableMakerTest, TablesOutliveTheMakerAndGrowPastTheirRoom) {
  LuaTablePtr kept;
  {
    // A thousand tables need far more than 1024 bytes, so the figure serves as an estimate and not
    // as a limit.
    LuaTableMaker maker(1024);
    for (int i = 0; i < 1000; ++i) {
      LuaTablePtr t = maker.Make(2, 1);
      t->Entries.insert_or_assign(LuaString("a"), LuaValue::OfInt(i));
      if (i == 999) kept = t;
    }
    // With "a" this makes 21 string keys in a table given room for 2, so the part leaves its first
    // storage and also passes the linear search limit.
    for (int i = 0; i < 20; ++i) kept->Entries.insert_or_assign(LuaString(std::to_string(i)), LuaValue::OfInt(i));
    for (int i = 0; i < 20; ++i) kept->IntEntries.insert_or_assign(i, LuaValue::OfBool(true));
  }
  EXPECT_EQ(kept->Entries.size(), 21u);
  EXPECT_EQ(kept->IntEntries.size(), 20u);
  EXPECT_EQ(kept->Entries.get("a")->Int, 999);
  EXPECT_EQ(kept->Entries.get("19")->Int, 19);
  EXPECT_TRUE(kept->IntEntries.get(19)->Bool);
}

}  // namespace
}  // namespace lua
