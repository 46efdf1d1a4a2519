// The upload decision: whether an account's SavedVariables file holds events
// or resolved item names that the service has not received, given the
// account's progress record (watcher::UploadState, upload_state.h). Pure
// functions of their arguments: no I/O, no logging, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/watcher/upload_state.h"  // IWYU pragma: export
#include "internal/watcher/watcher.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {

// Why an upload is or is not due.
enum class UploadReason {
  kInvalidMarker,
  kNoUploadableData,
  kFirstUpload,
  kEventsChanged,
  kEventsAndNames,
  kNamesResolved,
  kNoChange,
};

// The reason's text in the log and the inspection tool's output:
// "invalid_marker", "no_uploadable_data", "first_upload", "events_changed",
// "events_and_names", "names_resolved", "no_change".
std::string_view UploadReasonText(UploadReason reason);

struct UploadDecision {
  bool UploadEvents = false;
  bool UploadNames = false;
  std::vector<uint32_t> PendingNameIDs;  // ascending
  UploadReason Reason;
};

// Whether anything is due for a parsed file given the account's state (null
// when no events upload was ever accepted), and the decision.
std::pair<bool, UploadDecision> ShouldUpload(const SavedVariables& sv, const watcher::UploadState* state);

// Open gaps that the file now names and that were not sent, ascending.
std::vector<uint32_t> pendingResolvedNameIDs(const std::map<uint32_t, std::string>& names,
                                             const watcher::UploadState* state);

// Exactly 16 characters 0-9 or a-f (base::IsLowerHex), the form of event
// hashes and scan marker hashes.
bool isValidHex16Lower(std::string_view s);
// At least one event that is not unresolved.
bool hasUploadableEvents(const std::vector<SVEvent>& events);
// An event without a usable auction house: empty, "unresolved" or
// "_"-prefixed house, or an empty or "unknown" ruleset.
bool isUnresolvedEvent(const SVEvent& event);
// A name that is not empty after removing surrounding white space.
bool isResolvedName(std::string_view name);

}  // namespace watcherclient
