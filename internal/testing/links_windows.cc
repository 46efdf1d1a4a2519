#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/base/unique_handle.h"
#include "internal/testing/links.h"

namespace testing_util {
namespace {

namespace fs = std::filesystem;

// The reparse data of a mount point (junction): the common header and the
// mount-point part, followed by the substitute name and the print name, each
// ending in a null character.
struct MountPointHeader {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
};
static_assert(sizeof(MountPointHeader) == 16);

bool MakeJunction(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  const std::wstring print = fs::absolute(target, ec).wstring();
  if (ec || !fs::create_directory(link, ec)) return false;
  base::UniqueHandle h(CreateFileW(link.c_str(), GENERIC_WRITE, /*dwShareMode=*/0,
                                   /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   /*hTemplateFile=*/nullptr));
  bool made = false;
  if (h) {
    const std::wstring substitute = L"\\??\\" + print;
    const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
    const size_t printBytes = print.size() * sizeof(wchar_t);
    std::vector<char> buf(sizeof(MountPointHeader) + substituteBytes + printBytes + 2 * sizeof(wchar_t), '\0');
    MountPointHeader header{};
    header.tag = IO_REPARSE_TAG_MOUNT_POINT;
    header.dataLength = static_cast<WORD>(buf.size() - 8);  // all after tag, length and reserved
    header.substituteOffset = 0;
    header.substituteLength = static_cast<WORD>(substituteBytes);
    header.printOffset = static_cast<WORD>(substituteBytes + sizeof(wchar_t));
    header.printLength = static_cast<WORD>(printBytes);
    std::memcpy(buf.data(), &header, sizeof header);
    std::memcpy(buf.data() + sizeof header, substitute.data(), substituteBytes);
    std::memcpy(buf.data() + sizeof header + header.printOffset, print.data(), printBytes);
    DWORD returned = 0;
    made = DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()),
                           /*lpOutBuffer=*/nullptr, 0, &returned, /*lpOverlapped=*/nullptr) != 0;
  }
  h.Reset();
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

// Whether `link` is a reparse point that leads to a directory (Wine, for
// one, makes links it cannot open through).
bool LeadsToDirectory(const fs::path& link) {
  const DWORD attrs = GetFileAttributesW(link.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  base::UniqueHandle h(CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                   /*hTemplateFile=*/nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  return h && GetFileInformationByHandle(h.get(), &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Removes a link without touching what it leads to.
void RemoveLink(const fs::path& link) {
  if (!RemoveDirectoryW(link.c_str())) DeleteFileW(link.c_str());
}

}  // namespace

bool MakeDirectoryLink(const fs::path& target, const fs::path& link) {
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  if (ec) return false;
  if (CreateSymbolicLinkW(link.c_str(), absolute.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kAllowUnprivileged)) {
    if (LeadsToDirectory(link)) return true;
    RemoveLink(link);
  }
  if (MakeJunction(absolute, link)) {
    if (LeadsToDirectory(link)) return true;
    RemoveLink(link);
  }
  return false;
}

}  // namespace testing_util
