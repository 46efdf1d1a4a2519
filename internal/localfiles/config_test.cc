/*
 * Exercises config.toml from text to record and back, mostly through tables of cases built on
 * DefaultConfig(). Load and save tests use real files in a temporary directory, while ParseConfig,
 * EncodeConfig and WithWoWRoot are compared as text. Several tests feed the written text back to
 * the loader to hold the rule that a saved configuration loads as the same record. Values such as
 * an unknown auto_update pass the parser and are judged by the Config methods, so those are called
 * separately. Directory lookups read a map instead of the process environment.
 */
#include "internal/localfiles/config.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace localfiles {
namespace {

using testing_util::TempDir;
using testing_util::WriteFile;

TEST(ConfigTest, MissingFileGivesDefaultsNotFound) {
  TempDir dir;
  auto loaded = LoadConfig(dir.Join("config.toml"));
  ASSERT_OK(loaded.record);
  // The record holds a value although found is false, so a caller can tell a missing file from an
  // existing empty one, which gives the same defaults with found true.
  EXPECT_FALSE(loaded.found);
  const auto& cfg = loaded.record;
  EXPECT_EQ(*cfg, DefaultConfig());
  EXPECT_EQ(cfg->ServerURL, kDefaultServerURL);
  EXPECT_EQ(cfg->PollInterval, "30s");
  EXPECT_EQ(cfg->WoWRoot, "");
}

TEST(ConfigTest, LoadNormalises) {
  struct Case {
    std::string text;
    Config want;
  };
  Config defaults = DefaultConfig();
  // Applies one change to a copy of the defaults, so a case names only the fields that differ and
  // the comparison still covers every other field of Config.
  auto with = [&](auto change) {
    Config c = defaults;
    change(c);
    return c;
  };
  // Unknown keys and tables are ignored rather than refused. Blank server_url and poll_interval
  // fall back to their defaults. Scalar settings are trimmed, but account names are kept as
  // written, so " A " keeps its blanks.
  const Case cases[] = {
      {"", defaults},
      {"unknown = 5\n[other]\nx = 1\n", defaults},
      {"server_url = \" https://x.example/// \"\n", with([](Config& c) { c.ServerURL = "https://x.example"; })},
      {"server_url = \"   \"\npoll_interval = \"  \"\n", defaults},
      {"wow_root = ' C:\\Games\\WoW '\npoll_interval = \" 1m \"\nlocale = \" deDE \"\n", with([](Config& c) {
         c.WoWRoot = "C:\\Games\\WoW";
         c.PollInterval = "1m";
         c.Locale = "deDE";
       })},
      {"accounts = [\" A \", \"b\"]\n", with([](Config& c) {
         c.Accounts = {" A ", "b"};
       })},
      {"accounts = []\n", defaults},
      // Blanks between trailing slashes go too, so that saving and loading
      // again keeps the URL.
      {"server_url = \"https://x.example / /\"\n", with([](Config& c) { c.ServerURL = "https://x.example"; })},
      // Non-ASCII text in strings, comments and after a line-ending backslash.
      {"# Einstellungen für \u00a7 \u0300\nwow_root = 'C:\\Spiele\\W\u00f6rld \u00a7\u2c60\uff01\U0001F600'\n"
       "accounts = [\"\u00c4rger\", \"\\u00e4\"]\nlocale = \"\"\"\\\n  \u00a7\"\"\"\n",
       with([](Config& c) {
         // The value is a literal string, in which TOML treats a backslash as an ordinary
         // character, so the Windows path needs no escapes in the file.
         c.WoWRoot = "C:\\Spiele\\W\u00f6rld \u00a7\u2c60\uff01\U0001F600";
         c.Accounts = {"\u00c4rger", "\u00e4"};
         // A backslash at the end of a line in a multi-line basic string swallows the line break
         // and the indentation after it, so only the section sign remains.
         c.Locale = "\u00a7";
       })},
      // Plane 15 outside the parser's own range, as a character or an
      // escape, and escapes where they are none (literal strings, comments).
      {"wow_root = \"\\U000F005C\U000F007F\"\nlocale = '\\U000F00E4' # \\U000F00E4 \"\\U000F00E4\n"
       "accounts = [\"\"\"\\U000f005c\"\"\"\"\", '''\\U000F00E4''']\n",
       with([](Config& c) {
         // The low byte of these characters equals a backslash (5C) and DEL (7F). They must come
         // back whole, not as those ASCII characters.
         c.WoWRoot = "\U000F005C\U000F007F";
         c.Locale = "\\U000F00E4";
         // The first element ends in five quotes: the last three close the string and the two
         // before them belong to the value. The second is a literal string, so its escape stays as
         // ten plain characters.
         c.Accounts = {"\U000F005C\"\"", "\\U000F00E4"};
       })},
  };
  for (const auto& c : cases) {
    // A file saved with a byte-order mark (as Windows editors may) loads
    // like the same file without it.
    for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
      // A new directory for each round keeps one case's file from being read by the next.
      TempDir dir;
      WriteFile(dir.path() / "config.toml", mark + c.text);
      auto loaded = LoadConfig(dir.Join("config.toml"));
      ASSERT_OK(loaded.record) << mark << c.text;
      EXPECT_TRUE(loaded.found);
      EXPECT_EQ(*loaded.record, c.want) << mark << c.text;
    }
  }
}

