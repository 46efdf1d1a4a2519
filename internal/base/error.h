// Error values.
//
// An Error is an immutable, cheaply copyable message with an optional wrapped
// cause and an optional typed detail. Errors are never thrown: functions return
// Result<T> (std::expected<T, Error>) or Status (std::expected<void, Error>).
//
//   Error e = Errorf("read config {}", path).Wrap(cause)   // "read config P: <cause>"
//   Error e = Wrapf(cause, "read config {}", path)          // the same
//   if (e.Is(ErrCanceled())) ...                           // identity through wrapping
//   if (const APIError* api = e.As<APIError>()) ...       // typed detail through wrapping
//
// A fixed error that callers must recognise (a sentinel) is created once with
// Error::Sentinel and compared by identity, never by text. Thread-safe: an
// Error may be shared between threads freely.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace base {

// Extra typed information carried by an error node (for example an HTTP
// status). Subclasses are looked up with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with the given message.
  explicit Error(std::string message);

  // A sentinel: compared by identity. Create once (for example in a
  // function-local static) and return that same value on every path.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose message is `message`, wrapping `cause`. The message should
  // already contain the cause's text where the format wants it; use Wrapf for
  // the usual "context: cause" form.
  static Error WithCause(std::string message, Error cause);
  // The same carrying a typed detail too.
  static Error WithCause(std::string message, Error cause, std::shared_ptr<const ErrorDetail> detail);

  // An error carrying a typed detail; its message is `message`.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // An error for an operating-system error code; its message is the system's
  // description. The code is kept as a SystemErrorDetail.
  static Error FromErrorCode(std::error_code code);

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  // The first detail of type T in this error or its causes, or nullptr.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
    }
    return nullptr;
  }

  // Identity comparison (not text comparison).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The operating-system error behind an error (errno or GetLastError()).
class SystemErrorDetail : public ErrorDetail {
 public:
  explicit SystemErrorDetail(std::error_code code) : code(code) {}
  std::error_code code;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline Status Ok() { return {}; }

// Errorf builds a plain error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf wraps `cause` as "<formatted context>: <cause message>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  msg += ": ";
  msg += cause.message();
  return Error::WithCause(std::move(msg), cause);
}

// True when the error (or its cause chain) is a "file or directory does not
// exist" system error.
bool IsNotExist(const Error& err);

// True when the error (or its cause chain) is a system error that another
// program's brief hold on a file gives: a sharing or lock violation ("device
// or resource busy"), or access denied, as Windows reports a file that
// another program has open without sharing it for deletion.
bool IsFileBusy(const Error& err);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Propagation helpers. RETURN_IF_ERROR returns the error of a Status or Result
// expression; ASSIGN_OR_RETURN declares or assigns `lhs` from a Result or
// returns its error.
#define AV_CONCAT_INNER(a, b) a##b
#define AV_CONCAT(a, b) AV_CONCAT_INNER(a, b)

#define RETURN_IF_ERROR(expr)                              \
  do {                                                     \
    if (auto avStatus = (expr); !avStatus) {               \
      return std::unexpected(std::move(avStatus).error()); \
    }                                                      \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, expr) AV_ASSIGN_OR_RETURN_IMPL(AV_CONCAT(av_result_, __LINE__), lhs, expr)
#define AV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
