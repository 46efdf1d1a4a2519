// Reading what the writer wrote gives the same model: for the real files in
// testdata/real-savedvariables and for generated models of every kind.

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/testing/testing.h"

namespace lua {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(AMBERVALE_SOURCE_DIR) / "testdata" / "real-savedvariables";

// Every global of a parse, in name order, in the writer's layout.
std::string WriteAll(const LuaGlobals& globals) {
  std::string out;
  for (const auto& [name, value] : globals) {
    // A global that cannot be formatted is reported but does not end the loop; the text then lacks
    // it, so the size check in ExpectReadsBack fails as well.
    auto text = FormatLuaAssignment(name, value);
    EXPECT_OK(text);
    if (text) out += *text;
  }
  return out;
}

// Reads text back and checks it against the model it was written from.
void ExpectReadsBack(const LuaGlobals& model, const std::string& text) {
  auto again = ParseLua(text);
  ASSERT_OK(again);
  // Equal sizes plus the presence of each model name mean that no global was added or lost. A
  // failed assertion returns from this helper only, so the calling test goes on.
  ASSERT_EQ(again->size(), model.size());
  for (const auto& [name, value] : model) {
    ASSERT_TRUE(again->contains(name)) << name;
    EXPECT_TRUE(luaValuesEqual(value, again->at(name), true)) << name;
  }
  // Once written, the text is stable: writing what was read gives it again,
  // except that "-0" (a float) comes back as the integer 0.
  const std::string rewritten = WriteAll(*again);
  // For a model holding -0 the texts go "-0", then "0" once it was read as an integer, then "0"
  // again, so the second rewrite has to equal the first.
  if (rewritten != text) {
    auto third = ParseLua(rewritten);
    ASSERT_OK(third);
    EXPECT_EQ(WriteAll(*third), rewritten) << "the written text does not settle";
  }
}

TEST(RealSavedVariablesTest, EveryFileIsReadOrRefusedAsExpected) {
  const std::map<std::string, std::string> refused = {
      {"01-Decursive.lua", "lua:14:35: unexpected identifier \"ChatFrame1\" (expressions/references not supported)"},
      {"02-BearCastBar.lua", "lua:4:38: unexpected identifier \"UIParent\" (expressions/references not supported)"},
      {"17-WeakAuras.lua", "lua:71581:7: unexpected character '}'"},
  };
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() == ".lua") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // Without an exact count, an empty or partly copied directory would pass with little or nothing
  // checked.
  ASSERT_EQ(files.size(), 40u) << "fixtures missing from " << kFixtures;

  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    auto bytes = base::ReadFileBytes(file.string());
    ASSERT_OK(bytes);
    auto globals = ParseLua(bytes->view());
    if (auto it = refused.find(name); it != refused.end()) {
      EXPECT_THAT(globals, IsError(it->second));
      continue;
    }
    ASSERT_OK(globals);
    ExpectReadsBack(*globals, WriteAll(*globals));
  }
}

// Generated models. Nil appears only as a positional item or at the top
// level, as in parsed models; floats are finite.
class ModelGenerator {
 public:
  // One engine drives all choices, so a seed repeats its model within the same build. An added or
  // removed draw changes what follows it.
  explicit ModelGenerator(uint64_t seed) : rng_(seed) {}

  LuaValue Value(int depth, bool allowNil) {
    // With seven choices the last one, 6, falls to the default and gives nil; with six it cannot
    // come up. Strings take two cases and are thus twice as likely as another kind.
    switch (Pick(allowNil ? 7 : 6)) {
      case 0:
        return LuaValue::OfBool(Pick(2) == 0);
      case 1:
        return LuaValue::OfInt(Int());
      case 2:
        return LuaValue::OfFloat(Float());
      case 3:
      case 4:
        return LuaValue::OfString(String());
      case 5:
        // Value(d) fills a table at depth d and makes its child at d + 1, so the deepest table is
        // at 32. There the integer 32 takes the place of a further table.
        return depth < 32 ? LuaValue::OfTable(Table(depth + 1)) : LuaValue::OfInt(depth);
      default:
        return LuaValue{};
    }
  }

