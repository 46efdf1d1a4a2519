// The state file, state.json: per game account, what the service has
// accepted, so that a restarted watcher neither sends the same events again
// nor forgets which item names the service still wants. The record is owned
// by one task (the poll loop); nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/loaded.h"
#include "internal/watcher/upload_state.h"

namespace localfiles {

struct AccountState {
  std::string Account;  // folder name as last discovered
  std::string SVPath;   // its AmberVale.lua as last discovered
  bool HasUploaded = false;
  watcher::UploadState UploadState;
  std::optional<base::Time> LastUploadAt;
  uint64_t LastUploadID = 0;
  int64_t LastNewEvents = 0;
  int64_t LastMinutesGranted = 0;
  std::optional<base::Time> LastNamesUploadAt;
  std::string LastError;

  // After an events upload accepted at `at`: the upload state advanced to
  // the file's marker with the answer's name gaps, the answer's figures, and
  // no error.
  void RecordEventsUpload(const watcher::ScanMarker& marker, const std::vector<uint32_t>& nameGaps, base::Time at,
                          uint64_t uploadID, int64_t newEvents, int64_t minutesGranted);
  // After a names upload of includedIDs accepted at `at`: the upload state
  // with the answer's name gaps, and no error.
  void RecordNamesUpload(const std::vector<uint32_t>& includedIDs, const std::vector<uint32_t>& nameGaps,
                         base::Time at);

  bool operator==(const AccountState&) const = default;
};

struct PersistedState {
  int64_t Version = 0;
  // Keyed by accountStateKey. Entries written as null in the file carry no
  // data and are dropped when loading, exactly as if they were missing.
  std::map<std::string, AccountState> Accounts;
};

// The key of an account: its folder name trimmed and lower-cased.
std::string accountStateKey(std::string_view account);

// The key of the entry of an account found in a version folder. While one
// version folder is watched (versionDir empty) it is accountStateKey(account),
// as it always was. While several are watched, the same folder name in two
// versions is two accounts: the key is accountStateKey(account), "|" and the
// version folder's path lower-cased ("12345678#1|c:\games\world of
// warcraft\_classic_").
std::string AccountEntryKey(std::string_view account, std::string_view versionDir);

// The entry for the file at svPath kept under key: the entry of that key, or
// else the one whose SVPath is svPath (letter case aside), written under the
// other form of the key while the folders were configured otherwise. Null
// when there is neither. Such an entry is that file's history: taking it
// over, never starting anew, is what keeps a switch between a version folder
// and the main folder from sending anything twice.
const AccountState* FindAccountEntry(const PersistedState& state, const std::string& key, std::string_view svPath);

// Moves the entry that FindAccountEntry found by svPath to key; returns the
// key it had, nullopt when the key's own entry exists or none was found.
std::optional<std::string> AdoptAccountEntry(PersistedState& state, const std::string& key, std::string_view svPath);

// A record with version 1 and no accounts.
std::shared_ptr<PersistedState> newEmptyState();

// Reads state.json. A missing file gives a new empty record, not found. The
// record is shared with the caller, never null.
[[nodiscard]] Loaded<std::shared_ptr<PersistedState>> LoadState(const std::string& path);

// The record in the text of a state file, checked as LoadState checks it;
// `name` names the file in error messages.
[[nodiscard]] base::Result<PersistedState> ParseState(std::string_view text, std::string_view name);

// Writes the whole record privately and atomically. The record's version is
// set to 1 (in the caller's record too).
[[nodiscard]] base::Status SaveState(const std::string& path, PersistedState& state);

// The file's text for a record (exposed for tests).
std::string EncodeState(const PersistedState& state);

}  // namespace localfiles
