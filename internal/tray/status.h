// What the tray icon shows and says: its look, its tooltip and the
// notifications, decided from what the watcher has seen so far. Plain C++
// without a window, so that every platform tests the same decisions; the
// icon itself lives in tray_windows.cc.
//
//   TrayStatus status(start, {.logPath = ..., .configPath = ...});
//   status.Running(wowRoots, lastUpload);
//   status.PollFinished(summary, wallNow, now);
//   for (const TrayNotice& n : status.TakeNotices(now)) show(n);
//   icon.Set(status.Look(), status.Tooltip(wallNow));
//   window.Show(status.Overview(accounts, wallNow, now) + "\n\n" + report);
//
// Each cause raises its notification at most once per run, however often it
// comes back; only a failed "Neu koppeln …" is told each time. Not
// thread-safe: the owner serialises the calls.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/runner/restore.h"
#include "internal/runner/runner.h"

namespace tray {

enum class TrayLook { kWell, kAttention };

// Why a notification is raised; trayCauseName gives its name in the log.
enum class TrayCause {
  kDeviceUncoupled,     // "device_uncoupled": 401 or 403 from the service, not blaming the request
  kUploadsFailing,      // "uploads_failing": uploads failed for over an hour
  kStartFailed,         // "start_failed": the run command could not start
  kPreviousRunUnclean,  // "previous_run_unclean": no "watcher exiting" at the log's end
  kNoAddonFile,         // "no_addon_file": no AmberVale.lua ten minutes after start
  kCouplingAnewFailed,  // "coupling_anew_failed": "Neu koppeln …" ended without a new coupling
  kClockOff,            // "clock_off": the PC's clock is off from the service's beyond api::kClockTolerance
  kBrokenGameSave,      // "broken_game_save": the game's save of an AmberVale.lua lost the addon's data (each once)
  kUpdateAvailable,     // "update_available": a newer, verified version is offered (once per version)
  kUpdateFailed,        // "update_failed": a download or a check failed, nothing was installed (each time)
  kAddonNotSaving,      // "addon_not_saving": AmberVale.lua not saved at an account's last logouts (each account once)
};
std::string_view trayCauseName(TrayCause cause);

// One notification: a short title and a sentence or two, German.
struct TrayNotice {
  TrayCause cause;
  std::string title;
  std::string text;
  bool operator==(const TrayNotice&) const = default;
};

// Uploads failing for this long raise the notification.
inline constexpr std::chrono::minutes kUploadsFailingNotice{60};
// No AmberVale.lua this long after start raises the notification.
inline constexpr std::chrono::minutes kNoAddonFileNotice{10};

// The notification about a broken game save, with the time of its copy as
// LocalTimeText shows it in wallNow's offset.
TrayNotice BrokenGameSaveNotice(const runner::BrokenGameSave& broken, base::Time wallNow);

// The notification about an account whose AmberVale.lua the game did not
// save at its last logouts: is the addon enabled, and where to look.
TrayNotice SilentAddonNotice(const runner::SilentAddon& silent);

// A point in time as the tray shows it, in the local time of wallNow (whose
// offset says where the player is): "14:32" on wallNow's day, "14.12. 10:00"
// on another. The one format of times the player sees in the tray.
std::string LocalTimeText(base::Time at, base::Time wallNow);

// "Sicherung wiederherstellen …": an account with copies of its file, as
// the menu finds it when it opens.
struct RestoreChoice {
  runner::RestoreAccount account;
  std::vector<runner::RestoreCopy> copies;  // as RestoreCopies lists them
};

// One copy in the menu: the account's (an index into the choices), its name,
// and how the menu shows it.
struct RestoreEntry {
  size_t account = 0;
  std::string copy;   // "AmberVale-20270105-180412-rewrite.lua"
  std::string label;  // "5. Januar 18:04 (vor dem Umschreiben)"
  bool operator==(const RestoreEntry&) const = default;
};

// The menu's copies: account after account as the choices give them, each
// account's newest copy first, labelled with its time in wallNow's offset:
// "5. Januar 18:04 (vor dem Umschreiben)", "… (vor dem Wiederherstellen)"
// for the file a restore replaced, "Letzter guter Spielstand (5. Januar
// 18:04)".
std::vector<RestoreEntry> RestoreEntries(const std::vector<RestoreChoice>& choices, base::Time wallNow);

// The question before a restore, naming the account and the copy.
std::string RestoreQuestion(std::string_view account, std::string_view label);

// What a restore of the copy did, for the player: the copy and the file put
// back, and where the replaced file was kept; the refusal while WoW runs
// (runner::WoWRunningText); or why it failed.
std::string RestoreOutcomeText(const base::Result<runner::Restored>& outcome, std::string_view account,
                               std::string_view label);

// One account as the status window shows it, gathered from the account's
// AmberVale.lua and the state file when the window opens.
struct TrayAccount {
  std::string Account;                  // the account folder's name, "12345678#1"
  std::vector<std::string> Characters;  // the characters its file names
  base::Time LastUpload;                // the last accepted events upload; zero: none
  std::optional<int64_t> OpenEvents;    // events the next upload sends; nullopt: file not readable
  base::Time MarketAt;                  // when the service made its market data; zero: none
  bool operator==(const TrayAccount&) const = default;
};

// An account as players know it: "12345678#1 – Thrall, Jaina", or the
// folder name alone when its file names no character.
std::string accountLabel(std::string_view account, const std::vector<std::string>& characters);

class TrayStatus {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  struct Places {
    std::string logPath;     // named by the notification about an unclean end
    std::string configPath;  // where wow_root is set
  };

