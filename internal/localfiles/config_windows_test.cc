/*
 * Checks which directory DefaultConfigDirFrom picks under the Windows rules, with each case
 * supplying its own variables through a map-backed lookup instead of the real environment.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/localfiles/config.h"

namespace localfiles {
namespace {

// The application data folders, then the user profile.
TEST(ConfigTest, DefaultConfigDirWindowsRules) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Env env;
    std::string want;
  };
  // LOCALAPPDATA comes before AppData and is trimmed, so blanks alone count as unset. HOME and
  // XDG_CONFIG_HOME are not consulted on Windows, which leaves the same bare name as an empty
  // environment.
  const Case cases[] = {
      {{{"LOCALAPPDATA", " C:\\Users\\u\\AppData\\Local "}}, "C:\\Users\\u\\AppData\\Local\\Ambervale\\watcher"},
      {{{"LOCALAPPDATA", "  "}, {"AppData", "C:\\Users\\u\\AppData\\Roaming"}},
       "C:\\Users\\u\\AppData\\Roaming\\Ambervale\\watcher"},
      {{{"USERPROFILE", "C:\\Users\\u"}}, "C:\\Users\\u\\.config\\ambervale\\watcher"},
      {{{"XDG_CONFIG_HOME", "C:\\x"}, {"HOME", "C:\\h"}}, "watcher"},
      {{}, "watcher"},
  };
  for (const auto& c : cases) {
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DefaultConfigDirFrom(lookup), c.want);
  }
}

}  // namespace
}  // namespace localfiles
