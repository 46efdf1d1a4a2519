// Lexical path helpers with the platform's separator. They never touch the
// file system. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Path texts are UTF-8 on every platform. A std::filesystem::path made from
// a plain std::string would take it in the narrow code page on Windows, so
// these convert through char8_t.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& path);

// The shortest equivalent path: duplicate separators and "." elements
// removed, ".." resolved lexically, no trailing separator (except a root),
// separators in the platform's form; "." for an empty result.
std::string CleanPath(std::string_view path);

// Joins elements with the platform's separator and cleans the result.
// Empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c, std::string_view d);

// Everything but the last element, cleaned: "a/b/c.toml" -> "a/b",
// "c.toml" -> ".", "/c" -> "/".
std::string DirName(std::string_view path);

}  // namespace base