  TrayStatus(MonoTime start, Places places) : start_(start), places_(std::move(places)) {}

  // The watcher runs, on wowRoots (wow_root, then extra_wow_roots); lastUpload
  // is the newest accepted upload known before this run (zero: none). Called
  // again when the player has chosen another WoW folder.
  void Running(std::vector<std::string> wowRoots, base::Time lastUpload);
  // The log's last record before this run was not "watcher exiting".
  void PreviousRunUnclean();
  // The run command could not start; text is what it printed (German).
  void StartFailed(std::string_view text);
  // A poll cycle or a market cycle has been completed at (wallNow, now).
  void PollFinished(const runner::PollSummary& summary, base::Time wallNow, MonoTime now);
  void MarketFinished(const runner::MarketSummary& summary, MonoTime now);
  // "Neu koppeln …" ended without a new coupling (a refused code, a closed
  // window): the device keeps its coupling, and the player hears what to do.
  void CouplingAnewFailed();

  // A newer version, its feed verified, is offered: its notification once
  // per version, and the menu's UpdateMenuText.
  void UpdateAvailable(std::string version);
  // The offered version's download has got `bytes` of `total`.
  void UpdateLoading(int64_t bytes, int64_t total);
  // The checked setup has started; it stops this watcher for the update.
  void UpdateInstalling();
  // The update was not installed: reason is German, whole sentences; the
  // version is offered again.
  void UpdateFailed(std::string_view reason);
  // The version the menu offers to install: none before UpdateAvailable
  // and while one loads or installs.
  std::optional<std::string> OfferedUpdate() const;
  // "Update installieren (0.1.5)".
  static std::string UpdateMenuText(std::string_view version);

  // The folders given to the last Running (empty before).
  const std::vector<std::string>& WoWRoots() const;

  TrayLook Look(MonoTime now) const;
  // The tooltip: the first line names the program and its state; a second
  // one may follow. wallNow tells whether the last upload was today.
  std::string Tooltip(base::Time wallNow, MonoTime now) const;
  // The status window's first lines, in German: what the icon knows, and
  // what to do when something is wrong. No line end at the end.
  std::string Headline(base::Time wallNow, MonoTime now) const;
  // The headline, an empty line, then per account the last accepted upload,
  // the open events and the age of its market data; times in wallNow's
  // offset. No line end at the end.
  std::string Overview(const std::vector<TrayAccount>& accounts, base::Time wallNow, MonoTime now) const;
  // The icon's state for the support file: its look, its tooltip and the
  // headline. No line end at the end.
  std::string StateText(base::Time wallNow, MonoTime now) const;
  // The notifications due at `now` that this run has not raised yet; each is
  // counted as raised.
  std::vector<TrayNotice> TakeNotices(MonoTime now);

 private:
  bool uploadsFailingLong(MonoTime now) const;
  bool addonFileMissingLong(MonoTime now) const;
  TrayNotice notice(TrayCause cause) const;
  std::string noAddonFileText() const;
  std::string foldersText() const;
  std::string headlineText(MonoTime now) const;  // Headline before it is wrapped

  MonoTime start_;
  Places places_;
  std::optional<std::vector<std::string>> wowRoots_;  // set once running
  base::Time lastUpload_;
  std::optional<std::string> startFailure_;
  bool previousRunUnclean_ = false;
  bool uncoupled_ = false;
  std::optional<MonoTime> failingSince_;  // first of the current run of failed polls
  bool lastPollFailed_ = false;
  bool addonFileSeen_ = false;
  bool couplingAnewFailed_ = false;       // its notification is due
  std::vector<TrayNotice> brokenSaves_;   // their notifications are due
  std::vector<TrayNotice> silentAddons_;  // their notifications are due
  base::Duration clockOffset_{0};         // the service's clock minus the PC's, from the last cycle
  enum class UpdatePhase { kNone, kOffered, kLoading, kInstalling };
  UpdatePhase updatePhase_ = UpdatePhase::kNone;
  std::string updateVersion_;               // the version offered, loading or installing
  int updatePercent_ = 0;                   // of its download
  std::set<std::string> updatesNoticed_;    // versions whose notification has been raised
  std::vector<TrayNotice> updateFailures_;  // their notifications are due
  std::set<TrayCause> raised_;
};

}  // namespace tray
