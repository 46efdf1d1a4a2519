// The instance lock as a named mutex: holding an open handle to it is the
// lock; the mutex itself is never owned or waited on.
#include "internal/lifecycle/kernel32_windows.h"

#include <string>
#include <system_error>
#include <utility>

#include "internal/base/quote.h"
#include "internal/base/syserror.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/instance.h"

namespace lifecycle {

namespace {

using CreateMutexWFunc = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);
using OpenMutexWFunc = HANDLE(WINAPI*)(DWORD, BOOL, LPCWSTR);

CreateMutexWFunc createMutexW() {
  // The static is set on the first call and kept, a null result included, so a failed lookup is
  // not tried again.
  static const auto fn = kernel32Function<CreateMutexWFunc>("CreateMutexW");
  return fn;
}

OpenMutexWFunc openMutexW() {
  static const auto fn = kernel32Function<OpenMutexWFunc>("OpenMutexW");
  return fn;
}

// The name as a zero-terminated UTF-16 string; a NUL inside it would cut the
// name short, so it is refused.
[[nodiscard]] base::Result<std::wstring> mutexName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(base::Error::FromErrorCode(std::make_error_code(std::errc::invalid_argument)));
  }
  return base::Widen(name);
}

}  // namespace

// Owns the one handle that stands for the lock; destroying it closes the handle.
struct instanceLock::Owner {
  base::UniqueHandle mutex;
};

instanceLock::instanceLock(std::unique_ptr<Owner> handle) : handle_(std::move(handle)) {}
instanceLock::~instanceLock() { (void)Release(); }

base::Status instanceLock::Release() {
  if (handle_ == nullptr) return base::Ok();
  // Moving the owner out leaves handle_ null before the close is tried, so a second Release, or
  // the destructor after one, returns Ok even when Close failed.
  const std::unique_ptr<Owner> held = std::move(handle_);
  if (std::error_code ec = held->mutex.Close()) {
    return std::unexpected(base::SystemError("close instance lock", ec));
  }
  return base::Ok();
}

[[nodiscard]] base::Result<std::unique_ptr<instanceLock>> acquireInstanceLock(std::string_view name) {
  base::Result<std::wstring> wide = mutexName(name);
  if (!wide) return std::unexpected(base::Wrapf(wide.error(), "encode mutex name {}", base::Quote(name)));
  CreateMutexWFunc create = createMutexW();
  if (create == nullptr) {
    return std::unexpected(base::SystemError(fmt::format("CreateMutexW({})", base::Quote(name)),
                                             base::WindowsError(ERROR_PROC_NOT_FOUND)));
  }
  base::UniqueHandle mutex(create(nullptr, FALSE, wide->c_str()));
  // Must directly follow the create call: another system call could overwrite the last error,
  // which is needed even on success.
  const std::error_code err = base::LastSystemError();
  if (!mutex) return std::unexpected(base::SystemError(fmt::format("CreateMutexW({})", base::Quote(name)), err));
  // For a name already in use CreateMutexW still succeeds, with a handle to the existing mutex and
  // this code. Returning here closes that extra handle, so the refused caller does not keep the
  // mutex alive.
  if (err == base::WindowsError(ERROR_ALREADY_EXISTS)) return std::unexpected(ErrInstanceRunning());
  return std::make_unique<instanceLock>(std::make_unique<instanceLock::Owner>(std::move(mutex)));
}

// Opens the mutex without ever creating it, and the temporary handle closes before the function
// returns. False also covers a name that cannot be encoded, a missing export and a failed open, so
// it does not prove that the lock is free.
bool isInstanceRunning(std::string_view name) {
  base::Result<std::wstring> wide = mutexName(name);
  OpenMutexWFunc open = openMutexW();
  if (!wide || open == nullptr) return false;
  return base::UniqueHandle(open(SYNCHRONIZE, FALSE, wide->c_str())).valid();
}

}  // namespace lifecycle
