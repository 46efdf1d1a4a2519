#include <mutex>

#include "internal/localfiles/backups.h"
#include "internal/runner/runner.h"

namespace runner {

void Runner::recordOwnWrite(const std::string& path) {
  auto fp = base::StatFingerprint(path);
  std::lock_guard lock(ownWritesMu_);
  if (fp) {
    ownWrites_[path] = *fp;
  } else {
    ownWrites_.erase(path);
  }
}

bool Runner::newGameSave(const std::string& key, const std::string& path, const base::FileFingerprint& fp) {
  if (backupDir(key).empty()) return false;
  {
    std::lock_guard lock(ownWritesMu_);
    if (auto own = ownWrites_.find(path); own != ownWrites_.end() && own->second == fp) return false;
  }
  auto memo = gameSaves_.find(key);
  return memo == gameSaves_.end() || memo->second.kept != fp;
}

void Runner::noteGameSave(const std::string& key, const std::string& account, const GameSaveRead& read) {
  if (!read.read || !read.parsed || read.bytes.empty() || !read.fingerprint) return;
  if (auto kept = localfiles::KeepLastGoodGameSave(backupDir(key), read.bytes); !kept) {
    logger().Warn("keep last good game save failed (kept at the next one)",
                  {{"account", account}, {"error", kept.error()}});
    return;
  }
  gameSaves_[key] = {*read.fingerprint, read.hadData};
}

}  // namespace runner
