/*
 * Checks the upload bodies against exact JSON text, exact error messages and the limits on events
 * and names. Most tests start from one Lua fixture, parsed by the real parser, and then change
 * fields of the resulting struct to reach the case they need. A change in parsing can therefore
 * fail these tests as well as a change in building. The expected strings fix key order, escaping
 * and which optional fields appear.
 */
#include "internal/watcherclient/payload.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace watcherclient {
namespace {

// A parse failure is recorded with its message, and a default struct is returned so that the
// calling test can go on without reading a missing value.
SavedVariables Parse(std::string_view lua) {
  auto sv = ParseSavedVariables(lua);
  EXPECT_TRUE(sv.has_value()) << (sv ? "" : sv.error().message());
  return sv ? std::move(*sv) : SavedVariables{};
}

// The first and third events are resolved and the second is not. The second also has a malformed
// hash, which shows that skipped events are not checked. The name's outer spaces and the
// characters <, > and & are there for the trimming and escaping checks.
constexpr std::string_view kFixture = R"(
AmbervaleDB = {
  ["format_version"] = 1,
  ["player_name"] = " Thrall <Horde> & Co ",
  ["last_scan_marker"] = { ["timestamp"] = 1765689600, ["content_hash"] = "0123456789abcdef" },
  ["inventory_snapshot"] = { ["taken_at"] = 5, ["char_name"] = "Thrall", ["bags"] = { { ["item_id"] = 2770, ["quantity"] = 20 } } },
  ["item_name_gaps"] = { 7 },
  ["resolved_item_names"] = { [7] = "Zinnerz" },
  ["resolved_realm"] = { ["name"] = "Eastwind" },
  ["agh_events"] = {
    { ["typ"] = "auction_sold", ["timestamp"] = 1765689000, ["item_id"] = 2770, ["item_name"] = "Kupfer<erz>",
      ["quantity"] = 20, ["unit_price"] = 150, ["fee"] = 0, ["house_id"] = "Eastwind_Horde", ["ruleset"] = "PvP",
      ["char_name"] = "Thrall", ["event_hash"] = "1111111111111111", ["mail_key"] = "", ["auction_id"] = 99 },
    { ["typ"] = "auction_posted", ["timestamp"] = 1765689001, ["quantity"] = 1, ["house_id"] = "unresolved",
      ["ruleset"] = "PvP", ["char_name"] = "Thrall", ["event_hash"] = "not hex at all" },
    { ["typ"] = "mail_bought", ["timestamp"] = 1765689002, ["quantity"] = 2, ["house_id"] = "Eastwind_Horde",
      ["ruleset"] = "PvP", ["char_name"] = "Thrall", ["event_hash"] = "2222222222222222", ["is_test"] = true,
      ["duration"] = 2, ["deposit"] = 40 },
  },
}
)";

// Absent optional fields are left out while present zero or empty ones stay: the first event keeps
// "fee":0 and "mail_key":"", and the third has neither.
TEST(PayloadTest, EventsBodyIsByteExact) {
  SavedVariables sv = Parse(kFixture);
  auto built = BuildEventsPayload(sv, false);
  ASSERT_OK(built);
  EXPECT_EQ(built->JSON,
            R"({"format_version":1,"player_name":" Thrall \u003cHorde\u003e \u0026 Co ",)"
            R"("last_scan_marker":{"timestamp":1765689600,"content_hash":"0123456789abcdef"},"agh_events":[)"
            R"({"typ":"auction_sold","timestamp":1765689000,"item_id":2770,"item_name":"Kupfer\u003cerz\u003e",)"
            R"("quantity":20,"unit_price":150,"fee":0,"house_id":"Eastwind_Horde","ruleset":"PvP",)"
            R"("char_name":"Thrall","event_hash":"1111111111111111","mail_key":"","auction_id":99},)"
            R"({"typ":"mail_bought","timestamp":1765689002,"quantity":2,"duration":2,"deposit":40,)"
            R"("house_id":"Eastwind_Horde","ruleset":"PvP","char_name":"Thrall","event_hash":"2222222222222222",)"
            R"("is_test":true}]})");
  EXPECT_EQ(built->IncludedEvents, 2);
  EXPECT_EQ(built->SkippedUnresolved, 1);

  // The fixture has no bank table, yet the body must hold "bank":[].
  auto withInventory = BuildEventsPayload(sv, true);
  ASSERT_OK(withInventory);
  EXPECT_TRUE(withInventory->JSON.ends_with(
      R"(],"inventory_snapshot":{"taken_at":5,"char_name":"Thrall","bags":[{"item_id":2770,"quantity":20}],"bank":[]}})"))
      << withInventory->JSON;
}

