#include "internal/base/atomic_file.h"

#include <filesystem>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/paths.h"

namespace base {

Status AtomicReplaceFile(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  return AtomicReplaceFile(
      path, [&](const ContentWriter& write) { return write(data); }, options);
}

Status AtomicReplaceFile(const std::string& path, const ContentProducer& produce, const AtomicWriteOptions& options) {
  auto step = [&](AtomicWriteStep s) -> Status { return options.inject ? options.inject(s) : Ok(); };
  const std::string dir = DirName(path);

  Status st = step(AtomicWriteStep::kCreateDir);
  if (st && options.create_dir) {
    RETURN_IF_ERROR(options.create_dir(dir));  // its error carries its own context
  } else {
    if (st) st = MkdirAll(dir, 0755);
    if (!st) return std::unexpected(Wrapf(st.error(), "create target dir {}", dir));
  }

  Result<File> file = std::unexpected(Error("not created"));
  if (st = step(AtomicWriteStep::kCreate); st) {
    file = File::CreateTemp(dir, options.temp_prefix, ".tmp", options.file_mode);
  }
  if (!st) file = std::unexpected(st.error());
  if (!file) return std::unexpected(Wrapf(file.error(), "create temp file in {}", dir));

  const std::string tmp = file->path();
  auto discard = [&](Error err) -> Status {
    (void)file->Close();
    (void)Remove(tmp);
    return std::unexpected(std::move(err));
  };
  if (options.prepare_temp) {
    if (st = options.prepare_temp(tmp); !st) return discard(st.error());
  }
  if (st = step(AtomicWriteStep::kWrite); st) {
    st = produce([&](std::string_view piece) { return file->Write(piece); });
  }
  if (!st) return discard(Wrapf(st.error(), "write temp file"));
  if (st = step(AtomicWriteStep::kSync); st) st = file->Sync();
  if (!st) return discard(Wrapf(st.error(), "sync temp file"));
  if (st = step(AtomicWriteStep::kClose); st) st = file->Close();
  if (!st) return discard(Wrapf(st.error(), "close temp file"));
  if (options.before_rename) {
    if (st = options.before_rename(path); !st) return discard(st.error());
  }
  if (st = step(AtomicWriteStep::kRename); st) st = Rename(tmp, path);
  if (!st) return discard(Wrapf(st.error(), "rename {} -> {}", tmp, path));
  // Make the rename durable; the new content is in place either way.
  (void)SyncDir(dir);
  if (options.after_rename) return options.after_rename(path);
  return Ok();
}

Result<std::vector<std::string>> RemoveStaleTempFiles(const std::string& dir, std::string_view temp_prefix) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(PathFromUTF8(dir), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return removed;
    return std::unexpected(Wrapf(Error::FromErrorCode(ec), "list {}", dir));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = PathToUTF8(it->path().filename());
    if (!name.starts_with(temp_prefix) || !name.ends_with(".tmp") || name.size() < temp_prefix.size() + 4) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string path = PathToUTF8(it->path());
    if (Status st = Remove(path); !st) return std::unexpected(Wrapf(st.error(), "remove stale temp file"));
    removed.push_back(path);
  }
  if (ec) return std::unexpected(Wrapf(Error::FromErrorCode(ec), "list {}", dir));
  return removed;
}

}  // namespace base
