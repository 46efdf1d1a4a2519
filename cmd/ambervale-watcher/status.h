// The status command's pieces: the text that tells whether an account's
// SavedVariables file holds data not yet uploaded, and the small formatting
// helpers of its report. cmdStatus itself is declared in commands.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ambervale-watcher/cli.h"
#include "internal/base/error.h"
#include "internal/localfiles/state.h"
#include "internal/tray/status.h"

namespace app {

// Loads the account's file (LoadSavedVariables with its default retry) and
// tells in German whether an upload would be due for it: "ungesendete
// Änderungen: ja (Events)", "... nein", "... unbekannt (<reason>)". `state`
// is what loading the state file gave; when that failed, the file is not
// read at all. versionDir is the account's version folder while several are
// watched (watcherclient::AccountSV), empty otherwise.
std::string describePendingSVChanges(std::string_view account, const std::string& path,
                                     const base::Result<std::shared_ptr<localfiles::PersistedState>>& state,
                                     std::string_view versionDir = {});

// The status command's report and what it found on the way.
struct StatusReport {
  int code = 0;      // the status command's exit code
  std::string text;  // its report, exactly as it prints it
  // The discovered AmberVale.lua files in discovery order, each read once
  // for the report: characters, open events, market data, last upload.
  std::vector<tray::TrayAccount> accounts;
  std::vector<std::string> paths;  // the files of accounts, in the same order
};

// Gathers and writes the report as the status command does for `flags`
// (already parsed).
StatusReport makeStatusReport(const commonFlags& flags);

// "vorhanden" for true, "nicht vorhanden" for false.
std::string_view existsLabel(bool exists);

// The first ten IDs, or all of them when there are fewer.
std::vector<uint32_t> previewIDs(const std::vector<uint32_t>& ids);

}  // namespace app
