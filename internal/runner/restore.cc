/*
 * Puts an earlier copy of an account's file back in place. FindRestoreAccount turns a folder name
 * or a full key into a target path and a backup folder, RestoreCopies lists that folder, and
 * RestoreBackup picks one copy by its listed name. Before writing, RestoreBackup refuses if a
 * program from one of the given roots runs, and keeps the present file as a further copy in the
 * same folder.
 */
#include "internal/runner/restore.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/file.h"
#include "internal/base/fingerprint.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/localfiles/state.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/wowroots.h"

namespace runner {

namespace {

// The version folder an account's file lies in: <dir>/WTF/Account/<account>/SavedVariables/AmberVale.lua.
std::string versionDirOf(const std::string& target) {
  std::string dir = target;
  // Five steps up drop the file name, SavedVariables, the account folder, Account and WTF:
  // /w/v/WTF/Account/ME/SavedVariables/AmberVale.lua gives /w/v.
  for (int i = 0; i < 5; ++i) dir = base::DirName(dir);
  return dir;
}

bool hasCopies(const std::string& dir) {
  // A folder that cannot be listed counts like an empty one here; its error shows only to those
  // who call RestoreCopies themselves.
  auto copies = RestoreCopies(dir);
  return copies && !copies->empty();
}

}  // namespace

const base::Error& ErrNoCopies() {
  static const base::Error err = base::Error::Sentinel("the account has no copy of its file");
  return err;
}

const base::Error& ErrUnknownCopy() {
  static const base::Error err = base::Error::Sentinel("no such copy of the account's file");
  return err;
}

const base::Error& ErrWoWRunning() {
  static const base::Error err = base::Error::Sentinel("a program from the wow folder runs");
  return err;
}

const base::Error& ErrAmbiguousAccount() {
  static const base::Error err = base::Error::Sentinel("the account folder is in several versions");
  return err;
}

std::string WoWRunningText(std::string_view executable) {
  return fmt::format(
      "WoW läuft noch ({}). Beende WoW zuerst: Das Spiel würde die wiederhergestellte Datei beim nächsten "
      "Speichern überschreiben.",
      executable);
}

std::vector<RestoreAccount> RestoreAccounts(const std::string& dataDir, const std::vector<std::string>& roots) {
  std::vector<RestoreAccount> accounts;
  for (const watcherclient::AccountSV& sv : watcherclient::DiscoverWoWRoots(roots, {}).Files()) {
    std::string key = localfiles::AccountEntryKey(sv.Account, sv.VersionDir);
    // Derived before key is moved into the record below.
    std::string dir = localfiles::BackupDir(dataDir, key);
    accounts.push_back({.Key = std::move(key), .Name = sv.Name(), .Target = sv.Path, .BackupDir = std::move(dir)});
  }
  return accounts;
}

base::Result<RestoreAccount> FindRestoreAccount(const std::string& dataDir, const std::vector<std::string>& roots,
                                                std::string_view account) {
  const std::string wanted = base::ToLowerASCII(base::TrimSpace(account));
  // A '|' marks the input as a full key; without one it is a plain account name.
  const bool byKey = wanted.find('|') != std::string::npos;
  std::vector<RestoreAccount> found;
  for (RestoreAccount& a : RestoreAccounts(dataDir, roots)) {
    // For a key without '|' find returns npos, and substr then keeps the whole key as the name.
    const std::string name = localfiles::accountStateKey(a.Key.substr(0, a.Key.find('|')));
    // The key the file has while its version folder is watched among others.
    const std::string versioned = localfiles::AccountEntryKey(name, versionDirOf(a.Target));
    // A plain name matches the account in every version folder, which is how several hits come
    // about; a key has to equal the file's present key or its versioned one.
    if (byKey ? wanted != a.Key && wanted != versioned : wanted != name) continue;
    std::string key = byKey ? wanted : a.Key;
    const std::string& other = key == name ? versioned : name;
    // Copies may lie under the plain or the versioned key, depending on which one the file had
    // when they were made. The other folder is taken only if the chosen one has no copies and the
    // other does, and the key then changes with it.
    if (!hasCopies(localfiles::BackupDir(dataDir, key)) && hasCopies(localfiles::BackupDir(dataDir, other)))
      key = other;
    a.BackupDir = localfiles::BackupDir(dataDir, key);
    a.Key = std::move(key);
    found.push_back(std::move(a));
  }
  // Several hits are not decided here: the error carries their keys, and a key is accepted as
  // input by this same function.
  if (found.size() > 1) {
    auto detail = std::make_shared<AmbiguousAccount>();
    for (const RestoreAccount& a : found) detail->Keys.push_back(a.Key);
    std::string message = fmt::format("{}: {}", ErrAmbiguousAccount().message(), fmt::join(detail->Keys, ", "));
    return std::unexpected(base::Error::WithCause(std::move(message), ErrAmbiguousAccount(), std::move(detail)));
  }
  if (!found.empty()) return std::move(found.front());
  // No file: where the one version folder of a plain wow_root has it.
  const std::string name(base::TrimSpace(account));
  // Name and target keep the spelling of the input, only trimmed, while wanted was lowered for
  // comparing. Whether copies exist is left to RestoreBackup, which answers with ErrNoCopies.
  const std::string key = localfiles::AccountEntryKey(name, "");
  return RestoreAccount{
      .Key = key,
      .Name = name,
      .Target = base::JoinPath(base::JoinPath(roots.empty() ? std::string() : roots.front(), "WTF", "Account", name),
                               "SavedVariables", "AmberVale.lua"),
      .BackupDir = localfiles::BackupDir(dataDir, key),
  };
}

base::Result<std::vector<RestoreCopy>> RestoreCopies(const std::string& dir) {
  auto backups = localfiles::ListBackups(dir);
  if (!backups) return std::unexpected(backups.error());
  std::vector<RestoreCopy> copies;
  // A copy whose fingerprint cannot be taken stays in the list, with a default Time.
  const auto at = [](const std::string& path) {
    auto fp = base::StatFingerprint(path);
    return fp ? base::Time::FromUnix(0, fp->mtimeNs) : base::Time();
  };
  for (const localfiles::Backup& b : *backups) {
    // The kind is read from the name alone: both x-restore.lua and x-restore-2.lua are kRestore,
    // and a name with neither pattern is kRewrite.
    copies.push_back({.Name = b.Name,
                      .Path = b.Path,
                      .Kind = b.Name.ends_with("-restore.lua") || b.Name.find("-restore-") != std::string::npos
                                  ? localfiles::BackupKind::kRestore
                                  : localfiles::BackupKind::kRewrite,
                      .At = at(b.Path)});
  }
  const std::string lastGood = base::JoinPath(dir, std::string(localfiles::kLastGoodGameSaveName));
  // Looked up by its fixed name and appended last; a folder without it is no error.
  if (base::Stat(lastGood)) {
    copies.push_back({.Name = std::string(localfiles::kLastGoodGameSaveName),
                      .Path = lastGood,
                      .LastGoodGameSave = true,
                      .At = at(lastGood)});
  }
  return copies;
}

base::Result<Restored> RestoreBackup(const RestoreAccount& account, std::string_view copy,
                                     const RestoreOptions& options) {
  auto copies = RestoreCopies(account.BackupDir);
  if (!copies) return std::unexpected(copies.error());
  if (copies->empty()) return std::unexpected(ErrNoCopies());
  // The name has to equal a listed one exactly, so only a file that RestoreCopies found can be
  // read as the copy.
  const auto chosen = std::ranges::find(*copies, copy, &RestoreCopy::Name);
  if (chosen == copies->end()) {
    return std::unexpected(base::Wrapf(ErrUnknownCopy(), "{}", std::string(copy)));
  }
  auto running = options.RunningExecutables ? options.RunningExecutables() : base::RunningExecutables();
  // A failed process listing ends the restore instead of passing for no running program.
  if (!running) return std::unexpected(base::Wrapf(running.error(), "look for wow running"));
  for (const std::string& root : options.WoWRoots) {
    const std::vector<std::string> under = base::ExecutablesUnder(*running, root);
    if (under.empty()) continue;
    auto detail = std::make_shared<WoWRunning>();
    detail->Executable = under.front();
    std::string message = fmt::format("{} ({})", ErrWoWRunning().message(), under.front());
    return std::unexpected(base::Error::WithCause(std::move(message), ErrWoWRunning(), std::move(detail)));
  }
  // Read into memory before KeepBackup writes to the same folder, so that the restore no longer
  // depends on what happens there.
  auto bytes = base::ReadFile(chosen->Path);
  if (!bytes) return std::unexpected(bytes.error());
  Restored done{.Copy = chosen->Path, .Target = account.Target};
  // The present file is kept before it is replaced, and a failure to read or keep it returns with
  // the target unchanged. Only a missing file lets the restore go on without a kept copy.
  if (auto current = base::ReadFileBytes(account.Target); current) {
    auto kept = localfiles::KeepBackup(account.BackupDir, current->view(),
                                       options.Now.IsZero() ? base::Time::Now() : options.Now,
                                       localfiles::BackupKind::kRestore);
    if (!kept) return std::unexpected(kept.error());
    done.Kept = *kept;
  } else if (!base::IsNotExist(current.error())) {
    return std::unexpected(current.error());
  }
  // Whatever the target held is a kRestore copy by now, so this restore can be undone by another
  // one that chooses it.
  if (auto written = watcherclient::atomicWriteFile(account.Target, *bytes); !written) {
    return std::unexpected(written.error());
  }
  return done;
}

}  // namespace runner
