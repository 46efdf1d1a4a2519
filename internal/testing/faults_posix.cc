#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/testing/faults.h"

namespace testing_util {
namespace {

namespace fs = std::filesystem;

base::Error errnoError(std::string_view what, int err = errno) { return base::SystemError(what, base::ErrnoCode(err)); }

// A refusal for lack of privileges becomes ErrFaultUnavailable.
base::Error refusal(std::string_view what, int err = errno) {
  if (err == EPERM || err == EACCES || err == ENOSYS) {
    return base::Error::WithCause(fmt::format("{}: {}", what, base::ErrnoCode(err).message()), ErrFaultUnavailable());
  }
  return errnoError(what, err);
}

// The capabilities that let an administrator past permission bits and
// ownership.
constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
                              CAP_CHOWN,        CAP_FSETID,          CAP_LINUX_IMMUTABLE};

// Drops kOverrides from the calling thread's bounding set (so that programs
// it starts do not regain them) and from its effective set.
[[nodiscard]] base::Status dropOverrides() {
  for (int cap : kOverrides) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return std::unexpected(refusal("drop bound"));
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(refusal("capget"));
  for (int cap : kOverrides) {
    data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].permitted &= ~CAP_TO_MASK(cap);
    data[CAP_TO_INDEX(cap)].inheritable &= ~CAP_TO_MASK(cap);
  }
  // The raw call changes this thread alone, unlike libc's set*id wrappers.
  if (::syscall(SYS_capset, &header, data) != 0) return std::unexpected(refusal("capset"));
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(uint64_t bytes) {
  std::unique_ptr<SmallDisk> disk(new SmallDisk());
  disk->path_ = disk->dir_.path() / "disk";
  std::error_code ec;
  fs::create_directory(disk->path_, ec);
  if (ec) return std::unexpected(base::Wrapf(base::Error::FromErrorCode(ec), "create mount point"));
  const std::string options = fmt::format("size={},mode=0755", bytes);
  if (::mount("tmpfs", disk->path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return std::unexpected(refusal(fmt::format("mount tmpfs at {}", disk->path_.string())));
  }
  disk->mounted_ = true;
  return disk;
}

SmallDisk::~SmallDisk() {
  // Detached even while a file in it is still open; TempDir then removes the
  // empty mount point.
  for (int mounts = (mounted_ ? 1 : 0) + (readOnly_ ? 1 : 0); mounts > 0; --mounts) {
    if (::umount2(path_.c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "unmount " << path_ << ": " << std::generic_category().message(errno);
      return;
    }
  }
}

base::Status SmallDisk::Fill() {
  const std::string filler = Join(kSmallDiskFiller);
  base::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errnoError("open " + filler));
  // Large pieces first, then single bytes for the last partly used page.
  const std::string block(1 << 16, 'f');
  for (size_t piece : {block.size(), size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd.get(), block.data(), piece);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSPC) break;
      return std::unexpected(errnoError("write " + filler));
    }
  }
  return base::Ok();
}

base::Status SmallDisk::Free() {
  if (::unlink(Join(kSmallDiskFiller).c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(errnoError("remove filler"));
  }
  return base::Ok();
}

base::Status SmallDisk::SetReadOnly(bool readOnly) {
  if (readOnly == readOnly_) return base::Ok();
  if (readOnly) {
    // A read-only bind mount over the mount point rather than a remount of
    // the file system, which the kernel refuses while a file is open for
    // writing in it.
    if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::unexpected(errnoError("bind " + path_.string()));
    }
    readOnly_ = true;
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::unexpected(errnoError("remount " + path_.string() + " read-only"));
    }
    return base::Ok();
  }
  if (::umount2(path_.c_str(), MNT_DETACH) != 0) return std::unexpected(errnoError("unbind " + path_.string()));
  readOnly_ = false;
  return base::Ok();
}

[[nodiscard]] base::Status WithoutAccessOverride(const std::function<void()>& fn) {
  base::Status result = base::Ok();
  std::thread thread([&] {
    result = dropOverrides();
    if (result) fn();
  });
  thread.join();
  return result;
}

[[nodiscard]] base::Status OwnByOtherUser(const fs::path& path, bool other) {
  constexpr uid_t kNobody = 65534;
  const uid_t uid = other ? kNobody : ::geteuid();
  const gid_t gid = other ? kNobody : ::getegid();
  if (::lchown(path.c_str(), uid, gid) != 0) return std::unexpected(refusal("chown " + path.string()));
  return base::Ok();
}

}  // namespace testing_util
