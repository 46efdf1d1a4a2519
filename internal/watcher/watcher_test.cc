/*
 * Pins the exact JSON of an events body and checks how the event reader treats odd input. The
 * first test encodes one full and one bare event, compares the text and reads it back through
 * ReadEvents. The second feeds hand-written elements to the reader and compares the error text or
 * the few fields that matter.
 */
#include "internal/watcher/watcher.h"

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace watcher {
namespace {

// Reads the events of an events body back.
std::vector<EventInput> ReadEvents(std::string_view body) {
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. A body that
  // fails to parse is reported and gives an empty list.
  auto doc = base::ParseJson(body);
  EXPECT_TRUE(doc.has_value()) << body;
  std::vector<EventInput> events;
  if (doc) {
    EXPECT_OK(base::ReadMember(*doc, "agh_events", events));
  }
  return events;
}

TEST(WatcherTest, EventsReadBackAsEncoded) {
  EventInput full;
  full.Typ = "auction_sold";
  full.Timestamp = -5;
  // Chosen to catch code that tests the value instead of its presence: item 0, fee 0 and the empty
  // mail key must all appear in the text.
  full.ItemID = 0;  // present zeros and an empty mail key are written and read back as present
  full.ItemName = "Kupfer<erz>";
  full.Quantity = 20;
  full.UnitPrice = 150;
  full.Duration = 2;
  full.Fee = 0;
  full.Deposit = 40;
  full.HouseID = "Eastwind_Horde";
  full.Ruleset = "PvP";
  full.CharName = "Thrall";
  full.EventHash = "1111111111111111";
  full.MailKey = "";
  full.IsTest = true;
  full.AuctionID = 99;
  EventInput bare;  // every optional absent
  bare.Typ = "mail_money";
  bare.EventHash = "ABC";

  EventsPayload payload;
  payload.AGHEvents = {full, bare};
  auto body = EncodeEventsPayload(payload);
  ASSERT_OK(body);
  // A literal comparison, since a round trip alone would not notice a member renamed in both
  // writer and reader. The bare event shows which members are written even at their defaults.
  EXPECT_EQ(*body,
            R"({"format_version":0,"player_name":"","last_scan_marker":null,"agh_events":[)"
            R"({"typ":"auction_sold","timestamp":-5,"item_id":0,"item_name":"Kupfer\u003cerz\u003e","quantity":20,)"
            R"("unit_price":150,"duration":2,"fee":0,"deposit":40,"house_id":"Eastwind_Horde","ruleset":"PvP",)"
            R"("char_name":"Thrall","event_hash":"1111111111111111","mail_key":"","is_test":true,"auction_id":99},)"
            R"({"typ":"mail_money","timestamp":0,"quantity":0,"house_id":"","ruleset":"","char_name":"",)"
            R"("event_hash":"ABC"}]})");
  EXPECT_EQ(ReadEvents(*body), payload.AGHEvents);
}

TEST(WatcherTest, EventReaderChecksKinds) {
  struct Case {
    std::string_view event;
    std::string_view error;  // empty: reads, giving `hash` and no optional members
    std::string_view hash = "";
  };
  // The first three rows must read without error; even a null element yields one event with
  // default fields. The number in the auction_id row is 2^64 - 1, beyond int64, and must be
  // refused, not wrapped to -1.
  const Case cases[] = {
      {R"({"item_id":null,"mail_key":null,"is_test":null})", ""},  // null is absent
      {R"({"Event_Hash":"x","unknown":[1]})", "", "x"},            // letter case and unknown members
      {R"(null)", ""},
      {R"({"timestamp":"1"})", "[0]: timestamp: cannot unmarshal string into int64"},
      {R"({"item_id":1.5})", "[0]: item_id: cannot unmarshal number 1.5 into int64"},
      {R"({"fee":true})", "[0]: fee: cannot unmarshal bool into int64"},
      {R"({"mail_key":5})", "[0]: mail_key: cannot unmarshal number 5 into string"},
      {R"({"is_test":1})", "[0]: is_test: cannot unmarshal number 1 into bool"},
      {R"({"auction_id":18446744073709551615})",
       "[0]: auction_id: cannot unmarshal number 18446744073709551615 into int64"},
      {R"([1])", "[0]: cannot unmarshal array into object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    // Each event is wrapped in a one-element array, which is why the expected errors begin with
    // the index [0].
    auto doc = base::ParseJson("[" + std::string(c.event) + "]");
    ASSERT_OK(doc);
    std::vector<EventInput> events;
    auto read = base::ReadValue(*doc, events);
    if (c.error.empty()) {
      ASSERT_OK(read);
      // Must stop the test on failure, because the next lines index events[0].
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].EventHash, c.hash);
      // The optionals are tested for presence, so an empty mail key wrongly read from null would
      // fail here.
      EXPECT_FALSE(events[0].ItemID || events[0].MailKey || events[0].IsTest);
    } else {
      EXPECT_THAT(read, IsError(c.error));
    }
  }
}

}  // namespace
}  // namespace watcher
