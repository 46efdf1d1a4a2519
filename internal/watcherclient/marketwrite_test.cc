/*
 * Checks house lookup, the signature and the file rewrite for market answers. The first tests call
 * pure functions against tables of cases. The write tests pass a file's bytes and an answer to
 * WriteMarketDataToSV in a temporary directory and compare the result byte for byte, first with a
 * literal, then with text that ReferenceText lays out from a tree. The refusal tests also check
 * that the file on disk keeps its old bytes.
 */
#include "internal/watcherclient/marketwrite.h"

#include <algorithm>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/lua/luavalue.h"
#include "internal/lua/luawriter.h"
#include "internal/testing/testing.h"

namespace watcherclient {
namespace {

using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

TEST(MarketWriteTest, RulesetAndRealmRules) {
  struct Case {
    std::string realm, ruleset, sanitized;
  };
  // "rp", "pvp" and "pve" match in either case, but "rp" counts only without a letter on either
  // side, in ASCII or beyond. "Sharp" is therefore "unknown", while "1rp2" is "RP", since a digit
  // is no letter.
  const Case cases[] = {
      {"Grey Harbour (RP-PvP)", "RPPvP", "GreyHarbour(RP-PvP)"},
      {"Silver Dawn RP", "RP", "SilverDawnRP"},
      {"Sharp", "unknown", "Sharp"},
      {"Circle RP PvE", "RPPvE", "CircleRPPvE"},
      {"rp -\t pvp", "RPPvP", "rp-pvp"},
      {"Eastwind PvP", "PvP", "EastwindPvP"},
      {"Eastwind (pve)", "PvE", "Eastwind(pve)"},
      {"RP", "RP", "RP"},
      {"Die Aldor-rp", "RP", "DieAldor-rp"},
      {"érp", "unknown", "érp"},  // a letter before rp
      {"rpß", "unknown", "rpß"},  // a letter after rp
      {"Жrp", "unknown", "Жrp"},
      {"中rp中", "unknown", "中rp中"},
      {"1rp2", "RP", "1rp2"},
      {"x\xffrp", "RP", "x\xffrp"},                // an invalid byte is no letter
      {"Ewig\xc2\xa0RP", "RP", "Ewig\xc2\xa0RP"},  // no-break space is no ASCII white space
      {"Ewig\vRP", "RP", "Ewig\vRP"},              // nor is the vertical tab
      {"A\t\n\f\r B", "unknown", "AB"},
  };
  for (const auto& c : cases) {
    // The ruleset comes from the raw name. Sanitizing first would turn "Silver Dawn RP" into
    // "SilverDawnRP", where a letter touches the RP.
    EXPECT_EQ(deriveRuleset(c.realm), c.ruleset) << c.realm;
    EXPECT_EQ(sanitizeRealm(c.realm), c.sanitized) << c.realm;
  }
}

TEST(MarketWriteTest, HouseForContext) {
  struct Case {
    std::string key, ruleset;
    std::optional<uint32_t> id;
  };
  // The faction follows the last underscore, so the realm may hold underscores itself, as in
  // "A_B_Neutral". Its case must match exactly and the realm before it must not be empty. RPPvE
  // and "unknown" have no houses, so even a well-formed key gives nullopt there.
  const Case cases[] = {
      {"Eastwind_Horde", "PvP", 113},
      {"Eastwind_Alliance", "PvE", 111},
      {"A_B_Neutral", "RPPvP", 125},
      {"Eastwind_Horde", "RP", 120},
      {"Eastwind_Horde", "RPPvE", {}},
      {"Eastwind_Horde", "unknown", {}},
      {"Eastwind_horde", "PvP", {}},
      {"Eastwind", "PvP", {}},
      {"_Horde", "PvP", {}},
      {"unresolved", "PvP", {}},
      {"", "PvP", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(HouseForContext(c.key, c.ruleset), c.id) << c.key << " " << c.ruleset;
}

SVEvent Event(std::string house, std::string ruleset, int64_t ts) {
  SVEvent e;
  e.HouseID = std::move(house);
  e.Ruleset = std::move(ruleset);
  e.Timestamp = ts;
  return e;
}

TEST(MarketWriteTest, ContextHouse) {
  SavedVariables sv;
  // The event with timestamp 99 is the latest but its key has no realm, so it doesn't count as
  // resolved. The choice falls between the two at 50.
  sv.AGHEvents = {Event("Eastwind_Horde", "PvP", 50), Event("Eastwind_Alliance", "PvP", 50),
                  Event("Other_Horde", "PvP", 40), Event("_Neutral", "PvP", 99)};
  auto ctx = ContextHouse(sv);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->houseKey, "Eastwind_Horde");  // the first of equal timestamps
  EXPECT_EQ(ctx->ruleset, "PvP");
  sv.AGHEvents.push_back(Event("Later_Alliance", "PvE", 51));
  EXPECT_EQ(ContextHouse(sv)->houseKey, "Later_Alliance");

  // No resolved event: the resolved realm and the faction of any event.
  SavedVariables realm;
  realm.ResolvedRealm = ResolvedRealm{"Grey Harbour (RP-PvP)", "", 0, false};
  // Neither event is resolved. "nofaction" has no underscore and yields no faction, so Horde comes
  // from the second event although that one has no realm.
  realm.AGHEvents = {Event("nofaction", "", 1), Event("_Horde", "", 2)};
  ctx = ContextHouse(realm);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->houseKey, "GreyHarbour(RP-PvP)_Horde");
  EXPECT_EQ(ctx->ruleset, "RPPvP");
  EXPECT_EQ(HouseForContext(ctx->houseKey, ctx->ruleset), 124u);

  // The events still give Horde, but this name means RPPvE, a ruleset without houses, so there is
  // no context.
  realm.ResolvedRealm->Name = "Circle RP PvE";
  EXPECT_FALSE(ContextHouse(realm));
  // A name of nothing but spaces sanitizes to the empty string, which can't start a house key.
  realm.ResolvedRealm->Name = "   ";
  EXPECT_FALSE(ContextHouse(realm));
  // The realm is usable again, so this refusal rests on the lower-case faction alone.
  realm.ResolvedRealm->Name = "Eastwind PvP";
  realm.AGHEvents = {Event("x_horde", "", 1)};
  EXPECT_FALSE(ContextHouse(realm));
}

// The fixed figures are P10 10, Median 20, P90 30, Qty 5 and UpdatedAt 1000. They all differ, so
// swapped fields would show in the expected texts.
watcher::MarketItem Item(uint32_t id, int64_t sold) { return {id, 10, 20, 30, 5, sold, 1000}; }

TEST(MarketWriteTest, SignatureIgnoresGenerationTimeAndOrder) {
  watcher::MarketResponse a{1, {{113, {Item(2, 1), Item(1, 1)}}, {110, {Item(9, 0)}}}};
  watcher::MarketResponse b{2, {{110, {Item(9, 0)}}, {113, {Item(1, 1), Item(2, 1)}}}};
  EXPECT_EQ(MarketSignature(a), MarketSignature(b));
  // Pins the exact layout: the house ID and a bar, then for each item its ID, P10, Median, P90,
  // Qty, Sold and UpdatedAt, closed by a semicolon, with a newline after each house.
  EXPECT_EQ(MarketSignature(a), "110|9:10:20:30:5:0:1000;\n113|1:10:20:30:5:1:1000;2:10:20:30:5:1:1000;\n");
  // Houses[1] of b is house 113 and Items[0] its item 1, so a single sale more must change the
  // signature.
  b.Houses[1].Items[0].Sold = 2;
  EXPECT_NE(MarketSignature(a), MarketSignature(b));
}

// The stale market_data must vanish whole in a rewrite, while the gaps, the version and the events
// must survive it.
constexpr std::string_view kFile = R"(
AmbervaleDB = {
	["format_version"] = 1,
	["item_name_gaps"] = { 4 },
	["market_data"] = { ["stale"] = true },
	["agh_events"] = { { ["house_id"] = "Eastwind_Horde", ["ruleset"] = "PvP", ["timestamp"] = 5 } },
}
)";

TEST(MarketWriteTest, WritesMarketDataAndHousesOfTheRuleset) {
  TempDir dir;
  std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, kFile);
  // For PvP the houses are 110, 113 and 116. House 114 belongs to another ruleset and 999 to none,
  // so both are left out. Item 7 comes twice, with 3 and then 4 sold.
  watcher::MarketResponse response{1765689600,
                                   {{116, {}},
                                    {113, {Item(7, 3), Item(2, 1), Item(7, 4)}},
                                    {110, {Item(9, 0)}},
                                    {114, {Item(1, 1)}},
                                    {999, {Item(1, 1)}}}};
  auto result = WriteMarketDataToSV(path, kFile, response, "Eastwind_Horde", "PvP");
  ASSERT_OK(result);
  EXPECT_EQ(result->HouseID, "Eastwind_Horde");
  EXPECT_EQ(result->ItemCount, 3);
  EXPECT_EQ(result->HouseCount, 3);
  // Keys come out sorted, houses by ID rather than in the answer's order. Only market_houses
  // carries "sold", where item 7 shows 4 because the last of repeated items counts. The empty
  // house 116 keeps its entry with an empty items table.
  EXPECT_EQ(ReadFile(path), R"(
AmbervaleDB = {
	["agh_events"] = {
		{
			["house_id"] = "Eastwind_Horde",
			["ruleset"] = "PvP",
			["timestamp"] = 5,
		},
	},
	["format_version"] = 1,
	["item_name_gaps"] = {
		4,
	},
	["market_data"] = {
		["house_id"] = "Eastwind_Horde",
		["items"] = {
			[2] = {
				["median"] = 20,
				["p10"] = 10,
				["p90"] = 30,
				["qty"] = 5,
				["updated_at"] = 1000,
			},
			[7] = {
				["median"] = 20,
				["p10"] = 10,
				["p90"] = 30,
				["qty"] = 5,
				["updated_at"] = 1000,
			},
		},
		["updated_at"] = 1765689600,
	},
	["market_houses"] = {
		{
			["house_id"] = "Eastwind_Alliance",
			["items"] = {
				[9] = {
					["median"] = 20,
					["p10"] = 10,
					["p90"] = 30,
					["qty"] = 5,
					["sold"] = 0,
					["updated_at"] = 1000,
				},
			},
		},
		{
			["house_id"] = "Eastwind_Horde",
			["items"] = {
				[2] = {
					["median"] = 20,
					["p10"] = 10,
					["p90"] = 30,
					["qty"] = 5,
					["sold"] = 1,
					["updated_at"] = 1000,
				},
				[7] = {
					["median"] = 20,
					["p10"] = 10,
					["p90"] = 30,
					["qty"] = 5,
					["sold"] = 4,
					["updated_at"] = 1000,
				},
			},
		},
		{
			["house_id"] = "Eastwind_Neutral",
			["items"] = {},
		},
	},
}
)");
}

