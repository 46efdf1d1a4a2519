#include "internal/testing/faults.h"

namespace testing_util {
namespace {

base::Error unavailable(std::string_view what) {
  return base::Error::WithCause(fmt::format("{}: not available on Windows", what), ErrFaultUnavailable());
}

}  // namespace

// Windows has no file system of a given size that a test could mount, and
// the administrators' rights to override access lists are not per thread.
base::Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(uint64_t) { return std::unexpected(unavailable("mount")); }

SmallDisk::~SmallDisk() = default;

base::Status SmallDisk::Fill() { return std::unexpected(unavailable("fill")); }
base::Status SmallDisk::Free() { return std::unexpected(unavailable("free")); }
base::Status SmallDisk::SetReadOnly(bool) { return std::unexpected(unavailable("remount")); }

[[nodiscard]] base::Status WithoutAccessOverride(const std::function<void()>&) {
  return std::unexpected(unavailable("drop access overrides"));
}

[[nodiscard]] base::Status OwnByOtherUser(const std::filesystem::path&, bool) {
  return std::unexpected(unavailable("chown"));
}

}  // namespace testing_util
