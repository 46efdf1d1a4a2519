// Events upload bodies for tests that talk to the local service, built from a
// few plain fields and encoded by the watcher's own encoder, so that they are
// the bytes the watcher sends. Header only: for test programs that link the
// watcher library (internal/watcher).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/watcher/watcher.h"

namespace testing_util {

// One event of an events body. The player and character are "Tester"; the
// hash is taken as given, so tests can send malformed ones.
struct EventSpec {
  std::string typ = "auction_posted";
  int64_t timestamp = 1;
  std::optional<int64_t> itemID;
  std::string itemName;  // no "item_name" when empty
  int64_t quantity = 1;
  std::optional<int64_t> unitPrice;
  std::string house = "Eastwind_Horde";
  std::string ruleset = "PvP";
  std::string hash;
};

// An events body (format version 1, scan marker {1, "0000000000000001"})
// carrying the events in order.
inline std::string EventsBody(const std::vector<EventSpec>& events) {
  watcher::EventsPayload payload;
  payload.FormatVersion = 1;
  payload.PlayerName = "Tester";
  payload.LastScanMarker = watcher::ScanMarker{1, fmt::format("{:016x}", 1)};
  for (const EventSpec& e : events) {
    watcher::EventInput& in = payload.AGHEvents.emplace_back();
    in.Typ = e.typ;
    in.Timestamp = e.timestamp;
    in.ItemID = e.itemID;
    in.ItemName = e.itemName;
    in.Quantity = e.quantity;
    in.UnitPrice = e.unitPrice;
    in.HouseID = e.house;
    in.Ruleset = e.ruleset;
    in.CharName = "Tester";
    in.EventHash = e.hash;
  }
  // Only raw members can fail to encode, and this body has none.
  return watcher::EncodeEventsPayload(payload).value();
}

}  // namespace testing_util
