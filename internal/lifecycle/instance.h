// One watcher per user session, and how the programs tell their flavour.
//
// On Windows the lock is a named mutex in the session namespace (the name
// "Local\AmbervaleWatcher"); holding its handle is the lock. On POSIX it is an
// advisory lock on a file in the user's runtime directory ($XDG_RUNTIME_DIR,
// else a private directory under the temporary directory), named after the
// lock's name. Either way the kernel drops the lock when the process ends,
// however it ends, so a crashed watcher leaves no stale lock behind.
// instance_posix.cc and instance_windows.cc hold the two forms.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace lifecycle {

// The single-instance lock's name.
inline constexpr std::string_view kInstanceLockName = "Local\\AmbervaleWatcher";

// The error of acquireInstanceLock when another process holds the lock;
// recognised by identity.
const base::Error& ErrInstanceRunning();

// The lock held; it goes with this object, when not released before.
class instanceLock {
 public:
  // What holds the lock: the mutex's base::UniqueHandle (Windows) or the
  // lock file's base::UniqueFd (POSIX).
  struct Owner;
  explicit instanceLock(std::unique_ptr<Owner> handle);
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;
  ~instanceLock();

  // Gives the lock up. Safe to call more than once; only the first call
  // closes the handle.
  [[nodiscard]] base::Status Release();

 private:
  std::unique_ptr<Owner> handle_;  // empty once released
};

// Takes the lock `name`, or fails with ErrInstanceRunning when another
// process holds it.
[[nodiscard]] base::Result<std::unique_ptr<instanceLock>> acquireInstanceLock(std::string_view name);

// Whether some process holds the lock `name`. Probes without taking it;
// false when the probe fails.
bool isInstanceRunning(std::string_view name);

// Whether this is the background build: the build flavour `flavor` is "bg"
// in any letter case and surrounded by any blanks, or the executable is
// linked for the Windows GUI subsystem.
bool detectBackgroundBuild(std::string_view flavor);

// Whether the running executable's PE optional header names the Windows GUI
// subsystem (2). False when the executable is no PE image or cannot be read.
bool isWindowsGUISubsystem();

// The `Subsystem` field of the PE optional header (PE32 or PE32+) of the
// executable at `path` (UTF-8): 2 for the Windows GUI, 3 for the console.
// nullopt when the file cannot be read or is no PE image with an optional
// header.
std::optional<uint16_t> peSubsystem(const std::string& path);

}  // namespace lifecycle
