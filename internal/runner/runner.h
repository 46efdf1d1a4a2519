// The watcher itself: the poll loop that uploads every account's new events
// and resolved item names, and the market refresh loop that writes the
// service's price statistics into the accounts' SavedVariables files.
//
//   Runner runner;
//   runner.Config = cfg;  // and Identity, State, StatePath, Client, Logger
//   base::Status st = runner.Run(ctx);  // until ctx is cancelled
//
// Run polls on the calling thread and runs the market loop on a second
// thread, and the update check (when set) on a third, which it joins before
// returning. The poll thread alone touches
// State, the state file, the names failure records and the records of idle
// files (a file found unchanged with nothing due is not read again); the
// market thread alone its market signatures. Both read the settings, which must not change
// while Run runs, and both rewrite SavedVariables files, each rewrite and each
// load under the lock of its file's path (svlocks.h). The logger and the API
// client are shared between the threads.
//
// The class is split by concern: runner.cc holds the settings, the waits and
// both loops' shape, account_poll.cc the poll of one account and its events,
// names_upload.cc the names phase and its backoff, state_save.cc the saves of
// the state file, stale_temp_sweep.cc the sweep of temporary files,
// market_loop.cc the market loop, game_saves.cc the game's saves of the
// accounts' files (copies, broken saves), addon_saves.cc the addon's saves
// at the game's logouts; idle_files.h is the memo of idle files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/fingerprint.h"
#include "internal/base/log.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/localfiles/state.h"
#include "internal/runner/idle_files.h"
#include "internal/runner/request_failure.h"
#include "internal/runner/restore.h"
#include "internal/runner/svlocks.h"
#include "internal/update/update.h"
#include "internal/watcher/signature.h"
#include "internal/watcherclient/sv.h"
#include "internal/watcherclient/svrewrite.h"
#include "internal/watcherclient/wowroots.h"

