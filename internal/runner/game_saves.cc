#include <chrono>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/localfiles/backups.h"
#include "internal/runner/runner.h"

namespace runner {

const base::Error& ErrSVHeldAfterLostSave() {
  static const base::Error err =
      base::Error::Sentinel("the game's last save of the file lost the addon's data; left alone until the next save");
  return err;
}

void Runner::recordOwnWrite(const std::string& path, const base::Result<base::FileFingerprint>& before) {
  auto fp = base::StatFingerprint(path);
  std::lock_guard lock(ownWritesMu_);
  if (!fp) {
    ownWrites_.erase(path);
    return;
  }
  OwnWrite next{.after = *fp};
  if (before) {
    // Right after our own last rewrite: one more of the file's states that only we wrote.
    if (auto last = ownWrites_.find(path); last != ownWrites_.end() && last->second.after == *before) {
      next.replaced = std::move(last->second.replaced);
    }
    next.replaced.push_back(*before);
    if (next.replaced.size() > kOwnWritesKept) next.replaced.erase(next.replaced.begin());
  }
  ownWrites_[path] = std::move(next);
}

bool Runner::heldFromRewrites(const std::string& path) const {
  std::lock_guard lock(ownWritesMu_);
  return heldFiles_.contains(path);
}

bool Runner::newGameSave(const std::string& key, const std::string& path, const base::FileFingerprint& fp) {
  if (backupDir(key).empty()) return false;
  {
    std::lock_guard lock(ownWritesMu_);
    if (auto own = ownWrites_.find(path); own != ownWrites_.end() && own->second.after == fp) return false;
  }
  auto memo = gameSaves_.find(key);
  return memo == gameSaves_.end() || memo->second.kept != fp;
}

base::Result<runner::Restored> Runner::RestoreBackup(const runner::RestoreAccount& account, std::string_view copy,
                                                     const runner::RestoreOptions& options) {
  auto lock = svLocks_.Lock(account.Target);
  const base::Result<base::FileFingerprint> before = base::StatFingerprint(account.Target);
  auto restored = runner::RestoreBackup(account, copy, options);
  if (!restored) return restored;
  recordOwnWrite(account.Target, before);
  std::lock_guard memoLock(ownWritesMu_);
  heldFiles_.erase(account.Target);
  if (auto own = ownWrites_.find(account.Target); own != ownWrites_.end()) {
    restoredForPoll_[account.Key] = own->second.after;
  }
  restoredForMarket_.insert(account.Key);
  return restored;
}

bool Runner::restoredBaseline(const std::string& key, const GameSaveRead& read, GameSaveMemo& memo) {
  std::lock_guard lock(ownWritesMu_);
  auto restored = restoredForPoll_.find(key);
  if (restored == restoredForPoll_.end()) return false;
  if (*read.fingerprint != restored->second) {
    // Read before the restore: the next poll reads the restored file. A
    // file changed since is a save of the game again.
    auto now = base::StatFingerprint(read.path);
    if (now && *now == restored->second) return true;
    restoredForPoll_.erase(restored);
    return false;
  }
  restoredForPoll_.erase(restored);
  memo.unparsed.reset();
  memo.hadData = read.parsed && read.hadData;
  memo.told = read.fingerprint;  // whatever it holds, the player chose it
  return true;
}

bool Runner::restoredSinceMarket(const std::string& key) {
  std::lock_guard lock(ownWritesMu_);
  return restoredForMarket_.erase(key) > 0;
}

void Runner::noteGameSave(const std::string& key, const std::string& account, const GameSaveRead& read,
                          PollSummary& summary) {
  if (!read.read || !read.fingerprint) return;
  GameSaveMemo& memo = gameSaves_[key];
  if (restoredBaseline(key, read, memo)) return;
  const base::FileFingerprint& fp = *read.fingerprint;
  if (!read.parsed) {
    const base::Error& err = *read.loadError;
    if (err.Is(base::ErrNotRegularFile()) || err.Is(base::ErrFileTooLarge())) return;
    const base::Duration settle = BrokenSaveSettle.value_or(kBrokenSaveSettle);
    const auto now = monotonic();
    const bool seenLongEnough = memo.unparsed == fp && now - memo.unparsedSince >= settle;
    // Last written that long ago by the file system's clock: the game is
    // done with it, as with a save torn by a crash before the watcher started.
    const bool writtenLongAgo =
        std::chrono::system_clock::now().time_since_epoch() - std::chrono::nanoseconds(fp.mtimeNs) >= settle;
    if (memo.unparsed != fp) {
      memo.unparsed = fp;
      memo.unparsedSince = now;
    }
    if (!seenLongEnough && !writtenLongAgo) return;
    // Without the addon's data at all, a save that had the addon's data lost it.
    tellBrokenSave(key, account, read, err.As<watcherclient::SVWithoutAddonData>() != nullptr && memo.hadData, summary);
    return;
  }
  memo.unparsed.reset();
  if (!read.hadData && memo.hadData) {
    tellBrokenSave(key, account, read, true, summary);
    return;
  }
  if (read.hadData) {
    // Also when the file read is our own rewrite: its data came from the game.
    memo.hadData = true;
    memo.told.reset();
    std::lock_guard lock(ownWritesMu_);
    heldFiles_.erase(read.path);
  }
  // A save without the addon's data is no good one, also when this run has
  // not seen the account's data before.
  if (read.bytes.empty() || !read.hadData) return;
  if (auto kept = localfiles::KeepLastGoodGameSave(backupDir(key), read.bytes); !kept) {
    logger().Warn("keep last good game save failed (kept at the next one)",
                  {{"account", account}, {"error", kept.error()}});
    return;
  }
  memo.kept = fp;
  memo.hadData = read.hadData;
}

void Runner::tellBrokenSave(const std::string& key, const std::string& account, const GameSaveRead& read, bool emptied,
                            PollSummary& summary) {
  GameSaveMemo& memo = gameSaves_[key];
  if (emptied) {
    std::lock_guard lock(ownWritesMu_);
    heldFiles_.insert(read.path);
  }
  if (memo.told == read.fingerprint) return;
  memo.told = read.fingerprint;

  // The newest copy: the last good game save, or a copy before a rewrite.
  BrokenGameSave told{.Account = account, .Path = read.path, .Emptied = emptied};
  const std::string dir = backupDir(key);
  std::vector<std::string> candidates{base::JoinPath(dir, std::string(localfiles::kLastGoodGameSaveName))};
  if (auto copies = localfiles::ListBackups(dir); copies && !copies->empty()) {
    candidates.push_back(copies->back().Path);
  }
  for (const std::string& copy : candidates) {
    auto fp = base::StatFingerprint(copy);
    if (!fp) continue;
    const base::Time at = base::Time::FromUnix(0, fp->mtimeNs);
    if (!told.CopyAt || at > *told.CopyAt) {
      told.CopyAt = at;
      told.CopyPath = copy;
    }
  }
  if (emptied) {
    logger().Error("saved variables file lost the addon's data at the game's save (left alone)",
                   {{"account", account}, {"path", read.path}, {"copy", told.CopyPath}});
  } else {
    logger().Error("saved variables file broken at the game's save (left alone)",
                   {{"account", account}, {"path", read.path}, {"copy", told.CopyPath}, {"error", *read.loadError}});
  }
  summary.BrokenSaves.push_back(std::move(told));
}

}  // namespace runner
