// The watcher itself: the poll loop that uploads every account's new events
// and resolved item names, and the market refresh loop that writes the
// service's price statistics into the accounts' SavedVariables files.
//
//   Runner runner;
//   runner.Config = cfg;  // and Identity, State, StatePath, Client, Logger
//   base::Status st = runner.Run(ctx);  // until ctx is cancelled
//
// Run polls on the calling thread and runs the market loop on a second
// thread, which it joins before returning. The poll thread alone touches
// State, the state file, the names failure records and the records of idle
// files (a file found unchanged with nothing due is not read again); the
// market thread alone its market signatures. Both read the settings, which must not change
// while Run runs, and both rewrite SavedVariables files: each rewrite (fresh
// read to rename) holds the lock of its file's path, so neither thread's key
// is lost to the other's replacement; loads hold it too, since Windows cannot
// replace a file that another thread has open. The logger and the API client
// are shared between the threads.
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
#include "internal/watcher/signature.h"
#include "internal/watcherclient/sv.h"

namespace app {

// The outcome of one poll cycle. Only Retryable steers the poll loop.
struct PollSummary {
  int64_t AccountsFound = 0;   // SavedVariables files found
  int64_t EventsUploaded = 0;  // accepted events uploads
  int64_t NamesUploaded = 0;   // accepted names uploads
  int64_t Failed = 0;          // files that failed to load, events bodies that failed to build
  int64_t Rejected = 0;        // uploads refused with a final status
  int64_t Retryable = 0;       // uploads refused with 429/5xx or failed in transport
  int64_t Unauthorized = 0;    // of the rejected: refused with 401 or 403 (the device is not, or no longer, coupled)
  bool operator==(const PollSummary&) const = default;
};

// The outcome of one market cycle. Only Retryable steers the market loop.
struct MarketSummary {
  int64_t AccountsFound = 0;  // SavedVariables files found
  int64_t Written = 0;        // files written with market data
  int64_t Unchanged = 0;      // files skipped because their data would not change
  int64_t Failed = 0;         // files skipped after a load, read or write failure or without a house
  int64_t Retryable = 0;      // fetches refused with 429/5xx or failed in transport (0 or 1)
  int64_t Rejected = 0;       // fetches refused with another status, or answered at the size limit (0 or 1)
  int64_t Unauthorized = 0;   // of the rejected: refused with 401 or 403 (0 or 1)
  bool operator==(const MarketSummary&) const = default;
};

// An account's run of failed names uploads (in memory only).
struct namesBackoffState {
  int consecutiveFailures = 0;  // since the last accepted names upload
  base::Time suspendedUntil;    // names uploads wait until then; zero before the first suspension
};

// One mutex per SavedVariables file, created on first use and kept for the
// runner's life (there is one file per game account). Thread-safe.
class svFileLocks {
 public:
  svFileLocks() = default;
  svFileLocks(const svFileLocks&) = delete;
  svFileLocks& operator=(const svFileLocks&) = delete;

  // Blocks until this thread holds the lock of path. Paths that differ only
  // in ASCII letter case share a lock, since Windows treats them as one file.
  std::unique_lock<std::mutex> Lock(std::string_view path);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by mu_
};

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
  app::Config Config;                     // after command-line overrides
  DeviceIdentity Identity;                // signs every request
  std::shared_ptr<PersistedState> State;  // created empty by PollOnce when null
  std::string StatePath;
  std::shared_ptr<APIClient> Client;
  std::shared_ptr<base::Logger> Logger;  // null: the process-wide default
  watcherclient::LoadOptions LoadOpts;
  base::Duration BackoffBase{0};    // first backoff wait
  base::Duration BackoffMax{0};     // bound of the doubled backoff waits
  int NamesFailLimit = 0;           // failed names uploads that suspend them
  base::Duration NamesCooldown{0};  // length of such a suspension
  base::Clock Now;                  // null: the system clock
  MonotonicClock Monotonic;         // null: std::chrono::steady_clock

 private:
  // Names failure records by account key; created on the first failure.
  std::optional<std::map<std::string, std::shared_ptr<namesBackoffState>>> namesBackoff;

 public:
  base::Duration MarketInterval{0};  // wait between market fetches

 private:
  // Account signature last written (digest of the answer's signature text,
  // and the house key), by account key; created on the first write.
  std::optional<std::map<std::string, std::string>> marketSignatures;

 public:
  // How the loops wait between cycles; null: ctx.Sleep. Tests replace it to
  // observe and cut short the waits, the run command to poll at once on the
  // player's request (pollTrigger). Called from both loops' threads.
  WaitFunc Wait;

  // Told the outcome of every cycle that Run's loops complete (not of a
  // cycle cut short by the end of ctx); null: nobody. AfterPoll is called on
  // the poll loop's thread, AfterMarket on the market loop's.
  std::function<void(const PollSummary&)> AfterPoll;
  std::function<void(const MarketSummary&)> AfterMarket;

  // Ends the poll loop's current wait, interval or backoff, so that the next
  // poll cycle starts now (the player's "sync now"). Does nothing while no
  // wait is under way. Safe from any thread.
  void PollNow();

  // Polls until ctx is cancelled: a cycle at once, then one per poll
  // interval, backing off after cycles with retryable errors; the market loop
  // runs on a second thread meanwhile. Fails only for an invalid poll
  // interval, before anything starts; otherwise returns once ctx is
  // cancelled and the market thread has ended.
  [[nodiscard]] base::Status Run(const base::Context& ctx);

