// Copies of an account's AmberVale.lua in the data folder, kept so that a
// player can put back what the addon had: one before each of the watcher's
// rewrites of the file (and of the file a restore replaced), a few of them
// per account, and the last version the game wrote that parsed.
//
//   <data>/backups/<account>/AmberVale-20270105-180412-rewrite.lua
//   <data>/backups/<account>/last-good-game-save.lua
//
// Every copy is a private file written atomically (atomicWritePrivateFile).
// The names carry the local time of the copy, so a player can tell them
// apart in a file manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"

namespace localfiles {

// The bounds of an account's copies (the last good game save aside): at most
// this many, and at most this many bytes together. The oldest go first; the
// newest copy is always kept, however large.
inline constexpr int kMaxBackupsPerAccount = 5;
inline constexpr int64_t kMaxBackupBytesPerAccount = int64_t{64} << 20;

// The name of the last good game save within an account's folder.
inline constexpr std::string_view kLastGoodGameSaveName = "last-good-game-save.lua";

// The folder of an account's copies: dataDir/backups/<account key>, the key
// (as the state file keys the account) with every character but ASCII
// letters, digits, '#', '.', '-' and '_' replaced by '_'.
std::string BackupDir(const std::string& dataDir, std::string_view accountKey);

// Why a copy was made; part of its name.
enum class BackupKind {
  kRewrite,  // the watcher's file before a rewrite
  kRestore,  // the file a restore replaced
};

// One copy in an account's folder.
struct Backup {
  std::string Name;  // "AmberVale-20270105-180412-rewrite.lua"
  std::string Path;
  int64_t Size = 0;
};

// Keeps bytes as a new copy in dir, named by the local time of at and kind
// (with "-2", "-3", ... after the kind when that name is taken), then removes
// the oldest copies beyond the bounds. Returns the new copy's path.
[[nodiscard]] base::Result<std::string> KeepBackup(const std::string& dir, std::string_view bytes, base::Time at,
                                                   BackupKind kind);

// The copies in dir, oldest first (by the time in their names, then their
// number); a missing dir has none. The last good game save is not among them.
[[nodiscard]] base::Result<std::vector<Backup>> ListBackups(const std::string& dir);

// Replaces the last good game save in dir with bytes; returns its path.
[[nodiscard]] base::Result<std::string> KeepLastGoodGameSave(const std::string& dir, std::string_view bytes);

}  // namespace localfiles