namespace runner {

// A game's save of an account's file that lost the addon's data: a file
// that does not parse once the game has left it alone, or one whose
// AmbervaleDB is gone or empty where the last good save had events or
// names. The watcher leaves it alone and restores nothing.
struct BrokenGameSave {
  std::string Account;  // as the player sees it
  std::string Path;
  bool Emptied = false;              // parses, without the addon's data
  std::string CopyPath;              // the newest copy of the account's file; empty: none
  std::optional<base::Time> CopyAt;  // its modification time
  bool operator==(const BrokenGameSave&) const = default;
};

// An account whose AmberVale.lua the game left as it was at several logouts
// in a row (kSilentAddonLogouts) while it saved the account's other addons'
// files: the addon is likely switched off there. Told once per account and
// run.
struct SilentAddon {
  std::string Account;  // as the player sees it
  std::string Path;     // its AmberVale.lua
  int Logouts = 0;      // the logouts in a row without a save of it
  bool operator==(const SilentAddon&) const = default;
};

// The logouts in a row without a save of AmberVale.lua that tell a
// SilentAddon.
inline constexpr int kSilentAddonLogouts = 3;

// The other addons' files that change within this time of the newest one
// of a logout belong to that logout, even when a poll falls between them:
// the game writes all of an account's files within seconds.
inline constexpr base::Duration kLogoutSpread = std::chrono::seconds(30);

// The outcome of one poll cycle. Only Retryable steers the poll loop.
struct PollSummary {
  int64_t AccountsFound = 0;   // SavedVariables files found
  int64_t EventsUploaded = 0;  // accepted events uploads
  int64_t NamesUploaded = 0;   // accepted names uploads
  int64_t Failed = 0;          // files that failed to load, events bodies that failed to build
  int64_t Rejected = 0;        // uploads refused with a final status
  int64_t Retryable = 0;       // uploads refused with 429/5xx or failed in transport
  int64_t Unauthorized = 0;    // of the rejected: refused with 401 or 403 (the device is not, or no longer, coupled)
  int64_t BlamedRequest = 0;   // of the unauthorized: for the request's timestamp, signature or nonce, not the device
  base::Duration ClockOffset{0};  // the service's clock minus ours after the cycle; 0 within api::kClockTolerance
  std::vector<BrokenGameSave> BrokenSaves;  // told in this cycle, each once
  std::vector<SilentAddon> SilentAddons;    // told in this cycle, each account once per run
  bool operator==(const PollSummary&) const = default;
};

// The outcome of one market cycle. Only Retryable steers the market loop.
struct MarketSummary {
  int64_t AccountsFound = 0;      // SavedVariables files found
  int64_t Written = 0;            // files written with market data
  int64_t Unchanged = 0;          // files skipped because their data would not change
  int64_t Failed = 0;             // files skipped after a load, read or write failure or without a house
  int64_t Retryable = 0;          // fetches refused with 429/5xx or failed in transport (0 or 1)
  int64_t Rejected = 0;           // fetches refused with another status, or answered at the size limit (0 or 1)
  int64_t Unauthorized = 0;       // of the rejected: refused with 401 or 403 (0 or 1)
  int64_t BlamedRequest = 0;      // of the unauthorized: for the request's timestamp, signature or nonce (0 or 1)
  base::Duration ClockOffset{0};  // the service's clock minus ours after the cycle; 0 within api::kClockTolerance
  bool operator==(const MarketSummary&) const = default;
};

// An account's run of failed names uploads (in memory only).
struct namesBackoffState {
  int consecutiveFailures = 0;  // since the last accepted names upload
  base::Time suspendedUntil;    // names uploads wait until then; zero before the first suspension
};

// The default of Runner::BrokenSaveSettle.
inline constexpr base::Duration kBrokenSaveSettle = std::chrono::seconds(60);

// The refusal of a rewrite of a file whose addon data the game's last save
// lost (step kWrite, the file untouched).
const base::Error& ErrSVHeldAfterLostSave();

// A clock that only moves forward, whatever the system's time does.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Waits until d has passed (true) or ctx has ended (false), whichever comes
// first.
using WaitFunc = std::function<bool(const base::Context& ctx, base::Duration d)>;

class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Settings. The run command sets the first six; zero values of the others
  // select the defaults of the accessors below.
  localfiles::Config Config;                          // after command-line overrides
  localfiles::DeviceIdentity Identity;                // signs every request
  std::shared_ptr<localfiles::PersistedState> State;  // created empty by PollOnce when null
  std::string StatePath;
  std::shared_ptr<api::APIClient> Client;
  std::shared_ptr<base::Logger> Logger;  // null: the process-wide default
  watcherclient::LoadOptions LoadOpts;
  base::Duration BackoffBase{0};     // first backoff wait
  base::Duration BackoffMax{0};      // bound of the doubled backoff waits
  int NamesFailLimit = 0;            // failed names uploads that suspend them
  base::Duration NamesCooldown{0};   // length of such a suspension
  base::Clock Now;                   // null: the system clock
  MonotonicClock Monotonic;          // null: std::chrono::steady_clock
  base::Duration MarketInterval{0};  // wait between market fetches
  // How long a SavedVariables file must have been left alone before it is
  // rewritten; unset: watcherclient::kSVQuietPeriod, zero: no wait.
  std::optional<base::Duration> SVQuiet;
  // How long a file that does not parse must stay as it is before it is
  // told as broken (the game may still be writing it): seen so at two polls
  // at least this far apart, or last modified at least this long before a
  // poll; unset: kBrokenSaveSettle.
  std::optional<base::Duration> BrokenSaveSettle;

  // The WoW folders to watch, asked afresh by every poll and market cycle
  // (from both loops' threads); null: Config.WoWRoots(). The run command
  // passes one that follows config.toml's wow_root and extra_wow_roots, so a
  // folder changed there is watched from the next cycle on.
  std::function<std::vector<std::string>()> WoWRoots;

  // How the loops wait between cycles; null: ctx.Sleep. Tests replace it to
  // observe and cut short the waits, the run command to poll at once on the
  // player's request (pollTrigger). Called from both loops' threads.
  WaitFunc Wait;

  // Told the outcome of every cycle that Run's loops complete (not of a
  // cycle cut short by the end of ctx); null: nobody. AfterPoll is called on
  // the poll loop's thread, AfterMarket on the market loop's.
  std::function<void(const PollSummary&)> AfterPoll;
  std::function<void(const MarketSummary&)> AfterMarket;

  // The check for updates, which Run runs on a third thread when its HTTP
  // transport is set and its feed URL is not empty (update::RunCheckLoop);
  // its null Logger and Wait are the runner's. OnNewer is called on that
  // thread.
  update::CheckLoop Updates;

