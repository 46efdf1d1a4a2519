#include "internal/base/paths.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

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
      {"", "."},         {".", "."},          {"a//b", "a/b"},
      {"a/./b/", "a/b"}, {"a/b/../c", "a/c"}, {"./config.toml", "config.toml"},
      {"/x/y/", "/x/y"},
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

// UTF-8 texts name the same file as the paths made from them, on every
// platform, and come back unchanged.
TEST(PathsTest, UTF8TextsAndPaths) {
  const std::string name = "K\xc3\xa4se \xe2\x82\xac \xf0\x9f\x90\x89";  // "Käse € 🐉"
  EXPECT_EQ(PathToUTF8(PathFromUTF8(name)), name);
  EXPECT_EQ(PathFromUTF8(name).filename(), std::filesystem::path(u8"K\u00e4se \u20ac \U0001F409"));
  testing_util::TempDir dir;
  std::ofstream(dir.path() / PathFromUTF8(name), std::ios::binary) << "content";
  const std::string path = JoinPath(PathToUTF8(dir.path()), name);
  EXPECT_EQ(*ReadFile(path), "content");
  EXPECT_EQ(PathToUTF8(std::filesystem::directory_iterator(dir.path())->path()), path);
}

}  // namespace
}  // namespace base
