#include "internal/base/paths.h"

#include <gtest/gtest.h>

namespace base {
namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// Expected texts are written with "/" and converted to the platform's form.
std::string P(std::string s) {
  for (char& c : s) {
    if (c == '/') c = kSep;
  }
  return s;
}

TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},          {".", "."},           {"a//b", "a/b"},      {"a/./b/", "a/b"},
      {"a/b/../c", "a/c"}, {"./config.toml", "config.toml"}, {"/x/y/", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(P(c.in)), P(c.want)) << c.in;
}

TEST(PathsTest, JoinAndDirName) {
  EXPECT_EQ(JoinPath(P("/home/u/"), "Ambervale", "watcher"), P("/home/u/Ambervale/watcher"));
  EXPECT_EQ(JoinPath(".", "device.key"), "device.key");
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath(P("root"), "WTF", "Account"), P("root/WTF/Account"));
  EXPECT_EQ(DirName("config.toml"), ".");
  EXPECT_EQ(DirName(P("/etc/a/config.toml")), P("/etc/a"));
  EXPECT_EQ(DirName(P("a/")), "a");
}

}  // namespace
}  // namespace base
