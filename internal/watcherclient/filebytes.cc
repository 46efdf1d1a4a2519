/*
 * Reads whole files into memory, either into a LargeBlock owned by a FileBytes or into a
 * std::string. Both readers open the file in binary mode and use its reported length only as a
 * starting size, then read on until the end, so a file that grows or shrinks meanwhile is still
 * handled. Failures come back as an error built from errno.
 */
#include "internal/watcherclient/filebytes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace watcherclient {
namespace {

namespace fs = std::filesystem;

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

base::Error LastError() {
  // Falls back to EIO when errno was not set, because code 0 would mean success.
  return base::Error::FromErrorCode({errno != 0 ? errno : EIO, std::generic_category()});
}

base::Result<FilePtr> Open(const std::string& path) {
  // Cleared so that LastError cannot report a value left by an earlier call.
  errno = 0;
#ifdef _WIN32
  std::FILE* f = _wfopen(fs::path(std::u8string(path.begin(), path.end())).c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) return std::unexpected(LastError());
  return FilePtr(f, &std::fclose);
}

// The file's length as a first guess of the buffer size; 0 when unknown.
size_t SizeHint(const std::string& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(fs::path(std::u8string(path.begin(), path.end())), ec);
  // Lengths above 2^40 bytes count as unknown, which keeps an absurd value from becoming an
  // allocation size.
  if (ec || size > (uintmax_t{1} << 40)) return 0;
  return static_cast<size_t>(size);
}

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept
    : block_(std::exchange(other.block_, LargeBlock{})), size_(std::exchange(other.size_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  // Going through a temporary makes self-assignment work: the block moves out and is swapped back.
  // Otherwise the old block ends up in `moved`.
  FileBytes moved(std::move(other));
  std::swap(block_, moved.block_);
  std::swap(size_, moved.size_);
  return *this;
}

base::Result<FileBytes> readFileBytes(const std::string& path) {
  ASSIGN_OR_RETURN(FilePtr f, Open(path));
  FileBytes bytes;
  // One byte more than the length, so that a file of the expected length
  // ends in the first buffer; grow if it got longer meanwhile.
  bytes.block_ = allocateLargeBlock(SizeHint(path) + 1);
  for (;;) {
    if (bytes.size_ == bytes.block_.size) {
      // The first request is for at least one byte, so doubling always grows. With blocks of
      // exactly the size asked, 10 bytes of unknown length take 1, 2, 4, 8, then 16.
      LargeBlock bigger = allocateLargeBlock(bytes.block_.size * 2);
      std::memcpy(bigger.data, bytes.block_.data, bytes.size_);
      freeLargeBlock(std::exchange(bytes.block_, bigger));
    }
    const size_t want = bytes.block_.size - bytes.size_;
    const size_t got = std::fread(static_cast<char*>(bytes.block_.data) + bytes.size_, 1, want, f.get());
    bytes.size_ += got;
    // A short read means end of file or an error; the ferror check after the loop tells them
    // apart.
    if (got < want) break;
  }
  if (std::ferror(f.get())) return std::unexpected(LastError());
  return bytes;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  ASSIGN_OR_RETURN(FilePtr f, Open(path));
  std::string data;
  // Skips zero-filling the buffer, and the count from fread becomes the length, so a file that
  // shrank leaves no tail.
  data.resize_and_overwrite(SizeHint(path),
                            [&](char* buf, size_t n) { return std::fread(buf, 1, n, f.get()); });
  char more[65536];
  // Reading exactly the hinted length does not set the end-of-file flag, so one more read usually
  // follows and returns 0. With a hint of 0, the whole file comes through this loop.
  while (!std::ferror(f.get()) && !std::feof(f.get())) {
    const size_t got = std::fread(more, 1, sizeof(more), f.get());
    data.append(more, got);
  }
  if (std::ferror(f.get())) return std::unexpected(LastError());
  return data;
}

}  // namespace watcherclient
