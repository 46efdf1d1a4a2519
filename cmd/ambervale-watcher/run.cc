// The run command: the process-level set-up and tear-down around the runner.
//
// Start-up takes the single-instance lock before anything else, builds the
// logger (console, plus the rotating log file when file logging is on), loads
// the configuration, the device key and the state, and hands them to a Runner.
// While the runner works, a signal thread waits for a shutdown signal and the
// console control handler waits for console events; either cancels the one
// context, which ends the runner. Every return after the final logger exists
// passes through the exit step, which writes the "watcher exiting" record and
// syncs the log file before the file is closed and, last of all, the lock is
// released.
#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "cmd/ambervale-watcher/commands.h"
#include "cmd/ambervale-watcher/diagnose.h"
#include "cmd/ambervale-watcher/status.h"
#include "cmd/ambervale-watcher/update_install.h"
#include "internal/api/client.h"
#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/fingerprint.h"
#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/paths.h"
#include "internal/base/quote.h"
#include "internal/lifecycle/console.h"
#include "internal/lifecycle/fatal.h"
#include "internal/lifecycle/instance.h"
#include "internal/lifecycle/logrotate.h"
#include "internal/lifecycle/shutdown.h"
#include "internal/localfiles/acl.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/localfiles/state.h"
#include "internal/runner/restore.h"
#include "internal/runner/runner.h"
#include "internal/tray/tray.h"
#include "internal/update/update.h"
#include "internal/watcherclient/wowroots.h"

namespace app {
namespace {

// The WoW folders as config.toml names them now, for the runner's cycles: the
// file is read again when it has changed (so a folder chosen in the tray or
// edited by hand is watched from the next cycle on), with the command line's
// --wow-root over it as at start. A file that is gone or does not load
// keeps the folders last read. Called from both loops' threads.
class ConfigRoots {
 public:
  ConfigRoots(std::string path, commonFlags flags, const localfiles::Config& cfg)
      : path_(std::move(path)), flags_(std::move(flags)), roots_(cfg.WoWRoots()) {
    if (auto fingerprint = base::StatFingerprint(path_)) fingerprint_ = *fingerprint;
  }
  std::vector<std::string> operator()() {
    std::lock_guard lock(mu_);
    auto fingerprint = base::StatFingerprint(path_);
    if (!fingerprint || (fingerprint_ && *fingerprint == *fingerprint_)) return roots_;
    fingerprint_ = *fingerprint;
    localfiles::Loaded<localfiles::Config> loaded = localfiles::LoadConfig(path_);
    if (!loaded.found || !loaded.record) return roots_;
    flags_.applyOverrides(*loaded.record);
    if (!base::TrimSpace(loaded.record->WoWRoot).empty()) roots_ = loaded.record->WoWRoots();
    return roots_;
  }

 private:
  std::mutex mu_;
  const std::string path_;
  commonFlags flags_;
  std::optional<base::FileFingerprint> fingerprint_;  // of the file last read
  std::vector<std::string> roots_;
};

// Where the variable holds a duration, the first update check comes that
// long after the start (for the tests of the built program).
constexpr std::string_view kUpdateCheckAfterVar = "AMBERVALE_TEST_UPDATE_CHECK_AFTER";

// Backups of watcher.log kept beside it; each file holds up to
// kDefaultLogMaxBytes.
constexpr int kLogMaxBackups = 4;

// A start-up failure stays on the screen this long at most, waiting for the
// player to see it, before the background build exits.
constexpr auto kStartFailureShown = std::chrono::seconds(60);

// What the tray's menu reaches in the running watcher: set by startAndWork
// while the runner runs, empty before and after.
class WatcherControls {
 public:
  using RestoreChoices = std::function<std::vector<tray::RestoreChoice>()>;
  using Restore =
      std::function<base::Result<runner::Restored>(const runner::RestoreAccount& account, const std::string& copy)>;
  void Set(std::function<void()> pollNow, std::function<void()> stop, RestoreChoices choices = nullptr,
           Restore restore = nullptr) {
    std::lock_guard lock(mu_);
    pollNow_ = std::move(pollNow);
    stop_ = std::move(stop);
    restoreChoices_ = std::move(choices);
    restore_ = std::move(restore);
  }
  void Clear() { Set(nullptr, nullptr); }
  std::vector<tray::RestoreChoice> RestoreChoicesNow() {
    std::lock_guard lock(mu_);
    return restoreChoices_ ? restoreChoices_() : std::vector<tray::RestoreChoice>{};
  }
  [[nodiscard]] base::Result<runner::Restored> RestoreNow(const runner::RestoreAccount& account,
                                                          const std::string& copy) {
    std::lock_guard lock(mu_);
    if (!restore_) return std::unexpected(base::Error("the watcher is not running"));
    return restore_(account, copy);
  }
  void PollNow() {
    std::lock_guard lock(mu_);
    if (pollNow_) pollNow_();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    if (stop_) stop_();
  }

