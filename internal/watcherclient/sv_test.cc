/*
 * Drives the SavedVariables code from three sides: text handed straight to ParseSavedVariables,
 * account trees built on disk for discovery, and real files read through the loader. The parser
 * tests wrap Lua fields with DB and compare either the whole error message or the extracted
 * record, so message wording and index numbering are part of what is fixed here. The discovery and
 * loading fixtures each own a temporary directory and build their input in it before the call
 * under test. Retry tests pass their own pause function, which counts pauses or changes the file
 * between two attempts. ASSERT checks stand before a result is dereferenced, while EXPECT checks
 * let the remaining comparisons run.
 */
#include "internal/watcherclient/sv.h"

#include <filesystem>
#include <string>
#include <vector>

#include "internal/lua/lua_testutil.h"
#include "internal/lua/luaparser.h"
#include "internal/lua/luawriter.h"
#include "internal/testing/links.h"
#include "internal/testing/testing.h"

namespace watcherclient {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// An AmbervaleDB of format 1 with the given further fields.
std::string DB(const std::string& fields) { return "AmbervaleDB = { format_version = 1, " + fields + " }"; }

// Messages are compared whole. List indexes in them count from 0, so the fifth event is
// agh_events[4] and the second bag item is bags: [1].
TEST(ParseSavedVariablesTest, RefusesWithTheKeysMessage) {
  // Some rows fix more than one rule. An empty AmbervaleDB is reported as version 0, the value an
  // absent key reads as. The row with both auction_id and typ wrong must name typ, although
  // auction_id comes first in the text, so the order of the checks does not follow the file. The
  // item_id 4294967296 is 2^32, one more than a uint32_t holds. Syntax positions count from 1: "x
  // = " has four characters, so its end is reported at column 5.
  const std::pair<std::string, std::string> cases[] = {
      {"x = ", "lua:1:5: unexpected EOF, expected value"},
      {"Other = {}", "missing AmbervaleDB table"},
      {"AmbervaleDB = 5", "AmbervaleDB is not a table"},
      {"AmbervaleDB = nil", "AmbervaleDB is not a table"},
      {"AmbervaleDB = {}", "unsupported format_version 0 (want 1)"},
      {"AmbervaleDB = { format_version = 2 }", "unsupported format_version 2 (want 1)"},
      {"AmbervaleDB = { format_version = '1' }", "format_version must be an integer"},
      {"AmbervaleDB = { format_version = 1.5 }", "format_version must be an integer"},
      {"AmbervaleDB = { [\"format_version\"] = -1 }", "unsupported format_version -1 (want 1)"},
      {DB("player_name = 5"), "player_name must be a string"},
      {DB("last_scan_marker = 5"), "last_scan_marker must be a table"},
      {DB("last_scan_marker = { timestamp = 'x' }"), "last_scan_marker.timestamp must be an integer"},
      {DB("last_scan_marker = { content_hash = 1 }"), "last_scan_marker.content_hash must be a string"},
      {DB("agh_events = 5"), "agh_events must be a table"},
      {DB("agh_events = { {}, 5 }"), "agh_events[1] is not a table"},
      {DB("agh_events = { {}, {}, {}, {}, { quantity = 2.5 } }"), "agh_events[4]: quantity must be an integer"},
      {DB("agh_events = { { auction_id = 'x', typ = 1 } }"), "agh_events[0]: typ must be a string"},
      {DB("inventory_snapshot = 1"), "inventory_snapshot must be a table"},
      {DB("inventory_snapshot = { taken_at = 'x' }"), "inventory_snapshot: taken_at must be an integer"},
      {DB("inventory_snapshot = { char_name = {} }"), "inventory_snapshot: char_name must be a string"},
      {DB("inventory_snapshot = { bags = 1 }"), "inventory_snapshot: bags must be a table"},
      {DB("inventory_snapshot = { bank = true }"), "inventory_snapshot: bank must be a table"},
      {DB("inventory_snapshot = { bags = { { item_id = -1 } } }"), "inventory_snapshot: bags: [0].item_id invalid"},
      {DB("inventory_snapshot = { bank = { {}, {}, { item_id = 4294967296 } } }"),
       "inventory_snapshot: bank: [2].item_id invalid"},
      {DB("inventory_snapshot = { bags = { {}, 5 } }"), "inventory_snapshot: bags: [1] is not a table"},
      {DB("inventory_snapshot = { bags = { { quantity = 1.5 } } }"), "inventory_snapshot: bags: [0].quantity invalid"},
      {DB("inventory_snapshot = { bags = { { item_id = '5' } } }"), "inventory_snapshot: bags: [0].item_id invalid"},
      {DB("item_name_gaps = 'x'"), "item_name_gaps must be a table"},
      {DB("resolved_item_names = 5"), "resolved_item_names must be a table"},
      {DB("resolved_realm = 'x'"), "resolved_realm must be a table"},
  };
  for (const auto& [input, want] : cases) {
    // The rows share one assertion, so the trace is what tells which input failed.
    SCOPED_TRACE(input);
    EXPECT_THAT(ParseSavedVariables(input), IsError(want));
  }
}

// Each row breaks a single field of an otherwise empty event, which also shows that an event
// without its other fields gets as far as the type checks.
TEST(ParseSavedVariablesTest, EventFieldKinds) {
  // Numbers are not coerced from strings or booleans, nor strings from numbers. 1e300 has no
  // fractional part but lies far above the int64_t range of about 9.2e18, so it is refused as no
  // integer instead of being cut down.
  const std::pair<std::string, std::string> cases[] = {
      {"typ = 1", "typ must be a string"},
      {"timestamp = 'x'", "timestamp must be an integer"},
      {"item_id = 1.5", "item_id must be an integer"},
      {"item_name = 1", "item_name must be a string"},
      {"quantity = true", "quantity must be an integer"},
      {"unit_price = '1'", "unit_price must be an integer"},
      {"duration = {}", "duration must be an integer"},
      {"fee = 0.5", "fee must be an integer"},
      {"deposit = 'x'", "deposit must be an integer"},
      {"house_id = 113", "house_id must be a string"},
      {"ruleset = false", "ruleset must be a string"},
      {"char_name = 1", "char_name must be a string"},
      {"event_hash = 1", "event_hash must be a string"},
      {"mail_key = 1", "mail_key must be a string"},
      {"is_test = 1", "is_test must be a boolean"},
      {"auction_id = 1e300", "auction_id must be an integer"},
  };
  for (const auto& [field, want] : cases) {
    SCOPED_TRACE(field);
    // The row "typ = 1" becomes agh_events = { { typ = 1 } } and must give "agh_events[0]: typ
    // must be a string": the list adds the index, the field check adds the rest.
    EXPECT_THAT(ParseSavedVariables(DB("agh_events = { { " + field + " } }")), IsError("agh_events[0]: " + want));
  }
}

// Absent keys are no error once the version is right. The version is written as 1.0 here because a
// float with a whole value counts as an integer; the leading newline and the second global must
// not disturb the read.
TEST(ParseSavedVariablesTest, MinimalFileGivesEmptyRecord) {
  auto sv =
      ParseSavedVariables("\nAmbervaleDB = { format_version = 1.0, market_data = { house_id = 'x' } }\nOther = 1");
  ASSERT_OK(sv);
  EXPECT_EQ(sv->FormatVersion, 1);
  EXPECT_EQ(sv->PlayerName, "");
  // An absent table leaves the optional unset; an empty table would set it, as
  // EmptyAndWronglyTypedOptionalParts shows.
  EXPECT_FALSE(sv->LastScanMarker);
  EXPECT_THAT(sv->AGHEvents, IsEmpty());
  EXPECT_FALSE(sv->InventorySnapshot);
  EXPECT_THAT(sv->ItemNameGaps, IsEmpty());
  EXPECT_THAT(sv->ResolvedItemNames, IsEmpty());
  EXPECT_FALSE(sv->ResolvedRealm);
  ASSERT_TRUE(sv->RawRoot);
  // Keys not read here stay in the root.
  EXPECT_EQ(lua::Describe(*lua::Get(sv->RawRoot, "market_data")), "{s:[\"house_id\"=\"x\"]}");
}

// Guards the sharing that rewriting depends on: a change made through RawRoot has to show up in
// the formatted text. If the parser handed out a copy of the values it extracted, unknown keys
// would be lost on writing.
TEST(ParseSavedVariablesTest, RawRootIsTheParsedTable) {
  auto sv = ParseSavedVariables(DB("item_name_gaps = { 1 }"));
  ASSERT_OK(sv);
  // Replaces the existing list { 1 } by an empty table, so the text below must show {} and no
  // trace of the 1.
  sv->RawRoot->Entries.insert_or_assign("item_name_gaps", lua::LuaValue::OfTable(lua::newLuaTable()));
  auto text = lua::FormatLuaAssignment("AmbervaleDB", lua::LuaValue::OfTable(sv->RawRoot));
  ASSERT_OK(text);
  EXPECT_EQ(*text, "\nAmbervaleDB = {\n\t[\"format_version\"] = 1,\n\t[\"item_name_gaps\"] = {},\n}\n");
}

TEST(ParseSavedVariablesTest, ReadsEveryField) {
  // The input mixes good values with ones that must be dropped silently. The event list puts [2]
  // before the positional item and also has a [1], so neither file order nor a plain Lua table,
  // where the positional item and [1] would share a slot, explains the expected result.
  auto sv = ParseSavedVariables(DB(R"(
    player_name = "Ysolde",
    last_scan_marker = { timestamp = 1716485000.0, content_hash = "0123456789abcdef", extra = {} },
    agh_events = {
      [2] = { typ = "second" },
      { typ = "auction_sold", timestamp = 1716000000, item_id = 2589, item_name = "Linen Cloth",
        quantity = 2.0, unit_price = -5, duration = 2, fee = 0, deposit = 60, house_id = "Eastwind_Horde",
        ruleset = "PvP", char_name = "Ysolde", event_hash = "ab", mail_key = "", is_test = true,
        auction_id = 123456789, unknown = "ignored" },
      [1] = { typ = "first" },
      label = { typ = "ignored" },
    },
    inventory_snapshot = { taken_at = 5, char_name = "Ysolde", bags = { { item_id = 4294967295, quantity = 3 },
                           { quantity = -3 } } },
    item_name_gaps = { 5, 0, -1, 4294967296, "7", 5, 4294967295, 2.0, 2.5, {}, true, nil },
    resolved_item_names = { [12] = "A", ["12"] = "B", ["0"] = "C", ["x"] = "D", [13] = "", ["+5"] = "E",
                            ["007"] = "zeros", ["7"] = "seven", [4294967296] = "F", ["4294967295"] = "max",
                            [14] = 14, "positional" },
    resolved_realm = { name = "Eastwind", source = "GetRealmName", updated_at = 5.0, mismatch_logged = true },
  )"));
  ASSERT_OK(sv);
  EXPECT_EQ(sv->PlayerName, "Ysolde");
  ASSERT_TRUE(sv->LastScanMarker);
  EXPECT_EQ(sv->LastScanMarker->Timestamp, 1716485000);
  EXPECT_EQ(sv->LastScanMarker->ContentHash, "0123456789abcdef");

  // Three of the four entries count: the positional item, then [1], then [2]. The entry under the
  // string key label is no list element and is passed over without an error.
  ASSERT_EQ(sv->AGHEvents.size(), 3u);
  const SVEvent& e = sv->AGHEvents[0];
  EXPECT_EQ(e.Typ, "auction_sold");
  EXPECT_EQ(e.Timestamp, 1716000000);
  EXPECT_EQ(e.ItemID, 2589);
  EXPECT_EQ(e.ItemName, "Linen Cloth");
  EXPECT_EQ(e.Quantity, 2);
  // Negative amounts pass through unchanged; the parser checks the type of a price, not its sign.
  EXPECT_EQ(e.UnitPrice, -5);
  EXPECT_EQ(e.Duration, 2);
  EXPECT_EQ(e.Fee, 0);
  EXPECT_EQ(e.Deposit, 60);
  EXPECT_EQ(e.HouseID, "Eastwind_Horde");
  EXPECT_EQ(e.Ruleset, "PvP");
  EXPECT_EQ(e.CharName, "Ysolde");
  EXPECT_EQ(e.EventHash, "ab");
  // An empty string that is present stays a present value, whereas the events below have no
  // mail_key and leave the field unset. Merging the two cases would change what an upload carries.
  EXPECT_EQ(e.MailKey, "");
  EXPECT_TRUE(e.IsTest);
  EXPECT_EQ(e.AuctionID, 123456789);
  // Positional items first, then integer keys ascending.
  EXPECT_EQ(sv->AGHEvents[1].Typ, "first");
  EXPECT_EQ(sv->AGHEvents[2].Typ, "second");
  EXPECT_FALSE(sv->AGHEvents[1].ItemID);
  EXPECT_FALSE(sv->AGHEvents[1].MailKey);
  EXPECT_FALSE(sv->AGHEvents[1].AuctionID);

  ASSERT_TRUE(sv->InventorySnapshot);
  EXPECT_EQ(sv->InventorySnapshot->TakenAt, 5);
  EXPECT_EQ(sv->InventorySnapshot->CharName, "Ysolde");
  ASSERT_EQ(sv->InventorySnapshot->Bags.size(), 2u);
  EXPECT_EQ(sv->InventorySnapshot->Bags[0].ItemID, 4294967295u);
  EXPECT_EQ(sv->InventorySnapshot->Bags[0].Quantity, 3);
  // A bag item without item_id is kept with ID 0, and its negative quantity is kept too. Bank is
  // absent from the input and still gives an empty list.
  EXPECT_EQ(sv->InventorySnapshot->Bags[1].ItemID, 0u);
  EXPECT_EQ(sv->InventorySnapshot->Bags[1].Quantity, -3);
  EXPECT_THAT(sv->InventorySnapshot->Bank, IsEmpty());

  // Only whole numbers from 1 to 4294967295 survive, in file order and with duplicates. So 0, -1,
  // 4294967296, the string "7", 2.5, the table, true and nil go, while 2.0 becomes 2. A bad entry
  // does not fail the file, unlike a bad event field.
  EXPECT_THAT(sv->ItemNameGaps, ElementsAre(5u, 5u, 4294967295u, 2u));
  // Both number keys and decimal string keys are read, and the string key wins: 12 is "B", not
  // "A". Where "007" and "7" are both present, 7 is "seven". Dropped are key 0, "x", "+5",
  // 4294967296, the empty name of 13, the number stored under 14 and the positional item.
  EXPECT_THAT(sv->ResolvedItemNames, ElementsAre(Pair(7u, "seven"), Pair(12u, "B"), Pair(4294967295u, "max")));

  ASSERT_TRUE(sv->ResolvedRealm);
  EXPECT_EQ(sv->ResolvedRealm->Name, "Eastwind");
  EXPECT_EQ(sv->ResolvedRealm->Source, "GetRealmName");
  EXPECT_EQ(sv->ResolvedRealm->UpdatedAt, 5);
  EXPECT_TRUE(sv->ResolvedRealm->MismatchLogged);
}

// An empty table yields a record that is present with default values. resolved_realm is read
// leniently: fields of the wrong type fall back to their defaults, where the same mistake in
// last_scan_marker or inventory_snapshot refuses the file. The number 1 does not count as true.
TEST(ParseSavedVariablesTest, EmptyAndWronglyTypedOptionalParts) {
  auto sv =
      ParseSavedVariables(DB("last_scan_marker = {}, inventory_snapshot = {}, "
                             "resolved_realm = { name = 7, source = {}, updated_at = 1.5, mismatch_logged = 1 }"));
  ASSERT_OK(sv);
  ASSERT_TRUE(sv->LastScanMarker);
  EXPECT_EQ(sv->LastScanMarker->Timestamp, 0);
  EXPECT_EQ(sv->LastScanMarker->ContentHash, "");
  ASSERT_TRUE(sv->InventorySnapshot);
  EXPECT_THAT(sv->InventorySnapshot->Bags, IsEmpty());
  EXPECT_THAT(sv->InventorySnapshot->Bank, IsEmpty());
  ASSERT_TRUE(sv->ResolvedRealm);
  EXPECT_EQ(sv->ResolvedRealm->Name, "");
  EXPECT_EQ(sv->ResolvedRealm->Source, "");
  EXPECT_EQ(sv->ResolvedRealm->UpdatedAt, 0);
  EXPECT_FALSE(sv->ResolvedRealm->MismatchLogged);
}

// The positional items p1 and p2 come first, then the keys -5, 1 and 3 in ascending order, giving
// m, k1 and c. Negative keys take part, the string key x does not, and [1] does not replace p1.
TEST(TableElementsInOrderTest, PositionalThenIntegerKeys) {
  auto globals = lua::ParseLua("t = { [3] = 'c', 'p1', [-5] = 'm', x = 'ignored', [1] = 'k1', 'p2' }");
  ASSERT_OK(globals);
  std::vector<std::string> got;
  for (const lua::LuaValue& v : tableElementsInOrder(globals->at("t").Table)) got.push_back(v.Str.str());
  EXPECT_THAT(got, ElementsAre("p1", "p2", "m", "k1", "c"));
  EXPECT_THAT(tableElementsInOrder(nullptr), IsEmpty());
}

// A WoW root in a temporary directory.
class DiscoverTest : public ::testing::Test {
 protected:
  fs::path AccountDir() const { return dir_.path() / "WTF" / "Account"; }
  // The content is a valid minimal database, but discovery looks only for the file. WriteFile has
  // to create the missing folders, since nothing here does.
  void AddAccount(const std::string& name) {
    testing_util::WriteFile(AccountDir() / name / "SavedVariables" / "AmberVale.lua", DB(""));
  }
  std::vector<std::string> Names(const std::vector<std::string>& accounts) {
    auto found = DiscoverSavedVariables(dir_.path().string(), accounts);
    EXPECT_OK(found);
    std::vector<std::string> names;
    // EXPECT_OK records a failure without stopping, so the result is dereferenced only when it
    // holds a value. A failed discovery then returns an empty list, yet the test still fails.
    if (found) {
      for (const AccountSV& a : *found) names.push_back(a.Account);
    }
    return names;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees another's accounts.
  testing_util::TempDir dir_;
};

TEST_F(DiscoverTest, ListsAccountFoldersWithTheFileSortedIgnoringCase) {
  AddAccount("Bob");
  AddAccount("alice");
  // This folder does hold the file at the expected place, but the three results below leave it
  // out: an account folder with this name is not taken for an account.
  AddAccount("SAVEDVARIABLES");
  AddAccount("Zed");
  testing_util::WriteFile(AccountDir() / "Carl", "a file, not a folder");
  fs::create_directories(AccountDir() / "Dan" / "SavedVariables");                    // no file
  // A directory that merely bears the file's name must not count, so an existence check alone
  // would not be enough.
  fs::create_directories(AccountDir() / "Eve" / "SavedVariables" / "AmberVale.lua");  // a folder

  auto found = DiscoverSavedVariables(dir_.path().string(), {});
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 3u);
  // Plain byte order would put Bob first, since 'B' is 66 and 'a' is 97; comparing lower-cased
  // names puts alice ahead. The names themselves keep the case they have on disk.
  EXPECT_EQ((*found)[0].Account, "alice");
  EXPECT_EQ((*found)[1].Account, "Bob");
  EXPECT_EQ((*found)[2].Account, "Zed");
  EXPECT_EQ((*found)[1].Path, (AccountDir() / "Bob" / "SavedVariables" / "AmberVale.lua").string());
}

// A link (on Windows possibly a junction) to an account folder, here or
// elsewhere, is not an account folder: discovery never leaves the tree.
TEST_F(DiscoverTest, LinkedAccountFoldersAreSkipped) {
  AddAccount("Bob");
  testing_util::WriteFile(dir_.path() / "elsewhere" / "Far" / "SavedVariables" / "AmberVale.lua", DB(""));
  // Both links are needed: one points inside the account tree, the other outside it. Making links
  // can be refused by the platform, which skips the test and does not fail it.
  if (!testing_util::MakeDirectoryLink(AccountDir() / "Bob", AccountDir() / "Linked") ||
      !testing_util::MakeDirectoryLink(dir_.path() / "elsewhere" / "Far", AccountDir() / "Far")) {
    GTEST_SKIP() << "the platform refuses to make directory links";
  }
  // Proves that the file can be reached through the link. Without this a broken link would also be
  // missing from the results, and the test would pass for the wrong reason.
  ASSERT_TRUE(fs::exists(AccountDir() / "Linked" / "SavedVariables" / "AmberVale.lua"));
  EXPECT_THAT(Names({}), ElementsAre("Bob"));
  // Naming a link in the filter does not admit it; the filter only narrows what discovery has
  // accepted.
  EXPECT_THAT(Names({"linked", "far"}), IsEmpty());
}

TEST_F(DiscoverTest, AccountsFilterIsTrimmedAndCaseInsensitive) {
  AddAccount("Bob");
  AddAccount("alice");
  EXPECT_THAT(Names({"  BOB \t"}), ElementsAre("Bob"));
  // The result follows the sort order, not the order of the filter, and a name without a matching
  // account is dropped without an error.
  EXPECT_THAT(Names({"ALICE", "bob", "nobody"}), ElementsAre("alice", "Bob"));
  // A list of blank names is not an empty list: it is a filter that matches nothing. Treating it
  // like {} would select every account.
  EXPECT_THAT(Names({""}), IsEmpty());
  EXPECT_THAT(Names({" ", "\t"}), IsEmpty());
}

TEST_F(DiscoverTest, RootErrors) {
  // A root of white space alone is refused by its own message; otherwise the relative path
  // WTF/Account might be looked up in the working directory.
  EXPECT_THAT(DiscoverSavedVariables(" \t\n", {}), IsError("wow root path is empty"));
  auto missing = DiscoverSavedVariables(dir_.path().string() + "/", {});
  // The root is passed with a trailing slash, but the message shows the path without a doubled
  // separator. The error must still be recognizable as "not found" after the prefix is added,
  // which callers can test with IsNotExist.
  EXPECT_THAT(missing, IsErrorWith("read " + AccountDir().string() + ": "));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// The "/./" must vanish from the returned path, which is compared as a string; two spellings of
// one root would otherwise give two different paths for the same file.
TEST_F(DiscoverTest, TrailingSeparatorAndDotsInTheRoot) {
  AddAccount("Bob");
  auto found = DiscoverSavedVariables(dir_.path().string() + "/./", {});
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Path, (AccountDir() / "Bob" / "SavedVariables" / "AmberVale.lua").string());
}

// The directory starts out empty, so a test that does not write Path() first exercises the missing
// file.
class LoadTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Join("AmberVale.lua"); }
  testing_util::TempDir dir_;
};