// Every case breaks one field of a valid file, so the error can only come from the check on that
// field.
TEST(PayloadTest, EventsBuildErrors) {
  SavedVariables ok = Parse(kFixture);
  struct Case {
    std::function<void(SavedVariables&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](SavedVariables& s) { s.FormatVersion = 2; }, "unsupported format_version 2"},
      {[](SavedVariables& s) { s.PlayerName = " \t\xc2\xa0"; }, "missing player_name"},
      {[](SavedVariables& s) { s.LastScanMarker.reset(); }, "missing last_scan_marker"},
      {[](SavedVariables& s) { s.LastScanMarker->Timestamp = -1; }, "invalid last_scan_marker.timestamp -1"},
      {[](SavedVariables& s) { s.LastScanMarker->ContentHash = "ABC\n"; },
       "invalid last_scan_marker.content_hash \"ABC\\n\""},
      {[](SavedVariables& s) { s.AGHEvents[2].EventHash = "2222222222222222X"; },
       "agh_events[2]: invalid event_hash format \"2222222222222222X\""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next.
    SavedVariables sv = ok;
    c.change(sv);
    EXPECT_THAT(BuildEventsPayload(sv, false), IsError(c.error));
  }
}

TEST(PayloadTest, EventLimitCountsOnlyIncludedEvents) {
  SavedVariables sv = Parse(kFixture);
  SVEvent resolved = sv.AGHEvents[0];
  SVEvent unresolved = sv.AGHEvents[1];
  // The list holds 5300 events, but only the 5000 resolved ones count towards the limit, so this
  // still fits one body.
  sv.AGHEvents.assign(5000, resolved);
  sv.AGHEvents.insert(sv.AGHEvents.end(), 300, unresolved);
  auto built = BuildEventsPayload(sv, false);
  ASSERT_OK(built);
  EXPECT_EQ(built->IncludedEvents, 5000);
  EXPECT_EQ(built->SkippedUnresolved, 300);
  sv.AGHEvents.push_back(resolved);
  EXPECT_THAT(BuildEventsPayload(sv, false), IsError("too many events: 5001 > 5000"));

  // With nothing resolved the build succeeds with an empty array, and the skipped count is still
  // reported.
  sv.AGHEvents.assign(3, unresolved);
  built = BuildEventsPayload(sv, false);
  ASSERT_OK(built);
  EXPECT_NE(built->JSON.find(R"("agh_events":[]})"), std::string::npos) << built->JSON;
  EXPECT_EQ(built->SkippedUnresolved, 3);
}

// Beyond one upload's limit the events go in several bodies of at most
// 5000, in file order, each with the file's header and marker.
TEST(PayloadTest, EventsBeyondTheLimitGoInSeveralBodies) {
  SavedVariables sv = Parse(kFixture);
  const SVEvent resolved = sv.AGHEvents[0];
  const SVEvent unresolved = sv.AGHEvents[1];
  sv.AGHEvents.clear();
  for (int i = 0; i < 10001; ++i) {
    // The unresolved event stands just before event 7000, within the range of the second body, yet
    // the first body must report it.
    if (i == 7000) sv.AGHEvents.push_back(unresolved);
    sv.AGHEvents.push_back(resolved);
    // The timestamp serves as a sequence number. The unresolved event does not get one, so the
    // resolved events run from 0 to 10000 without a gap.
    sv.AGHEvents.back().Timestamp = i;
  }
  auto built = BuildEventsPayloads(sv, false);
  ASSERT_OK(built);
  ASSERT_EQ(built->size(), 3u);
  const std::vector<int64_t> sizes = {5000, 5000, 1};
  const std::vector<int64_t> skipped = {1, 0, 0};
  int64_t next = 0;
  for (size_t b = 0; b < built->size(); ++b) {
    SCOPED_TRACE(b);
    const EventsBuildResult& body = (*built)[b];
    EXPECT_EQ(body.IncludedEvents, sizes[b]);
    EXPECT_EQ(body.SkippedUnresolved, skipped[b]);
    ASSERT_EQ(body.Payload.AGHEvents.size(), static_cast<size_t>(sizes[b]));
    // The counter next runs on across the bodies, so a lost, repeated or reordered event fails
    // here.
    for (const watcher::EventInput& e : body.Payload.AGHEvents) EXPECT_EQ(e.Timestamp, next++);
    EXPECT_EQ(body.Payload.LastScanMarker, sv.LastScanMarker);
    EXPECT_EQ(body.Payload.PlayerName, sv.PlayerName);
    EXPECT_EQ(body.JSON, *watcher::EncodeEventsPayload(body.Payload));
  }
  EXPECT_THAT(BuildEventsPayload(sv, false), IsError("too many events: 10001 > 5000"));

  // Exactly the limit is one body.
  sv.AGHEvents.resize(5000);  // the first 5000, all resolved
  built = BuildEventsPayloads(sv, false);
  ASSERT_OK(built);
  ASSERT_EQ(built->size(), 1u);
  EXPECT_EQ(built->front().IncludedEvents, 5000);
}

