// The parts of the process facility that both platforms share.
#include "internal/base/process.h"

#include <algorithm>

#include "internal/base/paths.h"
#include "internal/base/quote.h"

namespace base {

Result<std::vector<std::string>> RunningExecutablesUnder(const std::string& dir) {
  auto all = RunningExecutables();
  if (!all) return std::unexpected(all.error());
  return ExecutablesUnder(*all, dir);
}

std::vector<std::string> ExecutablesUnder(const std::vector<std::string>& executables, const std::string& dir) {
  const std::string root = CleanPath(dir);
  const char sep = root.find('\\') != std::string::npos ? '\\' : '/';
  std::vector<std::string> under;
  for (const std::string& exe : executables) {
    const std::string path = CleanPath(exe);
    if (path.size() <= root.size() + 1) continue;
    const std::string_view head = std::string_view(path).substr(0, root.size());
#ifdef _WIN32
    const bool same = EqualFoldASCII(head, root);
#else
    const bool same = head == root;
#endif
    const bool atRoot = !root.empty() && (root.back() == '/' || root.back() == '\\');
    if (same && (atRoot || path[root.size()] == sep || path[root.size()] == '/')) under.push_back(path);
  }
  std::ranges::sort(under);
  under.erase(std::unique(under.begin(), under.end()), under.end());
  return under;
}

const Error& ErrProcessTimedOut() {
  static const Error kErr = Error::Sentinel("process did not end within its time limit");
  return kErr;
}

}  // namespace base
