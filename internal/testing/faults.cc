/*
 * Maps each WriteFault to the calls that apply it, undo it and run code under it. The two disk
 * faults bind on the calling thread too, but kAccessDenied binds only inside
 * WithoutAccessOverride, so writes meant to fail go through UnderFault, between StartFault and
 * EndFault.
 */
#include "internal/testing/faults.h"

#include "internal/base/paths.h"

namespace testing_util {

// Allocated once and never deleted, so the reference stays valid even while other statics are
// destroyed at exit.
const base::Error& ErrFaultUnavailable() {
  static const base::Error* const err = new base::Error(base::Error::Sentinel("file-system fault unavailable"));
  return *err;
}

std::string SmallDisk::Join(std::string_view name) const { return base::PathToUTF8(path_ / base::PathFromUTF8(name)); }

base::Status StartFault(WriteFault fault, SmallDisk& disk, const std::filesystem::path& folder) {
  switch (fault) {
    case WriteFault::kDiskFull:
      return disk.Fill();
    case WriteFault::kReadOnly:
      return disk.SetReadOnly(true);
    case WriteFault::kAccessDenied: {
      // Readable by all, as a shared folder is; writable by its owner only.
      namespace fs = std::filesystem;
      std::error_code ec;
      // The mode is set while the folder is still ours; once it is given away, chmod would need a
      // privilege.
      fs::permissions(folder,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      ec);
      if (ec) return std::unexpected(base::Wrapf(base::Error::FromErrorCode(ec), "chmod {}", folder.string()));
      // An empty function probes whether the overrides can be dropped, so a refusal returns before
      // the folder changes owner.
      RETURN_IF_ERROR(WithoutAccessOverride([] {}));
      return OwnByOtherUser(folder);
    }
  }
  return base::Ok();
}

base::Status EndFault(WriteFault fault, SmallDisk& disk, const std::filesystem::path& folder) {
  switch (fault) {
    case WriteFault::kDiskFull:
      return disk.Free();
    case WriteFault::kReadOnly:
      return disk.SetReadOnly(false);
    case WriteFault::kAccessDenied:
      // Only the ownership comes back; the 0755 mode from StartFault stays.
      return OwnByOtherUser(folder, false);
  }
  return base::Ok();
}

base::Status UnderFault(WriteFault fault, const std::function<void()>& fn) {
  if (fault == WriteFault::kAccessDenied) return WithoutAccessOverride(fn);
  fn();
  return base::Ok();
}

std::vector<std::string> AtomicTempFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const std::string& name : ListDir(dir)) {
    if (name.starts_with(".ambervale-") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

}  // namespace testing_util
