/*
 * Normalises, joins and splits path texts purely lexically. CleanPath is the common last step:
 * both JoinPath and DirName return its result, so their outputs share one form and are never
 * empty.
 */
#include "internal/base/paths.h"

#include <filesystem>

namespace base {
namespace fs = std::filesystem;

fs::path PathFromUTF8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string PathToUTF8(const fs::path& path) {
  const std::u8string s = path.u8string();
  // Copies the UTF-8 bytes one for one, since a u8string does not convert to std::string.
  return std::string(s.begin(), s.end());
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  fs::path p = PathFromUTF8(path).lexically_normal();
  std::string s = PathToUTF8(p);
  // lexically_normal keeps a trailing separator ("a/b/" -> "a/b/"); drop it
  // unless the whole path is a root.
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) {
    fs::path without = PathFromUTF8(std::string_view(s).substr(0, s.size() - 1));
    // For "C:\", `without` is "C:", which on Windows means the drive's current directory rather
    // than its root.
    if (without.has_root_path() && without == without.root_path() && !without.has_relative_path() &&
        without.root_directory().empty()) {
      break;  // "C:\" stays as it is
    }
    s.pop_back();
  }
  return s.empty() ? "." : s;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Without this, "" and "x" would join to "/x", turning a relative path into an absolute one.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += static_cast<char>(fs::path::preferred_separator);
  joined += b;
  return CleanPath(joined);
}

// An inner "." from two empty elements vanishes in the outer cleaning: "./x" becomes "x".
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) { return JoinPath(JoinPath(a, b), c); }

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return JoinPath(JoinPath(a, b, c), d);
}

std::string DirName(std::string_view path) {
  fs::path p = PathFromUTF8(path);
  if (!p.has_filename()) return CleanPath(path);  // "a/" names the directory a itself
  return CleanPath(PathToUTF8(p.parent_path()));
}

}  // namespace base