  // Polls until ctx is cancelled: a cycle at once, then one per poll
  // interval, backing off after cycles with retryable errors; the market loop
  // runs on a second thread meanwhile. Fails only for an invalid poll
  // interval, before anything starts; otherwise returns once ctx is
  // cancelled and the market thread has ended.
  [[nodiscard]] base::Status Run(const base::Context& ctx);

  // One poll cycle over every discovered account file. Never fails; problems
  // are logged and counted.
  PollSummary PollOnce(const base::Context& ctx);

  // One market cycle: one fetch, then every account's file whose data would
  // change. Never fails.
  MarketSummary MarketOnce(const base::Context& ctx);

  // Ends the poll loop's current wait, interval or backoff, so that the next
  // poll cycle starts now (the player's "sync now"). Asked while a cycle is
  // under way (which may have read the files already), the next cycle
  // follows that one at once. Safe from any thread.
  void PollNow();

  // Puts a copy of an account's file back (runner::RestoreBackup) under
  // the lock of its path, so that neither loop reads or rewrites the file
  // meanwhile. The file restored is then where the account starts from: no
  // save of the game (it does not replace the last good game save), not
  // told as broken or as a lost save against what the file held before, no
  // longer held from rewrites, and the next market cycle writes its data
  // into it again. Thread-safe (the tray's thread calls it).
  [[nodiscard]] base::Result<runner::Restored> RestoreBackup(const runner::RestoreAccount& account,
                                                             std::string_view copy,
                                                             const runner::RestoreOptions& options);

  // SavedVariables files loaded so far by both loops (each load counts once,
  // whatever its retries). Thread-safe.
  int64_t SVLoads() const { return svLoads_.load(std::memory_order_relaxed); }

 private:
  friend class RunnerTestPeer;  // runner_peer_test.h

  // What a poll read of an account's file, for noteGameSave.
  struct GameSaveRead {
    std::optional<base::FileFingerprint> fingerprint;  // taken before the read (or the file found idle)
    bool read = false;                                 // loaded (or failed to) this cycle
    bool parsed = false;
    bool hadData = false;                  // events or resolved names
    std::string bytes;                     // what parsed, kept only for a new game save
    std::optional<base::Error> loadError;  // when it did not load
    std::string path;
  };

  // The memo of an account's game saves (below).
  struct GameSaveMemo;

  // The settings with their defaults applied (runner.cc).
  base::Duration backoffBase() const;     // 5s
  base::Duration backoffMax() const;      // 300s
  int namesFailLimit() const;             // 3
  base::Duration namesCooldown() const;   // 1h
  base::Duration marketInterval() const;  // 1h
  base::Duration svQuiet() const;         // watcherclient::kSVQuietPeriod
  base::Time now() const;                 // in UTC
  std::chrono::steady_clock::time_point monotonic() const;
  base::Logger& logger() const;

