/*
 * Checks the watcher's command line at two levels. The dispatcher tests start the built program
 * through RunWatcher and compare its exit code and both output streams, while the others call the
 * methods of commonFlags inside the test process. Those follow the flags from parsing through a
 * FlagSet to resolved file paths, an argument list for another command, and overrides laid on a
 * loaded configuration. Expected texts are mostly compared exactly, so a changed message or
 * version number has to be changed here too.
 */
#include "cmd/ambervale-watcher/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

using testing_util::BuiltProgram;
using testing_util::RunProgram;

testing_util::ProgramResult RunWatcher(const std::vector<std::string>& args) {
  return RunProgram(BuiltProgram("ambervale-watcher"), args);
}

TEST(CliTest, UsageTextIsExact) {
  // size() counts bytes, not characters, so a letter that UTF-8 encodes in two bytes adds two to
  // this number.
  EXPECT_EQ(kUsageText.size(), 1063u);
  EXPECT_TRUE(kUsageText.ends_with("(z. B. deDE)\n"));
  EXPECT_NE(kUsageText.find("device.key  (Default:"), std::string_view::npos);
}

TEST(CliTest, DispatcherOutputsAndExitCodes) {
  // An owning string, because one of the rows appends it to another text with +.
  const std::string usage(kUsageText);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // exact, unless err_prefix is set
    // Set where flag parsing writes its own listing to standard error; only the beginning of that
    // output is pinned.
    bool errPrefix = false;
  };
  // The word is trimmed and lowercased before it is looked up: "  HELP " acts as help, and
  // "Frobnicate" is reported as "frobnicate". What follows version is ignored, even an unknown
  // flag. A flag before the word must be a common one, so "--once" ahead of run ends with code 2.
  const Case cases[] = {
      {{}, 2, "", usage},
      {{"help"}, 0, usage, ""},
      {{"-h"}, 0, usage, "Usage of ambervale-watcher:\n", true},
      {{"--help"}, 0, usage, "Usage of ambervale-watcher:\n", true},
      {{"  HELP "}, 0, usage, ""},
      {{"version"}, 0, "ambervale-watcher 0.1.4\n", ""},
      {{"version", "--bogus", "extra"}, 0, "ambervale-watcher 0.1.4\n", ""},
      {{"--config", "/nonexistent/dir/config.toml", " Version"}, 0, "ambervale-watcher 0.1.4\n", ""},
      {{"Frobnicate"}, 2, "", "Unbekanntes Subcommand \"frobnicate\".\n\n" + usage},
      {{"--once", "run"}, 2, "", "flag provided but not defined: -once\nUsage of ambervale-watcher:\n", true},
      {{"--config"}, 2, "", "flag needs an argument: -config\n", true},
  };
  for (const auto& c : cases) {
    auto r = RunWatcher(c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(r.exitCode, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    if (c.errPrefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << label << "\n" << r.err;
    } else {
      // In the successful rows this also proves that nothing was written to standard error.
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

TEST(CliTest, VersionIgnoresABrokenConfiguration) {
  testing_util::TempDir dir;
  testing_util::WriteFile(dir.path() / "config.toml", "this is [ not toml");
  // The flag stands before the word, so it is parsed, and the file exists; only reading its
  // contents could make the command fail.
  auto r = RunWatcher({"--config", dir.Join("config.toml"), "version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ambervale-watcher 0.1.4\n");
}

TEST(CliTest, ResolvePaths) {
  const std::string def = localfiles::DefaultConfigDir();
  struct Case {
    commonFlags flags;
    ResolvedPaths want;
  };
  const std::string dir = base::CleanPath("/srv/av");
  // Designated initializers must keep the order in which commonFlags declares its fields. Blanks
  // around a given path are dropped: " k.key " resolves to "k.key".
  const Case cases[] = {
      {{},
       {base::JoinPath(def, "config.toml"), base::JoinPath(def, "device.key"), base::JoinPath(def, "state.json"),
        base::JoinPath(def, "watcher.log")}},
      // The config file's directory is where the other files are looked for.
      {{.configPath = " " + base::JoinPath(dir, "c.toml") + " "},
       {base::JoinPath(dir, "c.toml"), base::JoinPath(dir, "device.key"), base::JoinPath(dir, "state.json"),
        base::JoinPath(dir, "watcher.log")}},
      // A bare file name means the working directory.
      {{.configPath = "config.toml"}, {"config.toml", "device.key", "state.json", "watcher.log"}},
      {{.configPath = "config.toml", .keyPath = " k.key ", .statePath = "s.json", .logPath = "w.log"},
       {"config.toml", "k.key", "s.json", "w.log"}},
  };
  for (const auto& c : cases) {
    ResolvedPaths got = c.flags.resolvePaths();
    EXPECT_EQ(got.configPath, c.want.configPath);
    EXPECT_EQ(got.keyPath, c.want.keyPath);
    EXPECT_EQ(got.statePath, c.want.statePath);
    EXPECT_EQ(got.logPath, c.want.logPath);
  }
}

TEST(CliTest, FlagsAfterTheWordWinOverFlagsBefore) {
  // Each subcommand binds the common flags again with the first parse's values
  // as defaults.
  std::ostringstream err;
  commonFlags first;
  base::FlagSet top("ambervale-watcher", err);
  first.bind(top);
  // Parsing stops at the first word that is no flag, so Args() holds run, --config, after.toml,
  // and first.configPath is still before.toml.
  ASSERT_OK(top.Parse({"--config", "before.toml", "--server", "https://a", "run", "--config", "after.toml"}));
  ASSERT_EQ(top.Args().front(), "run");
  // The copy carries the server address over: the second parse names no --server, so the value
  // from before the word survives.
  commonFlags second = first;
  base::FlagSet sub("run", err);
  second.bind(sub);
  // Skips the subcommand itself; left in, it would end the second parse before --config.
  ASSERT_OK(sub.Parse(std::vector<std::string>(top.Args().begin() + 1, top.Args().end())));
  EXPECT_EQ(second.configPath, "after.toml");
  EXPECT_EQ(second.serverURL, "https://a");
}

// The flags given to one command reach another through commandLine: parsed
// again they are the same, blanks left out.
TEST(CliTest, CommandLineParsesBackToTheSameFlags) {
  const commonFlags given{.configPath = "C:\\Users\\Ada Lovelace\\config.toml",
                          .keyPath = "k.key",
                          .noLog = true,
                          .serverURL = "https://x.example",
                          .wowRoot = "  ",
                          .locale = "deDE"};
  const std::vector<std::string> args = given.commandLine();
  // The path with a space stays a single unquoted element, and the boolean flag appears without a
  // value.
  EXPECT_EQ(args, (std::vector<std::string>{"--config", given.configPath, "--key", "k.key", "--no-log", "--server",
                                            "https://x.example", "--locale", "deDE"}));
  std::ostringstream err;
  commonFlags parsed;
  base::FlagSet fs("couple", err);
  parsed.bind(fs);
  ASSERT_OK(fs.Parse(args));
  EXPECT_EQ(parsed.configPath, given.configPath);
  EXPECT_EQ(parsed.keyPath, given.keyPath);
  EXPECT_TRUE(parsed.noLog);
  EXPECT_EQ(parsed.serverURL, given.serverURL);
  // Differs from the given "  " on purpose: a blank value is not passed on, so the parsed field
  // keeps its empty default.
  EXPECT_EQ(parsed.wowRoot, "");
  EXPECT_EQ(parsed.locale, given.locale);
  EXPECT_EQ(commonFlags{}.commandLine(), std::vector<std::string>{});
}

TEST(CliTest, ApplyOverrides) {
  localfiles::Config baseCfg = localfiles::DefaultConfig();
  baseCfg.WoWRoot = "C:/WoW";
  // No row has an override for the accounts, so the list must come through unchanged.
  baseCfg.Accounts = {"A"};
  struct Case {
    commonFlags flags;
    std::string server, root, interval, locale;
  };
  // Values are trimmed, and the server address also loses its trailing slashes. What is empty
  // after that counts as not given: "///" shrinks to nothing, and the default address stays.
  const Case cases[] = {
      {{}, std::string(localfiles::kDefaultServerURL), "C:/WoW", "30s", ""},
      {{.serverURL = " https://x.example/// ", .wowRoot = " /games/wow ", .interval = " 45s", .locale = "deDE "},
       "https://x.example",
       "/games/wow",
       "45s",
       "deDE"},
      {{.serverURL = "///", .wowRoot = "   ", .interval = "", .locale = " "},
       std::string(localfiles::kDefaultServerURL),
       "C:/WoW",
       "30s",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for every row, otherwise the overrides of the second would still be in place
    // for the third.
    localfiles::Config cfg = baseCfg;
    c.flags.applyOverrides(cfg);
    EXPECT_EQ(cfg.ServerURL, c.server);
    EXPECT_EQ(cfg.WoWRoot, c.root);
    EXPECT_EQ(cfg.PollInterval, c.interval);
    EXPECT_EQ(cfg.Locale, c.locale);
    EXPECT_EQ(cfg.Accounts, std::vector<std::string>{"A"});
  }
}

}  // namespace
}  // namespace app
