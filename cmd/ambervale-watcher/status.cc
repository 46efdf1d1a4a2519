/*
 * Builds the German status report from what lies on this machine: config, device key, state file,
 * log, instance lock and the addon's SavedVariables. makeStatusReport lets writeReport print its
 * sections into a string stream, and cmdStatus copies the finished text to its output. Pending
 * changes are worked out by comparing each SavedVariables file with its entry in the loaded state,
 * and those same reads also fill the account and path lists of the StatusReport. Problems with
 * config, key or game files become lines of text; in writeReport only an unreadable state file
 * makes the exit code 1.
 */
#include "cmd/ambervale-watcher/status.h"

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/ambervale-watcher/commands.h"
#include "internal/base/file.h"
#include "internal/base/flags.h"
#include "internal/base/walltime.h"
#include "internal/lifecycle/instance.h"
#include "internal/lifecycle/logrotate.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/sv.h"
#include "internal/watcherclient/wowroots.h"

namespace app {

namespace {

// How the report shows a point in time: UTC, whole seconds.
std::string reportTime(const base::Time& t) { return t.UTC().FormatRFC3339(); }

// The caller takes running from the instance lock, not from the log. The log is read only when no
// instance runs, to tell the user when the watcher last gave a sign of life.
void writeProcess(std::ostream& out, const ResolvedPaths& paths, bool running) {
  out << "\nWatcher-Prozess:\n";
  if (running) {
    out << "  Status:        läuft\n";
    return;
  }
  // A log without a readable timestamp ends in the else branch just like a missing one.
  if (auto last = lifecycle::readLastLogTimestamp(paths.logPath)) {
    out << fmt::format("  WARNUNG:       Prozess läuft nicht (letzter Log-Eintrag {})\n", reportTime(*last));
  } else {
    out << "  WARNUNG:       Prozess läuft nicht (kein Log-Eintrag vorhanden)\n";
  }
}

void writeDevice(std::ostream& out, const localfiles::Loaded<localfiles::DeviceIdentity>& key) {
  out << "\nGerät:\n";
  // The load error has to be handled first: the code below dereferences key.record, which holds a
  // value only past this check.
  if (!key.record) {
    out << fmt::format("  Status:        FEHLER ({})\n", key.record.error());
    return;
  }
  if (!key.found) {
    out << "  Status:        nicht gekoppelt (keine Schlüsseldatei)\n";
    return;
  }
  const localfiles::DeviceIdentity& id = *key.record;
  // A key can exist before coupling has given it a device ID, so a key file alone does not count
  // as coupled.
  if (!id.IsCoupled()) {
    out << "  Status:        nicht gekoppelt (Schlüssel erzeugt, aber keine Device-ID)\n";
    return;
  }
  out << "  Status:        gekoppelt\n";
  out << fmt::format("  Device-ID:     {}\n", id.DeviceID);
  out << fmt::format("  Gerätename:    {}\n", id.DeviceName);
  out << fmt::format("  Public Key:    {}\n", id.PublicKey);
  // A zero time means no coupling time is recorded; the line is left out instead of showing a
  // meaningless date.
  if (!id.CoupledAt.IsZero()) out << fmt::format("  Gekoppelt am:  {}\n", reportTime(id.CoupledAt));
}

// The pending-changes text of a file already loaded (or its error); fills
// view, when given, from the same load and the account's state entry.
std::string describeLoaded(const watcherclient::AccountSV& file, const base::Result<watcherclient::SavedVariables>& sv,
                           const base::Result<std::shared_ptr<localfiles::PersistedState>>& state,
                           tray::TrayAccount* view) {
  constexpr std::string_view kPrefix = "ungesendete Änderungen: ";
  // As the poll finds it: under its key, or by its path under the key of
  // the folders configured before.
  const localfiles::AccountState* entry = nullptr;
  // Needs a state that holds a value; both callers check that first. A null record or a file
  // without an entry leaves entry null, and the file is then judged as never uploaded.
  if (const localfiles::PersistedState* record = state->get(); record != nullptr) {
    entry =
        localfiles::FindAccountEntry(*record, localfiles::AccountEntryKey(file.Account, file.VersionDir), file.Path);
  }
  // Set before the file's own errors are looked at, so an account whose file cannot be read still
  // shows its last upload.
  if (view != nullptr && entry != nullptr && entry->LastUploadAt) view->LastUpload = *entry->LastUploadAt;
  if (!sv && sv.error().Is(base::ErrFileTooLarge())) {
    // Ties the number in the German text to the real read limit: 256 << 20 is 268435456 bytes, or
    // 256 MiB. Changing the limit stops the build until the text is changed too.
    static_assert(base::kMaxReadFileBytes == int64_t{256} << 20);
    return fmt::format("{}unbekannt (Datei größer als 256 MiB, wird nicht gelesen)", kPrefix);
  }
  if (!sv && sv.error().Is(base::ErrNotRegularFile())) {
    return fmt::format("{}unbekannt (keine gewöhnliche Datei, wird nicht gelesen)", kPrefix);
  }
  if (!sv) return fmt::format("{}unbekannt ({})", kPrefix, sv.error());

  // An entry without a completed upload counts the same as no entry. The pointer reaches into the
  // loaded record, so it is valid only as long as state is.
  const watcher::UploadState* known = entry != nullptr && entry->HasUploaded ? &entry->UploadState : nullptr;
  auto [due, decision] = watcherclient::ShouldUpload(*sv, known);
  if (view != nullptr) {
    view->Characters = watcherclient::CharacterNames(*sv);
    view->OpenEvents = 0;
    // Unresolved events are not counted: with five events, two of them unresolved, OpenEvents is
    // 3. It can therefore be 0 while the text still says that events are due.
    if (due && decision.UploadEvents) {
      view->OpenEvents = std::ranges::count_if(
          sv->AGHEvents, [](const watcherclient::SVEvent& e) { return !watcherclient::isUnresolvedEvent(e); });
    }
    if (auto at = watcherclient::MarketDataUpdatedAt(*sv)) view->MarketAt = base::Time::FromUnix(*at);
  }
  // The combined case must come first, or one of the single cases below would match and drop the
  // other half. With events and three pending names the text ends in "ja (Events + 3 Item-Namen)".
  if (due && decision.UploadEvents && decision.UploadNames) {
    return fmt::format("{}ja (Events + {} Item-Namen)", kPrefix, decision.PendingNameIDs.size());
  }
  if (due && decision.UploadEvents) return fmt::format("{}ja (Events)", kPrefix);
  if (due && decision.UploadNames) {
    return fmt::format("{}ja ({} Item-Namen)", kPrefix, decision.PendingNameIDs.size());
  }
  return fmt::format("{}nein", kPrefix);
}

// One file's pending-changes text from one read of it; the file goes into
// report for the status window and the support file.
std::string describeFile(const watcherclient::AccountSV& file,
                         const base::Result<std::shared_ptr<localfiles::PersistedState>>& state, StatusReport& report) {
  tray::TrayAccount view{.Account = file.Name()};
  std::string pending = "ungesendete Änderungen: unbekannt (state.json fehlerhaft)";
  // Zero options, as every caller passes: a file caught in the middle of
  // the game's write is read once more.
  if (state) pending = describeLoaded(file, watcherclient::LoadSavedVariables(file.Path, {}), state, &view);
  // Both lists grow together, even when the state or the file could not be read, so accounts[i]
  // and paths[i] describe the same file. view is moved from here, so it must be filled before.
  report.accounts.push_back(std::move(view));
  report.paths.push_back(file.Path);
  return pending;
}

void writeSavedVariables(std::ostream& out, const localfiles::Config& cfg,
                         const base::Result<std::shared_ptr<localfiles::PersistedState>>& state, StatusReport& report) {
  out << "\nErkannte SavedVariables:\n";
  const watcherclient::WoWDiscovery discovered = watcherclient::DiscoverWoWRoots(cfg.WoWRoots(), cfg.Accounts);
  // With several folders the same account name can occur more than once, so this branch prints
  // Name(), while the single-folder list below prints the plain Account.
  if (discovered.MultiRoot) {
    // Each folder with its accounts, named with their version.
    for (const watcherclient::RootDiscovery& root : discovered.Roots) {
      out << fmt::format("  {}:\n", root.Root);
      if (!root.Files) {
        out << fmt::format("    (nicht lesbar: {})\n", root.Files.error());
      } else if (root.Files->empty()) {
        out << "    (keine AmberVale.lua gefunden)\n";
      }
      // For an unreadable folder value_or yields an empty list, so nothing follows its error line
      // and the loop goes on to the next folder.
      for (const watcherclient::AccountSV& sv : root.Files.value_or(std::vector<watcherclient::AccountSV>{})) {
        // describeFile does more than format: each call reads the file and appends to report, so
        // it must run exactly once per file.
        out << fmt::format("    - {}: {} ({})\n", sv.Name(), sv.Path, describeFile(sv, state, report));
      }
    }
    return;
  }
  // front() needs at least one root; writeReport calls this function only when WoWRoot is set.
  const base::Result<std::vector<watcherclient::AccountSV>>& found = discovered.Roots.front().Files;
  if (!found) {
    out << fmt::format("  (nicht lesbar: {})\n", found.error());
    return;
  }
  if (found->empty()) {
    out << "  (keine AmberVale.lua gefunden)\n";
    return;
  }
  for (const watcherclient::AccountSV& sv : *found) {
    out << fmt::format("  - {}: {} ({})\n", sv.Account, sv.Path, describeFile(sv, state, report));
  }
}

// Works from the state entry alone, so an account is listed here even if its file is no longer
// found on disk.
void writeAccount(std::ostream& out, const localfiles::AccountState& entry) {
  out << fmt::format("  Account {}:\n", entry.Account);
  if (entry.LastUploadAt) {
    out << fmt::format("    Letzter Events-Upload: {} (Upload-ID {}, neu: {}, Guthaben: +{} min)\n",
                       reportTime(*entry.LastUploadAt), entry.LastUploadID, entry.LastNewEvents,
                       entry.LastMinutesGranted);
  } else {
    out << "    Letzter Events-Upload: -\n";
  }
  const watcher::ScanMarker& marker = entry.UploadState.LastMarker;
  if (!marker.ContentHash.empty()) {
    out << fmt::format("    Letzter Marker:        hash={} ts={}\n", marker.ContentHash, marker.Timestamp);
  }
  if (entry.LastNamesUploadAt) {
    out << fmt::format("    Letzter Names-Upload:  {}\n", reportTime(*entry.LastNamesUploadAt));
  }
  const std::vector<uint32_t>& gaps = entry.UploadState.OpenNameGaps;
  out << fmt::format("    Offene Name-Gaps:      {}", gaps.size());
  // The number above is the full count, the bracket only a preview: 14 gaps print as 14 followed
  // by the first ten IDs.
  if (!gaps.empty()) out << fmt::format(" [{}]", fmt::join(previewIDs(gaps), " "));
  out << "\n";
  out << fmt::format("    Gesendete Item-Namen:  {}\n", entry.UploadState.SentNameIDs.size());
  if (!entry.LastError.empty()) out << fmt::format("    Letzter Fehler:        {}\n", entry.LastError);
}

// Gathers everything, then writes the report for flags; returns the status
// command's exit code.
int writeReport(std::ostream& out, const commonFlags& flags, StatusReport& report) {
  // Everything is gathered before the first line is written.
  const ResolvedPaths paths = flags.resolvePaths();
  localfiles::Loaded<localfiles::Config> cfg = localfiles::LoadConfig(paths.configPath);
  // Flags change only a config that loaded, so the values printed below are the effective ones,
  // not necessarily those in config.toml.
  if (cfg.record) flags.applyOverrides(*cfg.record);
  const localfiles::Loaded<localfiles::DeviceIdentity> key = localfiles::LoadIdentity(paths.keyPath);
  const localfiles::Loaded<std::shared_ptr<localfiles::PersistedState>> state = localfiles::LoadState(paths.statePath);
  const bool logExists = base::Stat(paths.logPath).has_value();
  const bool running = lifecycle::isInstanceRunning(lifecycle::kInstanceLockName);

  out << "Ambervale Watcher Status (lokal)\n";
  out << "================================\n";
  writeProcess(out, paths, running);
  writeDevice(out, key);

  out << "\nKonfiguration & Pfade:\n";
  out << fmt::format("  config.toml:   {} ({})\n", paths.configPath, existsLabel(cfg.found));
  out << fmt::format("  device.key:    {} ({})\n", paths.keyPath, existsLabel(key.found));
  out << fmt::format("  state.json:    {} ({})\n", paths.statePath, existsLabel(state.found));
  out << fmt::format("  watcher.log:   {} ({})\n", paths.logPath, existsLabel(logExists));
  if (!cfg.record) {
    out << fmt::format("  Konfig-Fehler: {}\n", cfg.record.error());
  } else {
    const localfiles::Config& c = *cfg.record;
    out << fmt::format("  Server-URL:    {}\n", c.ServerURL);
    if (c.WoWRoot.empty()) {
      out << "  WoW-Root:      (nicht gesetzt)\n";
    } else {
      out << fmt::format("  WoW-Root:      {}\n", c.WoWRoot);
    }
    for (const std::string& root : c.ExtraWoWRoots) out << fmt::format("  Weiterer Root: {}\n", root);
    out << fmt::format("  Poll-Intervall: {}\n", c.PollInterval);
    if (!c.Locale.empty()) out << fmt::format("  Locale:        {}\n", c.Locale);
    if (!c.Accounts.empty()) out << fmt::format("  Account-Filter: {}\n", fmt::join(c.Accounts, ", "));
    // state.record may hold an error here; describeFile then reports the changes as unknown but
    // still lists the file. Without a WoWRoot the section is left out and the report's account
    // list stays empty.
    if (!c.WoWRoot.empty()) writeSavedVariables(out, c, state.record, report);
  }

  out << "\nUpload-Status:\n";
  // Checked last so that the sections above are printed even when state.json cannot be read.
  if (!state.record) {
    out << fmt::format("  FEHLER beim Lesen von state.json: {}\n", state.record.error());
    return 1;
  }
  const localfiles::PersistedState& record = **state.record;
  if (record.Accounts.empty()) {
    out << "  Noch keine Uploads durchgeführt.\n";
    return 0;
  }
  // The map is ordered by key, byte by byte.
  for (const auto& [accountKey, entry] : record.Accounts) writeAccount(out, entry);
  return 0;
}

}  // namespace

std::string_view existsLabel(bool exists) { return exists ? "vorhanden" : "nicht vorhanden"; }

// Returns the first ten IDs in their given order, or all of them when there are fewer; min keeps
// the end iterator inside the vector, so an empty list gives an empty preview.
std::vector<uint32_t> previewIDs(const std::vector<uint32_t>& ids) {
  constexpr size_t kPreview = 10;
  return {ids.begin(), ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), kPreview))};
}

