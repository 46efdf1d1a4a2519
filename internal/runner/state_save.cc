#include "internal/runner/runner.h"

namespace runner {

void Runner::saveStateAfterUpload(const std::string& account, std::string_view failure) {
  stateUnsaved_ = false;
  if (auto saved = localfiles::SaveState(StatePath, *State); !saved) {
    stateUnsaved_ = true;
    logger().Error(failure, {{"account", account}, {"error", saved.error()}});
  }
}

void Runner::retryUnsavedState() {
  // An accepted upload whose state could not be saved would be sent again
  // after a restart; save again each cycle until it works, not only with the
  // next upload.
  if (!stateUnsaved_) return;
  if (auto saved = localfiles::SaveState(StatePath, *State); !saved) {
    logger().Error("persist state retry failed", {{"error", saved.error()}});
    return;
  }
  stateUnsaved_ = false;
  logger().Info("state saved after an earlier failure", {{"state_path", StatePath}});
}

}  // namespace runner
