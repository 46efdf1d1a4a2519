// Whole-file reads. FileBytes holds a file's bytes in a buffer that suits
// large files (see allocateLargeBlock); readWholeFile gives a std::string.
// Errors carry the operating system's error code, so base::IsNotExist
// recognises a missing file. Paths are UTF-8. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/watcherclient/luaarena.h"

namespace watcherclient {

// The bytes of one file. Move-only.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() { freeLargeBlock(block_); }

  const char* data() const { return static_cast<const char*>(block_.data); }
  size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  friend base::Result<FileBytes> readFileBytes(const std::string& path);
  LargeBlock block_;
  size_t size_ = 0;
};

base::Result<FileBytes> readFileBytes(const std::string& path);
base::Result<std::string> readWholeFile(const std::string& path);

}  // namespace watcherclient