// The market tables as a tree, stored into the parsed file's root: what
// the write-back's text must equal, laid out by the writer from the tree.
lua::LuaTablePtr ReferenceItems(const std::vector<watcher::MarketItem>& items, bool withSold) {
  lua::LuaTablePtr t = lua::newLuaTable();
  for (const auto& item : items) {
    lua::LuaTablePtr fields = lua::newLuaTable();
    auto put = [&](const char* key, int64_t v) { fields->Entries.insert_or_assign(key, lua::LuaValue::OfInt(v)); };
    // The unsigned figures wrap into the signed range, so a P90 of UINT64_MAX is stored as -1.
    put("p10", static_cast<int64_t>(item.P10));
    put("median", static_cast<int64_t>(item.Median));
    put("p90", static_cast<int64_t>(item.P90));
    put("qty", static_cast<int64_t>(item.Qty));
    if (withSold) put("sold", item.Sold);
    put("updated_at", item.UpdatedAt);
    // Assigning over an earlier entry is what makes the last of several items with one ID win.
    t->IntEntries.insert_or_assign(item.ItemID, lua::LuaValue::OfTable(fields));
  }
  return t;
}

// Expects a key and ruleset that have a house and an answer that holds it, since both lookups are
// used without a check. A parse or format failure comes back as text starting with "error: ",
// which can't equal a written file.
std::string ReferenceText(std::string_view file, const watcher::MarketResponse& response, std::string_view houseKey,
                          std::string_view ruleset) {
  auto sv = ParseSavedVariables(file);
  if (!sv) return "error: " + sv.error().message();
  const std::string realm(houseKey.substr(0, houseKey.rfind('_')));
  const uint32_t houseID = *HouseForContext(houseKey, ruleset);
  // When the answer repeats a house, market_data takes the first one, whereas market_houses below
  // lists each of them.
  const auto& matched = *std::find_if(response.Houses.begin(), response.Houses.end(),
                                      [&](const auto& h) { return h.HouseID == houseID; });
  lua::LuaTablePtr data = lua::newLuaTable();
  data->Entries.insert_or_assign("house_id", lua::LuaValue::OfString(lua::LuaString(houseKey)));
  data->Entries.insert_or_assign("updated_at", lua::LuaValue::OfInt(response.GeneratedAt));
  data->Entries.insert_or_assign("items", lua::LuaValue::OfTable(ReferenceItems(matched.Items, false)));
  sv->RawRoot->Entries.insert_or_assign("market_data", lua::LuaValue::OfTable(data));
  std::vector<watcher::MarketHouse> houses = response.Houses;
  // The sort must be stable: house 113 occurs twice in the random answer, and its two entries have
  // to keep the answer's order.
  std::stable_sort(houses.begin(), houses.end(), [](const auto& a, const auto& b) { return a.HouseID < b.HouseID; });
  lua::LuaTablePtr list = lua::newLuaTable();
  for (const auto& house : houses) {
    const std::pair<uint32_t, const char*> factions[] = {{0, "Alliance"}, {1, "Horde"}, {2, "Neutral"}};
    for (const auto& [i, faction] : factions) {
      // HouseForContext is used backwards here, trying each faction until the ID fits. For PvP,
      // 113 gives "_Horde", while 114 and 999 fit no faction and add no entry.
      if (HouseForContext(realm + "_" + faction, ruleset) != house.HouseID) continue;
      lua::LuaTablePtr entry = lua::newLuaTable();
      entry->Entries.insert_or_assign("house_id", lua::LuaValue::OfString(lua::LuaString(realm + "_" + faction)));
      entry->Entries.insert_or_assign("items", lua::LuaValue::OfTable(ReferenceItems(house.Items, true)));
      list->Array.push_back(lua::LuaValue::OfTable(entry));
    }
  }
  sv->RawRoot->Entries.insert_or_assign("market_houses", lua::LuaValue::OfTable(list));
  auto text = lua::FormatLuaAssignment(kSVGlobalName, lua::LuaValue::OfTable(sv->RawRoot));
  return text ? *text : "error: " + text.error().message();
}

