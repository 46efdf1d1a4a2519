// The platform-independent parts of the file layer.
#include "internal/base/file.h"

#include <random>

#include "internal/base/paths.h"

namespace base {

Error PathError(std::string_view op, std::string_view path, std::error_code code) {
  return Error::WithCause(fmt::format("{} {}: {}", op, path, code.message()), Error::FromErrorCode(code));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix,
                              int mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + std::to_string(rng() % 10000000000ULL) + std::string(suffix);
    auto file = CreateExclusive(JoinPath(dir, name), mode);
    if (file) return file;
    const auto* sys = file.error().As<SystemErrorDetail>();
    if (attempt >= 10000 || sys == nullptr || sys->code != std::errc::file_exists) return file;
  }
}

}  // namespace base
