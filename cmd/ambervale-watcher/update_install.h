// Installing an update that the check found: the download into the data
// folder, its checks, then the setup in its update mode. What the player
// reads when it fails is said here, in German; what happened goes to the
// log.
#pragma once

#include <memory>
#include <string>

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

}  // namespace app
