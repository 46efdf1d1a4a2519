/*
 * Starts a downloaded setup as a detached process with fixed arguments, and only from the updates
 * folder.
 */
#include "internal/update/install.h"

#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/update/update.h"

namespace update {

std::string SetupLogPath(const std::string& dataDir) { return base::JoinPath(UpdatesDir(dataDir), "setup.log"); }

std::vector<std::string> SetupArguments(const std::string& dataDir) {
  return {"/S", "/UPDATE", "/LOG=" + SetupLogPath(dataDir)};
}

base::Status StartSetup(const std::string& setup, const std::string& dataDir) {
  const std::string folder = base::CleanPath(UpdatesDir(dataDir));
  // Both sides go through CleanPath, so different spellings of one folder compare equal. The
  // parent must match exactly: a setup in updates/x is refused.
  if (base::CleanPath(base::DirName(setup)) != folder) {
    return std::unexpected(base::Error("start setup " + setup + ": not in the updates folder " + folder));
  }
  if (base::Status started = base::StartDetached(setup, SetupArguments(dataDir)); !started) {
    return std::unexpected(base::Wrapf(started.error(), "start setup {}", setup));
  }
  return base::Ok();
}

}  // namespace update
