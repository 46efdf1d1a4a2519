// Thin, error-returning wrappers over the file-system operations the program
// needs, with one implementation per platform (file_posix.cc,
// file_windows.cc). Paths are UTF-8 strings on every platform. Errors carry
// the operation, the path and the system's description
// ("open /x/state.json: No such file or directory") and keep the system code
// as a SystemErrorDetail, so IsNotExist() recognises a missing file.
// The functions are thread-safe; a File object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/large_block.h"

namespace base {

// The bytes of a whole file, held in a large block (large_block.h) so that a
// large file costs neither a copy nor a string's zero-filling. Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { freeLargeBlock(block_); }

  const char* data() const { return static_cast<const char*>(block_.data); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  friend Result<FileBytes> ReadFileBytes(const std::string& path);
  LargeBlock block_;
  size_t size_ = 0;
};

// The most bytes ReadFileBytes reads from one file: far above any file the
// program reads (a SavedVariables file of years of play takes a few
// megabytes), and small enough that a file without end (a sparse file, a
// device) costs neither minutes nor gigabytes.
inline constexpr int64_t kMaxReadFileBytes = int64_t{256} << 20;

// The refusals of OpenForRead and ReadFileBytes, recognisable with Error::Is
// through the path's context.
const Error& ErrNotRegularFile();  // "not a regular file": a directory, FIFO, device, socket
const Error& ErrFileTooLarge();    // "file larger than the read limit of 256 MiB"

// Reads a whole file, to its end at the time of reading (a file that grows
// or shrinks meanwhile gives what was there when each piece was read). Only
// a regular file is read (OpenForRead), and only up to kMaxReadFileBytes: a
// larger one fails with ErrFileTooLarge ("size <n> of <path>: ..."), before
// anything is read when its size shows it. The file is opened for reading
// only and, on Windows, shares reading, writing and deletion, so that a
// reader never keeps another program from replacing the file by rename.
[[nodiscard]] Result<FileBytes> ReadFileBytes(const std::string& path);
// ReadFileBytes as a std::string, for small files.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Creates a directory and any missing parents with the given permission bits
// (ignored where the platform has none). An existing directory is fine.
[[nodiscard]] Status MkdirAll(const std::string& path, int mode);

// Sets permission bits. On Windows only the owner-write bit has an effect (it
// clears or sets the read-only attribute).
[[nodiscard]] Status Chmod(const std::string& path, int mode);

// Renames `from` to `to`, replacing an existing file at `to` in one step.
// On Windows the replacement has POSIX semantics where the system offers
// them (Windows 10 1607 and later, NTFS), so that it succeeds even while
// `to` is open with deletion shared; elsewhere a target open at all makes
// it fail with access denied.
[[nodiscard]] Status Rename(const std::string& from, const std::string& to);

// Removes a file (or an empty directory).
[[nodiscard]] Status Remove(const std::string& path);

// Flushes a directory's entries to stable storage, so that a rename into it
// survives a power cut. A no-op where the platform has no such operation.
[[nodiscard]] Status SyncDir(const std::string& dir);

struct FileInfo {
  bool isDir = false;
  // A symbolic link, or on Windows any reparse point (a junction too); set
  // by Lstat only.
  bool isLink = false;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits (POSIX)
};
// Status of a path, following links: a link to a directory is a directory,
// a link to a file has the file's size; a dangling link does not exist.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);
// Status of a path itself, not following a link in its last element: a link
// has is_link set (is_dir tells, on Windows only, whether it is a directory
// link).
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);

// An open file; closed on destruction if Close was not called (and so when
// another file is moved into it).
class File {
 public:
  File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates a new file that must not exist yet, opened for writing.
  [[nodiscard]] static Result<File> CreateExclusive(const std::string& path, int mode);
  // Creates a new file in `dir` named prefix + random decimal number + suffix
  // (exclusive creation; another number is tried when the name exists).
  [[nodiscard]] static Result<File> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                               int mode);
  // Opens a file for appending (creating it with `mode` when missing), or
  // truncated to empty when `truncate` is set.
  [[nodiscard]] static Result<File> OpenForAppend(const std::string& path, bool truncate, int mode);
  // Opens an existing regular file for reading (sharing as ReadFileBytes
  // describes). The open never waits (a FIFO without a writer does not hold
  // it up); anything but a regular file, as the opened handle tells, fails
  // with ErrNotRegularFile ("open <path>: not a regular file").
  [[nodiscard]] static Result<File> OpenForRead(const std::string& path);
  // Holds an existing file against writers for as long as the result stays
  // open: on Windows the file is opened for reading, sharing reading and
  // deletion but not writing, so that no other program can open it for
  // writing meanwhile (a program that has it open for writing already makes
  // this fail with a sharing violation, IsFileBusy), while a rename over it
  // still may replace it. POSIX has no such sharing: the result is a File
  // that is not open, and nothing is held.
  [[nodiscard]] static Result<File> HoldAgainstWriters(const std::string& path);

  // Reads up to `size` bytes into `buf`; 0 at the end of the file.
  [[nodiscard]] Result<size_t> Read(char* buf, size_t size);
  [[nodiscard]] Status Write(std::string_view data);
  [[nodiscard]] Status Sync();
  [[nodiscard]] Status Close();
  [[nodiscard]] Result<int64_t> Size() const;
  // Moves the read/write position to `offset` bytes from the start.
  [[nodiscard]] Status Seek(int64_t offset);
  // Cuts the file to its first `size` bytes; a file opened for appending
  // goes on at the new end.
  [[nodiscard]] Status Truncate(int64_t size);

  bool isOpen() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  // The open file's owner, a UniqueFd (file_posix.cc) or a UniqueHandle
  // (file_windows.cc); none while the file is not open.
  struct Handle;
  File(std::unique_ptr<Handle> handle, std::string path);
  std::unique_ptr<Handle> handle_;
  std::string path_;
};

// A system error for operation `op` on `path` ("open /x: <description>").
Error PathError(std::string_view op, std::string_view path, std::error_code code);

}  // namespace base
