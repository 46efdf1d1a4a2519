/*
 * Carries out the file-system operations with Win32 calls, widening the UTF-8 paths for the
 * wide-character functions. An opened file passes from CreateFileW into a UniqueHandle, which a
 * File owns through its Handle; without one, I/O calls fail with ERROR_INVALID_HANDLE and Close
 * succeeds. The share flags of each open decide what others may do while the handle lives:
 * CreateExclusive and HoldAgainstWriters hold something back, the other opens share reading,
 * writing and deletion. Rename prefers the POSIX-style replacement and falls back to the older
 * move only where that is not supported.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"

namespace base {
namespace {

// Shared by Stat and Lstat; isLink stays false here, and Lstat sets it.
FileInfo InfoFrom(DWORD attrs, DWORD sizeHigh, DWORD sizeLow) {
  FileInfo info;
  info.isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  info.size = (static_cast<int64_t>(sizeHigh) << 32) | sizeLow;
  // The mode is derived from the read-only attribute alone, so it is 0444 or 0666 and says nothing
  // about execute bits or access lists.
  info.mode = (attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return info;
}

}  // namespace

// Recurses to the nearest existing directory and creates the missing ones on the way back. The
// mode is only handed down the recursion and has no effect.
[[nodiscard]] Status MkdirAll(const std::string& path, int mode) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return std::unexpected(PathError("mkdir", path, WindowsError(ERROR_DIRECTORY)));
  }
  std::string parent = DirName(path);
  // A path that is its own parent, as a root is, ends the recursion here.
  if (parent != path && parent != ".") {
    RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  // Someone else may create the directory after the attributes were read, so finding it there
  // counts as done.
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(PathError("mkdir", path, LastSystemError()));
  }
  return Ok();
}

[[nodiscard]] Status Chmod(const std::string& path, int mode) {
  std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(PathError("chmod", path, LastSystemError()));
  // The new value starts from the present attributes, so others such as hidden or archive survive.
  // Mode 0600 has the owner-write bit and clears read-only; 0400 lacks it and sets read-only.
  DWORD want =
      (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want != attrs && !SetFileAttributesW(w.c_str(), want)) {
    return std::unexpected(PathError("chmod", path, LastSystemError()));
  }
  return Ok();
}

namespace {

// FileRenameInfoEx (Windows 10 1607), which headers for older systems leave out.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// FILE_RENAME_INFO with its Flags member (Windows 10 1607), which older
// headers hide behind ReplaceIfExists.
struct RenameInfoEx {
  // The order and types of the members must match the system's structure, which reads this memory
  // directly. In a 64-bit build, 4 bytes of padding follow flags to align the handle.
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;  // in bytes
  // Only the first character is declared; the rest of the name runs on into the buffer allocated
  // behind the structure.
  WCHAR fileName[1];
};

// Renames from over to with POSIX semantics: the old file leaves its name at
// once, even while others hold it open sharing deletion. False with the
// error set; ERROR_INVALID_PARAMETER (or a file system's "not supported")
// means the system cannot.
bool RenamePosix(const std::wstring& from, const std::wstring& to) {
  // Renaming through a handle needs DELETE access to the file. Sharing everything lets the open
  // succeed beside others that have the file open, as long as they share deletion themselves.
  UniqueHandle h(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             /*hTemplateFile=*/nullptr));
  if (!h) return false;
  const DWORD nameBytes = static_cast<DWORD>(to.size() * sizeof(WCHAR));
  // The structure's own size plus the name leaves room for a zero after the name, and the vector
  // starts zero-filled. In a 64-bit build a 4-character name takes 24 + 8 = 32 bytes: it starts at
  // offset 20 and ends at 28.
  std::vector<char> buffer(sizeof(RenameInfoEx) + nameBytes);
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->rootDirectory = nullptr;
  info->fileNameLength = nameBytes;
  std::memcpy(info->fileName, to.data(), nameBytes);
  return SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Tells "this system or file system has no such rename" from a real failure. Access denied or a
// sharing violation must not be listed here, or Rename would retry with the older move and report
// that error instead.
bool RenameUnsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