TEST(ConfigTest, LoadErrors) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // The detail may be just part of the message, as in "line ". Type errors name the setting, and
  // for an array also the zero-based index, so the bad second account is accounts[1]. Syntax
  // errors give a line and column counted from 1: in the accounts line with the Greek letter, 17
  // characters come before it, hence column 18. For an escape the position is that of its
  // backslash.
  const Case cases[] = {
      {"poll_interval = 30\n", "poll_interval: expected a string, got integer"},
      {"accounts = \"A\"\n", "accounts: expected an array of strings, got string"},
      {"accounts = [\"A\", 1]\n", "accounts[1]: expected a string, got integer"},
      {"server_url = [\n", "line "},
      {"wow_root = \"a\"\nwow_root = \"b\"\n", "line 2"},
      // Characters that toml++ 3.3 cannot classify without undefined
      // behaviour, where a key, a value or white space may stand.
      {"accounts = [\"a\", \u03cc []\n", "line 1, column 18: "},
      {"s=5{\"\\\\\\\"\u028c\n", "line 1, column 4: "},
      {"locale = \"\"\"\\ \u00a7\"\"\"\n", "line 1"},
      // Right after a backslash, in a basic and a multi-line basic string.
      {"wow_root = \"C:\\\u00e4\"\n", "line 1"},
      {"\n\"\"\"*\\\\\\\ufe7f\\\\ \"", "line 2"},
      // Private-use plane 15 is reserved for the parser's own use.
      {"wow_root = \"\U000F00E4\"\n", "line 1, column 13: unsupported character U+F00E4"},
      {"wow_root = \"\\U000F00E9\"\n", "line 1, column 13: unsupported character U+F00E9"},
      {"locale = 'x'\naccounts = [\"\"\"\n\\\"\\U000FFFF0\"\"\"]\n", "line 3, column 3: unsupported character U+FFFF0"},
  };
  for (const auto& c : cases) {
    // The mark must not count as a column, so the same positions are expected with and without it.
    for (const std::string mark : {"", "\xEF\xBB\xBF"}) {
      TempDir dir;
      std::string path = dir.Join("config.toml");
      WriteFile(path, mark + c.text);
      auto loaded = LoadConfig(path);
      EXPECT_THAT(loaded.record, IsErrorWith("parse config " + path + ": " + c.detail)) << mark << c.text;
      // A file that was read but does not parse still counts as found; only the record carries the
      // error.
      EXPECT_TRUE(loaded.found);
    }
  }
  // A directory where the file should be cannot be read.
  TempDir dir;
  auto unreadable = LoadConfig(dir.path().string());
  EXPECT_THAT(unreadable.record, IsErrorWith("read config " + dir.path().string() + ": "));
  // Found stays false when the read itself fails, so the error in the record is what separates
  // this from a missing file.
  EXPECT_FALSE(unreadable.found);
}

