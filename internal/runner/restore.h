// Putting a copy of an account's AmberVale.lua back (backups.h keeps them):
// the tray's "Sicherung wiederherstellen …" and `ambervale-svtool restore`
// both go through RestoreBackup.
//
//   auto account = FindRestoreAccount(dataDir, roots, "12345678#1");
//   auto copies = RestoreCopies(account->BackupDir);
//   auto done = RestoreBackup(*account, copies->back().Name, {.WoWRoots = roots});
//
// A restore happens only while no program from the WoW folders runs (the
// game would overwrite the file at its next save); the processes are looked
// at, never ended. The file it replaces is kept as a copy first.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/walltime.h"
#include "internal/localfiles/backups.h"

namespace runner {

// An account's file as the watcher keys it, and the folder of its copies.
struct RestoreAccount {
  std::string Key;        // the account's state key (AccountEntryKey), which names its folder of copies
  std::string Name;       // as the player sees it: "12345678#1 (Classic)"
  std::string Target;     // its AmberVale.lua
  std::string BackupDir;  // its folder of copies
};

// The accounts' files below the WoW folders (wow_root, then extra_wow_roots),
// keyed as the watcher keys them while it watches exactly these folders, in
// the watcher's order. A file that is gone is not among them.
std::vector<RestoreAccount> RestoreAccounts(const std::string& dataDir, const std::vector<std::string>& roots);

// The account that `account` names below the WoW folders: its key as the
// watcher writes it ("12345678#1", "12345678#1|c:\games\world of
// warcraft\_classic_"), or its folder name when only one version holds it.
// Its folder of copies is the one of its key; where that holds none, the
// one of its other form (the key it had while the folders were configured
// otherwise), when that holds copies. An account without a file is taken
// from the folder name (<root>/WTF/Account/<account>), as the one version
// folder of a plain wow_root has it. Fails with ErrAmbiguousAccount (with
// AmbiguousAccount) when the folder name is found in several versions.
[[nodiscard]] base::Result<RestoreAccount> FindRestoreAccount(const std::string& dataDir,
                                                              const std::vector<std::string>& roots,
                                                              std::string_view account);

// One copy a restore can put back.
struct RestoreCopy {
  std::string Name;  // its file name, which a restore is given
  std::string Path;
  bool LastGoodGameSave = false;
  localfiles::BackupKind Kind = localfiles::BackupKind::kRewrite;  // of a copy that is not the last good game save
  base::Time At;                                                   // when it was written (its modification time)
};

// The copies in dir: ListBackups' copies, oldest first, then the last good
// game save when there is one.
[[nodiscard]] base::Result<std::vector<RestoreCopy>> RestoreCopies(const std::string& dir);

struct RestoreOptions {
  // The WoW folders; a program running from below one refuses the restore.
  std::vector<std::string> WoWRoots;
  // The executables running now; null: base::RunningExecutables.
  std::function<base::Result<std::vector<std::string>>()> RunningExecutables;
  // The time the copy of the replaced file is named by; zero: now.
  base::Time Now;
};

// What a restore did.
struct Restored {
  std::string Copy;    // the copy put back
  std::string Target;  // the file it replaced
  std::string Kept;    // the copy of the replaced file; empty: there was no file
};

// Puts the copy named `copy` (a name from RestoreCopies) of the account's
// file back: keeps the file there as a "-restore" copy, then replaces it
// atomically with the copy's bytes, as the watcher's rewrites replace it. Fails
// with ErrNoCopies, ErrUnknownCopy or ErrWoWRunning (with WoWRunning)
// before anything is written.
[[nodiscard]] base::Result<Restored> RestoreBackup(const RestoreAccount& account, std::string_view copy,
                                                   const RestoreOptions& options);

// The account has no copy to put back.
const base::Error& ErrNoCopies();
// The copy asked for is none of the account's.
const base::Error& ErrUnknownCopy();
// A program from a WoW folder runs.
const base::Error& ErrWoWRunning();
struct WoWRunning : base::ErrorDetail {
  std::string Executable;  // the first of them
};
// The folder name is an account in several versions.
const base::Error& ErrAmbiguousAccount();
struct AmbiguousAccount : base::ErrorDetail {
  std::vector<std::string> Keys;  // the keys that name them
};

// The refusal while WoW runs, in German, for the player (without line end).
std::string WoWRunningText(std::string_view executable);

}  // namespace runner
