/*
 * Builds errors as chains of immutable nodes held by shared pointers. Every factory allocates a
 * fresh node, while copying an Error shares the existing one, and that node's address is what Is
 * compares along the chain.
 */
#include "internal/base/error.h"

namespace base {

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error Error::WithCause(std::string message, Error cause) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(std::move(cause)), nullptr}));
}

Error Error::WithCause(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::make_shared<const Error>(std::move(cause)), std::move(detail)}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::move(detail)}));
}

Error Error::FromErrorCode(std::error_code code) {
  return WithDetail(code.message(), std::make_shared<const SystemErrorDetail>(code));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

// As returns the outermost SystemErrorDetail, so that code decides even if a deeper cause carries
// another.
bool IsNotExist(const Error& err) {
  const auto* sys = err.As<SystemErrorDetail>();
  if (sys == nullptr) return false;
  // Comparing with std::errc goes through the portable error condition, so equivalent codes of the
  // system category match too.
  return sys->code == std::errc::no_such_file_or_directory;
}

bool IsFileBusy(const Error& err) {
  const auto* sys = err.As<SystemErrorDetail>();
  if (sys == nullptr) return false;
  return sys->code == std::errc::device_or_resource_busy || sys->code == std::errc::permission_denied;
}

}  // namespace base
