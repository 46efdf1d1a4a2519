/*
 * Answers the questions of env.h from the C environment, gethostname, uname and the Linux link
 * /proc/self/exe.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/env.h"
#include "internal/base/syserror.h"

namespace base {

std::optional<std::string> LookupEnv(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> HostName() {
  // A name that is cut may come back unterminated; the zeroed last byte, never offered to
  // gethostname, ends it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

[[nodiscard]] Result<std::string> ExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(SystemError("read executable path", ec));
  return p.string();
}

std::string OSVersion() {
  struct utsname name {};
  if (uname(&name) != 0) return "unbekannt";
  return std::string(name.sysname) + " " + name.release;
}

}  // namespace base