  // A table at nesting depth `depth` (1 for a global's table).
  LuaTablePtr Table(int depth) {
    LuaTablePtr t = newLuaTable();
    // Up to 11 items in the first three levels, up to 2 below. The narrow tables hold less than
    // one child table on average (about 1/7 from the array and 1/6 from the two maps), so the
    // recursion dies out.
    const int width = depth > 3 ? static_cast<int>(Pick(3)) : static_cast<int>(Pick(12));
    for (int i = 0; i < width; ++i) t->Array.push_back(Value(depth, true));
    for (int i = static_cast<int>(Pick(static_cast<uint64_t>(width) + 1)); i > 0; --i)
      t->IntEntries.insert_or_assign(Int(), Value(depth, false));
    for (int i = static_cast<int>(Pick(static_cast<uint64_t>(width) + 1)); i > 0; --i)
      t->Entries.insert_or_assign(String(), Value(depth, false));
    return t;
  }

  // A chain of tables nested as deep as the reader allows.
  LuaTablePtr DeepChain() {
    LuaTablePtr root = newLuaTable();
    LuaTablePtr t = root;
    // The root counts as depth 1 and the loop adds 31 tables, for 32 in all. Each added table is
    // owned by the entry in its parent, so t can move on while root keeps the chain alive.
    for (int depth = 2; depth <= 32; ++depth) {
      LuaTablePtr inner = newLuaTable();
      t->Entries.insert_or_assign(String(), LuaValue::OfTable(inner));
      t = inner;
    }
    t->Array.push_back(LuaValue::OfString(String()));
    return root;
  }

 private:
  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  int64_t Int() {
    static constexpr int64_t kEdges[] = {0,
                                         1,
                                         -1,
                                         255,
                                         256,
                                         1LL << 53,
                                         (1LL << 53) + 1,
                                         std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min()};
    if (Pick(3) == 0) return kEdges[Pick(std::size(kEdges))];
    // The sign-keeping shift by 0 to 63 bits spreads the numbers over all magnitudes; without it
    // nearly all would be 18 or 19 digits long. A shift by 63 leaves 0 or -1.
    return static_cast<int64_t>(rng_()) >> Pick(64);
  }

  double Float() {
    // 1e6 and 1e-5 are where appendLuaFloat changes to exponent form, 123456.5 and 1e-4 are still
    // plain, and 2^63 is one past the largest int64_t.
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        0.5,
                                        100.0,
                                        1e6,
                                        123456.5,
                                        1e21,
                                        1e-5,
                                        1e-4,
                                        5e-324,
                                        2.2e-308,
                                        1.7976931348623157e308,
                                        9223372036854775808.0,
                                        -9223372036854775808.0,
                                        0.1,
                                        -1353.200073242188};
    if (Pick(2) == 0) return kEdges[Pick(std::size(kEdges))];
    for (;;) {
      // Random bits give each exponent the same chance, so tiny and huge numbers come up alike.
      // One pattern in 2048, with the exponent bits all set, is infinite or NaN and drawn again.
      const double f = std::bit_cast<double>(rng_());
      if (std::isfinite(f)) return f;
    }
  }

  LuaString String() {
    // A control byte before a digit is where a Lua decimal escape could run into the next
    // character. The "\x07" literal is split because the compiler would read "\x071" as one
    // escape, and the string with a zero byte needs its length given, or it would end there.
    static const std::string kEdges[] = {"",
                                         "true",
                                         "1",
                                         "nil",
                                         "\"",
                                         "\\",
                                         "'",
                                         "\x07"
                                         "1",
                                         "\n\r\t",
                                         "--[[",
                                         std::string("\0"
                                                     "9",
                                                     2),
                                         "\xff\xfe",
                                         "\xc3\xa9",
                                         "]]"};
    if (Pick(3) == 0) return kEdges[Pick(std::size(kEdges))];
    std::string s(Pick(Pick(8) == 0 ? 300 : 12), '\0');
    for (char& c : s) c = static_cast<char>(Pick(256));
    return s;
  }

  std::mt19937_64 rng_;
};