  // Both loops (runner.cc).
  //
  // The wait of a loop: Wait, or ctx.Sleep.
  bool wait(const base::Context& ctx, base::Duration d) const;
  // The poll loop's wait: wait, cut short by PollNow.
  bool pollWait(const base::Context& ctx, base::Duration d) const;
  // The next backoff wait after the current one (0: none yet).
  base::Duration nextBackoff(base::Duration backoff) const;
  // The shape of both loops: runs `cycle`, which returns its count of
  // retryable errors, until ctx ends; after a cycle without such errors waits
  // `interval`, after one with them the next backoff wait, which `backingOff`
  // is told first (with the count); `waitFor` waits (wait or pollWait).
  void cycleLoop(const base::Context& ctx, base::Duration interval, const std::function<int64_t()>& cycle,
                 const std::function<void(base::Duration, int64_t)>& backingOff,
                 bool (Runner::*waitFor)(const base::Context&, base::Duration) const) const;
  // LoadSavedVariables under the lock of the file's path; onParsed is told
  // the bytes that parsed.
  [[nodiscard]] base::Result<watcherclient::SavedVariables> loadSV(
      const std::string& path, const std::function<void(std::string_view bytes)>& onParsed = {});
  // RewriteSavedVariables under the lock of the file's path: from the fresh
  // read to the rename, the other loop keeps off the file.
  // A file that the game changed within the quiet period is left to it for
  // that long (the lock released meanwhile) and then tried once more.
  // Before the replacement, the bytes replaced are kept as a copy in the
  // account's folder of copies (keepCopy; key is the account's state key);
  // a copy that could not be kept is told in copyFailed, and the rewrite
  // goes on as it did before there were copies.
  template <class T>
  [[nodiscard]] watcherclient::SVRewriteResult<T> rewriteSV(const base::Context& ctx, const std::string& key,
                                                            const std::string& path,
                                                            const watcherclient::SVChange<T>& change,
                                                            std::optional<base::Error>& copyFailed) {
    const watcherclient::SVRewriteOptions options{.quiet = svQuiet(), .keepCopy = keepCopy(key, copyFailed)};
    for (int attempt = 0;; ++attempt) {
      auto written = [&]() -> watcherclient::SVRewriteResult<T> {
        auto lock = svLocks_.Lock(path);
        // Asked at each attempt: the other loop may have told a lost save
        // while this one waited out the quiet period.
        if (heldFromRewrites(path)) {
          return std::unexpected(
              watcherclient::SVRewriteError{watcherclient::SVRewriteStep::kWrite, ErrSVHeldAfterLostSave()});
        }
        const base::Result<base::FileFingerprint> before = base::StatFingerprint(path);
        auto done = watcherclient::RewriteSavedVariables(path, change, options);
        if (done) recordOwnWrite(path, before);
        return done;
      }();
      if (written || attempt > 0 || !written.error().error.Is(watcherclient::ErrSVChangedRecently())) return written;
      if (!ctx.Sleep(options.quiet)) return written;
    }
  }

  // The account's folder of copies (backups.h) beside the state file; empty
  // without a state path, which keeps no copies (runner.cc).
  std::string backupDir(const std::string& key) const;
  // What a rewrite of the account's file calls before the replacement: keeps
  // the bytes as a copy (localfiles::KeepBackup), its failure put into
  // failed; null without a folder.
  watcherclient::KeepCopy keepCopy(const std::string& key, std::optional<base::Error>& failed) const;
  // Logs the failure of the copy before a rewrite that went ahead.
  void logCopyFailure(const std::string& account, const std::string& path,
                      const std::optional<base::Error>& failed) const;

  // The game's saves of the accounts' files (game_saves.cc).
  //
  // Remembers the file at path, just rewritten, as the watcher's own (under
  // the lock of the path), with the fingerprint of what it replaced. Either
  // loop.
  void recordOwnWrite(const std::string& path, const base::Result<base::FileFingerprint>& before);
  // Whether the file with this fingerprint is a save of the game that
  // parsed and is not kept yet: not the watcher's own last write, nor the
  // last good game save kept. Poll thread.
  bool newGameSave(const std::string& key, const std::string& path, const base::FileFingerprint& fp);
  // After the poll of an account's file: a new good game save is kept as
  // the account's last good game save. Poll thread.
  // A file that does not parse, settled, or one emptied of the addon's data
  // is told once (log, summary.BrokenSaves) and held from rewrites until the
  // game saves it with data again. Poll thread.
  void noteGameSave(const std::string& key, const std::string& account, const GameSaveRead& read, PollSummary& summary);
  // Whether rewrites of the file at path are held. Either loop.
  bool heldFromRewrites(const std::string& path) const;
  // Whether the read is of the file a restore just put back (or older than
  // it), and the memo then starts from the restored file. Poll thread.
  bool restoredBaseline(const std::string& key, const GameSaveRead& read, GameSaveMemo& memo);
  // Whether a restore put the account's file back since the last market
  // cycle; the entry is taken. Market thread.
  bool restoredSinceMarket(const std::string& key);
  // Tells a broken game save (log and summary).
  void tellBrokenSave(const std::string& key, const std::string& account, const GameSaveRead& read, bool emptied,
                      PollSummary& summary);

