// The platform-independent parts of the file layer.
#include "internal/base/file.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "internal/base/paths.h"
#include "internal/base/syserror.h"

namespace base {

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return SystemError(fmt::format("{} {}", op, path), code);
}

// The exchanges leave the source with an empty block and size zero, so the block keeps a single
// owner.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : block_(std::exchange(other.block_, LargeBlock{})), size_(std::exchange(other.size_, 0)) {}

// The old block ends up in `moved` and leaves with it. On self-assignment the contents go out to
// `moved` and come back.
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  FileBytes moved(std::move(other));
  std::swap(block_, moved.block_);
  std::swap(size_, moved.size_);
  return *this;
}

// Created once on first use, so that every caller compares against the same identity.
const Error& ErrNotRegularFile() {
  static const Error kErr = Error::Sentinel("not a regular file");
  return kErr;
}

const Error& ErrFileTooLarge() {
  static const Error kErr =
      Error::Sentinel(fmt::format("file larger than the read limit of {} MiB", kMaxReadFileBytes >> 20));
  return kErr;
}

Result<FileBytes> ReadFileBytes(const std::string& path) {
  ASSIGN_OR_RETURN(File file, File::OpenForRead(path));
  // The length as a first guess; one byte more, so that a file of that
  // length ends in the first block. The block doubles when the file has
  // grown meanwhile, up to one byte over the limit, which a file within it
  // never fills.
  constexpr auto kMaxBlock = static_cast<size_t>(kMaxReadFileBytes) + 1;
  size_t hint = 0;
  // A failed or zero size is no error: some files, such as those under /proc, report zero yet have
  // content. The loop then finds the length by reading.
  if (auto size = file.Size(); size && *size > 0) {
    if (*size > kMaxReadFileBytes) return std::unexpected(Wrapf(ErrFileTooLarge(), "size {} of {}", *size, path));
    hint = static_cast<size_t>(*size);
  }
  FileBytes bytes;
  bytes.block_ = allocateLargeBlock(hint + 1);
  for (;;) {
    if (bytes.size_ == bytes.block_.size) {
      // A full block of this size means that at least one byte over the limit was read.
      if (bytes.size_ >= kMaxBlock) {
        return std::unexpected(Wrapf(ErrFileTooLarge(), "size over {} of {}", kMaxReadFileBytes, path));
      }
      LargeBlock bigger = allocateLargeBlock(std::min(bytes.block_.size * 2, kMaxBlock));
      std::memcpy(bigger.data, bytes.block_.data, bytes.size_);
      // The larger block is installed before the old one is freed, so `bytes` never points at
      // freed memory.
      freeLargeBlock(std::exchange(bytes.block_, bigger));
    }
    ASSIGN_OR_RETURN(size_t got,
                     file.Read(static_cast<char*>(bytes.block_.data) + bytes.size_, bytes.block_.size - bytes.size_));
    // A read may be short; only zero marks the end of the file.
    if (got == 0) break;
    bytes.size_ += got;
  }
  return bytes;
}

Result<std::string> ReadFile(const std::string& path) {
  ASSIGN_OR_RETURN(FileBytes bytes, ReadFileBytes(path));
  return std::string(bytes.view());
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix, int mode) {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + std::to_string(rng() % 10000000000ULL) + std::string(suffix);
    auto file = CreateExclusive(JoinPath(dir, name), mode);
    if (file) return file;
    const auto* sys = file.error().As<SystemErrorDetail>();
    // Only a name already taken is worth another try. Other errors, and the 10001st failure, go
    // back to the caller.
    if (attempt >= 10000 || sys == nullptr || sys->code != std::errc::file_exists) return file;
  }
}

}  // namespace base