  // One poll cycle over every discovered account file. Never fails; problems
  // are logged and counted.
  PollSummary PollOnce(const base::Context& ctx);

  // The accounts' part of a poll cycle: discovers the files and polls each.
  void pollAccounts(const base::Context& ctx, PollSummary& summary);
  // One account's file within a cycle: load, decide, and upload its events
  // or else its resolved names.
  void pollAccount(const base::Context& ctx, const std::string& account, const std::string& path, PollSummary& summary);
  // Logs a failed upload and counts it as rejected or retryable (a
  // cancellation is logged only).
  void handleUploadError(const std::string& account, watcher::UploadType uploadType, const base::Error& err,
                         PollSummary& summary);
  // Writes the service's open name gaps into the account's file when they
  // change its list; file.ItemNameGaps follows what was written.
  void syncNameGapsToSV(const std::string& account, const std::string& path, watcherclient::SavedVariables& file,
                        const std::vector<uint32_t>& gaps);

  // Fetches and writes market data until ctx is cancelled.
  void runMarketLoop(const base::Context& ctx);
  // One market cycle: one fetch, then every account's file whose data would
  // change. Never fails.
  MarketSummary MarketOnce(const base::Context& ctx);
  // Logs a failed fetch and counts it as rejected or retryable (a
  // cancellation is logged only).
  void handleMarketError(const base::Error& err, MarketSummary& summary);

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

  // SavedVariables files loaded so far by both loops (each load counts once,
  // whatever its retries). Thread-safe.
  int64_t SVLoads() const { return svLoads_.load(std::memory_order_relaxed); }

  // The settings with their defaults applied.
  base::Duration backoffBase() const;     // 5s
  base::Duration backoffMax() const;      // 300s
  int namesFailLimit() const;             // 3
  base::Duration namesCooldown() const;   // 1h
  base::Duration marketInterval() const;  // 1h
  base::Time now() const;                 // in UTC
  std::chrono::steady_clock::time_point monotonic() const;
  base::Logger& logger() const;

 private:
  // The events and names phases of pollAccount.
  void uploadEvents(const base::Context& ctx, const std::string& account, const std::string& path,
                    watcherclient::SavedVariables& file, AccountState& entry, PollSummary& summary);
  void uploadNames(const base::Context& ctx, const std::string& account, const std::string& path,
                   watcherclient::SavedVariables& file, const std::string& key, AccountState& entry,
                   PollSummary& summary);
  // A file that the poll found with nothing due, as it looked before it was
  // read: while the file and the account's entry stay exactly so, the same
  // decision follows without reading the file again.
  struct idleFile {
    base::FileFingerprint fingerprint;             // taken before the read
    std::chrono::steady_clock::time_point readAt;  // monotonic time of the fingerprint
    std::string account;                           // as discovered
    AccountState entry;                            // after the decision
    std::string reason;                            // the decision's reason
  };
  // Logs the decision of the idle file at path again, if the file and the
  // account's entry are unchanged since and it was read less than ten
  // minutes ago; false: the full poll must run.
  bool repeatIdleDecision(const std::string& account, const std::string& key, const std::string& path,
                          const base::FileFingerprint& fingerprint);
  // Remembers the file at path as idle.
  void rememberIdleFile(const std::string& account, const std::string& path, const base::FileFingerprint& fingerprint,
                        std::chrono::steady_clock::time_point readAt, const AccountState& entry,
                        std::string_view reason);

  // LoadSavedVariables under the lock of the file's path.
  [[nodiscard]] base::Result<watcherclient::SavedVariables> loadSV(const std::string& path);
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

  // The poll loop's wait under way, which PollNow cancels.
  mutable std::mutex pollWaitMu_;
  mutable std::optional<base::Context> pollWaitCtx_;  // guarded by pollWaitMu_
  mutable bool pollWoken_ = false;                    // guarded by pollWaitMu_: PollNow ended that wait

  svFileLocks svLocks_;
  std::atomic<int64_t> svLoads_{0};
  // Files found idle by the last poll, by path (poll thread only, in memory).
  std::map<std::string, idleFile> idleFiles_;
  // Forgets every idle file when the wall clock has moved unlike the
  // monotonic clock since the last poll: modification times written after a
  // step back may repeat remembered ones (poll thread only).
  void forgetIdleFilesAfterClockStep();
  struct clockReading {
    base::Time wall;
    std::chrono::steady_clock::time_point monotonic;
  };
  std::optional<clockReading> lastClocks_;
  // Removes the temporary files that an earlier watcher, ended before its
  // rename, left beside the state file and the files found now; once per
  // directory (poll thread only).
  void sweepStaleTempFiles(const std::vector<watcherclient::AccountSV>& files);
  std::set<std::string> sweptDirs_;
  // Whether the last save of State failed; retried at the end of each poll,
  // whatever discovery found (poll thread only).
  void retryUnsavedState();
  // Saves State after an accepted upload; when that fails, logs `failure`
  // and leaves the save to retryUnsavedState (poll thread only).
  void saveStateAfterUpload(const std::string& account, std::string_view failure);
  bool stateUnsaved_ = false;
};

}  // namespace app
