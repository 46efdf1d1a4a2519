#include "internal/watcherclient/namegaps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {
namespace {

using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// Holds the awkward input: a comment and a second global that a rewrite drops, a gap 20 that
// already has a name, a gap 0, a blank name for 5, and under "weird" a nil, a fractional key and
// nested empty tables that must survive the rewrite.
constexpr std::string_view kFile = R"(-- written by the game
OtherAddonDB = { ["x"] = 1 }
AmbervaleDB = {
	["format_version"] = 1,
	["player_name"] = "Thrall",
	["item_name_gaps"] = { 20, 10, 0 },
	["resolved_item_names"] = { [20] = "Zinnerz", [5] = "  " },
	["agh_events"] = { { ["typ"] = "auction_sold", ["quantity"] = 1.0 } },
	["market_data"] = { ["house_id"] = "Eastwind_Horde", ["items"] = { [7] = { ["p10"] = 1 } } },
	["weird"] = { 1, nil, 3, [1.5] = "x", ["nested"] = { { {} } } },
}
)";

TEST(NameGapsTest, Filter) {
  std::map<uint32_t, std::string> names = {{20, "Zinnerz"}, {5, " \t "}};
  // 20 drops out because it has a name, 0 is no gap, and 10 stands in both lists but once in the
  // result.
  EXPECT_EQ(FilterPendingNameGaps({30, 10, 0}, {20, 10}, names), (std::vector<uint32_t>{10, 30}));
  EXPECT_EQ(FilterPendingNameGaps({}, {5}, names), std::vector<uint32_t>{5});  // a blank name is no name
  names[5] = "Erz";
  EXPECT_TRUE(FilterPendingNameGaps({}, {5}, names).empty());
  EXPECT_EQ(FilterPendingNameGaps({3, 1}, {3, 2}, {}), (std::vector<uint32_t>{1, 2, 3}));
}

// Every key of AmbervaleDB but `changed` is as it was.
void ExpectOtherKeysUnchanged(std::string_view before, std::string_view after, std::string_view changed) {
  auto a = ParseSavedVariables(before);
  auto b = ParseSavedVariables(after);
  ASSERT_TRUE(a && b);
  for (const auto& [key, value] : a->RawRoot->Entries) {
    if (key == changed) continue;
    auto other = b->RawRoot->Entries.get(key);
    ASSERT_TRUE(other.has_value()) << key;
    EXPECT_TRUE(lua::luaValuesEqual(value, *other, true)) << key;
  }
  EXPECT_EQ(a->RawRoot->Entries.size() + (a->RawRoot->Entries.contains(changed) ? 0 : 1), b->RawRoot->Entries.size());
}

TEST(NameGapsTest, WriteReplacesOnlyTheGapList) {
  TempDir dir;
  std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, kFile);
  auto written = WriteNameGapsToSV(path, kFile, {30, 10, 0});
  ASSERT_OK(written);
  EXPECT_EQ(*written, (std::vector<uint32_t>{10, 30}));
  std::string after = ReadFile(path);
  EXPECT_NE(after.find("\t[\"item_name_gaps\"] = {\n\t\t10,\n\t\t30,\n\t},\n"), std::string::npos) << after;
  // One assignment to AmbervaleDB in the writer's layout; the other global
  // and the comment are gone.
  auto globals = lua::ParseLua(after);
  ASSERT_OK(globals);
  EXPECT_EQ(globals->size(), 1u);
  auto formatted = lua::FormatLuaAssignment("AmbervaleDB", globals->at("AmbervaleDB"));
  EXPECT_EQ(*formatted, after);
  ExpectOtherKeysUnchanged(kFile, after, "item_name_gaps");
  EXPECT_EQ(ParseSavedVariables(after)->ItemNameGaps, (std::vector<uint32_t>{10, 30}));
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST(NameGapsTest, RefusalsLeaveTheFileUntouched) {
  TempDir dir;
  std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, kFile);
  // The path is checked before the contents are parsed, so valid contents do not help here.
  EXPECT_THAT(WriteNameGapsToSV("  ", kFile, {1}), IsError("target path is empty"));
  EXPECT_THAT(WriteNameGapsToSV(path, "AmbervaleDB = { [\"format_version\"] = 1, ", {1}),
              IsErrorWith("parse existing saved variables: lua:1:"));
  // A table without format_version is refused like a wrong version and reported as 0.
  EXPECT_THAT(WriteNameGapsToSV(path, "AmbervaleDB = { }", {1}),
              IsError("parse existing saved variables: unsupported format_version 0 (want 1)"));
  EXPECT_EQ(ReadFile(path), kFile);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
}

