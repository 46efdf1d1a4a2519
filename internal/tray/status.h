// What the tray icon shows and says: its look, its tooltip and the
// notifications, decided from what the watcher has seen so far. Plain C++
// without a window, so that every platform tests the same decisions; the
// icon itself lives in tray_windows.cc.
//
//   trayStatus status(start, {.logPath = ..., .configPath = ...});
//   status.Running(wowRoots, lastUpload);
//   status.PollFinished(summary, wallNow, now);
//   for (const trayNotice& n : status.TakeNotices(now)) show(n);
//   icon.Set(status.Look(), status.Tooltip(wallNow));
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

#include "internal/base/walltime.h"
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

// A point in time as the tray shows it, in the local time of wallNow (whose
// offset says where the player is): "14:32" on wallNow's day, "14.12. 10:00"
// on another. The one format of times the player sees in the tray.
std::string LocalTimeText(base::Time at, base::Time wallNow);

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

  // The folders given to the last Running (empty before).
  const std::vector<std::string>& WoWRoots() const;

  TrayLook Look(MonoTime now) const;
  // The tooltip: the first line names the program and its state; a second
  // one may follow. wallNow tells whether the last upload was today.
  std::string Tooltip(base::Time wallNow, MonoTime now) const;
  // The notifications due at `now` that this run has not raised yet; each is
  // counted as raised.
  std::vector<TrayNotice> TakeNotices(MonoTime now);

 private:
  bool uploadsFailingLong(MonoTime now) const;
  bool addonFileMissingLong(MonoTime now) const;
  TrayNotice notice(TrayCause cause) const;
  std::string noAddonFileText() const;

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
  bool couplingAnewFailed_ = false;  // its notification is due
  base::Duration clockOffset_{0};    // the service's clock minus the PC's, from the last cycle
  std::set<TrayCause> raised_;
};

}  // namespace tray