  // The addon's saves at the game's logouts (addon_saves.cc).
  //
  // After the poll of an account's file (fingerprint: the file's, taken by
  // the poll): counts the logouts, seen as saves of the account's other
  // addons' files, that left AmberVale.lua as it was, and tells a
  // SilentAddon at kSilentAddonLogouts of them in a row. Poll thread.
  void noteAddonSaves(const std::string& key, const watcherclient::AccountSV& sv,
                      const std::optional<base::FileFingerprint>& fingerprint, PollSummary& summary);
  // Whether the game saved the file at path between two fingerprints that
  // a poll took of it: it changed, and not only by the watcher's own
  // rewrites. Poll thread.
  bool savedByGame(const std::string& path, const base::FileFingerprint& before,
                   const base::FileFingerprint& now) const;

  // The discovery of a cycle over the folders to watch (runner.cc).
  watcherclient::WoWDiscovery discover() const;
  // Logs the failed roots of a discovery while several folders are watched,
  // each once per streak of failures: `failing` holds the roots that failed
  // last time (one set per loop).
  void logFailedRoots(const watcherclient::WoWDiscovery& found, std::set<std::string>& failing,
                      std::string_view message) const;
  // The computer's clock against the service's (clock.cc).
  //
  // Sends a signed request through `send`. A refusal whose answer changed
  // the client's reading of the clock is sent once more at once, signed
  // with the corrected time: a clock that is off costs one refusal. Either
  // loop.
  template <class Send>
  auto sendSigned(Send send) -> decltype(send()) {
    const uint64_t before = Client->Clock().changes;
    auto answer = send();
    const bool remeasured = Client->Clock().changes != before;
    reportClock();
    if (answer || !remeasured || classifyFailure(answer.error()) != RequestFailure::kRefusal) return answer;
    answer = send();
    reportClock();
    return answer;
  }
  // Logs a change of the client's reading of the clock, once per change,
  // and returns the offset as it stands. Either loop.
  base::Duration reportClock();

  // The poll's accounts (account_poll.cc).
  //
  // The accounts' part of a poll cycle: discovers the files and polls each.
  void pollAccounts(const base::Context& ctx, PollSummary& summary);
  // One account's file within a cycle: pollAccountFile, then the game's
  // save it read is looked at (noteGameSave), and the addon's saves at the
  // logouts (noteAddonSaves).
  void pollAccount(const base::Context& ctx, const watcherclient::AccountSV& sv, PollSummary& summary);
  // Load, decide, and upload its events or else its resolved names.
  void pollAccountFile(const base::Context& ctx, const watcherclient::AccountSV& sv, PollSummary& summary,
                       GameSaveRead& read);
  // The events phase of pollAccount.
  void uploadEvents(const base::Context& ctx, const std::string& account, const std::string& key,
                    const std::string& path, watcherclient::SavedVariables& file, localfiles::AccountState& entry,
                    PollSummary& summary);
  // Logs a failed upload and counts it as rejected or retryable (a
  // cancellation is logged only).
  void handleUploadError(const std::string& account, watcher::UploadType uploadType, const base::Error& err,
                         PollSummary& summary);
  // Writes the service's open name gaps into the account's file when they
  // change its list; file.ItemNameGaps follows what was written.
  void syncNameGapsToSV(const base::Context& ctx, const std::string& account, const std::string& key,
                        const std::string& path, watcherclient::SavedVariables& file,
                        const std::vector<uint32_t>& gaps);

  // The names phase and its backoff (names_upload.cc).
  void uploadNames(const base::Context& ctx, const std::string& account, const std::string& path,
                   watcherclient::SavedVariables& file, const std::string& key, localfiles::AccountState& entry,
                   PollSummary& summary);
  // Counts a failed names upload of the account; from the limit on, each
  // failure suspends names uploads for the cooldown. Returns the count, the
  // end of the suspension (zero when not suspended) and whether suspended.
  struct NamesFailure {
    int count = 0;
    base::Time until;
    bool suspended = false;
  };
  NamesFailure recordNamesFailure(const std::string& key);
  // Forgets the account's names failures.
  void resetNamesBackoff(const std::string& key);

  // The state file after uploads (state_save.cc).
  //
  // Saves State after an accepted upload; when that fails, logs `failure`
  // and leaves the save to retryUnsavedState.
  void saveStateAfterUpload(const std::string& account, std::string_view failure);
  // Whether the last save of State failed; retried at the end of each poll,
  // whatever discovery found.
  void retryUnsavedState();

