#include "internal/base/atomic_file.h"
#include "internal/base/paths.h"
#include "internal/runner/runner.h"

namespace runner {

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
    if (removed->sweepAgain) sweptDirs_.erase(dir);
  };
  if (!StatePath.empty()) sweep(base::DirName(StatePath), ".ambervale-");
  for (const watcherclient::AccountSV& file : files) {
    auto lock = svLocks_.Lock(file.Path);
    sweep(base::DirName(file.Path), ".ambervale-sv-");
  }
}

}  // namespace runner