// A write-back never makes a file over the bound: the text is refused as it
// grows past it, and the file keeps its bytes.
// A file of many of the writer's pieces (formatted on one thread, written
// on another) comes out as the writer's text of the fresh parse with the
// new list, in either layout of its keys.
TEST(NameGapsTest, WriteOfALargeFileIsTheWritersTextOfTheFreshParse) {
  std::string file = "AmbervaleDB = { format_version = 1, item_name_gaps = { 3 }, resolved_item_names = {";
  for (int i = 0; i < 60000; ++i) file += fmt::format(" [{}] = \"Item {}\",", (i * 7919) % 100003 + 10, i);
  file += " }, zz = { 'last' } }";
  TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  const std::vector<uint32_t> gaps = {9, 2, 4};
  for (int round = 0; round < 2; ++round) {
    WriteFile(path, file);
    auto written = WriteNameGapsToSV(path, file, gaps);
    ASSERT_OK(written);
    EXPECT_EQ(*written, (std::vector<uint32_t>{2, 3, 4, 9}));
    auto want = ParseSavedVariables(file);
    ASSERT_OK(want);
    lua::LuaTablePtr list = lua::newLuaTable();
    for (int64_t id : {2, 3, 4, 9}) list->Array.push_back(lua::LuaValue::OfInt(id));
    want->RawRoot->Entries.insert_or_assign(lua::LuaString("item_name_gaps"), lua::LuaValue::OfTable(list));
    auto text = lua::FormatLuaAssignment(kSVGlobalName, lua::LuaValue::OfTable(want->RawRoot));
    ASSERT_OK(text);
    ASSERT_GT(text->size(), size_t{1} << 20);
    const std::string got = ReadFile(path);
    EXPECT_TRUE(got == *text);
    file = got;  // the writer's own layout next
  }
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST(NameGapsTest, WriteOverTheSizeBoundLeavesTheFileUntouched) {
  TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, kFile);
  auto sv = ParseSavedVariables(kFile);
  ASSERT_OK(sv);
  sv->RawRoot->Entries.insert_or_assign(lua::LuaString("filler"),
                                        lua::LuaValue::OfString(lua::LuaString(std::string(kMaxSVWriteBytes, 'x'))));
  auto written = writeSavedVariablesFile(path, sv->RawRoot);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(ErrSVWriteTooLarge()));
  EXPECT_THAT(written, IsErrorWith("rewritten file would exceed 64 MiB"));
  EXPECT_EQ(ReadFile(path), kFile);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
}

// The game saves its file whenever it likes: a save between the watcher's
// read and its rename must win.
TEST(NameGapsTest, FileSavedByTheGameAfterTheReadIsNotOverwritten) {
  TempDir dir;
  const std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, kFile);
  auto readAs = base::StatFingerprint(path);
  ASSERT_OK(readAs);

  // Unchanged since the read: written.
  ASSERT_OK(WriteNameGapsToSV(path, kFile, {30}, *readAs));
  // 10 comes from the file's own list and 30 from the service.
  EXPECT_EQ(ParseSavedVariables(ReadFile(path))->ItemNameGaps, (std::vector<uint32_t>{10, 30}));

  // Saved again (replaced, as the game does, or rewritten in place) after
  // the read: refused, the game's version stays, no temporary file is left.
  const std::string game = std::string(kFile) + "-- saved again\n";
  // One case puts a different file under the same name, the other changes the content of the
  // existing file; the fingerprint has to notice both.
  struct Case {
    const char* name;
    std::function<void()> save;
  } cases[] = {
      {"replaced",
       [&] {
         WriteFile(dir.Join("new.lua"), game);
         std::filesystem::rename(dir.Join("new.lua"), path);
       }},
      {"rewritten in place", [&] { WriteFile(path, game); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the starting text, since the case before left the game's version in place.
    WriteFile(path, kFile);
    auto before = base::StatFingerprint(path);
    ASSERT_OK(before);
    c.save();
    // Old contents together with the old fingerprint, as held by a watcher that read the file
    // before the save.
    auto written = WriteNameGapsToSV(path, kFile, {40}, *before);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Is(ErrSVChangedSinceRead())) << written.error().message();
    EXPECT_EQ(ReadFile(path), game);
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
  }
}

// The steps themselves and their failures are tested with
// base::AtomicReplaceFile (internal/base/atomic_file_test.cc).
TEST(NameGapsTest, AtomicWriteCreatesTheDirectoryAndReplacesTheFile) {
  TempDir dir;
  std::string path = (dir.path() / "WTF" / "Account" / "A" / "AmberVale.lua").string();
  // Nothing below the temporary directory exists yet, so the first call has to create three
  // levels; the second finds a file to replace.
  ASSERT_OK(atomicWriteFile(path, "one"));
  ASSERT_OK(atomicWriteFile(path, "two"));
  EXPECT_EQ(ReadFile(path), "two");
  EXPECT_EQ(ListDir(dir.path() / "WTF" / "Account" / "A"), std::vector<std::string>{"AmberVale.lua"});
  // A directory in the target's place: the rename fails and nothing is left.
  std::string blocked = dir.Join("blocked");
  // Writing a file inside "blocked" makes it a directory, and a file cannot be renamed over a
  // directory.
  WriteFile(std::filesystem::path(blocked) / "inside", "x");
  EXPECT_THAT(atomicWriteFile(blocked, "data"), IsErrorWith("rename " + dir.Join(".ambervale-sv-")));
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"WTF", "blocked"}));
}

}  // namespace
}  // namespace watcherclient