TEST_F(LoadTest, ReadsAndExtracts) {
  testing_util::WriteFile(Path(), DB("player_name = 'Ysolde'"));
  auto sv = LoadSavedVariables(Path());
  ASSERT_OK(sv);
  EXPECT_EQ(sv->PlayerName, "Ysolde");
}

// The market tables as the watcher writes them, with one more event after
// them in the file.
std::string MarketDB(const std::string& itemField) {
  // itemField lands in the innermost table of market_houses, so a caller can plant a syntax error
  // at the deepest level. player_name and agh_events follow the market tables on purpose: a reader
  // that left a skipped table at the wrong place would lose or misread them.
  return "AmbervaleDB = {\n"
         "\t[\"format_version\"] = 1,\n"
         "\t[\"market_houses\"] = {\n\t\t{\n\t\t\t[\"house_id\"] = \"Eastwind_Horde\",\n"
         "\t\t\t[\"items\"] = {\n\t\t\t\t[19019] = {\n\t\t\t\t\t[\"median\"] = 5,\n\t\t\t\t\t" +
         itemField +
         "\n\t\t\t\t},\n\t\t\t},\n\t\t},\n\t},\n"
         "\t[\"market_data\"] = {\n\t\t[\"house_id\"] = \"Eastwind_Horde\",\n\t\t[\"items\"] = {\n"
         "\t\t\t[19019] = { [\"qty\"] = 3 },\n\t\t},\n\t\t[\"updated_at\"] = 1765800000,\n\t},\n"
         "\t[\"player_name\"] = \"Ysolde\",\n"
         "\t[\"agh_events\"] = { { typ = \"mail\", timestamp = 1, quantity = 1, event_hash = \"h\" } },\n"
         "}\n";
}

