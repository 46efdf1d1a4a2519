// Installing an update that the check found: the download into the data
// folder, its checks, then the setup in its update mode. What the player
// reads when it fails is said here, in German; what happened goes to the
// log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/http.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/tray/tray.h"
#include "internal/update/update.h"

namespace app {

struct UpdateInstall {
  update::Release release;
  std::string dataDir;                    // the setup is downloaded to its updates folder
  std::string runningProgram;             // whose signer the setup must share
  std::shared_ptr<api::HTTPClient> http;  // the download's transport
  std::shared_ptr<base::Logger> logger;
};

// Downloads the release (DownloadRelease: size and SHA-256 as the signed
// manifest names them), checks that the setup is signed like the running
// program (update::CheckSameSigner) and starts it (update::StartSetup).
// Nothing is installed when any of it fails: the download is gone, and the
// outcome's reason tells the player why.
tray::UpdateOutcome InstallUpdate(const UpdateInstall& install, const update::Progress& progress,
                                  const base::Context& ctx);

// Between the update check and the tray: Found (the check loop's OnNewer)
// offers each newer release in the tray, or, with auto_update = "install",
// installs it as the menu's entry would, but only while no WoW program runs
// from the watched folders (they are looked at, never ended); otherwise the
// next check tries again. Install is the tray's installUpdate action, with
// the release found last. Thread-safe.
class UpdateOffer {
 public:
  // install's release is set by Found; http and the rest by Configure.
  explicit UpdateOffer(UpdateInstall install);
  UpdateOffer(const UpdateOffer&) = delete;
  UpdateOffer& operator=(const UpdateOffer&) = delete;

  // What the configuration says, once it is loaded: the download's
  // transport, whether to install unattended, and the watched WoW folders.
  void Configure(std::shared_ptr<api::HTTPClient> http, bool autoInstall,
                 std::function<std::vector<std::string>()> wowRoots);
  // The icon that shows the offer (null: none).
  void SetTray(tray::TrayIcon* tray);
  void Found(const update::Release& release);
  tray::UpdateOutcome Install(const update::Progress& progress);
  // Ends a download under way; called before the watcher exits.
  void Cancel();

 private:
  std::mutex mu_;
  UpdateInstall install_;                               // guarded by mu_
  bool autoInstall_ = false;                            // guarded by mu_
  std::function<std::vector<std::string>()> wowRoots_;  // guarded by mu_
  tray::TrayIcon* tray_ = nullptr;                      // guarded by mu_
  base::Context ctx_;
};

}  // namespace app
