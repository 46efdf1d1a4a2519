/*
 * Builds the bodies of events and names uploads and refuses input that does not fit one.
 * BuildEventsPayloads does the work for events, and BuildEventsPayload calls it and accepts only a
 * single body. Each result pairs a payload with the JSON encoded from it, so a payload must be
 * complete before it is encoded. BuildNamesPayload stands apart and takes its IDs from
 * pendingResolvedNameIDs. Failures come back as error values, without partial results.
 */
#include "internal/watcherclient/payload.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/watcherclient/marker.h"

namespace watcherclient {
namespace {

void WriteItems(base::JsonWriter& w, const std::vector<InventoryItem>& items) {
  w.BeginArray();
  for (const auto& item : items) {
    w.BeginObject().Key("item_id").Uint(item.ItemID).Key("quantity").Int(item.Quantity).EndObject();
  }
  w.EndArray();
}

}  // namespace

// An empty list is still written, as "bank":[], because WriteItems opens and closes the array
// whatever its length.
std::string EncodeInventorySnapshot(const InventorySnapshot& s) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("taken_at").Int(s.TakenAt);
  w.Key("char_name").String(s.CharName);
  w.Key("bags");
  WriteItems(w, s.Bags);
  w.Key("bank");
  WriteItems(w, s.Bank);
  w.EndObject();
  return out;
}

base::Result<std::vector<EventsBuildResult>> BuildEventsPayloads(const SavedVariables& sv, bool includeInventory) {
  if (sv.FormatVersion != kSVFormatVersion) {
    return std::unexpected(base::Errorf("unsupported format_version {}", sv.FormatVersion));
  }
  // Trimming serves only this check; the payload carries the name with its spaces.
  if (base::TrimSpace(sv.PlayerName).empty()) return std::unexpected(base::Error("missing player_name"));
  if (!sv.LastScanMarker) return std::unexpected(base::Error("missing last_scan_marker"));
  const watcher::ScanMarker& marker = *sv.LastScanMarker;
  if (marker.Timestamp < 0) {
    return std::unexpected(base::Errorf("invalid last_scan_marker.timestamp {}", marker.Timestamp));
  }
  if (!isValidHex16Lower(marker.ContentHash)) {
    return std::unexpected(base::Errorf("invalid last_scan_marker.content_hash {}", base::Quote(marker.ContentHash)));
  }

  std::vector<const SVEvent*> resolved;
  int64_t skipped = 0;
  for (size_t i = 0; i < sv.AGHEvents.size(); ++i) {
    const SVEvent& e = sv.AGHEvents[i];
    // This test comes before the hash check, so a malformed hash in an unresolved event does not
    // fail the build.
    if (isUnresolvedEvent(e)) {
      ++skipped;
      continue;
    }
    if (!isValidHex16Lower(e.EventHash)) {
      // The index i counts skipped events too, so the message gives the position in the file's
      // list.
      return std::unexpected(base::Errorf("agh_events[{}]: invalid event_hash format {}", i, base::Quote(e.EventHash)));
    }
    // The pointers refer into sv.AGHEvents, which must not change until the events are copied
    // below.
    resolved.push_back(&e);
  }

  std::vector<EventsBuildResult> bodies;
  size_t next = 0;
  // The body runs at least once, so no resolved events still give one body. With 10001 events and
  // a limit of 5000, the counts are 5000, 5000 and 1.
  do {
    const size_t count = std::min(resolved.size() - next, watcher::kMaxEventsPerUpload);
    // This reference holds only until the next emplace_back, which may move the vector's elements.
    EventsBuildResult& result = bodies.emplace_back();
    result.Payload.AGHEvents.reserve(count);
    for (size_t i = next; i < next + count; ++i) result.Payload.AGHEvents.push_back(*resolved[i]);
    next += count;
    result.IncludedEvents = static_cast<int64_t>(count);
    result.SkippedUnresolved = bodies.size() == 1 ? skipped : 0;
    result.Payload.FormatVersion = sv.FormatVersion;
    result.Payload.PlayerName = sv.PlayerName;
    result.Payload.LastScanMarker = marker;
    if (includeInventory && sv.InventorySnapshot && bodies.size() == 1) {
      result.Payload.InventorySnapshot = EncodeInventorySnapshot(*sv.InventorySnapshot);
    }
    auto json = watcher::EncodeEventsPayload(result.Payload);
    if (!json) return std::unexpected(base::Wrapf(json.error(), "marshal events payload"));
    result.JSON = std::move(*json);
  } while (next < resolved.size());
  return bodies;
}

base::Result<EventsBuildResult> BuildEventsPayload(const SavedVariables& sv, bool includeInventory) {
  ASSIGN_OR_RETURN(std::vector<EventsBuildResult> bodies, BuildEventsPayloads(sv, includeInventory));
  // The count is summed over the bodies: 5001 events arrive as 5000 and 1 and are reported as
  // 5001.
  if (bodies.size() > 1) {
    int64_t events = 0;
    for (const EventsBuildResult& body : bodies) events += body.IncludedEvents;
    return std::unexpected(base::Errorf("too many events: {} > {}", events, watcher::kMaxEventsPerUpload));
  }
  return std::move(bodies.front());
}

base::Result<NamesBuildResult> BuildNamesPayload(const SavedVariables& sv, std::string_view locale,
                                                 const std::vector<uint32_t>& allowedIDs,
                                                 const std::vector<uint32_t>& sentIDs) {
  if (sv.FormatVersion != kSVFormatVersion) {
    return std::unexpected(base::Errorf("unsupported format_version {}", sv.FormatVersion));
  }
  if (allowedIDs.empty()) return std::unexpected(base::Error("no allowed gap IDs provided"));
  if (sv.ResolvedItemNames.empty()) return std::unexpected(base::Error("no resolved item names to upload"));

  // The same selection as the upload decision's pending names.
  watcher::UploadState selection;
  selection.OpenNameGaps = allowedIDs;
  selection.SentNameIDs = sentIDs;
  // Duplicates, ID 0 and blank names drop out here: allowed 9, 9, 0, 4 with names for 4 and 9
  // gives 4, 9.
  std::vector<uint32_t> taken = pendingResolvedNameIDs(sv.ResolvedItemNames, &selection);
  if (taken.empty()) return std::unexpected(base::Error("no new resolved item names matching allowed gap IDs"));
  // Cutting the tail keeps the lowest IDs; the rest go in a later call once these are passed as
  // sentIDs.
  if (taken.size() > watcher::kMaxNamesPerUpload) taken.resize(watcher::kMaxNamesPerUpload);

  NamesBuildResult result;
  result.Payload.FormatVersion = 1;
  result.Payload.Locale = std::string(base::TrimSpace(locale));
  // at() throws for an absent key, so each taken ID must be a key of ResolvedItemNames.
  for (uint32_t id : taken) result.Payload.ResolvedItemNames[std::to_string(id)] = sv.ResolvedItemNames.at(id);
  auto json = watcher::EncodeNamesPayload(result.Payload);
  if (!json) return std::unexpected(base::Wrapf(json.error(), "marshal names payload"));
  result.JSON = std::move(*json);
  result.IncludedIDs = std::move(taken);
  return result;
}

}  // namespace watcherclient