// Compares the loader, which skips nested market tables, with the full parse of the same text. The
// addon's data and the accepted syntax have to agree; only the market content may differ.
TEST_F(LoadTest, MarketTablesAreCheckedButNotBuilt) {
  const std::string good = MarketDB("[\"qty\"] = 7,");
  testing_util::WriteFile(Path(), good);
  auto loaded = LoadSavedVariables(Path());
  ASSERT_OK(loaded);
  auto full = ParseSavedVariables(good);
  ASSERT_OK(full);
  EXPECT_EQ(loaded->PlayerName, full->PlayerName);
  EXPECT_EQ(loaded->AGHEvents, full->AGHEvents);
  EXPECT_EQ(MarketDataUpdatedAt(*loaded), 1765800000);
  EXPECT_EQ(lua::Describe(*lua::Get(loaded->RawRoot, "market_data")),
            "{s:[\"house_id\"=\"Eastwind_Horde\" \"updated_at\"=i:1765800000]}");
  // The houses are positional items that are themselves tables, so the one house leaves nil in its
  // slot. That is why a record from the loader must not be written back: the house would be lost.
  EXPECT_EQ(lua::Describe(*lua::Get(loaded->RawRoot, "market_houses")), "{a:[nil]}");
  EXPECT_EQ(lua::Describe(*lua::Get(full->RawRoot, "market_houses")),
            "{a:[{s:[\"house_id\"=\"Eastwind_Horde\" \"items\"={i:[19019={s:[\"median\"=i:5 \"qty\"=i:7]}]}]}]}");

  // A broken byte deep inside: the full read's message and position.
  for (const char* field :
       {"[\"qty\"] = 7 8,", "[\"qty\"] = 1e999,", "[\"qty\"] = \"\\q\",", "[{}] = 1,", "[\"qty\"] = 7,,"}) {
    SCOPED_TRACE(field);
    const std::string broken = MarketDB(field);
    // The full read supplies the expected text, so the test fixes agreement between the two
    // readers and not the wording of each error.
    auto want = ParseSavedVariables(broken);
    ASSERT_FALSE(want);
    testing_util::WriteFile(Path(), broken);
    // A negative count means a single attempt. With default options each broken text would cost a
    // pause of 150 milliseconds and the message would say 2 attempts.
    auto got = LoadSavedVariables(Path(), {.Retries = -1});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "load saved variables after 1 attempt(s): parse " + Path() + ": " + want.error().message());
  }
}