// Gives the same text as the report's file lines but fills no account view. versionDir is part of
// the key the state entry is looked up by, with path as the second way to find it.
std::string describePendingSVChanges(std::string_view account, const std::string& path,
                                     const base::Result<std::shared_ptr<localfiles::PersistedState>>& state,
                                     std::string_view versionDir) {
  // Must stay ahead of describeLoaded, which uses state without checking it for an error.
  if (!state) return "ungesendete Änderungen: unbekannt (state.json fehlerhaft)";
  watcherclient::AccountSV file{.Account = std::string(account), .Path = path, .VersionDir = std::string(versionDir)};
  return describeLoaded(file, watcherclient::LoadSavedVariables(path, {}), state, nullptr);
}

// report is filled from two sides: writeReport adds accounts and paths while it prints, and the
// text is taken from the stream once it has returned.
StatusReport makeStatusReport(const commonFlags& flags) {
  StatusReport report;
  std::ostringstream out;
  report.code = writeReport(out, flags, report);
  report.text = out.str();
  return report;
}

// flags is a copy that the flag set writes into, so parsing does not change the caller's values. A
// parse error returns before any file is read.
int cmdStatus(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags) {
  base::FlagSet fs("status", err);
  flags.bind(fs);
  if (auto st = fs.Parse(args); !st) return flagErrorExitCode(st.error());

  const StatusReport report = makeStatusReport(flags);
  out << report.text;
  return report.code;
}

}  // namespace app