  // Removes the temporary files that an earlier watcher, ended before its
  // rename, left beside the state file and the files found now; once per
  // directory (stale_temp_sweep.cc).
  void sweepStaleTempFiles(const std::vector<watcherclient::AccountSV>& files);

  // The market loop (market_loop.cc).
  //
  // A file found for the market write, and what its load gave.
  struct MarketTarget;
  // Fetches and writes market data until ctx is cancelled.
  void runMarketLoop(const base::Context& ctx);
  // Loads the files for a market cycle and gathers their houses.
  std::vector<MarketTarget> marketTargets(const base::Context& ctx, const std::vector<watcherclient::AccountSV>& files);
  // Writes the answer into one target's file unless its data would not
  // change, and counts the outcome.
  void writeMarketTarget(const base::Context& ctx, const MarketTarget& target, const watcher::MarketResponse& response,
                         const std::string& signature, MarketSummary& summary);
  // Logs a failed fetch and counts it as rejected or retryable (a
  // cancellation is logged only).
  void handleMarketError(const base::Error& err, MarketSummary& summary);

  // The poll loop's wait under way, which PollNow cancels.
  mutable std::mutex pollWaitMu_;
  mutable std::optional<base::Context> pollWaitCtx_;  // guarded by pollWaitMu_
  mutable bool pollWoken_ = false;                    // guarded by pollWaitMu_: PollNow asked since the last wait

  SvFileLocks svLocks_;
  // The watcher's last rewrites of each file: the fingerprint after the
  // last, and those of the files that they replaced, one after the other
  // without another writer between them (oldest first, the last
  // kOwnWritesKept; none known when it could not be taken).
  struct OwnWrite {
    base::FileFingerprint after;
    std::vector<base::FileFingerprint> replaced;
  };
  static constexpr size_t kOwnWritesKept = 8;
  mutable std::mutex ownWritesMu_;
  std::map<std::string, OwnWrite> ownWrites_;  // guarded by ownWritesMu_
  std::set<std::string> heldFiles_;            // guarded by ownWritesMu_: no rewrites
  // Accounts whose file a restore put back, by key, with the file's
  // fingerprint after it; each loop takes its own entry (game_saves.cc).
  std::map<std::string, base::FileFingerprint> restoredForPoll_;  // guarded by ownWritesMu_
  std::set<std::string> restoredForMarket_;                       // guarded by ownWritesMu_
  std::atomic<int64_t> svLoads_{0};
  // The client's count of clock changes last logged (clock.cc).
  std::atomic<uint64_t> clockReported_{0};

  // Poll thread only, in memory:
  // Names failure records by account key; an entry from the first failure
  // until the next accepted names upload.
  std::map<std::string, namesBackoffState> namesBackoff;
  // Files found idle by the polls.
  IdleFiles idleFiles_;
  // The directories swept of stale temporary files.
  std::set<std::string> sweptDirs_;
  // The last good game save kept, by account key.
  struct GameSaveMemo {
    base::FileFingerprint kept;
    bool hadData = false;
    // A file that did not parse: its fingerprint and when it was first seen so.
    std::optional<base::FileFingerprint> unparsed;
    std::chrono::steady_clock::time_point unparsedSince;
    // The fingerprint of the broken save told last.
    std::optional<base::FileFingerprint> told;
  };
  std::map<std::string, GameSaveMemo> gameSaves_;
  // The addon's saves at the game's logouts, by account key.
  struct AddonSaveMemo {
    base::FileFingerprint addonFile;                      // AmberVale.lua at the last poll
    std::map<std::string, base::FileFingerprint> others;  // the other addons' files then
    int logouts = 0;                                      // in a row without a save of AmberVale.lua
    std::optional<int64_t> lastLogoutNs;                  // the newest change of the last logout
    bool told = false;
  };
  std::map<std::string, AddonSaveMemo> addonSaves_;
  // Whether the last save of State failed.
  bool stateUnsaved_ = false;
  // The roots whose discovery failed in the last poll.
  std::set<std::string> pollFailingRoots_;

  // Market thread only, in memory: the account signature last written
  // (digest of the answer's signature text, and the house key), by account
  // key.
  std::map<std::string, std::string> marketSignatures;
  // The roots whose discovery failed in the last market cycle.
  std::set<std::string> marketFailingRoots_;
};

}  // namespace runner