 private:
  std::mutex mu_;
  std::function<void()> pollNow_;  // guarded by mu_
  std::function<void()> stop_;     // guarded by mu_
  RestoreChoices restoreChoices_;  // guarded by mu_
  Restore restore_;                // guarded by mu_
};

// What "Sicherung wiederherstellen …" offers: the accounts below the folders
// watched that have copies in the data folder.
std::vector<tray::RestoreChoice> restoreChoices(const std::string& dataDir, const std::vector<std::string>& roots) {
  std::vector<tray::RestoreChoice> choices;
  for (runner::RestoreAccount& account : runner::RestoreAccounts(dataDir, roots)) {
    auto copies = runner::RestoreCopies(account.BackupDir);
    if (!copies || copies->empty()) continue;
    choices.push_back({.account = std::move(account), .copies = std::move(*copies)});
  }
  return choices;
}

// Clears the controls when the runner's scope ends, on every path.
struct ControlsScope {
  WatcherControls* controls;
  ~ControlsScope() {
    if (controls != nullptr) controls->Clear();
  }
};

// What the command ends with: its exit code and the reason that the exit
// record carries.
struct RunOutcome {
  int code = 0;
  std::string reason = "normal";
};

// The parts of the stop machinery that live while the runner works: the
// cancellable context, the signal subscription, the console handler and the
// signal thread. End() takes them down in order; the destructor calls it, so
// an exception leaving the work takes them down too.
class StopScope {
 public:
  StopScope() : ctx_(base::Context::Background().WithCancel()) {}
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  ~StopScope() { End(); }

  const base::Context& ctx() const { return ctx_; }

  // Subscribes to the shutdown signals, installs the console handler and
  // starts the signal thread. The thread takes at most one signal: it logs
  // it, flushes the log file and cancels the context.
  void Start(const std::shared_ptr<base::Logger>& logger, const std::function<void()>& flush) {
    auto subscribed = lifecycle::ShutdownSignals::Subscribe();
    if (subscribed) {
      signals_ = std::move(*subscribed);
    } else {
      logger->Warn("failed to subscribe to shutdown signals", {{"error", subscribed.error()}});
    }
    undo_ = lifecycle::installPlatformShutdownHandler(logger, flush, [ctx = ctx_] { ctx.Cancel(); });
    if (signals_ == nullptr) return;
    signalThread_ = std::thread([this, logger, flush] {
      std::optional<std::string> name = signals_->Wait(ctx_);
      if (!name) return;
      logger->Warn("received shutdown signal", {{"signal", *name}});
      if (flush) flush();
      ctx_.Cancel();
    });
  }

  // Cancels the context and waits for the signal thread, undoes the console
  // handler, ends the signal subscription and cancels once more. Runs once.
  void End() {
    ctx_.Cancel();
    if (signalThread_.joinable()) signalThread_.join();
    if (undo_) std::exchange(undo_, nullptr)();
    signals_.reset();
    ctx_.Cancel();
  }

