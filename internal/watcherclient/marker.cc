/*
 * Decides what a parsed file has to upload: events, resolved names, both or nothing. ShouldUpload
 * rejects an unusable marker first, then asks whether there is anything uploadable, and only then
 * compares the marker's hash with the recorded one. Events are judged as a whole by that hash,
 * names one by one by their IDs, so either can be due without the other. Without a state no name
 * is pending, because the open gaps are part of the state.
 */
#include "internal/watcherclient/marker.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "internal/base/hex.h"
#include "internal/base/quote.h"

namespace watcherclient {

bool isValidHex16Lower(std::string_view s) { return base::IsLowerHex(s, 16); }

bool isUnresolvedEvent(const SVEvent& e) {
  return e.HouseID.empty() || e.HouseID == "unresolved" || e.HouseID.starts_with('_') || e.Ruleset.empty() ||
         e.Ruleset == "unknown";
}

bool hasUploadableEvents(const std::vector<SVEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const SVEvent& e) { return !isUnresolvedEvent(e); });
}

bool isResolvedName(std::string_view name) { return !base::TrimSpace(name).empty(); }

std::vector<uint32_t> pendingResolvedNameIDs(const std::map<uint32_t, std::string>& names,
                                             const watcher::UploadState* state) {
  if (state == nullptr || state->OpenNameGaps.empty() || names.empty()) return {};
  std::unordered_set<uint32_t> sent = watcher::makeUint32Set(state->SentNameIDs);
  std::unordered_set<uint32_t> takenSet;
  std::vector<uint32_t> taken;
  for (uint32_t id : state->OpenNameGaps) {
    // Skips zero, IDs already sent and repeats. Gaps 5, 0, 3, 5, 9 with 3 sent and a blank name
    // for 9 leave just 5.
    if (id == 0 || sent.contains(id) || takenSet.contains(id)) continue;
    auto it = names.find(id);
    if (it == names.end() || !isResolvedName(it->second)) continue;
    takenSet.insert(id);
    taken.push_back(id);
  }
  std::sort(taken.begin(), taken.end());
  return taken;
}

std::pair<bool, UploadDecision> ShouldUpload(const SavedVariables& sv, const watcher::UploadState* state) {
  UploadDecision d;
  // The marker's presence is tested first because the rest of the condition, and the hash
  // comparison below, dereference it. Timestamp 0 is accepted.
  if (!sv.LastScanMarker || sv.LastScanMarker->Timestamp < 0 || !isValidHex16Lower(sv.LastScanMarker->ContentHash)) {
    d.Reason = UploadReason::kInvalidMarker;
    return {false, d};
  }
  const bool events = hasUploadableEvents(sv.AGHEvents);
  std::vector<uint32_t> pending = pendingResolvedNameIDs(sv.ResolvedItemNames, state);
  const bool names = !pending.empty();
  if (!events && !names) {
    d.Reason = UploadReason::kNoUploadableData;
    return {false, d};
  }
  // The null test must precede the use of state. Only the hash counts: a newer timestamp with the
  // same hash is no change, and a new hash without an uploadable event is none either.
  const bool changed = events && (state == nullptr || sv.LastScanMarker->ContentHash != state->LastMarker.ContentHash);
  // names implies a state, so this branch cannot hide a first upload.
  if (changed && names) {
    d.Reason = UploadReason::kEventsAndNames;
  } else if (changed && state == nullptr) {
    d.Reason = UploadReason::kFirstUpload;
  } else if (changed) {
    d.Reason = UploadReason::kEventsChanged;
  } else if (names) {
    d.Reason = UploadReason::kNamesResolved;
  } else {
    d.Reason = UploadReason::kNoChange;
  }
  d.UploadEvents = changed;
  d.UploadNames = names;
  // names was taken from pending beforehand, so emptying the vector here no longer affects the
  // decision.
  d.PendingNameIDs = std::move(pending);
  return {changed || names, std::move(d)};
}

std::string_view UploadReasonText(UploadReason reason) {
  switch (reason) {
    case UploadReason::kInvalidMarker:
      return "invalid_marker";
    case UploadReason::kNoUploadableData:
      return "no_uploadable_data";
    case UploadReason::kFirstUpload:
      return "first_upload";
    case UploadReason::kEventsChanged:
      return "events_changed";
    case UploadReason::kEventsAndNames:
      return "events_and_names";
    case UploadReason::kNamesResolved:
      return "names_resolved";
    case UploadReason::kNoChange:
      return "no_change";
  }
  std::abort();  // not a value of the enum
}

}  // namespace watcherclient