TEST_F(LoadTest, RetriesOnceAfterTheDefaultPause) {
  testing_util::WriteFile(Path(), "AmbervaleDB = { format_version = 1, player_name = \"cut off");
  std::vector<std::chrono::nanoseconds> pauses;
  // The pause function stands in for the other program finishing its write: the first attempt sees
  // the text cut off inside a string, the file is replaced during the pause, and the second
  // attempt must read it afresh.
  auto sv = loadSavedVariablesWith(Path(), {}, [&](std::chrono::nanoseconds d) {
    pauses.push_back(d);
    testing_util::WriteFile(Path(), DB("player_name = 'whole'"));
  });
  ASSERT_OK(sv);
  EXPECT_EQ(sv->PlayerName, "whole");
  EXPECT_THAT(pauses, ElementsAre(std::chrono::milliseconds(150)));
}

TEST_F(LoadTest, ReportsTheLastAttemptsError) {
  testing_util::WriteFile(Path(), "AmbervaleDB = { x = \"abc");
  int pauses = 0;
  auto sv = loadSavedVariablesWith(Path(), {}, [&](std::chrono::nanoseconds) { ++pauses; });
  // The text is 24 characters long, so the unfinished string is reported at column 25, just past
  // the end. The attempt count includes the first try: one try and one retry make 2.
  EXPECT_THAT(sv, IsError("load saved variables after 2 attempt(s): parse " + Path() +
                          ": lua:1:25: unterminated string literal"));
  // There is no pause after the last attempt; it could only delay the error.
  EXPECT_EQ(pauses, 1);
}