TEST(MarketWriteTest, WrittenTextIsTheWritersTextOfTheTablesStoredInTheFile) {
  // Items in and out of ID order, repeated IDs (the last one counts),
  // figures beyond the signed range, negative ones, repeated and foreign
  // houses, a file with and one without market keys.
  std::mt19937_64 rng(11);
  watcher::MarketResponse response{-5, {}};
  for (uint32_t house : {116u, 113u, 999u, 110u, 113u, 114u}) {
    watcher::MarketHouse h{house, {}};
    const bool ascending = house == 110;
    for (uint32_t i = 0; i < 300; ++i) {
      // House 110 gets the rising IDs 5, 8, up to 902. The others draw 300 IDs mostly from 0 to
      // 199, so repeats are certain, and every fiftieth lies above 4000000000, beyond a signed
      // 32-bit integer.
      const uint32_t id = ascending ? 5 + 3 * i : static_cast<uint32_t>(rng() % 200) + (i % 50 == 0 ? 4000000000u : 0);
      h.Items.push_back(
          {id, rng(), rng() % 1000, UINT64_MAX - i, i, static_cast<int64_t>(rng()) >> 3, -static_cast<int64_t>(i)});
    }
    response.Houses.push_back(std::move(h));
  }
  // The keys "aa" and "zz" sort before and after the market keys, so the new tables must be placed
  // between existing fields.
  const std::string withoutMarket = "AmbervaleDB = { format_version = 1, zz = 'after', aa = { 1, 2 } }";
  for (std::string_view file : {kFile, std::string_view(withoutMarket)}) {
    for (const char* key : {"Eastwind_Horde", "Eastwind_Alliance"}) {
      SCOPED_TRACE(key);
      TempDir dir;
      const std::string path = dir.Join("AmberVale.lua");
      // The target doesn't exist yet: the rewrite works from the contents passed in and creates
      // the file.
      ASSERT_OK(WriteMarketDataToSV(path, file, response, key, "PvP"));
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both long texts.
      EXPECT_TRUE(ReadFile(path) == ReferenceText(file, response, key, "PvP"));
    }
  }
}

