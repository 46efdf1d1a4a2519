/*
 * Fetches a release's setup, checks its signer and starts it, giving up at the first step that
 * fails with one sentence for the player and one warning in the log. UpdateOffer holds the inputs
 * for this behind a mutex, because the update check, the configuration and the tray each supply or
 * use part of them. Found stores the release and announces it; Install later copies the stored
 * inputs and runs the sequence on the copy. Both release the lock before the slow work or the
 * calls into the tray.
 */
#include "cmd/ambervale-watcher/update_install.h"

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/update/install.h"
#include "internal/update/signer.h"

namespace app {

namespace {

// The player's reasons, whole sentences.
constexpr std::string_view kNotAnnounced = "Die geladene Datei stimmt nicht mit der angekündigten überein.";
constexpr std::string_view kNotOurs = "Die geladene Datei ist nicht vom Herausgeber dieser Version signiert.";
constexpr std::string_view kNotLoaded =
    "Die Datei konnte nicht geladen werden (Internetverbindung oder Update-Server); versuche es später noch einmal.";
constexpr std::string_view kStopped = "Der Watcher wurde beendet, bevor die Datei ganz geladen war.";
constexpr std::string_view kUnchecked = "Die Signatur der geladenen Datei konnte nicht geprüft werden.";
constexpr std::string_view kNotStarted = "Das Setup konnte nicht gestartet werden.";

// Keeps the two audiences apart: the log gets the version and the technical error, the outcome
// only the sentence for the player.
tray::UpdateOutcome notInstalled(const UpdateInstall& install, std::string_view reason, const base::Error& err) {
  install.logger->Warn("update not installed", {{"version", install.release.Version}, {"error", err}});
  return {.started = false, .reason = std::string(reason)};
}

}  // namespace

tray::UpdateOutcome InstallUpdate(const UpdateInstall& install, const update::Progress& progress,
                                  const base::Context& ctx) {
  const update::Release& release = install.release;
  install.logger->Info("update download started", {{"version", release.Version}, {"size", release.Size}});
  base::Result<std::string> setup = update::DownloadRelease(*install.http, release, install.dataDir, progress, ctx);
  if (!setup) {
    const base::Error& err = setup.error();
    // These three errors mean the file contradicts the release's announced size or hash, so they
    // are sorted out first and keep their own reason even if the context has been cancelled
    // meanwhile.
    if (err.Is(update::ErrDownloadHash()) || err.Is(update::ErrDownloadShort()) ||
        err.Is(update::ErrDownloadTooLarge())) {
      return notInstalled(install, kNotAnnounced, err);
    }
    // A cancelled download also arrives as an error; only the context tells a shutdown from a
    // network failure.
    return notInstalled(install, ctx.Done() ? kStopped : kNotLoaded, err);
  }
  base::Result<update::SignerCheck> signer = update::CheckSameSigner(install.runningProgram, *setup);
  if (!signer) {
    (void)base::Remove(*setup);
    return notInstalled(install, signer.error().Is(update::ErrNotSameSigner()) ? kNotOurs : kUnchecked, signer.error());
  }
  // A successful check covers two cases: with an unsigned running program there is no signer to
  // compare, and the setup still goes on to be started.
  if (signer->RunningSigned) {
    install.logger->Info("update signer checked", {{"version", release.Version}, {"thumbprint", signer->Thumbprint}});
  } else {
    install.logger->Info("update signer check skipped, the running program is not signed",
                         {{"version", release.Version}});
  }
  if (base::Status started = update::StartSetup(*setup, install.dataDir); !started) {
    return notInstalled(install, kNotStarted, started.error());
  }
  install.logger->Info(
      "update setup started",
      {{"version", release.Version}, {"setup", *setup}, {"log", update::SetupLogPath(install.dataDir)}});
  return {.started = true};
}

UpdateOffer::UpdateOffer(UpdateInstall install)
    : install_(std::move(install)), ctx_(base::Context::Background().WithCancel()) {}

void UpdateOffer::Configure(std::shared_ptr<api::HTTPClient> http, bool autoInstall,
                            std::function<std::vector<std::string>()> wowRoots) {
  std::lock_guard lock(mu_);
  install_.http = std::move(http);
  autoInstall_ = autoInstall;
  wowRoots_ = std::move(wowRoots);
}

void UpdateOffer::SetTray(tray::TrayIcon* tray) {
  std::lock_guard lock(mu_);
  tray_ = tray;
}

void UpdateOffer::Found(const update::Release& release) {
  tray::TrayIcon* tray = nullptr;
  bool autoInstall = false;
  std::function<std::vector<std::string>()> wowRoots;
  {
    // Copies everything under one lock, so the calls below work on a consistent set and a callback
    // into this object cannot deadlock on mu_.
    std::lock_guard lock(mu_);
    install_.release = release;
    tray = tray_;
    autoInstall = autoInstall_;
    wowRoots = wowRoots_;
  }
  if (tray == nullptr) return;  // the console build: the check's record says it
  tray->UpdateAvailable(release.Version);
  if (!autoInstall) return;
  // Calling an empty std::function would throw, so an unset one yields no folders; the loop is
  // then skipped and the install starts at once.
  for (const std::string& root : wowRoots ? wowRoots() : std::vector<std::string>{}) {
    // Not knowing counts as running: the next check looks again.
    base::Result<std::vector<std::string>> running = base::RunningExecutablesUnder(root);
    if (!running || !running->empty()) {
      install_.logger->Info("update deferred while wow runs",
                            {{"version", release.Version},
                             {"program", running ? running->front() : "unknown: " + running.error().message()}});
      return;
    }
  }
  tray->InstallUpdate();
}

tray::UpdateOutcome UpdateOffer::Install(const update::Progress& progress) {
  UpdateInstall install;
  {
    // The copy shares ownership of the transport and logger, so a Configure or Found during the
    // download affects only the next Install.
    std::lock_guard lock(mu_);
    install = install_;
  }
  return InstallUpdate(install, progress, ctx_);
}

// Takes no lock. The context is never replaced, so an Install begun after this gets a cancelled
// one too.
void UpdateOffer::Cancel() { ctx_.Cancel(); }

}  // namespace app
