#include "internal/runner/runner.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "internal/base/paths.h"
#include "internal/localfiles/backups.h"

namespace runner {

namespace {

using namespace std::chrono_literals;
using watcherclient::SavedVariables;

constexpr base::Duration kDefaultBackoffBase = 5s;
constexpr base::Duration kDefaultBackoffMax = 300s;
constexpr int kDefaultNamesFailLimit = 3;
constexpr base::Duration kDefaultNamesCooldown = 1h;
constexpr base::Duration kDefaultMarketInterval = 1h;

}  // namespace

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

std::string Runner::backupDir(const std::string& key) const {
  if (StatePath.empty()) return "";
  return localfiles::BackupDir(base::DirName(StatePath), key);
}

watcherclient::KeepCopy Runner::keepCopy(const std::string& key, std::optional<base::Error>& failed) const {
  std::string dir = backupDir(key);
  if (dir.empty()) return nullptr;
  return [this, dir = std::move(dir), &failed](std::string_view bytes) -> base::Status {
    // A data folder that takes no copy takes no state file either; the
    // rewrite goes on, as the watcher wrote before it kept copies.
    if (auto kept = localfiles::KeepBackup(dir, bytes, now(), localfiles::BackupKind::kRewrite); !kept) {
      failed = kept.error();
    }
    return base::Ok();
  };
}

void Runner::logCopyFailure(const std::string& account, const std::string& path,
                            const std::optional<base::Error>& failed) const {
  if (!failed) return;
  logger().Warn("copy of SV before rewrite failed (rewritten without one)",
                {{"account", account}, {"path", path}, {"error", *failed}});
}

base::Duration Runner::svQuiet() const { return SVQuiet.value_or(watcherclient::kSVQuietPeriod); }

base::Duration Runner::marketInterval() const {
  return MarketInterval > base::Duration::zero() ? MarketInterval : kDefaultMarketInterval;
}

base::Time Runner::now() const { return (Now ? Now() : base::Time::Now()).UTC(); }

std::chrono::steady_clock::time_point Runner::monotonic() const {
  return Monotonic ? Monotonic() : std::chrono::steady_clock::now();
}

base::Logger& Runner::logger() const { return Logger ? *Logger : *base::DefaultLogger(); }

base::Result<SavedVariables> Runner::loadSV(const std::string& path,
                                            const std::function<void(std::string_view bytes)>& onParsed) {
  // Windows refuses to replace a file that is open, so the other thread's
  // rewrite must not run during this read either.
  auto lock = svLocks_.Lock(path);
  svLoads_.fetch_add(1, std::memory_order_relaxed);
  return watcherclient::LoadSavedVariables(path, LoadOpts, onParsed);
}

watcherclient::WoWDiscovery Runner::discover() const {
  return watcherclient::DiscoverWoWRoots(WoWRoots ? WoWRoots() : Config.WoWRoots(), Config.Accounts);
}

void Runner::logFailedRoots(const watcherclient::WoWDiscovery& found, std::set<std::string>& failing,
                            std::string_view message) const {
  std::set<std::string> now;
  for (const watcherclient::RootDiscovery& root : found.Roots) {
    if (root.Files) continue;
    now.insert(root.Root);
    if (!failing.contains(root.Root)) logger().Warn(message, {{"wow_root", root.Root}, {"error", root.Files.error()}});
  }
  failing = std::move(now);
}

bool Runner::wait(const base::Context& ctx, base::Duration d) const { return Wait ? Wait(ctx, d) : ctx.Sleep(d); }

bool Runner::pollWait(const base::Context& ctx, base::Duration d) const {
  // A child of ctx that PollNow may cancel: its end cuts the wait short
  // without ending the loop.
  const base::Context waitCtx = ctx.WithCancel();
  {
    std::lock_guard lock(pollWaitMu_);
    if (std::exchange(pollWoken_, false)) {
      // Asked during the cycle that just ended: no wait at all.
      waitCtx.Cancel();
      return !ctx.Done();
    }
    pollWaitCtx_ = waitCtx;
  }
  const bool waited = wait(waitCtx, d);
  bool woken = false;
  {
    std::lock_guard lock(pollWaitMu_);
    pollWaitCtx_.reset();
    woken = std::exchange(pollWoken_, false);
  }
  waitCtx.Cancel();  // lets ctx forget its child
  // A wait that says its context has ended ends the loop, unless that was
  // PollNow's doing.
  return woken ? !ctx.Done() : waited;
}

void Runner::PollNow() {
  std::lock_guard lock(pollWaitMu_);
  pollWoken_ = true;
  if (pollWaitCtx_) pollWaitCtx_->Cancel();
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
  // The update check's loop, on a third thread when there is a feed.
  update::CheckLoop updates = Updates;
  if (!updates.Logger) updates.Logger = Logger;
  if (!updates.Wait && Wait) updates.Wait = Wait;
  const bool checking = updates.HTTP && !updates.Check.FeedURL.empty();
  const base::Context updateCtx = ctx.WithCancel();
  MarketThread updateThread{updateCtx, checking ? std::thread([updates = std::move(updates), updateCtx] {
                              update::RunCheckLoop(updateCtx, updates);
                            })
                                                : std::thread()};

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
  if (!State) State = localfiles::newEmptyState();
  PollSummary summary;
  if (const std::optional<base::Duration> step = idleFiles_.ForgetAfterClockStep(now(), monotonic())) {
    logger().Info("system clock changed, idle files are read again", {{"clock_step", *step}});
  }
  pollAccounts(ctx, summary);
  // Also after a cycle that found no file to poll: the unsaved record holds
  // uploads that the service has already accepted.
  retryUnsavedState();
  if (Client) summary.ClockOffset = Client->Clock().offset;
  return summary;
}

}  // namespace runner