TEST(ConfigTest, SaveWritesExactLayout) {
  TempDir dir;
  std::string path = dir.Join("config.toml");
  Config cfg = DefaultConfig();
  // The defaults leave accounts and locale empty, and both lines are then left out, while wow_root
  // is written even when empty.
  ASSERT_OK(SaveConfig(path, cfg));
  EXPECT_EQ(testing_util::ReadFile(path),
            "# Ambervale Watcher configuration\n"
            "server_url = \"https://api.ambervale.example\"\n"
            "wow_root = \"\"\n"
            "poll_interval = \"30s\"\n");

  // Saving normalises the server URL but writes the poll interval as it stands, blanks included;
  // loading trims that one.
  cfg.ServerURL = "  https://x.example//";
  // Backslashes, quotes and the tab each need an escape, because values are written as basic
  // strings in double quotes.
  cfg.WoWRoot = "C:\\Games\\World of \"Warcraft\"\t";
  cfg.PollInterval = " 1m ";
  cfg.Accounts = {"A", "B"};
  cfg.Locale = "deDE";
  ASSERT_OK(SaveConfig(path, cfg));
  EXPECT_EQ(testing_util::ReadFile(path),
            "# Ambervale Watcher configuration\n"
            "server_url = \"https://x.example\"\n"
            "wow_root = \"C:\\\\Games\\\\World of \\\"Warcraft\\\"\\t\"\n"
            "poll_interval = \" 1m \"\n"
            "accounts = [\"A\", \"B\"]\n"
            "locale = \"deDE\"\n");
}

TEST(ConfigTest, ExtraWoWRootsAreReadTrimmedAndWrittenLastOnlyWhenSet) {
  auto cfg = ParseConfig(
      "wow_root = 'C:\\Games\\World of Warcraft'\n"
      "extra_wow_roots = [' D:\\WoW ', '', '  ', 'E:\\Classic']\n");
  ASSERT_OK(cfg);
  EXPECT_THAT(cfg->ExtraWoWRoots, ::testing::ElementsAre("D:\\WoW", "E:\\Classic"));
  EXPECT_THAT(cfg->WoWRoots(), ::testing::ElementsAre("C:\\Games\\World of Warcraft", "D:\\WoW", "E:\\Classic"));
  // A single string is refused, not taken as a list of one folder.
  EXPECT_THAT(ParseConfig("extra_wow_roots = 'D:\\WoW'\n"), IsErrorWith("extra_wow_roots"));

  Config saved = DefaultConfig();
  // Setting the locale shows that extra_wow_roots comes after the last of the other keys present.
  saved.Locale = "deDE";
  saved.ExtraWoWRoots = {"D:\\WoW"};
  auto text = EncodeConfig(saved);
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            "# Ambervale Watcher configuration\n"
            "server_url = \"https://api.ambervale.example\"\n"
            "wow_root = \"\"\n"
            "poll_interval = \"30s\"\n"
            "locale = \"deDE\"\n"
            "extra_wow_roots = [\"D:\\\\WoW\"]\n");
  EXPECT_EQ(*ParseConfig(*text), saved);
}

TEST(ConfigTest, SaveLoadRoundTrip) {
  TempDir dir;
  // The folder "sub" does not exist yet, so SaveConfig has to create it.
  std::string path = (dir.path() / "sub" / "config.toml").string();
  // The values are matched to the fields by position, so a field inserted in the middle of Config
  // would shift them. The control character at the end of the folder must be escaped to survive.
  // UpdateURL is left empty, the value that turns the check off, and has to load as empty too.
  Config cfg{"https://x.example", "/games/Wörld\x01", "2m", {"Main", "Zweit Konto"}, "deDE"};
  ASSERT_OK(SaveConfig(path, cfg));
  auto loaded = LoadConfig(path);
  ASSERT_OK(loaded.record);
  EXPECT_TRUE(loaded.found);
  EXPECT_EQ(*loaded.record, cfg);
  // Text that TOML cannot hold is refused and the old file stays.
  Config bad = cfg;
  // The byte FF cannot occur in UTF-8, which TOML text must be.
  bad.Locale = "de\xff";
  EXPECT_THAT(SaveConfig(path, bad), IsErrorWith("encode config: value"));
  EXPECT_EQ(*LoadConfig(path).record, cfg);
}

