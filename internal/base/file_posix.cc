/*
 * Carries out the file-system operations with POSIX calls, and a call that fails becomes an error
 * naming the operation and the path. The path functions stand alone; an opened file goes from the
 * local Open helper into a UniqueFd, which a File owns through its Handle. A File without a Handle
 * (default-made, moved from or closed) answers its I/O calls with bad_file_descriptor, while Close
 * succeeds on it and so may be called twice.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"

namespace base {

// Recurses upwards until a directory exists, then creates on the way back. With only a present,
// a/b/c asks for a/b, which asks for a and gets Ok; then a/b and a/b/c are made.
[[nodiscard]] Status MkdirAll(const std::string& path, int mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as one. Any failure here, not only a
  // missing path, goes on to mkdir, whose error is the one reported.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(PathError("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
  }
  std::string parent = DirName(path);
  // The current directory and the root need no creating, and a path that is its own parent would
  // recurse without end.
  if (parent != path && parent != "." && parent != "/") {
    RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  // Another thread or process may create the directory after the stat above, so EEXIST counts as
  // done.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", path, LastSystemError()));
  }
  return Ok();
}

[[nodiscard]] Status Chmod(const std::string& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(PathError("chmod", path, LastSystemError()));
  }
  return Ok();
}

[[nodiscard]] Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // The code is taken before the message is formatted, since later calls may overwrite errno.
    // PathError has room for one path only, so the message with both is built here and the code
    // kept in the cause.
    auto code = LastSystemError();
    return std::unexpected(
        Error::WithCause(fmt::format("rename {} {}: {}", from, to, code.message()), Error::FromErrorCode(code)));
  }
  return Ok();
}

// remove() unlinks a file and calls rmdir for a directory, so a directory with entries fails. A
// link is removed itself, not what it names.
[[nodiscard]] Status Remove(const std::string& path) {
  if (::remove(path.c_str()) != 0) return std::unexpected(PathError("remove", path, LastSystemError()));
  return Ok();
}

[[nodiscard]] Status SyncDir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(PathError("open", dir, LastSystemError()));
  int rc = ::fsync(fd.get());
  // errno means something only after a failure, so rc is tested before the code.
  auto code = LastSystemError();
  if (rc != 0 && code != std::errc::invalid_argument) {  // some file systems cannot sync directories
    return std::unexpected(PathError("sync", dir, code));
  }
  return Ok();
}

// The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits:
// 0100644 gives 0644.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, LastSystemError()));
  return FileInfo{.isDir = S_ISDIR(st.st_mode),
                  .size = static_cast<int64_t>(st.st_size),
                  .mode = static_cast<uint32_t>(st.st_mode & 07777)};
}

// For a link, isDir is false even if it names a directory, and size is the length of the target
// path it stores.
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, LastSystemError()));
  return FileInfo{.isDir = S_ISDIR(st.st_mode),
                  .isLink = S_ISLNK(st.st_mode),
                  .size = static_cast<int64_t>(st.st_size),
                  .mode = static_cast<uint32_t>(st.st_mode & 07777)};
}

struct File::Handle {
  UniqueFd fd;
};

// These are defaulted here and not in the header because destroying the unique_ptr needs Handle to
// be a complete type.
File::File() = default;
File::File(std::unique_ptr<Handle> handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

namespace {

// Opens `path` with `flags` (and `mode` for a file it creates).
[[nodiscard]] Result<UniqueFd> Open(const std::string& path, int flags, int mode) {
  // The mode matters only with O_CREAT, and the process's umask takes bits away from it.
  UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(mode)));
  if (!fd) return std::unexpected(PathError("open", path, LastSystemError()));
  return fd;
}

}  // namespace

Result<File> File::CreateExclusive(const std::string& path, int mode) {
  ASSIGN_OR_RETURN(UniqueFd fd, Open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  return File(std::make_unique<Handle>(std::move(fd)), path);
}

Result<File> File::OpenForAppend(const std::string& path, bool truncate, int mode) {
  // O_APPEND puts each write at the end of the file as it is then. With truncate the descriptor
  // writes from its own position, which starts at 0.
  ASSIGN_OR_RETURN(UniqueFd fd, Open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), mode));
  return File(std::make_unique<Handle>(std::move(fd)), path);
}

Result<File> File::OpenForRead(const std::string& path) {
  // O_NONBLOCK: opening a FIFO waits for a writer without it. It changes
  // nothing for a regular file, the only kind that is read.
  ASSIGN_OR_RETURN(UniqueFd fd, Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  // Asking the descriptor and not the path means the answer is about the very file that will be
  // read, even if the path is renamed meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PathError("stat", path, LastSystemError()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Wrapf(ErrNotRegularFile(), "open {}", path));
  return File(std::make_unique<Handle>(std::move(fd)), path);
}

Result<File> File::HoldAgainstWriters(const std::string&) { return File(); }

// Returns what one successful read gives, which may be less than size before the end of the file;
// only an interrupted call is repeated.
Result<size_t> File::Read(char* buf, size_t size) {
  if (!isOpen()) {
    return std::unexpected(PathError("read", path_, std::make_error_code(std::errc::bad_file_descriptor)));
  }
  for (;;) {
    ssize_t n = ::read(handle_->fd.get(), buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(PathError("read", path_, LastSystemError()));
  }
}

Status File::Write(std::string_view data) {
  if (!isOpen())
    return std::unexpected(PathError("write", path_, std::make_error_code(std::errc::bad_file_descriptor)));
  // write may take only part of the data: if 4 of 10 bytes go out, the next round offers the other
  // 6. After an error, earlier parts may already be in the file.
  while (!data.empty()) {
    ssize_t n = ::write(handle_->fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path_, LastSystemError()));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status File::Sync() {
  if (!isOpen()) return std::unexpected(PathError("sync", path_, std::make_error_code(std::errc::bad_file_descriptor)));
  if (::fsync(handle_->fd.get()) != 0) return std::unexpected(PathError("sync", path_, LastSystemError()));
  return Ok();
}

Status File::Close() {
  if (!isOpen()) return Ok();
  // Taking the handle out first makes the file count as closed even when close reports an error,
  // so the descriptor is not closed again. path_ stays for later messages.
  const std::unique_ptr<Handle> handle = std::move(handle_);
  if (auto code = handle->fd.Close()) return std::unexpected(PathError("close", path_, code));
  return Ok();
}

Result<int64_t> File::Size() const {
  if (!isOpen()) return std::unexpected(PathError("stat", path_, std::make_error_code(std::errc::bad_file_descriptor)));
  struct stat st {};
  if (::fstat(handle_->fd.get(), &st) != 0) return std::unexpected(PathError("stat", path_, LastSystemError()));
  return static_cast<int64_t>(st.st_size);
}

Status File::Seek(int64_t offset) {
  if (!isOpen()) return std::unexpected(PathError("seek", path_, std::make_error_code(std::errc::bad_file_descriptor)));
  if (::lseek(handle_->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(PathError("seek", path_, LastSystemError()));
  }
  return Ok();
}

// A size beyond the end extends the file with zero bytes. The descriptor's position does not move.
Status File::Truncate(int64_t size) {
  if (!isOpen())
    return std::unexpected(PathError("truncate", path_, std::make_error_code(std::errc::bad_file_descriptor)));
  if (::ftruncate(handle_->fd.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(PathError("truncate", path_, LastSystemError()));
  }
  return Ok();
}

}  // namespace base
