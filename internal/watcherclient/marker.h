// The upload decision: whether an account's SavedVariables file holds events
// or resolved item names that the service has not received, and the
// per-account progress record that carries this across restarts. Pure
// functions of their arguments: no I/O, no logging, no locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/watcher/watcher.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {

// An account's upload progress, stored in the state file.
struct UploadState {
  watcher::ScanMarker LastMarker;      // the marker at the last accepted events upload
  std::vector<uint32_t> OpenNameGaps;  // IDs whose names the service wants and that were not sent
  std::vector<uint32_t> SentNameIDs;   // IDs whose names the service accepted; only grows

  // The record after an accepted events upload with the file's marker and
  // the answer's name gaps.
  UploadState WithEventsUploaded(const watcher::ScanMarker& marker, const std::vector<uint32_t>& nameGaps) const;
  // The record after an accepted names upload that carried includedIDs.
  UploadState WithNamesUploaded(const std::vector<uint32_t>& includedIDs, const std::vector<uint32_t>& nameGaps) const;

  bool operator==(const UploadState&) const = default;
};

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
std::pair<bool, UploadDecision> ShouldUpload(const SavedVariables& sv, const UploadState* state);

// Open gaps that the file now names and that were not sent, ascending.
std::vector<uint32_t> pendingResolvedNameIDs(const std::map<uint32_t, std::string>& names, const UploadState* state);

// The distinct non-zero members of values that are not in exclude, ascending.
std::vector<uint32_t> normalizeUint32Set(const std::vector<uint32_t>& values, const std::vector<uint32_t>& exclude);

// Exactly 16 characters 0-9 or a-f (base::IsLowerHex), the form of event
// hashes and scan marker hashes.
bool isValidHex16Lower(std::string_view s);
// At least one event that is not unresolved.
bool hasUploadableEvents(const std::vector<SVEvent>& events);
// An event without a usable auction house: empty, "unresolved" or
// "_"-prefixed house, or an empty or "unknown" ruleset.
bool isUnresolvedEvent(const SVEvent& event);
// The set of the non-zero members of a list.
std::unordered_set<uint32_t> makeUint32Set(const std::vector<uint32_t>& values);
// A name that is not empty after removing surrounding white space.
bool isResolvedName(std::string_view name);

// The state file form: {"last_marker":{…},"open_name_gaps":[…],"sent_name_ids":[…]},
// the lists omitted when empty.
void WriteUploadState(base::JsonWriter& w, const UploadState& state);
[[nodiscard]] base::Status ReadValue(const base::Json& value, UploadState& out);

}  // namespace watcherclient
