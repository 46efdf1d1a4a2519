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

#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/watcherclient/marker.h"

namespace app {

struct AccountState {
  std::string Account;  // folder name as last discovered
  std::string SVPath;   // its AmberVale.lua as last discovered
  bool HasUploaded = false;
  watcherclient::UploadState UploadState;
  std::optional<base::Time> LastUploadAt;
  uint64_t LastUploadID = 0;
  int64_t LastNewEvents = 0;
  int64_t LastMinutesGranted = 0;
  std::optional<base::Time> LastNamesUploadAt;
  std::string LastError;
};

struct PersistedState {
  int64_t Version = 0;
  // Keyed by accountStateKey. Entries written as null in the file carry no
  // data and are dropped when loading, exactly as if they were missing.
  std::map<std::string, AccountState> Accounts;
};

// The key of an account: its folder name trimmed and lower-cased.
std::string accountStateKey(std::string_view account);

// A record with version 1 and no accounts.
std::shared_ptr<PersistedState> newEmptyState();

// Reads state.json. A missing file gives an empty record with *found false.
base::Result<std::shared_ptr<PersistedState>> LoadState(const std::string& path, bool* found = nullptr);

// Writes the whole record privately and atomically. A null record is written
// as an empty one; the record's version is set to 1.
base::Status SaveState(const std::string& path, PersistedState* state);

// The file's text for a record (exposed for tests).
std::string EncodeState(const PersistedState& state);

}  // namespace app
