// The runner's locks of SavedVariables files, one per path: both loops
// rewrite the accounts' files, and each rewrite (fresh read to rename) and
// each load holds the lock of its file's path, so that neither loop's key is
// lost to the other's replacement, and so that no rewrite meets an open file
// (which Windows cannot replace). Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace runner {

// One mutex per SavedVariables file, created on first use and kept for the
// runner's life (there is one file per game account).
class SvFileLocks {
 public:
  SvFileLocks() = default;
  SvFileLocks(const SvFileLocks&) = delete;
  SvFileLocks& operator=(const SvFileLocks&) = delete;

  // Blocks until this thread holds the lock of path. Paths that differ only
  // in ASCII letter case share a lock, since Windows treats them as one file.
  std::unique_lock<std::mutex> Lock(std::string_view path);

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by mu_
};

}  // namespace runner