TEST(PayloadTest, NamesBody) {
  SavedVariables sv = Parse(kFixture);
  // ID 12 has a blank name and must not be sent, while " Erz " keeps its spaces.
  sv.ResolvedItemNames = {{4, " Erz "}, {9, "Kraut"}, {999, "A"}, {1000, "B"}, {12, "   "}};
  auto built = BuildNamesPayload(sv, " deDE ", {9, 9, 0, 4, 999, 1000, 12}, {});
  ASSERT_OK(built);
  // IncludedIDs is in numeric order, but the JSON keys are strings in text order, so "1000" comes
  // before "4".
  EXPECT_EQ(built->IncludedIDs, (std::vector<uint32_t>{4, 9, 999, 1000}));
  EXPECT_EQ(built->JSON, R"({"format_version":1,"locale":"deDE","resolved_item_names":)"
                         R"({"1000":"B","4":" Erz ","9":"Kraut","999":"A"}})");
  // A blank locale leaves the key out of the body altogether.
  auto noLocale = BuildNamesPayload(sv, "  ", {4}, {9});
  ASSERT_OK(noLocale);
  EXPECT_EQ(noLocale->JSON, R"({"format_version":1,"resolved_item_names":{"4":" Erz "}})");

  EXPECT_THAT(BuildNamesPayload(sv, "", {}, {}), IsError("no allowed gap IDs provided"));
  // Allowed IDs that were all sent before give the same error as an allowed ID whose only name is
  // blank.
  EXPECT_THAT(BuildNamesPayload(sv, "", {4, 9}, {4, 9}),
              IsError("no new resolved item names matching allowed gap IDs"));
  EXPECT_THAT(BuildNamesPayload(sv, "", {12}, {}), IsError("no new resolved item names matching allowed gap IDs"));
  SavedVariables empty = sv;
  empty.ResolvedItemNames.clear();
  EXPECT_THAT(BuildNamesPayload(empty, "", {4}, {}), IsError("no resolved item names to upload"));
}

TEST(PayloadTest, NamesAreCappedAtTheLowest500) {
  SavedVariables sv = Parse(kFixture);
  std::vector<uint32_t> allowed;
  // The allowed IDs are listed from 650 down to 1, so the test would fail if the cap took them in
  // the order given.
  for (uint32_t id = 650; id >= 1; --id) {
    sv.ResolvedItemNames[id] = "Item " + std::to_string(id);
    allowed.push_back(id);
  }
  auto first = BuildNamesPayload(sv, "", allowed, {});
  ASSERT_OK(first);
  ASSERT_EQ(first->IncludedIDs.size(), 500u);
  EXPECT_EQ(first->IncludedIDs.front(), 1u);
  EXPECT_EQ(first->IncludedIDs.back(), 500u);
  // Passing the first batch as sent leaves 650 - 500 = 150 names, starting at 501.
  auto second = BuildNamesPayload(sv, "", allowed, first->IncludedIDs);
  ASSERT_OK(second);
  EXPECT_EQ(second->IncludedIDs.size(), 150u);
  EXPECT_EQ(second->IncludedIDs.front(), 501u);
}

}  // namespace
}  // namespace watcherclient
