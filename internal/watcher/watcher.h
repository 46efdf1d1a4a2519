// Records shared between the watcher client and the service's wire format:
// the addon's scan marker and the JSON bodies of events and names uploads,
// with their exact encodings. Plain values; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace watcher {

// The addon's marker of its last scan: when it scanned and a hash over the
// data it recorded.
struct ScanMarker {
  int64_t Timestamp = 0;
  std::string ContentHash;
  bool operator==(const ScanMarker&) const = default;
};

// One auction or mail event: as the addon recorded it in its SavedVariables
// file (watcherclient::SVEvent is this record), as it travels in an events
// upload and as the service reads it back. Optional fields tell an absent
// value from zero or empty; on the wire they are omitted when absent (a
// present zero or empty mail key is written).
struct EventInput {
  std::string Typ;
  int64_t Timestamp = 0;
  std::optional<int64_t> ItemID;
  std::string ItemName;  // omitted when empty
  int64_t Quantity = 0;
  std::optional<int64_t> UnitPrice;
  std::optional<int64_t> Duration;
  std::optional<int64_t> Fee;
  std::optional<int64_t> Deposit;
  std::string HouseID;
  std::string Ruleset;
  std::string CharName;
  std::string EventHash;
  std::optional<std::string> MailKey;
  bool IsTest = false;  // omitted when false
  std::optional<int64_t> AuctionID;
  bool operator==(const EventInput&) const = default;
};

// Most events one events upload may carry.
inline constexpr size_t kMaxEventsPerUpload = 5000;
// Most names one names upload may carry.
inline constexpr size_t kMaxNamesPerUpload = 500;

// The body of an events upload.
struct EventsPayload {
  int64_t FormatVersion = 0;
  std::string PlayerName;
  std::optional<ScanMarker> LastScanMarker;              // null when absent
  std::vector<EventInput> AGHEvents;                     // [] when empty
  std::string InventorySnapshot;                         // raw JSON; omitted when empty
  std::vector<int64_t> ItemNameGaps;                     // omitted when empty
  std::map<std::string, std::string> ResolvedItemNames;  // omitted when empty
  std::string ResolvedRealm;                             // raw JSON; omitted when empty
};

// The body of a names upload.
struct NamesPayload {
  int64_t FormatVersion = 0;
  std::string Locale;                                    // omitted when empty
  std::map<std::string, std::string> ItemNames;          // omitted when empty
  std::map<std::string, std::string> ResolvedItemNames;  // omitted when empty
};

// Compact JSON bodies, members in the order above, map members sorted by key,
// < > & U+2028 U+2029 escaped, invalid UTF-8 replaced. Raw members that are
// not valid JSON fail.
[[nodiscard]] base::Result<std::string> EncodeEventsPayload(const EventsPayload& payload);
[[nodiscard]] base::Result<std::string> EncodeNamesPayload(const NamesPayload& payload);

// {"timestamp":…,"content_hash":"…"}, both members always written.
void WriteScanMarker(base::JsonWriter& w, const ScanMarker& marker);
[[nodiscard]] base::Status ReadValue(const base::Json& value, ScanMarker& out);

// One element of "agh_events" in the form the events body writes it. Checks
// the members' JSON kinds only; the event hash is not examined.
[[nodiscard]] base::Status ReadValue(const base::Json& value, EventInput& out);

}  // namespace watcher