[[nodiscard]] Status Rename(const std::string& from, const std::string& to) {
  const std::wstring wfrom = Widen(from);
  const std::wstring wto = Widen(to);
  bool renamed = RenamePosix(wfrom, wto);
  if (!renamed && RenameUnsupported(GetLastError())) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target would make the move fail. As
    // MOVEFILE_COPY_ALLOWED is not given, a move to another volume fails and is not turned into a
    // copy.
    renamed = MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!renamed) {
    // The code is saved before the message is formatted, because later calls may replace the
    // thread's last error.
    auto code = LastSystemError();
    return std::unexpected(
        Error::WithCause(fmt::format("rename {} {}: {}", from, to, code.message()), Error::FromErrorCode(code)));
  }
  return Ok();
}

[[nodiscard]] Status Remove(const std::string& path) {
  std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  // Files and directories need different calls. A link to a directory carries the directory
  // attribute too, so RemoveDirectoryW removes the link and leaves its target. A path whose
  // attributes cannot be read goes to DeleteFileW, which then supplies the error.
  BOOL ok = (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) ? RemoveDirectoryW(w.c_str())
                                                                                     : DeleteFileW(w.c_str());
  if (!ok) return std::unexpected(PathError("remove", path, LastSystemError()));
  return Ok();
}

// Windows has no call that flushes a directory. MOVEFILE_WRITE_THROUGH, which
// Rename passes, only promises that a move done as a copy and a delete (to
// another volume) is flushed before it returns; for a rename within one
// volume the file system decides when the new name reaches the disk (NTFS
// logs it in its journal soon after).
[[nodiscard]] Status SyncDir(const std::string&) { return Ok(); }

// The attributes of a path are those of a link itself; opening the path
// follows links (symbolic links and junctions) to what they name.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path) {
  // Asking for the attributes only, and not for the data, lets this open succeed even while
  // another program holds the file without sharing it.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS,  // needed to open a directory
                             /*hTemplateFile=*/nullptr));
  if (!h) return std::unexpected(PathError("stat", path, LastSystemError()));
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h.get(), &data)) return std::unexpected(PathError("stat", path, LastSystemError()));
  return InfoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
}

// Reads the attributes by name without opening the path, so a link in the last element is not
// followed. A junction comes out with both isDir and isLink set.
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return std::unexpected(PathError("lstat", path, LastSystemError()));
  }
  FileInfo info = InfoFrom(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow);
  info.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return info;
}

struct File::Handle {
  UniqueHandle h;
};

// Defaulted here, where Handle is complete, because the unique_ptr member has to be able to
// destroy it. A moved-from File has a null handle_ and so is not open.
File::File() = default;
File::File(std::unique_ptr<Handle> handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}
File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

Result<File> File::CreateExclusive(const std::string& path, int mode) {
  // The read-only attribute binds later opens, not the handle that creates the file, so even with
  // mode 0400 the returned File can be written.
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // CREATE_NEW makes the check for an existing name and the creation one step. Only reading is
  // shared, so the file must be closed before Rename or Remove can take it: both need others to
  // share deletion.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, attrs, nullptr));
  if (!h) return std::unexpected(PathError("open", path, LastSystemError()));
  return File(std::make_unique<Handle>(std::move(h)), path);
}

Result<File> File::OpenForAppend(const std::string& path, bool truncate, int mode) {
  (void)mode;
  // FILE_APPEND_DATA without the right to write data makes the system put each write at the end of
  // the file, wherever the position is. GENERIC_WRITE writes from the handle's position, which
  // starts at 0 in the emptied file.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), truncate ? GENERIC_WRITE : FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             truncate ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(PathError("open", path, LastSystemError()));
  return File(std::make_unique<Handle>(std::move(h)), path);
}

Result<File> File::OpenForRead(const std::string& path) {
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             /*hTemplateFile=*/nullptr));
  if (!h) return std::unexpected(PathError("open", path, LastSystemError()));
  // A device (NUL, CON, COM1) or a pipe opens like a file; only a file on a
  // disk is read.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::unexpected(Wrapf(ErrNotRegularFile(), "open {}", path));
  // A folder on a disk also has the type FILE_TYPE_DISK, so the directory attribute is looked at
  // separately. The handle is asked and not the path, so a rename in between cannot change the
  // answer.
  BY_HANDLE_FILE_INFORMATION data{};
  if (!GetFileInformationByHandle(h.get(), &data)) return std::unexpected(PathError("stat", path, LastSystemError()));
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(Wrapf(ErrNotRegularFile(), "open {}", path));
  }
  return File(std::make_unique<Handle>(std::move(h)), path);
}

