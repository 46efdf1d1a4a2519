/*
 * Checks which directory DefaultConfigDirFrom picks under the POSIX rules. Each case supplies its
 * own map of variables through a lookup, so the real environment of the process plays no part.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/localfiles/config.h"

namespace localfiles {
namespace {

// XDG base directories, then the home directory.
TEST(ConfigTest, DefaultConfigDirXDGRules) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Env env;
    std::string want;
  };
  // A LOCALAPPDATA that is blank after trimming counts as unset, so the second case goes on to
  // XDG_CONFIG_HOME. AppData and USERPROFILE have no effect here.
  const Case cases[] = {
      {{{"LOCALAPPDATA", " /l/app "}, {"XDG_CONFIG_HOME", "/x"}}, "/l/app/Ambervale/watcher"},
      {{{"LOCALAPPDATA", " "}, {"XDG_CONFIG_HOME", "/x/"}, {"HOME", "/h"}}, "/x/Ambervale/watcher"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/Ambervale/watcher"},
      {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.config/ambervale/watcher"},
      {{{"AppData", "/a"}, {"USERPROFILE", "/u"}}, "watcher"},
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
