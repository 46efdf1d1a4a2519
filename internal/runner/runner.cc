#include "internal/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/marketwrite.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/payload.h"

namespace app {

namespace {

using namespace std::chrono_literals;
using watcherclient::SavedVariables;

constexpr base::Duration kDefaultBackoffBase = 5s;
constexpr base::Duration kDefaultBackoffMax = 300s;
constexpr int kDefaultNamesFailLimit = 3;
constexpr base::Duration kDefaultNamesCooldown = 1h;
constexpr base::Duration kDefaultMarketInterval = 1h;
// A file modified this recently before its fingerprint was taken may be
// written again within the same tick of the file system's clock (two seconds
// on FAT) without a visible change, so it is not remembered as idle.
constexpr base::Duration kSettleTime = 3s;
// A file remembered as idle is read again after this long all the same, so
// that a change the fingerprint cannot show is missed for no longer.
constexpr base::Duration kIdleRereadAfter = 10min;
// How far the wall clock may move unlike the monotonic clock between two
// polls before the remembered fingerprints are no longer trusted; adjustments
// by slewing stay far below it.
constexpr base::Duration kClockStepTolerance = 1s;

// A file's bytes for a write-back, with its fingerprint taken before the
// read: the write goes ahead only if the file still has it just before the
// rename, so a save by the game after our read is never overwritten (one
// during the read makes the check fail too, which errs on the safe side).
struct svSnapshot {
  base::FileBytes bytes;
  base::FileFingerprint fingerprint;
};

[[nodiscard]] base::Result<svSnapshot> readSVFile(const std::string& path) {
  auto fingerprint = base::StatFingerprint(path);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto bytes = base::ReadFileBytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  return svSnapshot{std::move(*bytes), *fingerprint};
}

// Whether a file with this fingerprint, taken just now, was last modified
// long enough ago that a further write would change its modification time.
bool settled(const base::FileFingerprint& fingerprint) {
  const auto sinceWrite =
      std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(fingerprint.mtime_ns);
  return sinceWrite >= kSettleTime;
}

std::string uploadTypeText(watcher::UploadType uploadType) { return std::string(watcher::UploadTypeText(uploadType)); }

// How a failed request of either loop counts: a refusal of the service,
// retryable (such as 503 or 429) or not, a network error (retryable), or the
// end of the context.
enum class requestFailure { kRetryableRefusal, kRefusal, kNetwork, kCanceled };

requestFailure classifyFailure(const base::Error& err) {
  if (const APIError* api = err.As<APIError>()) {
    return api->IsRetryable() ? requestFailure::kRetryableRefusal : requestFailure::kRefusal;
  }
  return isRetryableErr(err) ? requestFailure::kNetwork : requestFailure::kCanceled;
}

// Counts a failure in a PollSummary or a MarketSummary.
template <class Summary>
void countFailure(requestFailure failure, const base::Error& err, Summary& summary) {
  if (failure == requestFailure::kRefusal) {
    summary.Rejected++;
    const APIError* api = err.As<APIError>();
    if (api != nullptr && (api->StatusCode == 401 || api->StatusCode == 403)) summary.Unauthorized++;
  } else if (failure != requestFailure::kCanceled) {
    summary.Retryable++;
  }
}

// A positive span rounded to whole seconds, halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  const base::Duration half = 500ms;
  if (d < base::Duration::zero()) return -roundToSecond(-d);
  return std::chrono::duration_cast<std::chrono::seconds>(d + half);
}

}  // namespace

// ---------------------------------------------------------------------------
// svFileLocks

