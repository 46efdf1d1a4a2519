#include "internal/base/atomic_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/fingerprint.h"
#include "internal/base/paths.h"
#include "internal/base/syserror.h"

namespace base {

Status AtomicReplaceFile(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  return AtomicReplaceFile(
      path, [&](const ContentWriter& write) { return write(data); }, options);
}

namespace {

// The file that a write to path replaces: path itself, or with through_links
// the file that a link at path names.
[[nodiscard]] Result<std::string> ReplacedFile(const std::string& path, const AtomicWriteOptions& options) {
  if (!options.throughLinks) return path;
  auto info = Lstat(path);
  if (!info || !info->isLink) return path;  // a missing path is created; its error, if any, comes later
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(PathFromUTF8(path), ec);
  if (ec) return std::unexpected(SystemError(fmt::format("resolve link {}", path), ec));
  return PathToUTF8(resolved);
}

// The permission bits of the temporary file: file_mode, or with
// keep_target_mode those of an existing target, readable and writable by its
// owner.
int TempMode(const std::string& target, const AtomicWriteOptions& options) {
  if (!options.keepTargetMode) return options.fileMode;
  auto info = Stat(target);
  if (!info || info->isDir) return options.fileMode;
  return static_cast<int>(info->mode & 0777) | 0600;
}

}  // namespace

Status AtomicReplaceFile(const std::string& linkOrPath, const ContentProducer& produce,
                         const AtomicWriteOptions& options) {
  auto step = [&](AtomicWriteStep s) -> Status { return options.inject ? options.inject(s) : Ok(); };
  ASSIGN_OR_RETURN(const std::string path, ReplacedFile(linkOrPath, options));
  const std::string dir = DirName(path);
  const int mode = TempMode(path, options);

  Status st = step(AtomicWriteStep::kCreateDir);
  if (st && options.createDir) {
    RETURN_IF_ERROR(options.createDir(dir));  // its error carries its own context
  } else {
    if (st) st = MkdirAll(dir, 0755);
    if (!st) return std::unexpected(Wrapf(st.error(), "create target dir {}", dir));
  }

  Result<File> file = std::unexpected(Error("not created"));
  if (st = step(AtomicWriteStep::kCreate); st) {
    file = File::CreateTemp(dir, options.tempPrefix, ".tmp", mode);
  }
  if (!st) file = std::unexpected(st.error());
  if (!file) return std::unexpected(Wrapf(file.error(), "create temp file in {}", dir));

  const std::string tmp = file->path();
  auto discard = [&](Error err) -> Status {
    (void)file->Close();
    (void)Remove(tmp);
    return std::unexpected(std::move(err));
  };
  if (options.keepTargetMode) {
    // The creation's mode passed the process's umask; the target's is exact.
    if (st = Chmod(tmp, mode); !st) return discard(st.error());
  }
  if (options.prepareTemp) {
    if (st = options.prepareTemp(tmp); !st) return discard(st.error());
  }
  if (st = step(AtomicWriteStep::kWrite); st) {
    st = produce([&](std::string_view piece) { return file->Write(piece); });
  }
  if (!st) return discard(Wrapf(st.error(), "write temp file"));
  if (st = step(AtomicWriteStep::kSync); st) st = file->Sync();
  if (!st) return discard(Wrapf(st.error(), "sync temp file"));
  if (st = step(AtomicWriteStep::kClose); st) st = file->Close();
  if (!st) return discard(Wrapf(st.error(), "close temp file"));
  // One try of the rename: the target held against writers when asked (a
  // missing target has nothing to hold), the caller's check, the rename.
  // The check's error ends the write; the others are the try's.
  std::optional<Error> refused;
  auto rename = [&]() -> Status {
    Result<File> hold = File();
    if (options.holdAgainstWriters) {
      hold = File::HoldAgainstWriters(path);
      if (!hold && IsNotExist(hold.error())) hold = File();
      if (!hold) return std::unexpected(hold.error());
    }
    if (options.beforeRename) {
      if (Status checked = options.beforeRename(path); !checked) {
        refused = checked.error();
        return checked;
      }
    }
    auto renameOnce = [&] {
      Status once = step(AtomicWriteStep::kRename);
      if (once) once = Rename(tmp, path);
      return once;
    };
    Status renamed = renameOnce();
    const bool held = hold->isOpen();
    // The hold ends after the rename: until then no writer gets in.
    (void)hold->Close();
    // A system whose rename cannot replace a file held open (Windows before
    // 10 1607, Wine, FAT) refuses it: the rename follows the hold's end at
    // once, a window as short as the check's without a hold.
    if (held && !renamed && IsFileBusy(renamed.error())) renamed = renameOnce();
    return renamed;
  };
  st = rename();
  for (Duration wait : kRenameRetryWaits) {
    if (st || refused || !IsFileBusy(st.error())) break;
    if (options.wait) {
      options.wait(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    st = rename();
  }
  if (refused) return discard(*refused);
  if (!st) return discard(Wrapf(st.error(), "rename {} -> {}", tmp, path));
  // Make the rename durable; the new content is in place either way.
  (void)SyncDir(dir);
  if (options.afterRename) return options.afterRename(path);
  return Ok();
}

namespace {

// temp_prefix + decimal digits + ".tmp", as File::CreateTemp names them.
bool IsTempName(std::string_view name, std::string_view tempPrefix) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with(tempPrefix) || !name.ends_with(kSuffix)) return false;
  if (name.size() <= tempPrefix.size() + kSuffix.size()) return false;
  const std::string_view number = name.substr(tempPrefix.size(), name.size() - tempPrefix.size() - kSuffix.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<StaleTempSweep> RemoveStaleTempFiles(const std::string& dir, std::string_view tempPrefix,
                                            const StaleTempOptions& options) {
  StaleTempSweep sweep;
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUTF8(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return sweep;
    return std::unexpected(SystemError(fmt::format("list {}", dir), ec));
  }
  const Time now = options.clock ? options.clock() : Time::Now();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = PathToUTF8(it->path().filename());
    if (!IsTempName(name, tempPrefix)) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = PathToUTF8(it->path());
    auto fingerprint = StatFingerprint(path);
    if (!fingerprint) continue;  // gone meanwhile, or not ours to judge
    const Duration age = now.Sub(Time::FromUnix(0, fingerprint->mtimeNs));
    if (age < options.minAge && age > -options.minAge) {
      sweep.sweepAgain = true;
      continue;
    }
    if (Status st = options.remove ? options.remove(path) : Remove(path); !st) {
      sweep.failed.push_back(Wrapf(st.error(), "remove stale temp file"));
      sweep.sweepAgain = true;
      continue;
    }
    sweep.removed.push_back(path);
  }
  if (ec) return std::unexpected(SystemError(fmt::format("list {}", dir), ec));
  return sweep;
}

}  // namespace base
