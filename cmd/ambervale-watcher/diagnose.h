// The support file ("Diagnose"): one text file a player can send, written
// by the tray's "Diagnose speichern …" and by `ambervale-watcher diagnose`.
// It holds the version, the operating system, the status command's report,
// the icon's state, config.toml, the last log records and the size and time
// of every AmberVale.lua found. It never holds device.key (nor the pending
// key file) or anything else that signs: the report shows the public key only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/ambervale-watcher/cli.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace app {

// Log records the file carries, the newest last.
inline constexpr size_t kDiagnosisLogRecords = 200;

// The file's name; it lies beside config.toml.
inline constexpr std::string_view kDiagnosisFileName = "diagnose.txt";

// The whole text for flags (already parsed) at `now`. trayState is what the
// icon says (empty: made without an icon, from the console).
std::string makeDiagnosis(const commonFlags& flags, std::string_view trayState, base::Time now);

// The last `count` lines of the log at logPath, continued from its newest
// backup (logPath + ".1") when the file itself holds fewer.
std::vector<std::string> lastLogRecords(const std::string& logPath, size_t count);

// Writes makeDiagnosis into kDiagnosisFileName beside config.toml, readable
// by the current user only, and returns its path.
[[nodiscard]] base::Result<std::string> saveDiagnosis(const commonFlags& flags, std::string_view trayState);

// The console's way: `ambervale-watcher diagnose` saves the file and says
// where it is. Takes the common flags only.
int cmdDiagnose(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags);

}  // namespace app
