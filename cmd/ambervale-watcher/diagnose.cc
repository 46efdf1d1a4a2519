/*
 * Gathers a plain-text support report and stores it next to the config file. makeDiagnosis builds
 * the whole text in memory, saveDiagnosis writes it to disk, and cmdDiagnose wraps that for the
 * command line. An unreadable config or AmberVale.lua becomes a note in the text, so the report
 * still comes out; saving fails only when the directory or the file cannot be written.
 */
#include "cmd/ambervale-watcher/diagnose.h"

#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/ambervale-watcher/status.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/fingerprint.h"
#include "internal/base/flags.h"
#include "internal/base/paths.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/localfiles/acl.h"
#include "internal/tray/status.h"

namespace app {

namespace {

// The lines of text, without their line ends; a last line without one counts.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  // "a\r\nb" gives "a" and "b". "a\n" gives just "a", because nothing is left after the line end,
  // while an empty line in the middle is kept as an empty string.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Needed before the step below: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

void section(std::ostream& out, std::string_view title) { out << "\n--- " << title << " ---\n"; }

}  // namespace

std::vector<std::string> lastLogRecords(const std::string& logPath, size_t count) {
  std::vector<std::string> lines;
  // Goes from the newer file to the older one and puts each older batch in front, so the result
  // runs from oldest to newest. The ".1" file is read only if the first gave fewer than count
  // lines; an unreadable file is skipped.
  for (const std::string& path : {logPath, logPath + ".1"}) {
    base::Result<std::string> text = base::ReadFile(path);
    if (!text) continue;
    std::vector<std::string> older = linesOf(*text);
    older.insert(older.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    lines = std::move(older);
    if (lines.size() >= count) break;
  }
  // Drops the surplus from the old end: with count 5, 4 lines from ".1" and 3 from the current log
  // make 7, and the first 2 go. Without the size check, the end iterator would be moved to before
  // the beginning.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(count));
  return lines;
}

// The creation time is printed in the zone now carries, local when saveDiagnosis calls, whereas
// the file times further down are in UTC.
std::string makeDiagnosis(const commonFlags& flags, std::string_view trayState, base::Time now) {
  const ResolvedPaths paths = flags.resolvePaths();
  const StatusReport report = makeStatusReport(flags);
  std::ostringstream out;
  out << "Ambervale Watcher \u2013 Diagnose\n";
  out << "============================\n";
  out << "Erstellt:       " << now.FormatRFC3339() << "\n";
  out << "Version:        " << buildinfo::kVersion << "\n";
  out << "System:         " << base::OSVersion() << "\n";
  if (auto self = base::ExecutablePath()) out << "Programm:       " << *self << "\n";

  section(out, "Symbol im Infobereich");
  out << (trayState.empty() ? std::string_view("(in der Konsole erstellt, ohne Symbol)") : trayState) << "\n";

  section(out, "Status-Bericht");
  out << report.text;

  section(out, "AmberVale.lua");
  if (report.accounts.empty()) out << "(keine gefunden)\n";
  // accounts and paths are parallel: entry i of both describes the same file.
  for (size_t i = 0; i < report.accounts.size(); ++i) {
    const tray::TrayAccount& a = report.accounts[i];
    out << tray::accountLabel(a.Account, a.Characters) << "\n  " << report.paths[i] << "\n";
    base::Result<base::FileFingerprint> seen = base::StatFingerprint(report.paths[i]);
    if (!seen) {
      out << fmt::format("  nicht lesbar: {}\n", seen.error());
      continue;
    }
    const base::Time changed = base::Time::FromUnix(seen->mtimeNs / 1'000'000'000);
    out << fmt::format("  {} Bytes, geändert {}\n", seen->size, changed.UTC().FormatRFC3339());
  }

  section(out, "config.toml");
  if (base::Result<std::string> config = base::ReadFile(paths.configPath)) {
    out << *config;
    // section begins with a line break, which gives a blank line only if the text before it has
    // ended its own line.
    if (!config->empty() && !config->ends_with('\n')) out << "\n";
  } else {
    out << fmt::format("(nicht lesbar: {})\n", config.error());
  }

  section(out, fmt::format("watcher.log, die letzten {} Einträge", kDiagnosisLogRecords));
  const std::vector<std::string> records = lastLogRecords(paths.logPath, kDiagnosisLogRecords);
  if (records.empty()) out << "(keine)\n";
  for (const std::string& line : records) out << line << "\n";
  return out.str();
}

base::Result<std::string> saveDiagnosis(const commonFlags& flags, std::string_view trayState) {
  const std::string path = base::JoinPath(base::DirName(flags.resolvePaths().configPath), kDiagnosisFileName);
  const std::string text = makeDiagnosis(flags, trayState, base::Time::Now().Local());
  if (base::Status st = base::MkdirAll(base::DirName(path), 0700); !st) {
    return std::unexpected(base::Wrapf(st.error(), "save diagnosis"));
  }
  if (base::Status st = localfiles::atomicWritePrivateFile(path, text); !st) {
    return std::unexpected(base::Wrapf(st.error(), "save diagnosis"));
  }
  return path;
}

int cmdDiagnose(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags) {
  base::FlagSet fs("diagnose", err);
  // Must come before Parse, which can only fill flags already bound; flags is a by-value copy, so
  // the caller's stays unchanged.
  flags.bind(fs);
  if (auto st = fs.Parse(args); !st) return flagErrorExitCode(st.error());
  base::Result<std::string> path = saveDiagnosis(flags, "");
  if (!path) {
    err << fmt::format("Diagnose konnte nicht gespeichert werden: {}\n", path.error());
    return 1;
  }
  out << fmt::format("Diagnose gespeichert: {}\nDiese Datei kannst du dem Support schicken.\n", *path);
  return 0;
}

}  // namespace app