// The old market tables are replaced whole, so the fresh read only checks
// them: a broken byte deep inside still refuses the file, with the message
// of the full read.
TEST(MarketWriteTest, BrokenOldMarketTablesRefuseTheFileAsTheFullReadDoes) {
  // A doubled comma, a hex prefix without digits, and a text that ends before its tables are
  // closed.
  const std::string broken[] = {
      "AmbervaleDB = { format_version = 1, market_houses = { { items = { [1] = { qty = 1,, } } } } }",
      "AmbervaleDB = { format_version = 1, market_data = { items = { [2] = { p10 = 0x } } } }",
      "AmbervaleDB = { format_version = 1, market_data = { items = { [3] = { p10 = 1 }",
  };
  // The answer would be accepted for this house, so the refusal can only come from the file.
  watcher::MarketResponse response{1, {{113, {Item(1, 1)}}}};
  for (const std::string& file : broken) {
    SCOPED_TRACE(file);
    TempDir dir;
    const std::string path = dir.Join("AmberVale.lua");
    WriteFile(path, file);
    auto full = ParseSavedVariables(file);
    ASSERT_FALSE(full);
    EXPECT_THAT(WriteMarketDataToSV(path, file, response, "Eastwind_Horde", "PvP"),
                IsError("parse existing saved variables: " + full.error().message()));
    EXPECT_EQ(ReadFile(path), file);
  }
}

