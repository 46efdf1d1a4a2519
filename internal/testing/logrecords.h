// Log records as the tests compare them: a record line without its "time"
// member, written as {"level":...,"msg":...,<attributes>}, matched exactly or
// against a pattern in which "<*>" stands for any text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "internal/base/json.h"

namespace testing_util {

// A JSON string.
inline std::string Q(std::string_view s) { return base::Json(std::string(s)).dump(); }

// A record as the logger writes it, without its time: level, message and raw
// JSON attribute values in order.
inline std::string Rec(std::string_view level, std::string_view msg,
                       std::vector<std::pair<std::string, std::string>> attrs = {}) {
  std::string out = fmt::format(R"({{"level":"{}","msg":{})", level, Q(msg));
  for (const auto& [key, value] : attrs) out += fmt::format(R"(,"{}":{})", key, value);
  return out + "}";
}

// One record line (without its line feed) with its "time" member dropped.
inline std::string WithoutTime(std::string_view line) {
  size_t level = line.find(R"("level":)");
  return level == std::string_view::npos ? std::string(line) : "{" + std::string(line.substr(level));
}

// Every complete line of text, each through WithoutTime.
inline std::vector<std::string> RecordLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (size_t end; (end = text.find('\n', pos)) != std::string_view::npos; pos = end + 1) {
    out.push_back(WithoutTime(text.substr(pos, end - pos)));
  }
  return out;
}

// Whether text matches pattern, where "<*>" in pattern stands for any text.
inline bool Glob(std::string_view text, std::string_view pattern) {
  size_t star = pattern.find("<*>");
  if (star == std::string_view::npos) return text == pattern;
  if (!text.starts_with(pattern.substr(0, star))) return false;
  std::string_view restPattern = pattern.substr(star + 3);
  std::string_view rest = text.substr(star);
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (Glob(rest.substr(i), restPattern)) return true;
  }
  return false;
}

MATCHER_P(GlobMatches, pattern, "") { return Glob(arg, pattern); }

inline std::vector<::testing::Matcher<std::string>> Globs(const std::vector<std::string>& patterns) {
  std::vector<::testing::Matcher<std::string>> out;
  for (const std::string& p : patterns) out.push_back(GlobMatches(p));
  return out;
}

}  // namespace testing_util
