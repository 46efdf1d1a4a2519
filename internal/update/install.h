// Starting a downloaded, checked setup in its update mode. The command line
// is fixed here, nothing of it comes from the feed or the server:
//
//   <data>\updates\AmbervaleWatcher-Setup-0.1.5.exe /S /UPDATE /LOG=<data>\updates\setup.log
//
// The setup then stops this watcher in order (its stop event), replaces the
// programs, keeps config.toml, device.key, state.json and the autostart
// choice, and starts the new watcher; its log tells how it went.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace update {

// The setup's log, beside the downloads: UpdatesDir(dataDir)/setup.log.
std::string SetupLogPath(const std::string& dataDir);
// The arguments the setup gets: "/S", "/UPDATE", "/LOG=" + SetupLogPath.
std::vector<std::string> SetupArguments(const std::string& dataDir);

// Starts setup, which must lie directly in UpdatesDir(dataDir), detached with
// SetupArguments; a file anywhere else is refused without being started.
[[nodiscard]] base::Status StartSetup(const std::string& setup, const std::string& dataDir);

}  // namespace update
