/*
 * Keeps dated copies of a file in one folder per account and prunes the oldest. File names are the
 * only record: there is no index, so the time stamp and number parsed back out of each name decide
 * what counts as a copy and which is older. Keeping a copy lists the folder to find a free name,
 * writes the file, then lists again to apply the bounds. The last good game save shares the folder
 * under a name the parser refuses, so the pruning never sees it.
 */
#include "internal/localfiles/backups.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/syserror.h"
#include "internal/localfiles/acl.h"

namespace localfiles {

namespace {

constexpr std::string_view kPrefix = "AmberVale-";
constexpr std::string_view kSuffix = ".lua";
constexpr size_t kStampLen = 15;  // YYYYMMDD-hhmmss

std::string_view KindName(BackupKind kind) { return kind == BackupKind::kRestore ? "restore" : "rewrite"; }

// The order of a copy's name: its time stamp and its number (1 without one);
// nullopt for a name that is not a copy's.
std::optional<std::tuple<std::string, int>> NameOrder(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // At least one character must follow the stamp and its dash. The kind itself is not checked, so
  // other words in its place are listed too.
  if (rest.size() <= kStampLen + 1 || rest[kStampLen] != '-') return std::nullopt;
  const std::string_view stamp = rest.substr(0, kStampLen);
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8 ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) return std::nullopt;
  }
  rest.remove_prefix(kStampLen + 1);
  int number = 1;
  // "rewrite" has no dash and keeps number 1, while "rewrite-2" gives 2. At most five digits are
  // taken, so the value cannot overflow an int.
  if (const size_t dash = rest.rfind('-'); dash != std::string_view::npos) {
    int parsed = 0;
    const std::string_view digits = rest.substr(dash + 1);
    bool allDigits = !digits.empty() && digits.size() < 6;
    for (char c : digits) {
      allDigits = allDigits && c >= '0' && c <= '9';
      if (allDigits) parsed = parsed * 10 + (c - '0');
    }
    if (allDigits) number = parsed;
  }
  return std::tuple{std::string(stamp), number};
}

std::string Stamp(base::Time at) {
  const base::Time local = at.Local();
  // Adding the zone's offset to the Unix seconds makes the formatter, which prints UTC, show local
  // wall-clock time.
  const auto seconds = std::chrono::sys_seconds(std::chrono::seconds(local.Unix() + local.OffsetSeconds()));
  return fmt::format("{:%Y%m%d-%H%M%S}", seconds);
}

}  // namespace

std::string BackupDir(const std::string& dataDir, std::string_view accountKey) {
  std::string name(accountKey);
  for (char& c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' ||
                      c == '.' || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  // "." and ".." pass the character filter but would name the backups folder itself or its parent,
  // and an empty key would give no folder of its own.
  if (name.empty() || name == "." || name == "..") name = "_" + name;
  return base::JoinPath(base::JoinPath(dataDir, "backups"), name);
}

base::Result<std::vector<Backup>> ListBackups(const std::string& dir) {
  std::vector<Backup> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(base::PathFromUTF8(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return found;
    return std::unexpected(base::SystemError(fmt::format("list {}", dir), ec));
  }
  // A failed increment ends the loop with ec set, which is tested below. A successful one clears
  // ec, so an error from a single entry does not outlast that entry.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = base::PathToUTF8(it->path().filename());
    if (!NameOrder(name) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto size = it->file_size(ec);
    if (ec) continue;  // gone meanwhile
    found.push_back({name, base::PathToUTF8(it->path()), static_cast<int64_t>(size)});
  }
  if (ec) return std::unexpected(base::SystemError(fmt::format("list {}", dir), ec));
  // The dereference holds because names without an order were skipped above. Stamps have a fixed
  // width, so comparing them as text follows time; numbers compare as integers, so 10 comes after
  // 2.
  std::ranges::sort(found, {}, [](const Backup& b) { return *NameOrder(b.Name); });
  return found;
}

base::Result<std::string> KeepBackup(const std::string& dir, std::string_view bytes, base::Time at, BackupKind kind) {
  auto existing = ListBackups(dir);
  if (!existing) return std::unexpected(existing.error());
  const std::string base = fmt::format("{}{}-{}", kPrefix, Stamp(at), KindName(kind));
  std::string name = fmt::format("{}{}", base, kSuffix);
  for (int n = 2; std::ranges::any_of(*existing, [&](const Backup& b) { return b.Name == name; }); ++n) {
    name = fmt::format("{}-{}{}", base, n, kSuffix);
  }
  const std::string path = base::JoinPath(dir, name);
  // Writing comes before any removal, so a failed write costs no older copy.
  if (auto written = atomicWritePrivateFile(path, bytes); !written) {
    return std::unexpected(base::Wrapf(written.error(), "keep copy {}", path));
  }
  // The bounds, the new copy counted and always kept.
  auto kept = ListBackups(dir);
  if (!kept) return std::unexpected(kept.error());
  int64_t total = 0;
  for (const Backup& b : *kept) total += b.Size;
  size_t count = kept->size();
  for (const Backup& b : *kept) {
    // If the local clock was set back, the new copy may not sort last, so it is recognised by path
    // and not by position.
    if (b.Path == path) continue;
    // Copies of 32 MiB, 32 MiB and 10 bytes exceed 64 MiB by 10 bytes: the first goes, and the
    // remaining two fit.
    if (count <= static_cast<size_t>(kMaxBackupsPerAccount) && total <= kMaxBackupBytesPerAccount) break;
    // An error here is returned although the new copy is already on disk.
    if (auto removed = base::Remove(b.Path); !removed) {
      return std::unexpected(base::Wrapf(removed.error(), "remove old copy {}", b.Path));
    }
    --count;
    total -= b.Size;
  }
  return path;
}

base::Result<std::string> KeepLastGoodGameSave(const std::string& dir, std::string_view bytes) {
  const std::string path = base::JoinPath(dir, std::string(kLastGoodGameSaveName));
  if (auto written = atomicWritePrivateFile(path, bytes); !written) {
    return std::unexpected(base::Wrapf(written.error(), "keep last good game save {}", path));
  }
  return path;
}

}  // namespace localfiles