// Uses the built-in pause, so it takes at least 150 milliseconds. IsNotExist must still hold after
// the attempt count and the path have been put in front of the error.
TEST_F(LoadTest, MissingFileAfterTwoRealAttempts) {
  auto sv = LoadSavedVariables(Path());
  ASSERT_FALSE(sv);
  EXPECT_THAT(sv, IsErrorWith("load saved variables after 2 attempt(s): read " + Path() + ": "));
  EXPECT_TRUE(base::IsNotExist(sv.error()));
}

TEST_F(LoadTest, RetrySettings) {
  struct Case {
    LoadOptions options;
    int attempts;
    int pauses;
  };
  // No file exists, so every attempt fails and the counts show the settings alone. Defaults apply
  // only when both values are zero: 0 retries with a delay of one second is a single attempt.
  // Attempts are retries plus one, with negative retries counted as none. A zero or negative delay
  // retries at once without calling the pause function, so 3 retries give 4 attempts and 0 pauses.
  const Case cases[] = {
      {{.Retries = 0, .RetryDelay = std::chrono::seconds(1)}, 1, 0},
      {{.Retries = 3, .RetryDelay = std::chrono::nanoseconds(0)}, 4, 0},
      {{.Retries = 2, .RetryDelay = std::chrono::nanoseconds(-5)}, 3, 0},
      {{.Retries = -1, .RetryDelay = std::chrono::seconds(1)}, 1, 0},
      {{.Retries = 2, .RetryDelay = std::chrono::milliseconds(1)}, 3, 2},
  };
  for (const Case& c : cases) {
    int pauses = 0;
    auto sv = loadSavedVariablesWith(Path(), c.options, [&](std::chrono::nanoseconds) { ++pauses; });
    EXPECT_THAT(sv, IsErrorWith("load saved variables after " + std::to_string(c.attempts) + " attempt(s): read "));
    EXPECT_EQ(pauses, c.pauses);
  }
  // A real, short pause.
  auto sv = LoadSavedVariables(Path(), {.Retries = 2, .RetryDelay = std::chrono::milliseconds(1)});
  EXPECT_THAT(sv, IsErrorWith("load saved variables after 3 attempt(s): read "));
}