TEST(MarketWriteTest, RefusalsAreFixedErrorsAndTouchNothing) {
  TempDir dir;
  std::string path = dir.Join("AmberVale.lua");
  WriteFile(path, kFile);
  watcher::MarketResponse response{1, {{113, {}}, {110, {Item(1, 1)}}}};
  struct Case {
    std::string key, ruleset;
    const base::Error* sentinel;
  };
  // RPPvE has no houses at all. The neutral PvP house, 116, is missing from the answer. House 113
  // is in the answer but has no items.
  const Case cases[] = {
      {"Eastwind_Horde", "RPPvE", &ErrNoHouseContext()},
      {"Eastwind_Neutral", "PvP", &ErrNoMatchingHouse()},
      {"Eastwind_Horde", "PvP", &ErrNoUsableItems()},
  };
  for (const auto& c : cases) {
    auto r = WriteMarketDataToSV(path, kFile, response, c.key, c.ruleset);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.sentinel)) << r.error().message();
  }
  EXPECT_EQ(ErrNoUsableItems().message(), "matched house has no usable items");
  // The Alliance house has an item and passes the checks on the answer, so these two calls get as
  // far as the contents and the path.
  EXPECT_THAT(WriteMarketDataToSV(path, "AmbervaleDB = 5", response, "Eastwind_Alliance", "PvP"),
              IsError("parse existing saved variables: AmbervaleDB is not a table"));
  EXPECT_THAT(WriteMarketDataToSV(" ", kFile, response, "Eastwind_Alliance", "PvP"), IsError("target path is empty"));
  EXPECT_EQ(ReadFile(path), kFile);
  // The directory listing shows that no temporary file is left behind either.
  EXPECT_EQ(testing_util::ListDir(dir.path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST(MarketWriteTest, PatternsAreSafeFromTwoThreads) {
  // ASSERT_EQ returns from the enclosing function, here the lambda, so a failure ends that
  // thread's loop and the joins below still run.
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(deriveRuleset("Silver Dawn RP"), "RP");
      ASSERT_EQ(sanitizeRealm("a b  c"), "abc");
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
}

}  // namespace
}  // namespace watcherclient