// Choosing another WoW folder changes only the wow_root line, as the setup's
// upgrade does: comments, other keys and their layout stay.
TEST(ConfigTest, WithWoWRootChangesOnlyThatLine) {
  struct Case {
    std::string_view name, before, after;
  };
  // The whole line is replaced, so its trailing comment goes and it ends in a plain line feed,
  // while the CRLF of the line above stays. The quoted "wow_root" is the same key, and leaving it
  // would make a duplicate that does not load. Under [x] the name is a different key, so it stays
  // even with a number as value. A missing final line break is added.
  const Case cases[] = {
      {"replaced in place",
       "# mine\nserver_url = \"http://127.0.0.1:1\"\r\nwow_root = 'C:\\old'  # was\npoll_interval = \"1m\"\n",
       "# mine\nserver_url = \"http://127.0.0.1:1\"\r\nwow_root = \"D:\\\\World of Warcraft\"\npoll_interval = "
       "\"1m\"\n"},
      {"a second one goes", "wow_root = \"a\"\n\"wow_root\"=\"b\"\n", "wow_root = \"D:\\\\World of Warcraft\"\n"},
      {"before the first table", "locale = \"de\"\n[x]\nwow_root = 1",
       "locale = \"de\"\nwow_root = \"D:\\\\World of Warcraft\"\n[x]\nwow_root = 1\n"},
      {"at the end", "poll_interval = \"1m\"", "poll_interval = \"1m\"\nwow_root = \"D:\\\\World of Warcraft\"\n"},
      {"extra roots kept", "wow_root = \"x\"\nextra_wow_roots = [\"E:\\\\WoW\"]\n",
       "wow_root = \"D:\\\\World of Warcraft\"\nextra_wow_roots = [\"E:\\\\WoW\"]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = WithWoWRoot(c.before, "D:\\World of Warcraft");
    ASSERT_OK(out);
    EXPECT_EQ(*out, c.after);
  }
  // A file that would not load afterwards is refused.
  EXPECT_FALSE(WithWoWRoot("poll_interval = \n", "D:\\WoW").has_value());

  TempDir dir;
  const std::string path = dir.Join("config.toml");
  // There is no file yet, so this call takes the path that creates one.
  ASSERT_OK(SetConfigWoWRoot(path, "C:\\WoW\\_retail_"));
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.found);
  ASSERT_OK(loaded.record);
  EXPECT_EQ(loaded.record->WoWRoot, "C:\\WoW\\_retail_");
  // The file now has a wow_root line, so this call replaces it; a second line would be a duplicate
  // key and fail to load.
  ASSERT_OK(SetConfigWoWRoot(path, "C:\\WoW"));
  EXPECT_EQ(LoadConfig(path).record->WoWRoot, "C:\\WoW");
}

TEST(ConfigTest, PollDuration) {
  struct Case {
    std::string interval;
    std::optional<base::Duration> want;
    std::string error;
  };
  using std::chrono::seconds;
  // The limit applies to the parsed duration, and the message prints that, so "0" is reported as
  // 0s. It needs no unit and fails on the minimum, not as invalid text. 1m30s is 60 + 30 = 90
  // seconds, and exactly 1s is accepted.
  const Case cases[] = {
      {"", seconds(30), ""},
      {"   ", seconds(30), ""},
      {"1s", seconds(1), ""},
      {" 1m30s ", seconds(90), ""},
      {"999ms", std::nullopt, "poll_interval 999ms is below minimum 1s"},
      {"500ms", std::nullopt, "poll_interval 500ms is below minimum 1s"},
      {"0", std::nullopt, "poll_interval 0s is below minimum 1s"},
      {"-5s", std::nullopt, "poll_interval -5s is below minimum 1s"},
      {"abc", std::nullopt, "invalid poll_interval \"abc\": "},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    // Set directly on the record, the text skips the trimming done at load, so PollDuration has to
    // cope with blanks itself.
    cfg.PollInterval = c.interval;
    auto d = cfg.PollDuration();
    if (c.want) {
      ASSERT_OK(d) << c.interval;
      EXPECT_EQ(*d, *c.want);
    } else {
      EXPECT_THAT(d, IsErrorWith(c.error)) << c.interval;
    }
  }
}

// Plain http only to this machine's loopback addresses; https and every
// other scheme pass to the transport.
TEST(ConfigTest, CheckServerURLAllowsPlainHTTPOnlyToLoopback) {
  const std::string allowed[] = {
      "https://api.ambervale.example",
      "HTTPS://example.org:8443/x",
      "http://127.0.0.1:8080",
      "http://127.255.0.9/api",
      " http://127.0.0.1 ",
      "HTTP://LocalHost:1",
      "http://localhost",
      "http://[::1]:9000/",
      "http://user:pw@127.0.0.1:80",
      "http://127.0.0.1?x=1",
      "api.ambervale.example",
  };
  for (const std::string& url : allowed) EXPECT_OK(CheckServerURL(url)) << url;
  const std::string refused[] = {
      "http://api.ambervale.example",
      "http://192.0.2.1:8080",
      "HTTP://example.org",
      "http://128.0.0.1",
      "http://127.0.0.1.example.org",
      "http://127.0.0.1@example.org",
      "http://localhost.example.org",
      "http://127.1",
      "http://127.0.0.256",
      "http://127.0.0.0001",
      "http://[::2]",
      "http://[::1",
      "http://",
      "http://:8080",
  };
  for (const std::string& url : refused) {
    const base::Status st = CheckServerURL(url);
    ASSERT_FALSE(st) << url;
    // Compares the identity of the error, not its wording, so the message can change without
    // breaking callers that test for it.
    EXPECT_TRUE(st.error().Is(ErrPlainHTTPServer())) << url;
  }
}