TEST_F(LoadTest, ReadErrorsKeepTheSystemError) {
  // A path below a file: the open fails in the system (a folder, which did
  // so once, is now refused before any read as no regular file).
  testing_util::WriteFile(Path(), "x");
  const std::string below = (fs::path(Path()) / "AmberVale.lua").string();
  auto sv = LoadSavedVariables(below, {.Retries = -1});
  ASSERT_FALSE(sv);
  EXPECT_THAT(sv, IsErrorWith("load saved variables after 1 attempt(s): read " + below + ": "));
  // The system error has to remain attached beneath the added text, so that callers can look at
  // its kind and need not parse the message.
  EXPECT_NE(sv.error().As<base::SystemErrorDetail>(), nullptr);
}

// The characters named in a file, each once, and where market data was
// written, when.
TEST(ParseSavedVariablesTest, CharactersAndMarketTime) {
  struct Case {
    std::string fields;
    std::vector<std::string> characters;
    std::optional<int64_t> marketAt;
  };
  // The fragment stops after "char_name = " so that each row can append a quoted name and close
  // the table.
  const std::string event = R"(typ = "mail", timestamp = 1, quantity = 1, event_hash = "h", char_name = )";
  // In the third row the events name Jaina, Thrall, Jaina and an empty string; Thrall is already
  // known as the player, so the result is Thrall, Jaina. In the fourth the empty player name is
  // skipped and the snapshot's character comes before the event's. A market_data that is a number
  // does not refuse the file, it merely yields no time, the same as a table without updated_at.
  const Case cases[] = {
      {"", {}, std::nullopt},
      {R"(player_name = "Thrall")", {"Thrall"}, std::nullopt},
      {R"(player_name = "Thrall", agh_events = { { )" + event + R"("Jaina" }, { )" + event + R"("Thrall" }, { )" +
           event + R"("Jaina" }, { )" + event + R"("" } })",
       {"Thrall", "Jaina"},
       std::nullopt},
      {R"(player_name = "", inventory_snapshot = { taken_at = 5, char_name = "Sylvanas", bags = {}, bank = {} },)"
       R"( agh_events = { { )" +
           event + R"("Jaina" } })",
       {"Sylvanas", "Jaina"},
       std::nullopt},
      {R"(market_data = { house_id = "Eastwind_Horde", updated_at = 1765800000, items = {} })", {}, 1765800000},
      {R"(market_data = { house_id = "Eastwind_Horde" })", {}, std::nullopt},
      {R"(market_data = 5)", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    auto sv = ParseSavedVariables(DB(c.fields));
    ASSERT_TRUE(sv) << sv.error().message();
    EXPECT_EQ(CharacterNames(*sv), c.characters);
    EXPECT_EQ(MarketDataUpdatedAt(*sv), c.marketAt);
  }
}

}  // namespace
}  // namespace watcherclient
