/*
 * Derives each new upload record from the old one without changing it: both transitions fill a
 * fresh UploadState and pass its lists through normalizeUint32Set. The sent IDs are settled first
 * and the gaps are then filtered against them, so no ID stands in both lists of a new record. The
 * JSON functions do no normalizing of their own; a list read with zeros or repeats is put right by
 * the next transition.
 */
#include "internal/watcher/upload_state.h"

#include <algorithm>
#include <string_view>

namespace watcher {

std::unordered_set<uint32_t> makeUint32Set(const std::vector<uint32_t>& values) {
  std::unordered_set<uint32_t> set;
  for (uint32_t v : values) {
    if (v != 0) set.insert(v);
  }
  return set;
}

std::vector<uint32_t> normalizeUint32Set(const std::vector<uint32_t>& values, const std::vector<uint32_t>& exclude) {
  if (values.empty()) return {};
  std::unordered_set<uint32_t> ex = makeUint32Set(exclude);
  std::unordered_set<uint32_t> keptSet;
  std::vector<uint32_t> kept;
  for (uint32_t v : values) {
    // insert reports false for a value already kept, which drops repeats. With values {9, 0, 3, 9}
    // and exclude {3}, only one 9 remains.
    if (v == 0 || ex.contains(v) || !keptSet.insert(v).second) continue;
    kept.push_back(v);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

UploadState UploadState::WithEventsUploaded(const ScanMarker& marker, const std::vector<uint32_t>& nameGaps) const {
  UploadState next;
  next.LastMarker = marker;
  next.SentNameIDs = normalizeUint32Set(SentNameIDs, {});
  // The answer's gaps replace the old ones and are not merged with them. With 10 already sent,
  // gaps {10, 4, 4, 0} become {4}.
  next.OpenNameGaps = normalizeUint32Set(nameGaps, next.SentNameIDs);
  return next;
}

UploadState UploadState::WithNamesUploaded(const std::vector<uint32_t>& includedIDs,
                                           const std::vector<uint32_t>& nameGaps) const {
  UploadState next;
  next.LastMarker = LastMarker;
  std::vector<uint32_t> sent = SentNameIDs;
  sent.insert(sent.end(), includedIDs.begin(), includedIDs.end());
  next.SentNameIDs = normalizeUint32Set(sent, {});
  // Filters against the enlarged list, so IDs carried by this very upload are closed even if the
  // answer still names them.
  next.OpenNameGaps = normalizeUint32Set(nameGaps, next.SentNameIDs);
  return next;
}

void WriteUploadState(base::JsonWriter& w, const UploadState& state) {
  w.BeginObject();
  w.Key("last_marker");
  WriteScanMarker(w, state.LastMarker);
  auto list = [&](std::string_view key, const std::vector<uint32_t>& ids) {
    if (ids.empty()) return;
    w.Key(key).BeginArray();
    for (uint32_t id : ids) w.Uint(id);
    w.EndArray();
  };
  list("open_name_gaps", state.OpenNameGaps);
  list("sent_name_ids", state.SentNameIDs);
  w.EndObject();
}

base::Status ReadValue(const base::Json& value, UploadState& out) {
  RETURN_IF_ERROR(base::ExpectObject(value));
  // Members are read straight into out, so a failure in a later one can leave earlier ones already
  // replaced.
  RETURN_IF_ERROR(base::ReadMember(value, "last_marker", out.LastMarker));
  RETURN_IF_ERROR(base::ReadMember(value, "open_name_gaps", out.OpenNameGaps));
  RETURN_IF_ERROR(base::ReadMember(value, "sent_name_ids", out.SentNameIDs));
  return base::Ok();
}

}  // namespace watcher
