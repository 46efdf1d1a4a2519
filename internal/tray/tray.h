// The background build's icon in the notification area (Windows): it shows
// that the watcher runs and whether it needs the player (TrayStatus decides
// the look, the tooltip and the notifications), and its menu lets the player
// see the status, save the support file, poll now, open the Ambervale
// folder, couple again, choose another WoW folder, put a copy of an
// account's AmberVale.lua back, install an update that has been found and
// stop the watcher.
//
// The icon lives on a thread of its own with a hidden window, which is also
// what the menu's commands reach (WM_COMMAND with a TrayCommand). When
// Explorer restarts, its "TaskbarCreated" message brings the icon back.
// Where the system has no notification area, Start fails with ErrNoTray()
// and the watcher runs without an icon.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/walltime.h"
#include "internal/runner/runner.h"
#include "internal/tray/status.h"

namespace tray {

// The menu's commands: the identifiers that WM_COMMAND carries to the icon's
// window, and their names in the log ("tray menu command").
enum class TrayCommand : int {
  kShowStatus = 1001,       // "Status anzeigen": "show_status"
  kSyncNow = 1002,          // "Jetzt synchronisieren": "sync_now"
  kOpenFolder = 1003,       // "Ambervale-Ordner öffnen": "open_folder"
  kRecouple = 1004,         // "Neu koppeln …": "recouple"
  kExit = 1005,             // "Beenden": "exit"
  kSaveDiagnosis = 1006,    // "Diagnose speichern …": "save_diagnosis"
  kChangeWoWFolder = 1007,  // "WoW-Ordner ändern …": "change_wow_folder"
  kInstallUpdate = 1008,    // "Update installieren (0.1.5)": "install_update"
  // "Sicherung wiederherstellen …": "restore_backup"; the n-th copy of the
  // menu (RestoreEntries) is kRestoreBackup + n, up to kRestoreBackupLast.
  kRestoreBackup = 1100,
  kRestoreBackupLast = 1399,
};
std::string_view trayCommandName(TrayCommand command);

// The window classes of the icon's hidden window and of the status window.
inline constexpr std::string_view kTrayWindowClass = "AmbervaleWatcherTray";
inline constexpr std::string_view kStatusWindowClass = "AmbervaleWatcherStatus";
// The icon's identifier within its window, and the message it sends there.
inline constexpr unsigned kTrayIconID = 1;
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1

// What the status window shows below the headline: the accounts of the
// local report, and the report itself.
struct TrayReport {
  std::vector<TrayAccount> accounts;
  std::string text;  // the status command's text
};

// What "WoW-Ordner ändern …" did with the folder the player chose.
struct WoWFolderOutcome {
  bool changed = false;            // wow_root names it now
  std::string message;             // German, for the player: what the folder is, or why it was refused
  std::vector<std::string> roots;  // when changed: the folders watched from the next cycle
};

// How installing an update went: started, the setup runs and will stop
// this watcher; otherwise reason says in German why nothing was installed.
struct UpdateOutcome {
  bool started = false;
  std::string reason;
};

// What the menu's commands do. Each runs on the icon's thread, but for
// installUpdate, which runs on a thread of its own.
struct TrayActions {
  std::function<TrayReport()> statusReport;  // the status command's report
  std::function<void()> syncNow;             // the next poll now
  std::string folder;                        // the Ambervale folder
  std::string consoleProgram;                // the console build, which couples
  std::vector<std::string> coupleArgs;       // its arguments for coupling anew
  std::function<void()> exit;                // the orderly stop
  // Writes the support file with the icon's state (TrayStatus::StateText)
  // and returns its path.
  std::function<base::Result<std::string>(std::string_view trayState)> saveDiagnosis;
  // Checks a folder the player chose and, when it is a WoW folder, writes
  // it to config.toml as wow_root.
  std::function<WoWFolderOutcome(const std::string& folder)> changeWoWFolder;
  // Downloads the offered update, checks it and starts its setup, telling
  // the download's progress (bytes of total) as it goes.
  std::function<UpdateOutcome(const std::function<void(int64_t bytes, int64_t total)>& progress)> installUpdate;
  // The accounts with copies of their AmberVale.lua, asked when the menu
  // opens, and the restore of one (Runner::RestoreBackup).
  std::function<std::vector<RestoreChoice>()> restoreChoices;
  std::function<base::Result<runner::Restored>(const runner::RestoreAccount& account, const std::string& copy)> restore;
};

// Start's error where the system has no notification area.
const base::Error& ErrNoTray();

class TrayIcon {
 public:
  // Shows the icon (looking well, "Ambervale Watcher läuft") and starts its
  // thread. A notification area that refuses the icon is logged ("tray icon
  // not added") and tried again when Explorer announces a new one.
  [[nodiscard]] static base::Result<std::unique_ptr<TrayIcon>> Start(TrayStatus::Places places, TrayActions actions,
                                                                     std::shared_ptr<base::Logger> logger);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  // Removes the icon (and the status window) and ends the thread.
  ~TrayIcon();

  // What the watcher sees, for the decisions; thread-safe. The icon follows
  // at once, and raises the notifications that are due.
  void Running(std::vector<std::string> wowRoots, base::Time lastUpload);
  void PreviousRunUnclean();
  void PollFinished(const runner::PollSummary& summary);
  void MarketFinished(const runner::MarketSummary& summary);
  // A newer, verified version: its notification (once per version) and the
  // menu's "Update installieren (<version>)".
  void UpdateAvailable(std::string version);
  // Installs the offered update as the menu's entry does (the unattended
  // update); nothing when none is offered or one is under way.
  void InstallUpdate();

  // Raises the notification about a failed start with the text that the
  // console build prints, and returns once the player has clicked it or it
  // has gone, or after `limit`.
  void ShowStartFailure(std::string_view text, base::Duration limit);

  // True once "Neu koppeln …" has coupled the device anew: the watcher stops
  // and should then be started again (StartAgain).
  bool RestartRequested() const;

  // Starts this program again with the command line it was given.
  [[nodiscard]] static base::Status StartAgain();

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tray