// Every name written as a bracketed string key (`["name"]`) in the text.
std::vector<std::string> BracketedKeys(std::string_view text) {
  std::set<std::string, std::less<>> keys;
  for (size_t at = text.find("[\""); at != std::string_view::npos; at = text.find("[\"", at + 2)) {
    const size_t end = text.find("\"]", at + 2);
    if (end == std::string_view::npos) break;
    // The distance includes the two-byte opening mark, so 66 keeps names of up to 64 bytes.
    if (end - at <= 66) keys.emplace(text.substr(at + 2, end - at - 2));
  }
  return {keys.begin(), keys.end()};
}

// Reading with ShallowKeys (every key of the file) accepts and refuses what
// the full read does, with the same message, and gives the full read's tree
// without the skipped tables; so do the files with single bytes changed.
TEST(RealSavedVariablesTest, ShallowReadsAgreeWithTheFullRead) {
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    if (entry.path().extension() != ".lua") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    auto bytes = base::ReadFileBytes(entry.path().string());
    ASSERT_OK(bytes);
    const std::string_view text = bytes->view();
    const std::vector<std::string> names = BracketedKeys(text);
    // The views point into names, which has to stay alive and unchanged while options is used.
    const std::vector<std::string_view> keys(names.begin(), names.end());
    const ParseOptions options{.ShallowKeys = keys};

    auto full = ParseLua(text);
    auto shallow = ParseLua(text, options);
    ASSERT_EQ(shallow.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(shallow.error().message(), full.error().message());
    } else {
      const LuaGlobals want = ShallowTree(*full, keys);
      ASSERT_EQ(shallow->size(), want.size());
      for (const auto& [name, value] : want) {
        EXPECT_TRUE(luaValuesEqual(shallow->at(name), value, false)) << name;
      }
    }

    // Each file that gets past here goes through 97 positions times 10 characters times two reads,
    // or 1940 parses.
    if (text.size() > 100'000) continue;
    std::string changed(text);
    for (size_t k = 1; k <= 97; ++k) {
      // Spreads the positions evenly: a text of 9800 bytes is changed at 100, 200 and so on to
      // 9700.
      const size_t at = k * changed.size() / 98;
      for (char c : {'{', '}', '"', '\\', '\n', ']', '=', '#', 'x', '9'}) {
        const char was = std::exchange(changed[at], c);
        auto f = ParseLua(changed);
        auto s = ParseLua(changed, options);
        // Success becomes "ok", so one comparison covers both the outcome and the message. The
        // trees of changed texts are not compared.
        EXPECT_EQ(s ? std::string("ok") : s.error().message(), f ? std::string("ok") : f.error().message())
            << "byte " << at << " set to " << c;
        changed[at] = was;
      }
    }
  }
  EXPECT_EQ(files, 40u);
}

TEST(RoundTripTest, GeneratedModelsReadBackEqual) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    ModelGenerator gen(seed);
    LuaGlobals model;
    model["AmbervaleDB"] = LuaValue::OfTable(gen.Table(1));
    model["Scalar"] = gen.Value(0, true);
    if (seed % 10 == 0) model["Deep"] = LuaValue::OfTable(gen.DeepChain());
    ExpectReadsBack(model, WriteAll(model));
    // Failed assertions inside ExpectReadsBack do not end this test by themselves; this check
    // stops at the first bad seed, so one model is printed and not up to 300.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "model: " << Describe(model["AmbervaleDB"]);
      return;
    }
  }
}

}  // namespace
}  // namespace lua