// An environment of the given variables only.
EnvLookup Lookup(std::map<std::string, std::string, std::less<>> env) {
  // The closure owns the map, so the lookup stays valid after the temporary passed in is gone. The
  // transparent std::less<> lets find take a string_view without building a string.
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The rules every platform shares; config_posix_test.cc and
// config_windows_test.cc hold the platform's own.
TEST(ConfigTest, DefaultConfigDirSharedRules) {
  // LOCALAPPDATA wins over HOME, is trimmed, and may be a relative path.
  EXPECT_EQ(DefaultConfigDirFrom(Lookup({{"LOCALAPPDATA", " local "}, {"HOME", "h"}})),
            base::JoinPath("local", "Ambervale", "watcher"));
  // A blank value counts as unset; with no other variable to use, the result is a path relative to
  // the working directory.
  EXPECT_EQ(DefaultConfigDirFrom(Lookup({{"LOCALAPPDATA", " "}})), "watcher");
  EXPECT_EQ(DefaultConfigDirFrom(Lookup({})), "watcher");
}

}  // namespace
}  // namespace localfiles

namespace localfiles {
namespace {

TEST(ConfigTest, UpdateSettings) {
  struct Case {
    std::string text;
    std::string updateURL;
    std::optional<AutoUpdateMode> mode;  // none: refused
    bool urlAllowed = true;
  };
  const std::string def(kDefaultUpdateURL);
  // A missing update_url gives the default, but an explicit empty one stays empty. Mode names are
  // case-sensitive, so 'Install' is refused. The first case also requires the built-in feed URL to
  // pass CheckUpdateURL.
  for (const Case& c : std::vector<Case>{
           {"", def, AutoUpdateMode::kAsk},
           {"update_url = ''\n", "", AutoUpdateMode::kAsk},
           {"update_url = ' https://feed.example/f.json '\n", "https://feed.example/f.json", AutoUpdateMode::kAsk},
           {"update_url = 'http://feed.example/f.json'\n", "http://feed.example/f.json", AutoUpdateMode::kAsk, false},
           {"update_url = 'file:///C:/feed.json'\n", "file:///C:/feed.json", AutoUpdateMode::kAsk, false},
           {"auto_update = 'ask'\n", def, AutoUpdateMode::kAsk},
           {"auto_update = ' install '\n", def, AutoUpdateMode::kInstall},
           {"auto_update = ''\n", def, AutoUpdateMode::kAsk},
           {"auto_update = 'Install'\n", def, std::nullopt},
           {"auto_update = 'always'\n", def, std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    auto cfg = ParseConfig(c.text);
    // Parsing succeeds even for values refused below, so one bad update setting does not keep the
    // rest of the file from loading.
    ASSERT_OK(cfg);
    EXPECT_EQ(cfg->UpdateURL, c.updateURL);
    auto mode = cfg->AutoUpdateSetting();
    if (c.mode) {
      ASSERT_OK(mode);
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_TRUE(mode.error().Is(ErrBadAutoUpdate()));
    }
    auto url = cfg->CheckUpdateURL();
    EXPECT_EQ(url.has_value(), c.urlAllowed);
    if (!c.urlAllowed) {
      EXPECT_TRUE(url.error().Is(ErrPlainUpdateURL()));
    }
    // What is saved loads as it was.
    auto text = EncodeConfig(*cfg);
    ASSERT_OK(text);
    // This holds for refused values too: saving writes them as they are, without judging them.
    EXPECT_EQ(*ParseConfig(*text), *cfg);
  }
  // The defaults are not written.
  auto text = EncodeConfig(DefaultConfig());
  ASSERT_OK(text);
  // The one search covers both update_url and auto_update, as each key contains the word.
  EXPECT_EQ(text->find("update"), std::string::npos);
}

}  // namespace
}  // namespace localfiles
