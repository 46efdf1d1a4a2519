// The JSON bodies of events and names uploads, built from a parsed
// SavedVariables file. The bytes returned are exactly what is signed and
// sent; nothing re-encodes them. Pure functions; the parsed file is not
// changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/watcher/watcher.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {

struct EventsBuildResult {
  watcher::EventsPayload Payload;
  std::string JSON;
  int64_t IncludedEvents = 0;
  int64_t SkippedUnresolved = 0;
};

// Checks the file's header data, leaves out unresolved events, checks the
// hash of every other event and encodes the bodies: the resolved events in
// file order (the addon appends, so the oldest first), at most
// watcher::kMaxEventsPerUpload to a body, each body with the file's format
// version, player name and marker; one body with "agh_events":[] when no
// event is resolved. SkippedUnresolved counts the file's unresolved events
// in the first body, 0 in the others. The inventory snapshot is carried,
// only when includeInventory is set, in the first body.
[[nodiscard]] base::Result<std::vector<EventsBuildResult>> BuildEventsPayloads(const SavedVariables& sv,
                                                                               bool includeInventory);
// BuildEventsPayloads for a file that fits one body; more than
// watcher::kMaxEventsPerUpload resolved events fail ("too many events: N > 5000").
[[nodiscard]] base::Result<EventsBuildResult> BuildEventsPayload(const SavedVariables& sv, bool includeInventory);

struct NamesBuildResult {
  watcher::NamesPayload Payload;
  std::string JSON;
  std::vector<uint32_t> IncludedIDs;  // ascending, at most watcher::kMaxNamesPerUpload
};

// The names of allowed gap IDs that the file has resolved and that were not
// sent yet, the lowest IDs first.
[[nodiscard]] base::Result<NamesBuildResult> BuildNamesPayload(const SavedVariables& sv, std::string_view locale,
                                                               const std::vector<uint32_t>& allowedIDs,
                                                               const std::vector<uint32_t>& sentIDs);

// The snapshot as JSON: {"taken_at","char_name","bags":[{"item_id","quantity"}],"bank":[…]}.
std::string EncodeInventorySnapshot(const InventorySnapshot& snapshot);

}  // namespace watcherclient
