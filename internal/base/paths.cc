#include "internal/base/paths.h"

#include <filesystem>

namespace base {
namespace fs = std::filesystem;

namespace {
// Texts are UTF-8 on every platform. A path made from a plain std::string
// would take it in the narrow code page on Windows (MinGW reads each byte as
// one character), while path::string() gives UTF-8 back; so build from
// char8_t.
fs::path FromText(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string Generic(const fs::path& p) { return p.string(); }
}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  fs::path p = FromText(path).lexically_normal();
  std::string s = Generic(p);
  // lexically_normal keeps a trailing separator ("a/b/" -> "a/b/"); drop it
  // unless the whole path is a root.
  while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) {
    fs::path without = FromText(std::string_view(s).substr(0, s.size() - 1));
    if (without.has_root_path() && without == without.root_path() && !without.has_relative_path() &&
        without.root_directory().empty()) {
      break;  // "C:\" stays as it is
    }
    s.pop_back();
  }
  return s.empty() ? "." : s;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += static_cast<char>(fs::path::preferred_separator);
  joined += b;
  return CleanPath(joined);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinPath(JoinPath(a, b), c);
}

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  return JoinPath(JoinPath(a, b, c), d);
}

std::string DirName(std::string_view path) {
  fs::path p = FromText(path);
  if (!p.has_filename()) return CleanPath(path);  // "a/" names the directory a itself
  return CleanPath(Generic(p.parent_path()));
}

}  // namespace base
