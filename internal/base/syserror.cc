/*
 * Turns system error codes into Error values whose message puts the operation's name before the
 * system's description.
 */
#include "internal/base/syserror.h"

namespace base {

std::error_code ErrnoCode(int number) { return {number, std::generic_category()}; }

Error SystemError(std::string_view op, std::error_code code) { return Wrapf(Error::FromErrorCode(code), "{}", op); }

Error SystemError(std::string_view op) {
  const std::error_code code = LastSystemError();
  return SystemError(op, code);
}

}  // namespace base
