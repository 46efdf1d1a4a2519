// An account's upload progress: the scan marker of the last accepted events
// upload and the item IDs whose names the service wants or has received,
// kept in the state file across restarts, with the item-ID set helpers that
// keep its lists free of 0 and repeats and sorted ascending. Plain values;
// pure functions.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "internal/base/json.h"
#include "internal/watcher/watcher.h"

namespace watcher {

// An account's upload progress, stored in the state file.
struct UploadState {
  ScanMarker LastMarker;               // the marker at the last accepted events upload
  std::vector<uint32_t> OpenNameGaps;  // IDs whose names the service wants and that were not sent
  std::vector<uint32_t> SentNameIDs;   // IDs whose names the service accepted; only grows

  // The record after an accepted events upload with the file's marker and
  // the answer's name gaps.
  UploadState WithEventsUploaded(const ScanMarker& marker, const std::vector<uint32_t>& nameGaps) const;
  // The record after an accepted names upload that carried includedIDs.
  UploadState WithNamesUploaded(const std::vector<uint32_t>& includedIDs, const std::vector<uint32_t>& nameGaps) const;

  bool operator==(const UploadState&) const = default;
};

// The distinct non-zero members of values that are not in exclude, ascending.
std::vector<uint32_t> normalizeUint32Set(const std::vector<uint32_t>& values, const std::vector<uint32_t>& exclude);

// The set of the non-zero members of a list.
std::unordered_set<uint32_t> makeUint32Set(const std::vector<uint32_t>& values);

// The state file form: {"last_marker":{…},"open_name_gaps":[…],"sent_name_ids":[…]},
// the lists omitted when empty.
void WriteUploadState(base::JsonWriter& w, const UploadState& state);
[[nodiscard]] base::Status ReadValue(const base::Json& value, UploadState& out);

}  // namespace watcher
