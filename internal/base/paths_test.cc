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

TEST(PathsTest, NonASCIINamesKeepTheirUTF8) {
  // A user folder such as C:\Users\Jürgen must come back byte for byte.
  const std::string user = "J\xc3\xbcrgen \xe2\x82\xac\xf0\x9f\x8e\xb2";
  EXPECT_EQ(CleanPath(P("/Users/" + user + "/./AppData/")), P("/Users/" + user + "/AppData"));
  EXPECT_EQ(JoinPath(P("/Users/" + user), "Ambervale"), P("/Users/" + user + "/Ambervale"));
  EXPECT_EQ(DirName(P("/Users/" + user + "/config.toml")), P("/Users/" + user));
}

}  // namespace
}  // namespace base
