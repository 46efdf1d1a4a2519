/*
 * Gives tests the POSIX side of their helpers: the process's own arguments read from procfs,
 * environment changes, and line-end, Wine and stdio steps that have nothing to do here.
 */
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/testing/testing.h"

namespace testing_util {

const std::string_view kProgramSuffix = "";

std::string ToLineFeeds(std::string text) { return text; }

bool RunningUnderWine() { return false; }

std::vector<std::string> ProgramArguments() {
  // NUL-terminated arguments, the program's name first.
  const std::string all = base::ReadFile("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    const size_t end = all.find('\0', start);
    // An empty argument is kept: "a\0\0b\0" gives "a", "" and "b". Without a final NUL, end -
    // start exceeds the rest and substr takes what is left.
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void SetBinaryStdio() {}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace testing_util