Result<File> File::HoldAgainstWriters(const std::string& path) {
  // GENERIC_READ matters although nothing need be read: an open for attributes alone takes no part
  // in the sharing checks and would hold nobody back. The hold ends when the returned File is
  // closed or destroyed, so the caller has to keep it.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             /*hTemplateFile=*/nullptr));
  if (!h) return std::unexpected(PathError("open", path, LastSystemError()));
  return File(std::make_unique<Handle>(std::move(h)), path);
}

Result<size_t> File::Read(char* buf, size_t size) {
  if (!isOpen()) return std::unexpected(PathError("read", path_, WindowsError(ERROR_INVALID_HANDLE)));
  // ReadFile counts in 32 bits, so a request is capped at 1 GiB. Casting a size of 4 GiB directly
  // would give 0, and the empty read would look like the end of the file.
  const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD n = 0;
  // The leading :: picks the system's function; plain ReadFile would find base::ReadFile first. At
  // the end of a file the call succeeds with n at 0.
  if (!::ReadFile(handle_->h.get(), buf, chunk, &n, /*lpOverlapped=*/nullptr)) {
    return std::unexpected(PathError("read", path_, LastSystemError()));
  }
  return static_cast<size_t>(n);
}

Status File::Write(std::string_view data) {
  if (!isOpen()) return std::unexpected(PathError("write", path_, WindowsError(ERROR_INVALID_HANDLE)));
  while (!data.empty()) {
    // The same 32-bit limit applies to writing, so 3 GiB goes out in at least three rounds. The
    // loop advances by n, the count really written, and empty data makes no call at all.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(handle_->h.get(), data.data(), chunk, &n, nullptr)) {
      return std::unexpected(PathError("write", path_, LastSystemError()));
    }
    data.remove_prefix(n);
  }
  return Ok();
}

Status File::Sync() {
  if (!isOpen()) return std::unexpected(PathError("sync", path_, WindowsError(ERROR_INVALID_HANDLE)));
  // The system flushes only a handle with write access, so Sync fails on a File from OpenForRead.
  if (!FlushFileBuffers(handle_->h.get())) return std::unexpected(PathError("sync", path_, LastSystemError()));
  return Ok();
}

Status File::Close() {
  if (!isOpen()) return Ok();
  // The handle leaves the member before it is closed, so the File counts as closed whatever the
  // system answers, and its destructor has nothing left to close.
  const std::unique_ptr<Handle> handle = std::move(handle_);
  if (auto code = handle->h.Close()) return std::unexpected(PathError("close", path_, code));
  return Ok();
}

Result<int64_t> File::Size() const {
  if (!isOpen()) return std::unexpected(PathError("stat", path_, WindowsError(ERROR_INVALID_HANDLE)));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_->h.get(), &size)) return std::unexpected(PathError("stat", path_, LastSystemError()));
  return static_cast<int64_t>(size.QuadPart);
}

Status File::Seek(int64_t offset) {
  if (!isOpen()) return std::unexpected(PathError("seek", path_, WindowsError(ERROR_INVALID_HANDLE)));
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  // A position past the end is accepted, a negative one fails. On a file opened for appending this
  // does not change where writes go.
  if (!SetFilePointerEx(handle_->h.get(), distance, /*lpNewFilePointer=*/nullptr, FILE_BEGIN)) {
    return std::unexpected(PathError("seek", path_, LastSystemError()));
  }
  return Ok();
}

Status File::Truncate(int64_t size) {
  if (!isOpen()) return std::unexpected(PathError("truncate", path_, WindowsError(ERROR_INVALID_HANDLE)));
  // A handle opened for appending only may not set the end of its file; a
  // second one to the same file may.
  UniqueHandle h(CreateFileW(Widen(path_).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             /*hTemplateFile=*/nullptr));
  if (!h.valid()) return std::unexpected(PathError("truncate", path_, LastSystemError()));
  // The new end is passed as a value and not taken from a file position, so the position of
  // handle_ stays as it was. A size beyond the present end extends the file.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h.get(), FileEndOfFileInfo, &end, sizeof end)) {
    return std::unexpected(PathError("truncate", path_, LastSystemError()));
  }
  return Ok();
}

}  // namespace base