std::unique_lock<std::mutex> svFileLocks::Lock(std::string_view path) {
  std::mutex* m = nullptr;
  {
    std::lock_guard guard(mu_);
    std::unique_ptr<std::mutex>& slot = locks_[base::ToLowerASCII(path)];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

// ---------------------------------------------------------------------------
// Settings

base::Duration Runner::backoffBase() const {
  return BackoffBase > base::Duration::zero() ? BackoffBase : kDefaultBackoffBase;
}

base::Duration Runner::backoffMax() const {
  return BackoffMax > base::Duration::zero() ? BackoffMax : kDefaultBackoffMax;
}

int Runner::namesFailLimit() const { return NamesFailLimit > 0 ? NamesFailLimit : kDefaultNamesFailLimit; }

base::Duration Runner::namesCooldown() const {
  return NamesCooldown > base::Duration::zero() ? NamesCooldown : kDefaultNamesCooldown;
}

base::Duration Runner::marketInterval() const {
  return MarketInterval > base::Duration::zero() ? MarketInterval : kDefaultMarketInterval;
}

base::Time Runner::now() const { return (Now ? Now() : base::Time::Now()).UTC(); }

std::chrono::steady_clock::time_point Runner::monotonic() const {
  return Monotonic ? Monotonic() : std::chrono::steady_clock::now();
}

base::Logger& Runner::logger() const { return Logger ? *Logger : *base::DefaultLogger(); }

base::Result<SavedVariables> Runner::loadSV(const std::string& path) {
  // Windows refuses to replace a file that is open, so the other thread's
  // rewrite must not run during this read either.
  auto lock = svLocks_.Lock(path);
  svLoads_.fetch_add(1, std::memory_order_relaxed);
  return watcherclient::LoadSavedVariables(path, LoadOpts);
}

bool Runner::wait(const base::Context& ctx, base::Duration d) const { return Wait ? Wait(ctx, d) : ctx.Sleep(d); }

bool Runner::pollWait(const base::Context& ctx, base::Duration d) const {
  // A child of ctx that PollNow may cancel: its end cuts the wait short
  // without ending the loop.
  const base::Context waitCtx = ctx.WithCancel();
  {
    std::lock_guard lock(pollWaitMu_);
    pollWaitCtx_ = waitCtx;
    pollWoken_ = false;
  }
  const bool waited = wait(waitCtx, d);
  bool woken = false;
  {
    std::lock_guard lock(pollWaitMu_);
    pollWaitCtx_.reset();
    woken = pollWoken_;
  }
  waitCtx.Cancel();  // lets ctx forget its child
  // A wait that says its context has ended ends the loop, unless that was
  // PollNow's doing.
  return woken ? !ctx.Done() : waited;
}

void Runner::PollNow() {
  std::lock_guard lock(pollWaitMu_);
  if (!pollWaitCtx_) return;
  pollWoken_ = true;
  pollWaitCtx_->Cancel();
}

base::Duration Runner::nextBackoff(base::Duration backoff) const {
  // The base wait is not capped; only the doubled ones are.
  if (backoff <= base::Duration::zero()) return backoffBase();
  return std::min(2 * backoff, backoffMax());
}

void Runner::cycleLoop(const base::Context& ctx, base::Duration interval, const std::function<int64_t()>& cycle,
                       const std::function<void(base::Duration, int64_t)>& backingOff,
                       bool (Runner::*waitFor)(const base::Context&, base::Duration) const) const {
  base::Duration backoff{0};
  for (;;) {
    const int64_t retryable = cycle();
    if (ctx.Done()) return;
    base::Duration next = interval;
    if (retryable <= 0) {
      backoff = base::Duration::zero();
    } else {
      next = nextBackoff(backoff);
      backingOff(next, retryable);
      backoff = next;
    }
    if (!(this->*waitFor)(ctx, next)) return;
  }
}

// ---------------------------------------------------------------------------
// Poll loop

base::Status Runner::Run(const base::Context& ctx) {
  auto interval = Config.PollDuration();
  if (!interval) return std::unexpected(interval.error());
  base::Logger& log = logger();
  log.Info("watcher started", {{"device_id", Identity.DeviceID},
                               {"server_url", Config.ServerURL},
                               {"wow_root", Config.WoWRoot},
                               {"poll_interval", *interval}});

  // The market thread gets a child of ctx, so that it also stops when the
  // poll loop is left by an exception; every way out of Run joins it.
  const base::Context marketCtx = ctx.WithCancel();
  struct MarketThread {
    base::Context ctx;
    std::thread thread;
    ~MarketThread() {
      ctx.Cancel();
      if (thread.joinable()) thread.join();
    }
  } market{marketCtx, std::thread([this, marketCtx] { runMarketLoop(marketCtx); })};

  cycleLoop(
      ctx, *interval,
      [&] {
        const PollSummary summary = PollOnce(ctx);
        if (AfterPoll && !ctx.Done()) AfterPoll(summary);
        return summary.Retryable;
      },
      [&](base::Duration next, int64_t retryable) {
        log.Warn("transient error in poll cycle, backing off", {{"backoff", next}, {"retryable_errors", retryable}});
      },
      &Runner::pollWait);
  log.Info("watcher stopped cleanly");
  return base::Ok();  // after ~MarketThread has joined the market thread
}

PollSummary Runner::PollOnce(const base::Context& ctx) {
  if (!State) State = newEmptyState();
  PollSummary summary;
  forgetIdleFilesAfterClockStep();
  pollAccounts(ctx, summary);
  // Also after a cycle that found no file to poll: the unsaved record holds
  // uploads that the service has already accepted.
  retryUnsavedState();
  return summary;
}

void Runner::pollAccounts(const base::Context& ctx, PollSummary& summary) {
  auto files = watcherclient::DiscoverSavedVariables(Config.WoWRoot, Config.Accounts);
  if (!files) {
    logger().Warn("discover saved variables failed", {{"wow_root", Config.WoWRoot}, {"error", files.error()}});
    return;
  }
  summary.AccountsFound = static_cast<int64_t>(files->size());
  sweepStaleTempFiles(*files);
  if (files->empty()) {
    logger().Debug("no AmberVale.lua files found", {{"wow_root", Config.WoWRoot}});
    return;
  }
  for (const watcherclient::AccountSV& file : *files) {
    if (ctx.Done()) break;
    pollAccount(ctx, file.Account, file.Path, summary);
  }
}

void Runner::forgetIdleFilesAfterClockStep() {
  const clockReading reading{now(), monotonic()};
  const std::optional<clockReading> last = std::exchange(lastClocks_, reading);
  if (!last || idleFiles_.empty()) return;
  const base::Duration step =
      reading.wall.Sub(last->wall) - std::chrono::duration_cast<base::Duration>(reading.monotonic - last->monotonic);
  if (step < kClockStepTolerance && step > -kClockStepTolerance) return;
  idleFiles_.clear();
  logger().Info("system clock changed, idle files are read again", {{"clock_step", step}});
}

void Runner::retryUnsavedState() {
  // An accepted upload whose state could not be saved would be sent again
  // after a restart; save again each cycle until it works, not only with the
  // next upload.
  if (!stateUnsaved_) return;
  if (auto saved = SaveState(StatePath, *State); !saved) {
    logger().Error("persist state retry failed", {{"error", saved.error()}});
    return;
  }
  stateUnsaved_ = false;
  logger().Info("state saved after an earlier failure", {{"state_path", StatePath}});
}

void Runner::sweepStaleTempFiles(const std::vector<watcherclient::AccountSV>& files) {
  // Only this process writes such files here: the single-instance lock keeps
  // other watchers away, and the market thread writes a file's directory
  // only under that file's lock.
  auto sweep = [&](const std::string& dir, std::string_view prefix) {
    if (!sweptDirs_.insert(dir).second) return;
    auto removed = base::RemoveStaleTempFiles(dir, prefix);
    if (!removed) {
      logger().Warn("remove stale temporary files failed", {{"dir", dir}, {"error", removed.error()}});
      sweptDirs_.erase(dir);  // tried again next cycle
      return;
    }
    for (const std::string& path : removed->removed) logger().Info("removed stale temporary file", {{"path", path}});
    for (const base::Error& err : removed->failed) {
      logger().Warn("remove stale temporary files failed", {{"dir", dir}, {"error", err}});
    }
    // A file that could not be removed yet, or was too young to judge, is
    // looked at again next cycle.
    if (removed->sweep_again) sweptDirs_.erase(dir);
  };
  if (!StatePath.empty()) sweep(base::DirName(StatePath), ".ambervale-");
  for (const watcherclient::AccountSV& file : files) {
    auto lock = svLocks_.Lock(file.Path);
    sweep(base::DirName(file.Path), ".ambervale-sv-");
  }
}

// ---------------------------------------------------------------------------
// Account poll

void Runner::pollAccount(const base::Context& ctx, const std::string& account, const std::string& path,
                         PollSummary& summary) {
  // Taken before the read, so that a write after it shows in the next cycle.
  const auto readAt = monotonic();
  const base::Result<base::FileFingerprint> fingerprint = base::StatFingerprint(path);
  const bool settledFile = fingerprint && settled(*fingerprint);
  const std::string key = accountStateKey(account);
  if (fingerprint && repeatIdleDecision(account, key, path, *fingerprint)) return;
  idleFiles_.erase(path);

  auto loaded = loadSV(path);
  if (!loaded) {
    summary.Failed++;
    logger().Warn("load saved variables failed (will retry next poll)",
                  {{"account", account}, {"path", path}, {"error", loaded.error()}});
    return;
  }
  SavedVariables& file = *loaded;

  AccountState& entry = State->Accounts[key];  // a new entry when there is none
  entry.Account = account;
  entry.SVPath = path;

  const std::optional<watcher::UploadState> known = entry.HasUploaded ? std::optional(entry.UploadState) : std::nullopt;
  auto [due, decision] = watcherclient::ShouldUpload(file, known ? &*known : nullptr);
  if (!due) {
    logger().Debug("no upload needed",
                   {{"account", account}, {"reason", watcherclient::UploadReasonText(decision.Reason)}});
    if (settledFile)
      rememberIdleFile(account, path, *fingerprint, readAt, entry, watcherclient::UploadReasonText(decision.Reason));
    return;
  }
  if (decision.UploadEvents) {
    uploadEvents(ctx, account, path, file, entry, summary);
    return;
  }
  if (!decision.UploadNames) return;
  uploadNames(ctx, account, path, file, key, entry, summary);
}

bool Runner::repeatIdleDecision(const std::string& account, const std::string& key, const std::string& path,
                                const base::FileFingerprint& fingerprint) {
  auto idle = idleFiles_.find(path);
  if (idle == idleFiles_.end()) return false;
  const idleFile& was = idle->second;
  if (was.fingerprint != fingerprint || was.account != account) return false;
  if (monotonic() - was.readAt >= kIdleRereadAfter) return false;
  // The entry decides as much as the file; the whole entry is compared, so
  // that any change to it, by this runner or by whoever holds State, counts.
  auto entry = State->Accounts.find(key);
  if (entry == State->Accounts.end() || entry->second != was.entry) return false;
  logger().Debug("no upload needed", {{"account", account}, {"reason", was.reason}});
  return true;
}

void Runner::rememberIdleFile(const std::string& account, const std::string& path,
                              const base::FileFingerprint& fingerprint, std::chrono::steady_clock::time_point readAt,
                              const AccountState& entry, std::string_view reason) {
  idleFiles_[path] = idleFile{fingerprint, readAt, account, entry, std::string(reason)};
}

void Runner::uploadEvents(const base::Context& ctx, const std::string& account, const std::string& path,
                          SavedVariables& file, AccountState& entry, PollSummary& summary) {
  auto built = watcherclient::BuildEventsPayload(file, /*includeInventory=*/false);
  if (!built) {
    summary.Failed++;
    logger().Warn("build events payload failed", {{"account", account}, {"error", built.error()}});
    return;
  }
  auto answer = Client->Upload(ctx, watcher::UploadType::kEvents, built->JSON, Identity);
  if (!answer) {
    handleUploadError(account, watcher::UploadType::kEvents, answer.error(), summary);
    return;
  }

  const base::Time t = now();
  entry.UploadState =
      entry.UploadState.WithEventsUploaded(file.LastScanMarker.value_or(watcher::ScanMarker{}), answer->NameGaps);
  entry.HasUploaded = true;
  entry.LastUploadAt = t;
  entry.LastUploadID = answer->UploadID;
  entry.LastNewEvents = answer->NewEvents;
  entry.LastMinutesGranted = answer->MinutesGranted;
  entry.LastError.clear();
  saveStateAfterUpload(account, "persist state after events upload failed");
  summary.EventsUploaded++;
  logger().Info("events upload accepted", {{"account", account},
                                           {"upload_id", answer->UploadID},
                                           {"events_sent", built->IncludedEvents},
                                           {"skipped_unresolved", built->SkippedUnresolved},
                                           {"new_events", answer->NewEvents},
                                           {"minutes_granted", answer->MinutesGranted},
                                           {"name_gaps", answer->NameGaps.size()}});

  syncNameGapsToSV(account, path, file, answer->NameGaps);

  // Names wait for the next cycle even when they are due now.
  auto [due, next] = watcherclient::ShouldUpload(file, &entry.UploadState);
  (void)due;
  if (next.UploadNames) {
    logger().Info("deferring names upload to next poll after events upload",
                  {{"account", account}, {"pending_names", next.PendingNameIDs.size()}});
  }
}

void Runner::uploadNames(const base::Context& ctx, const std::string& account, const std::string& path,
                         SavedVariables& file, const std::string& key, AccountState& entry, PollSummary& summary) {
  if (ctx.Done()) return;
  const base::Time t = now();
  if (namesBackoff) {
    auto it = namesBackoff->find(key);
    if (it != namesBackoff->end() && it->second && t < it->second->suspendedUntil) {
      const namesBackoffState& rec = *it->second;
      logger().Info("names upload skipped due to cooldown",
                    {{"account", account},
                     {"consecutive_failures", rec.consecutiveFailures},
                     {"remaining", roundToSecond(rec.suspendedUntil.Sub(t))},
                     {"retry_after", rec.suspendedUntil.UTC().FormatRFC3339()}});
      return;
    }
  }

  auto built = watcherclient::BuildNamesPayload(file, Config.Locale, entry.UploadState.OpenNameGaps,
                                                entry.UploadState.SentNameIDs);
  if (!built) {
    logger().Warn("build names payload failed", {{"account", account}, {"error", built.error()}});
    return;
  }
  auto answer = Client->Upload(ctx, watcher::UploadType::kNames, built->JSON, Identity);
  if (!answer) {
    handleUploadError(account, watcher::UploadType::kNames, answer.error(), summary);
    if (ctx.Done()) return;
    const NamesFailure failure = recordNamesFailure(key);
    if (failure.suspended) {
      logger().Warn("names upload suspended after consecutive failures",
                    {{"account", account},
                     {"consecutive_failures", failure.count},
                     {"cooldown", namesCooldown()},
                     {"retry_after", failure.until.UTC().FormatRFC3339()}});
    }
    return;
  }

  resetNamesBackoff(key);
  entry.UploadState = entry.UploadState.WithNamesUploaded(built->IncludedIDs, answer->NameGaps);
  entry.LastNamesUploadAt = now();
  entry.LastError.clear();
  saveStateAfterUpload(account, "persist state after names upload failed");
  summary.NamesUploaded++;
  logger().Info("names upload accepted", {{"account", account},
                                          {"upload_id", answer->UploadID},
                                          {"names_sent", built->IncludedIDs.size()},
                                          {"remaining_name_gaps", answer->NameGaps.size()}});
  syncNameGapsToSV(account, path, file, answer->NameGaps);
}

void Runner::handleUploadError(const std::string& account, watcher::UploadType uploadType, const base::Error& err,
                               PollSummary& summary) {
  const std::string type = uploadTypeText(uploadType);
  const requestFailure failure = classifyFailure(err);
  countFailure(failure, err, summary);
  const APIError* api = err.As<APIError>();
  switch (failure) {
    case requestFailure::kRetryableRefusal:
      logger().Warn("upload failed with retryable server error (state unchanged)",
                    {{"account", account}, {"type", type}, {"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case requestFailure::kRefusal:
      logger().Error("upload rejected by server (state unchanged)",
                     {{"account", account}, {"type", type}, {"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case requestFailure::kNetwork:
      logger().Warn("upload failed due to network error (state unchanged)",
                    {{"account", account}, {"type", type}, {"error", err}});
      return;
    case requestFailure::kCanceled:
      logger().Info("upload canceled", {{"account", account}, {"type", type}});
      return;
  }
}

void Runner::saveStateAfterUpload(const std::string& account, std::string_view failure) {
  stateUnsaved_ = false;
  if (auto saved = SaveState(StatePath, *State); !saved) {
    stateUnsaved_ = true;
    logger().Error(failure, {{"account", account}, {"error", saved.error()}});
  }
}

void Runner::syncNameGapsToSV(const std::string& account, const std::string& path, SavedVariables& file,
                              const std::vector<uint32_t>& gaps) {
  const std::vector<uint32_t> target =
      watcherclient::FilterPendingNameGaps(gaps, file.ItemNameGaps, file.ResolvedItemNames);
  if (target == file.ItemNameGaps) return;

  base::Result<std::vector<uint32_t>> written;
  {
    // From the fresh read to the rename, the market thread keeps off this file.
    auto lock = svLocks_.Lock(path);
    auto contents = readSVFile(path);
    if (!contents) {
      logger().Warn("read SV before writing name gaps failed",
                    {{"account", account}, {"path", path}, {"error", contents.error()}});
      return;
    }
    // The service's list as received: the write filters it against the fresh bytes.
    written = watcherclient::WriteNameGapsToSV(path, contents->bytes.view(), gaps, contents->fingerprint);
  }
  if (!written) {
    logger().Warn("write name gaps to SV failed (will self-heal on next upload)",
                  {{"account", account}, {"path", path}, {"error", written.error()}});
    return;
  }
  file.ItemNameGaps = *written;
  logger().Info("updated item_name_gaps in SavedVariables",
                {{"account", account}, {"path", path}, {"pending_gaps", written->size()}});
}

// ---------------------------------------------------------------------------
// Names failures

Runner::NamesFailure Runner::recordNamesFailure(const std::string& key) {
  if (!namesBackoff) namesBackoff.emplace();
  std::shared_ptr<namesBackoffState>& rec = (*namesBackoff)[key];
  if (!rec) rec = std::make_shared<namesBackoffState>();
  rec->consecutiveFailures++;
  if (rec->consecutiveFailures < namesFailLimit()) return {rec->consecutiveFailures, base::Time(), false};
  rec->suspendedUntil = now().Add(namesCooldown());
  return {rec->consecutiveFailures, rec->suspendedUntil, true};
}

void Runner::resetNamesBackoff(const std::string& key) {
  if (namesBackoff) namesBackoff->erase(key);
}

// ---------------------------------------------------------------------------
// Market loop

void Runner::runMarketLoop(const base::Context& ctx) {
  cycleLoop(
      ctx, marketInterval(),
      [&] {
        if (ctx.Done()) return int64_t{0};
        const MarketSummary summary = MarketOnce(ctx);
        if (AfterMarket && !ctx.Done()) AfterMarket(summary);
        return summary.Retryable;
      },
      [&](base::Duration next, int64_t) {
        logger().Warn("market fetch transient error, backing off", {{"backoff", next}});
      },
      &Runner::wait);
}

namespace {

// A file found for the market write, and what its load gave: the account's
// house, nullopt without one, or the load's error.
struct marketTarget {
  const watcherclient::AccountSV* sv;
  base::Result<std::optional<watcherclient::HouseContext>> house;
};

}  // namespace

MarketSummary Runner::MarketOnce(const base::Context& ctx) {
  MarketSummary summary;
  // The files are looked at before the fetch: the answer has the houses of
  // every account of the service, and only those of these accounts'
  // rulesets are kept of it. Their outcome is logged after the fetch.
  auto files = watcherclient::DiscoverSavedVariables(Config.WoWRoot, Config.Accounts);
  std::vector<marketTarget> targets;
  std::set<std::string, std::less<>> rulesets;
  if (files) {
    targets.reserve(files->size());
    for (const watcherclient::AccountSV& sv : *files) {
      if (ctx.Done()) break;
      auto loaded = loadSV(sv.Path);
      if (!loaded) {
        targets.push_back({&sv, std::unexpected(loaded.error())});
        continue;
      }
      std::optional<watcherclient::HouseContext> house = watcherclient::ContextHouse(*loaded);
      if (house) rulesets.insert(house->ruleset);
      targets.push_back({&sv, std::move(house)});
    }
  }
  const watcher::HouseFilter keep = [&rulesets](uint32_t houseID) {
    return watcherclient::HouseServesRulesets(houseID, rulesets);
  };

  auto response = Client->FetchMarket(ctx, Identity, keep);
  if (!response) {
    handleMarketError(response.error(), summary);
    return summary;
  }
  if (!files) {
    logger().Warn("discover saved variables failed for market write",
                  {{"wow_root", Config.WoWRoot}, {"error", files.error()}});
    return summary;
  }
  summary.AccountsFound = static_cast<int64_t>(files->size());
  if (files->empty()) {
    logger().Debug("no AmberVale.lua files found for market write");
    return summary;
  }
  // Its digest: the text of a large answer takes megabytes, and one per
  // account is kept between cycles.
  const std::string signature = watcher::SHA256(watcherclient::MarketSignature(*response));

  for (const marketTarget& target : targets) {
    if (ctx.Done()) break;
    const std::string& account = target.sv->Account;
    const std::string& path = target.sv->Path;
    const std::string key = accountStateKey(account);

    if (!target.house) {
      summary.Failed++;
      logger().Warn("load saved variables failed for market write (file untouched)",
                    {{"account", account}, {"path", path}, {"error", target.house.error()}});
      continue;
    }
    const std::optional<watcherclient::HouseContext>& house = *target.house;
    if (!house) {
      summary.Failed++;
      logger().Info("market write skipped: no resolvable realm/house context (file untouched)",
                    {{"account", account}, {"path", path}});
      continue;
    }
    std::string accountSignature = signature + "|" + house->houseKey;
    if (marketSignatures) {
      auto it = marketSignatures->find(key);
      if (it != marketSignatures->end() && it->second == accountSignature) {
        summary.Unchanged++;
        logger().Debug("market payload unchanged, file untouched", {{"account", account}});
        continue;
      }
    }

    base::Result<watcherclient::MarketWriteResult> written;
    {
      // From the fresh read to the rename, the poll thread keeps off this file.
      auto lock = svLocks_.Lock(path);
      auto contents = readSVFile(path);
      if (!contents) {
        summary.Failed++;
        logger().Warn("read SV before market write failed (file untouched)",
                      {{"account", account}, {"path", path}, {"error", contents.error()}});
        continue;
      }
      written = watcherclient::WriteMarketDataToSV(path, contents->bytes.view(), *response, house->houseKey,
                                                   house->ruleset, contents->fingerprint);
    }
    if (!written) {
      summary.Failed++;
      logger().Warn("market write skipped (file untouched)",
                    {{"account", account}, {"path", path}, {"house_id", house->houseKey}, {"error", written.error()}});
      continue;
    }
    if (!marketSignatures) marketSignatures.emplace();
    (*marketSignatures)[key] = std::move(accountSignature);
    summary.Written++;
    logger().Info("market data written to SavedVariables", {{"account", account},
                                                            {"path", path},
                                                            {"house_id", written->HouseID},
                                                            {"items", written->ItemCount},
                                                            {"houses", written->HouseCount},
                                                            {"generated_at", response->GeneratedAt}});
  }
  return summary;
}

void Runner::handleMarketError(const base::Error& err, MarketSummary& summary) {
  if (err.Is(ErrMarketResponseTooLarge())) {
    // Not transient: fetching it again soon would bring the same megabytes.
    summary.Rejected++;
    logger().Error("market answer too large, next try after the market interval (file untouched)", {{"error", err}});
    return;
  }
  const requestFailure failure = classifyFailure(err);
  countFailure(failure, err, summary);
  const APIError* api = err.As<APIError>();
  switch (failure) {
    case requestFailure::kRetryableRefusal:
      logger().Warn("market fetch failed with retryable server error (file untouched)",
                    {{"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case requestFailure::kRefusal:
      logger().Error("market fetch rejected by server (file untouched)",
                     {{"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case requestFailure::kNetwork:
      logger().Warn("market fetch failed due to network error (file untouched)", {{"error", err}});
      return;
    case requestFailure::kCanceled:
      logger().Info("market fetch canceled");
      return;
  }
}

}  // namespace app
