#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "internal/base/env.h"
#include "internal/base/quote.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/lifecycle/instance.h"

namespace lifecycle {

namespace {

// The directory for the user's lock files: $XDG_RUNTIME_DIR (private to the
// user and the login session's lifetime), else <tmp>/ambervale-watcher-<uid>,
// created private (unless `create` is false, for a caller that only looks)
// and accepted only when it is a real directory of this user that no one else
// may enter.
[[nodiscard]] base::Result<std::string> lockDir(bool create) {
  if (auto runtime = base::LookupEnv("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) return *runtime;
  std::string tmp = base::LookupEnv("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  std::string dir = tmp + "/ambervale-watcher-" + std::to_string(::getuid());
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(base::SystemErrorf("create lock dir {}", dir));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(base::SystemErrorf("stat lock dir {}", dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(base::Errorf("lock dir {} is not a private directory of this user", dir));
  }
  return dir;
}

// The lock file for `name`: every character outside [A-Za-z0-9._-] becomes
// '_' ("Local\AmbervaleWatcher" gives "Local_AmbervaleWatcher.lock").
[[nodiscard]] base::Result<std::string> lockPath(std::string_view name, bool create) {
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(base::Errorf("encode lock name {}: name contains a NUL character", base::Quote(name)));
  }
  auto dir = lockDir(create);
  if (!dir) return std::unexpected(dir.error());
  std::string file;
  for (char c : name) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    file += plain ? c : '_';
  }
  return *dir + "/" + file + ".lock";
}

// An open-file-description lock on the whole file: it belongs to the open
// file, not the process, so two opens conflict even inside one process, and
// it goes away with the last descriptor, that is when the process ends.
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

struct instanceLock::Owner {
  base::UniqueFd fd;
};

instanceLock::instanceLock(std::unique_ptr<Owner> handle) : handle_(std::move(handle)) {}
instanceLock::~instanceLock() { (void)Release(); }

[[nodiscard]] base::Result<std::unique_ptr<instanceLock>> acquireInstanceLock(std::string_view name) {
  auto path = lockPath(name, /*create=*/true);
  if (!path) return std::unexpected(path.error());
  base::UniqueFd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(base::SystemErrorf("open lock file {}", *path));
  if (fd.get() == 0) {  // standard input was closed: the lock file does not take its place
    base::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return std::unexpected(base::SystemErrorf("open lock file {}", *path));
    fd = std::move(moved);
  }
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    const std::error_code err = base::LastSystemError();
    if (err == std::errc::resource_unavailable_try_again || err == std::errc::permission_denied) {
      return std::unexpected(ErrInstanceRunning());
    }
    return std::unexpected(base::SystemError(fmt::format("lock {}", *path), err));
  }
  return std::make_unique<instanceLock>(std::make_unique<instanceLock::Owner>(std::move(fd)));
}

base::Status instanceLock::Release() {
  if (handle_ == nullptr) return {};
  const std::unique_ptr<Owner> held = std::move(handle_);
  if (std::error_code code = held->fd.Close()) return std::unexpected(base::SystemError("close lock file", code));
  return {};
}

bool isInstanceRunning(std::string_view name) {
  auto path = lockPath(name, /*create=*/false);  // no lock folder: no watcher
  if (!path) return false;
  const base::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  // Asks who would block a read lock, without taking one.
  struct flock fl = wholeFile(F_RDLCK);
  return ::fcntl(fd.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

}  // namespace lifecycle
