// Real file-system faults for tests, where the machine allows them: a small
// file system that can be filled up or made read-only, and a thread on which
// permission bits deny access even to an administrator. Where the platform or
// the process's privileges allow neither, the calls fail with
// ErrFaultUnavailable and the test skips (SKIP_IF_FAULT_UNAVAILABLE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/testing/testing.h"

namespace testing_util {

// The refusal of a fault that this platform or process cannot make.
const base::Error& ErrFaultUnavailable();  // "file-system fault unavailable"

// A file system of a fixed size of its own (on Linux a tmpfs), mounted at a
// fresh temporary directory and unmounted, with everything in it, when the
// object goes away. Test thread only.
class SmallDisk {
 public:
  // Mounts one of at least `bytes` (rounded up to whole pages). Fails with
  // ErrFaultUnavailable where mounting is not permitted (an unprivileged
  // process, Windows).
  [[nodiscard]] static base::Result<std::unique_ptr<SmallDisk>> Mount(uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The mount point.
  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string Join(std::string_view name) const;

  // Takes all free space with a hidden filler file, so that any further
  // write of data fails with "no space left on device" (creating an empty
  // file still works).
  [[nodiscard]] base::Status Fill();
  // Removes the filler again.
  [[nodiscard]] base::Status Free();
  // Makes every path below path() read-only, or writable again; the content
  // stays. Files already open keep their access.
  [[nodiscard]] base::Status SetReadOnly(bool readOnly);

 private:
  SmallDisk() = default;
  TempDir dir_;  // holds the mount point
  std::filesystem::path path_;
  bool mounted_ = false;
  bool readOnly_ = false;
};

// The name of SmallDisk's filler file in its root.
inline constexpr std::string_view kSmallDiskFiller = ".filler";

// Runs fn on a new thread on which permission bits and file ownership apply
// even to an administrator (on Linux: without the capabilities that override
// them, also for programs started from that thread), and waits for it. Fails
// with ErrFaultUnavailable, without running fn, where that cannot be had.
[[nodiscard]] base::Status WithoutAccessOverride(const std::function<void()>& fn);

// Gives path to a user that owns nothing of this process's (on POSIX
// "nobody", 65534), so that inside WithoutAccessOverride it is as off limits
// as another user's folder; with other false, takes it back. Fails with
// ErrFaultUnavailable where ownership cannot be given away.
[[nodiscard]] base::Status OwnByOtherUser(const std::filesystem::path& path, bool other = true);

// The ways a folder on a SmallDisk refuses writes, as the tests apply them.
enum class WriteFault {
  kDiskFull,      // the disk filled up (SmallDisk::Fill)
  kReadOnly,      // the disk remounted read-only
  kAccessDenied,  // the folder given to another user (mode 0755), under WithoutAccessOverride
};

// Makes folder, on disk, refuse writes the fault's way. Fails with
// ErrFaultUnavailable where the machine cannot.
[[nodiscard]] base::Status StartFault(WriteFault fault, SmallDisk& disk, const std::filesystem::path& folder);
// Undoes StartFault.
[[nodiscard]] base::Status EndFault(WriteFault fault, SmallDisk& disk, const std::filesystem::path& folder);
// Runs fn where the fault binds: on a thread under WithoutAccessOverride for
// kAccessDenied, else right here. Its error is WithoutAccessOverride's.
[[nodiscard]] base::Status UnderFault(WriteFault fault, const std::function<void()>& fn);

// The temporary files of atomic writes (".ambervale-*.tmp") in dir.
std::vector<std::string> AtomicTempFiles(const std::filesystem::path& dir);

}  // namespace testing_util

// Skips the current test when `result` (a Result or Status) failed with
// ErrFaultUnavailable, naming the reason; other results pass through to the
// assertions that follow.
#define SKIP_IF_FAULT_UNAVAILABLE(result)                                        \
  do {                                                                           \
    if (!(result) && (result).error().Is(::testing_util::ErrFaultUnavailable())) \
      GTEST_SKIP() << (result).error().message();                                \
  } while (0)
