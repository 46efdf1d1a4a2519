#include <windows.h>

#include "internal/base/file.h"
#include "internal/base/fingerprint.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"

namespace base {
namespace {

// 100-ns intervals since 1601-01-01 to ns since 1970-01-01.
constexpr int64_t kEpochDifference = 116444736000000000;  // in 100 ns
int64_t UnixNanoseconds(int64_t filetime) { return (filetime - kEpochDifference) * 100; }

int64_t FromFiletime(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

[[nodiscard]] Result<FileFingerprint> StatFingerprint(const std::string& path) {
  // Attributes only, every kind of sharing: the game may hold the file open
  // for writing or replace it while we look. Directories need backup
  // semantics to be opened at all.
  UniqueHandle h(CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             /*hTemplateFile=*/nullptr));
  if (!h) return std::unexpected(PathError("stat", path, LastSystemError()));

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) {
    return std::unexpected(PathError("stat", path, LastSystemError()));
  }
  FileFingerprint fp;
  fp.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  fp.mtimeNs = UnixNanoseconds(FromFiletime(info.ftLastWriteTime));
  fp.device = info.dwVolumeSerialNumber;
  fp.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // Some file systems (FAT, some network shares) have no stable file index.
  fp.hasIdentity = fp.inode != 0;
  if (!fp.hasIdentity) fp.device = 0;

  // The change time is only in the extended query; file systems without one
  // (FAT) report zero.
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) && basic.ChangeTime.QuadPart != 0) {
    fp.ctimeNs = UnixNanoseconds(basic.ChangeTime.QuadPart);
    fp.hasCtime = true;
  }
  return fp;
}

}  // namespace base