 private:
  base::Context ctx_;
  std::unique_ptr<lifecycle::ShutdownSignals> signals_;
  std::function<void()> undo_;
  std::thread signalThread_;
};

// The type of the exception being handled, as written in the source
// ("std::runtime_error"); call only inside a catch block.
std::string thrownType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "an unknown type";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : std::string(type->name());
}

// "WoW-Ordner ändern …": the folder checked as the setup's folder page checks
// it, then written to config.toml as wow_root (only that line changes), which
// ConfigRoots reads again before the next cycle.
tray::WoWFolderOutcome changeWoWFolder(const std::string& configPath, const commonFlags& flags,
                                       const std::string& folder) {
  const watcherclient::WoWFolderCheck check = watcherclient::CheckWoWFolder(folder);
  if (!check.Usable()) return {.message = check.message};
  const std::string root(base::TrimSpace(folder));
  if (base::Status set = localfiles::SetConfigWoWRoot(configPath, root); !set) {
    return {.message = fmt::format("Der WoW-Ordner konnte nicht in {} eingetragen werden: {}", configPath,
                                   set.error().message())};
  }
  localfiles::Loaded<localfiles::Config> loaded = localfiles::LoadConfig(configPath);
  std::vector<std::string> roots = {root};
  if (loaded.record) {
    flags.applyOverrides(*loaded.record);
    roots = loaded.record->WoWRoots();
  }
  return {.changed = true,
          .message = check.message + " Der Watcher sucht ab dem nächsten Durchlauf dort, ohne Neustart.",
          .roots = std::move(roots)};
}

// The background build's icon, with its menu wired to this watcher's files
// and controls; null where the system has none (or it could not start,
// which is logged).
std::unique_ptr<tray::TrayIcon> startTray(const ResolvedPaths& paths, const commonFlags& flags,
                                          const std::shared_ptr<base::Logger>& logger,
                                          const std::shared_ptr<WatcherControls>& controls,
                                          const std::shared_ptr<UpdateOffer>& updates) {
  tray::TrayActions actions;
  actions.statusReport = [flags] {
    StatusReport report = makeStatusReport(flags);
    return tray::TrayReport{.accounts = std::move(report.accounts), .text = std::move(report.text)};
  };
  actions.syncNow = [controls] { controls->PollNow(); };
  actions.folder = base::DirName(paths.configPath);
  // The console build beside this program couples, in a console window.
  if (auto self = base::ExecutablePath()) {
    actions.consoleProgram = base::JoinPath(base::DirName(*self), "ambervale-watcher.exe");
  }
  actions.coupleArgs = flags.commandLine();
  actions.coupleArgs.insert(actions.coupleArgs.end(), {"couple", "--force"});
  actions.exit = [controls] { controls->Stop(); };
  actions.changeWoWFolder = [configPath = paths.configPath, flags](const std::string& folder) {
    return changeWoWFolder(configPath, flags, folder);
  };
  actions.saveDiagnosis = [flags](std::string_view trayState) { return saveDiagnosis(flags, trayState); };
  actions.installUpdate = [updates](const update::Progress& progress) { return updates->Install(progress); };
  actions.restoreChoices = [controls] { return controls->RestoreChoicesNow(); };
  actions.restore = [controls](const runner::RestoreAccount& account, const std::string& copy) {
    return controls->RestoreNow(account, copy);
  };
  auto started =
      tray::TrayIcon::Start({.logPath = paths.logPath, .configPath = paths.configPath}, std::move(actions), logger);
  if (!started) {
    if (!started.error().Is(tray::ErrNoTray())) logger->Warn("tray icon not started", {{"error", started.error()}});
    return nullptr;
  }
  return std::move(*started);
}

// The newest accepted upload that the state file knows of (zero: none).
base::Time lastUploadIn(const localfiles::PersistedState& state) {
  base::Time last;
  for (const auto& [key, entry] : state.Accounts) {
    if (entry.LastUploadAt) last = std::max(last, *entry.LastUploadAt);
  }
  return last;
}

// What startAndWork works with: the files and flags, whether to poll once,
// the API client's transport (null: its default), the final logger and the
// flush of its log file, where start-up failures are printed for the player,
// the background build's icon (null: none) and the controls its menu reaches.
struct WorkSetup {
  const ResolvedPaths& paths;
  const commonFlags& flags;
  bool once = false;
  std::shared_ptr<api::HTTPClient> http;
  std::shared_ptr<base::Logger> logger;
  std::function<void()> flush;
  std::ostream& err;
  tray::TrayIcon* tray = nullptr;
  WatcherControls& controls;
  UpdateOffer& updates;
};

// A failure that ends the command with exit code 1: the error record `msg`
// with `attrs`, then `text` for the player on `err`; the outcome carries
// `reason`.
RunOutcome failed(const base::Logger& logger, std::ostream& err, std::string_view reason, std::string_view msg,
                  std::initializer_list<base::Attr> attrs, std::string_view text) {
  logger.Error(msg, attrs);
  err << text;
  return RunOutcome{.code = 1, .reason = std::string(reason)};
}

// Loads what the runner needs and runs it: once, or until the context is
// cancelled. Returns the exit code and reason. The tray, when there is one,
// follows the runner's cycles, and the controls reach the runner while it
// runs.
RunOutcome startAndWork(WorkSetup setup) {
  const ResolvedPaths& paths = setup.paths;
  const base::Logger& logger = *setup.logger;
  std::ostream& err = setup.err;

  localfiles::Loaded<localfiles::Config> config = localfiles::LoadConfig(paths.configPath);
  if (!config.record) {
    return failed(
        logger, err, "config_load_failed", "failed to load configuration",
        {{"config_path", paths.configPath}, {"error", config.record.error()}},
        fmt::format("Fehler beim Laden der Konfiguration ({}): {}\n", paths.configPath, config.record.error()));
  }
  localfiles::Config cfg = std::move(*config.record);
  setup.flags.applyOverrides(cfg);
  if (auto st = localfiles::CheckServerURL(cfg.ServerURL); !st) {
    return failed(logger, err, "plain_http_server", "server_url uses plain http to a host that is not loopback",
                  {{"server_url", cfg.ServerURL}}, plainHTTPServerMessage(cfg.ServerURL));
  }
  if (auto interval = cfg.PollDuration(); !interval) {
    return failed(logger, err, "invalid_poll_interval", "invalid poll_interval configuration",
                  {{"error", interval.error()}}, fmt::format("Ungültige Konfiguration: {}\n", interval.error()));
  }
  if (auto mode = cfg.AutoUpdateSetting(); !mode) {
    return failed(logger, err, "invalid_auto_update", "invalid auto_update configuration",
                  {{"auto_update", cfg.AutoUpdate}},
                  fmt::format("Ungültige Konfiguration: auto_update = \"{}\" ist nicht erlaubt; erlaubt sind "
                              "\"ask\" (nachfragen) und \"install\" (selbst installieren).\n",
                              cfg.AutoUpdate));
  }
  if (auto st = cfg.CheckUpdateURL(); !st) {
    return failed(logger, err, "invalid_update_url", "update_url is not an https url", {{"update_url", cfg.UpdateURL}},
                  fmt::format("Ungültige Konfiguration: update_url \"{}\" ist keine https-Adresse. Leer gelassen "
                              "schaltet es die Suche nach Updates ab.\n",
                              cfg.UpdateURL));
  }
  if (base::TrimSpace(cfg.WoWRoot).empty()) {
    return failed(logger, err, "missing_wow_root", "wow_root is not configured", {{"config_path", paths.configPath}},
                  fmt::format("Kein WoW-Pfad konfiguriert. Setze `wow_root` in {} oder übergib --wow-root <pfad>.\n",
                              paths.configPath));
  }

  localfiles::Loaded<localfiles::DeviceIdentity> identity = localfiles::LoadIdentity(paths.keyPath);
  if (!identity.record) {
    return failed(
        logger, err, "key_load_failed", "failed to load device key",
        {{"key_path", paths.keyPath}, {"error", identity.record.error()}},
        fmt::format("Fehler beim Laden der Schlüsseldatei ({}): {}\n", paths.keyPath, identity.record.error()));
  }
  if (!identity.found || !identity.record->IsCoupled()) {
    return failed(logger, err, "device_not_coupled", "device is not coupled", {{"key_path", paths.keyPath}},
                  fmt::format("Gerät ist noch nicht gekoppelt ({}). Bitte zuerst `ambervale-watcher couple` "
                              "ausführen.\n",
                              paths.keyPath));
  }

  // A key that others may read is made private again, as the folder is on
  // every write; the watcher runs on either way.
  if (auto repaired = localfiles::repairPrivateFile(paths.keyPath); !repaired) {
    logger.Warn("device key permissions not repaired", {{"path", paths.keyPath}, {"error", repaired.error()}});
  } else if (*repaired) {
    logger.Warn("device key permissions repaired", {{"path", paths.keyPath}});
  }

  localfiles::Loaded<std::shared_ptr<localfiles::PersistedState>> state = localfiles::LoadState(paths.statePath);
  if (!state.record) {
    return failed(logger, err, "state_load_failed", "failed to load state file",
                  {{"state_path", paths.statePath}, {"error", state.record.error()}},
                  fmt::format("Fehler beim Laden der State-Datei ({}): {}\n", paths.statePath, state.record.error()));
  }

  runner::Runner runner;
  runner.Config = cfg;
  runner.Identity = std::move(*identity.record);
  runner.State = std::move(*state.record);
  runner.StatePath = paths.statePath;
  // The update check's transport: the API client's, or its own (the
  // check's requests go to the release feed, never to the service).
  std::shared_ptr<api::HTTPClient> updateHTTP = setup.http ? setup.http : api::NewCurlHTTPClient();
  runner.Client = api::NewAPIClient(cfg.ServerURL, std::move(setup.http));
  runner.Updates.Check = {.FeedURL = cfg.UpdateURL, .PublicKey = update::ReleasePublicKey()};
  runner.Updates.HTTP = std::move(updateHTTP);
  runner.Logger = setup.logger;
  auto roots = std::make_shared<ConfigRoots>(paths.configPath, setup.flags, cfg);
  runner.WoWRoots = [roots] { return (*roots)(); };
  if (tray::TrayIcon* tray = setup.tray; tray != nullptr) {
    tray->Running(cfg.WoWRoots(), lastUploadIn(*runner.State));
    runner.AfterPoll = [tray](const runner::PollSummary& summary) { tray->PollFinished(summary); };
    runner.AfterMarket = [tray](const runner::MarketSummary& summary) { tray->MarketFinished(summary); };
  }

  // A newer release goes to the tray, which offers it or, unattended,
  // installs it; its download goes through the check's transport.
  setup.updates.Configure(runner.Updates.HTTP, cfg.AutoUpdateSetting() == localfiles::AutoUpdateMode::kInstall,
                          runner.WoWRoots);
  runner.Updates.OnNewer = [&updates = setup.updates](const update::Release& release) { updates.Found(release); };
  // Tests of the built program have the first check come soon after the
  // start instead of minutes later.
  if (auto after = base::LookupEnv(kUpdateCheckAfterVar); after && !after->empty()) {
    if (base::Result<base::Duration> first = base::ParseDuration(*after)) {
      runner.Updates.Wait = [waited = std::make_shared<std::atomic<bool>>(false), first = *first](
                                const base::Context& ctx, base::Duration d) {
        return ctx.Sleep(waited->exchange(true) ? d : first);
      };
    }
  }

  StopScope stop;
  stop.Start(setup.logger, setup.flush);
  ControlsScope clearControls{&setup.controls};
  setup.controls.Set([&runner] { runner.PollNow(); },
                     [&stop, flush = setup.flush] {
                       if (flush) flush();
                       stop.ctx().Cancel();
                     },
                     [roots, dataDir = base::DirName(paths.statePath)] { return restoreChoices(dataDir, (*roots)()); },
                     [&runner, roots](const runner::RestoreAccount& account, const std::string& copy) {
                       return runner.RestoreBackup(account, copy, {.WoWRoots = (*roots)()});
                     });

  if (setup.once) {
    (void)runner.PollOnce(stop.ctx());
    return RunOutcome{.code = 0, .reason = "once_complete"};
  }
  if (base::Status st = runner.Run(stop.ctx()); !st) {
    return failed(logger, err, "runner_error", "watcher loop exited with error", {{"error", st.error()}},
                  fmt::format("Watcher-Fehler: {}\n", st.error()));
  }
  return RunOutcome{.code = 0, .reason = stop.ctx().Done() ? "signal" : "normal"};
}

}  // namespace

int cmdRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, commonFlags flags,
           std::shared_ptr<api::HTTPClient> http, std::string_view flavor) {
  base::FlagSet fs("run", err);
  flags.bind(fs);
  bool once = false;
  bool verbose = false;
  fs.Bool(&once, "once", "Genau einen Poll-Durchlauf ausführen und beenden");
  fs.Bool(&verbose, "verbose", "Debug-Logging aktivieren");
  if (auto st = fs.Parse(args); !st) return flagErrorExitCode(st.error());

  lifecycle::keepRunningOnClosedOutput();
  const base::Level level = verbose ? base::Level::kDebug : base::Level::kInfo;
  auto console = std::make_shared<base::StreamSink>(out);
  auto consoleLogger = std::make_shared<base::Logger>(console, level);

  auto lock = lifecycle::acquireInstanceLock(lifecycle::kInstanceLockName);
  if (!lock) {
    if (lock.error().Is(lifecycle::ErrInstanceRunning())) {
      consoleLogger->Error("another ambervale-watcher instance is already running",
                           {{"lock", lifecycle::kInstanceLockName}});
    } else {
      consoleLogger->Error("failed to acquire single-instance lock",
                           {{"lock", lifecycle::kInstanceLockName}, {"error", lock.error()}});
    }
    return 1;
  }

  const ResolvedPaths paths = flags.resolvePaths();
  const bool background = lifecycle::detectBackgroundBuild(flavor);
  std::shared_ptr<lifecycle::rotatingFileWriter> logFile;
  // How the previous run ended, read before this one writes: its last record
  // is "watcher exiting" unless it crashed or was ended by force.
  std::optional<std::string> previousLast;
  if (!flags.noLog && (!base::TrimSpace(flags.logPath).empty() || background)) {
    previousLast = lifecycle::readLastLogMessage(paths.logPath);
    auto opened = lifecycle::newRotatingFileWriter(paths.logPath, lifecycle::kDefaultLogMaxBytes, kLogMaxBackups);
    if (opened) {
      logFile = std::move(*opened);
    } else {
      consoleLogger->Warn("failed to open rotating log file, falling back to stdout",
                          {{"log_path", paths.logPath}, {"error", opened.error()}});
    }
  }
  std::shared_ptr<base::Sink> sink = console;
  if (logFile != nullptr) {
    sink = std::make_shared<lifecycle::teeLogWriter>(logFile, console);
    lifecycle::setFatalLogFile(paths.logPath);
  }
  auto logger = std::make_shared<base::Logger>(sink, level);
  auto flush = [logFile] {
    if (logFile != nullptr) (void)logFile->Sync();
  };

  // The background build shows an icon, and what it would print on a failed
  // start is said through it as well.
  auto controls = std::make_shared<WatcherControls>();
  std::unique_ptr<tray::TrayIcon> tray;
  // Updates found by the check: offered in the tray, downloaded into the
  // data folder, checked against this program's signer.
  UpdateInstall install;  // set field by field: GCC's -O3 takes a designated one for uninitialised
  install.dataDir = base::DirName(paths.statePath);
  install.runningProgram = base::ExecutablePath().value_or("");
  install.logger = logger;
  auto updates = std::make_shared<UpdateOffer>(std::move(install));
  if (background && !once) tray = startTray(paths, flags, logger, controls, updates);
  updates->SetTray(tray.get());
  if (tray != nullptr && logFile != nullptr && previousLast && *previousLast != "watcher exiting") {
    tray->PreviousRunUnclean();
  }
  std::ostringstream startErr;

  RunOutcome outcome;
  std::optional<std::string> panic;
  std::string thrown;
  try {
    outcome = startAndWork({.paths = paths,
                            .flags = flags,
                            .once = once,
                            .http = std::move(http),
                            .logger = logger,
                            .flush = flush,
                            .err = tray ? startErr : err,
                            .tray = tray.get(),
                            .controls = *controls,
                            .updates = *updates});
    if (tray != nullptr) {
      const std::string text = startErr.str();
      err << text;
      if (outcome.code != 0 && !text.empty()) tray->ShowStartFailure(text, kStartFailureShown);
    }
  } catch (const std::exception& e) {
    panic = e.what();
    thrown = thrownType();
  } catch (...) {
    panic = "unknown exception";
    thrown = thrownType();
  }
  if (panic) {
    outcome = RunOutcome{.code = 2, .reason = "panic"};
    // A stack taken here would show this handler, not where the exception
    // was thrown (those frames are gone): the exception's type stands in.
    logger->Error("watcher panicked", {{"panic", *panic}, {"stack", "no stack trace; thrown as " + thrown}});
  }
  logger->Info("watcher exiting", {{"exit_code", outcome.code}, {"reason", outcome.reason}});
  flush();

  // The icon goes before the log file closes: its thread logs (and waits
  // for a download under way, which ends now).
  const bool restart = tray != nullptr && tray->RestartRequested();
  updates->SetTray(nullptr);
  updates->Cancel();
  tray.reset();
  if (logFile != nullptr) {
    lifecycle::setFatalLogFile("");
    (void)logFile->Close();
  }
  (void)(*lock)->Release();
  // Coupled anew from the menu: the watcher starts again with the new key,
  // now that this one no longer holds the lock. Should that fail, the
  // player starts it as after a logon; nothing is left to log to.
  if (restart) (void)tray::TrayIcon::StartAgain();
  return outcome.code;
}

}  // namespace app
