// Owning wrappers for operating-system handles: UniqueFd for a POSIX file
// descriptor and UniqueHandle for a Windows HANDLE. Each closes what it owns
// when it goes away, so no path has to close a handle by hand. Move-only; one
// object belongs to one thread at a time. UniqueFd is used by the POSIX
// twins and UniqueHandle by the Windows twins (their Close is defined there).
#pragma once

#include <cstdint>
#include <system_error>
#include <utility>

namespace base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (ignoring errors) and takes `fd`.
  void Reset(int fd = -1) {
    if (valid()) (void)Close();
    fd_ = fd;
  }
  // Closes now and reports the system's error, for callers that must know
  // that buffered data reached the file. Empty when nothing was open.
  [[nodiscard]] std::error_code Close();

 private:
  int fd_ = -1;
};

class UniqueHandle {
 public:
  using Native = void*;  // HANDLE

  UniqueHandle() = default;
  explicit UniqueHandle(Native h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  Native get() const { return h_; }
  // Both null and INVALID_HANDLE_VALUE mean "no handle": Windows functions
  // return one or the other on failure.
  bool valid() const { return h_ != nullptr && h_ != kInvalidValue(); }
  explicit operator bool() const { return valid(); }

  Native release() { return std::exchange(h_, nullptr); }
  void Reset(Native h = nullptr) {
    if (valid()) (void)Close();
    h_ = h;
  }
  [[nodiscard]] std::error_code Close();

 private:
  static Native kInvalidValue() { return reinterpret_cast<Native>(static_cast<intptr_t>(-1)); }
  Native h_ = nullptr;
};

}  // namespace base
