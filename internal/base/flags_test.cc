#include "internal/base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

#include "internal/testing/testing.h"

namespace base {
namespace {

struct Values {
  std::string config;
  std::string server = "https://default";
  bool noLog = false;
};

struct ParseOutcome {
  Status status;
  Values values;
  std::vector<std::string> rest;
  std::string output;
};

ParseOutcome ParseWith(const std::vector<std::string>& args) {
  ParseOutcome o;
  std::ostringstream out;
  FlagSet fs("prog", out);
  fs.String(&o.values.config, "config", "path to config.toml");
  fs.String(&o.values.server, "server", "override server_url");
  fs.Bool(&o.values.noLog, "no-log", "disable file logging");
  o.status = fs.Parse(args);
  o.rest = fs.Args();
  o.output = out.str();
  return o;
}

TEST(FlagsTest, AcceptedSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool noLog;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-config", "a.toml", "run"}, "a.toml", false, {"run"}},
      {{"--config", "a.toml"}, "a.toml", false, {}},
      {{"--config=a=b.toml", "x", "-no-log"}, "a=b.toml", false, {"x", "-no-log"}},
      {{"-config="}, "", false, {}},
      {{"--no-log", "run", "--once"}, "", true, {"run", "--once"}},
      {{"-no-log=false"}, "", false, {}},
      {{"-no-log=T", "--", "-config", "x"}, "", true, {"-config", "x"}},
      {{"-", "-no-log"}, "", false, {"-", "-no-log"}},
      {{"--config", "--no-log"}, "--no-log", false, {}},  // a value may look like a flag
      {{}, "", false, {}},
  };
  for (const auto& c : cases) {
    ParseOutcome o = ParseWith(c.args);
    ASSERT_OK(o.status) << testing::PrintToString(c.args);
    EXPECT_EQ(o.values.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(o.values.noLog, c.noLog) << testing::PrintToString(c.args);
    EXPECT_EQ(o.rest, c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(o.output, "");
  }
}

TEST(FlagsTest, ErrorsAreReturnedAndPrintedWithTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages about a known or unknown name show one dash however it was typed, as "--config" does;
  // syntax errors repeat the argument unchanged.
  const Case cases[] = {
      {{"-once"}, "flag provided but not defined: -once"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-no-log=maybe"}, "invalid boolean value \"maybe\" for -no-log: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    ParseOutcome o = ParseWith(c.args);
    EXPECT_THAT(o.status, IsError(c.message));
    EXPECT_TRUE(o.output.starts_with(c.message + "\nUsage of prog:\n")) << o.output;
    // Callers tell a help request from a mistake by this sentinel, so ordinary failures must not
    // match it.
    EXPECT_FALSE(o.status.error().Is(ErrHelp()));
  }
}

TEST(FlagsTest, HelpRequestPrintsListingAndReturnsErrHelp) {
  // The listing shows the defaults bound at registration, not values parsed
  // before the help request.
  for (const char* arg : {"-h", "--h", "-help", "--help"}) {
    // config already holds "x" when the help argument is reached, yet the expected listing shows
    // no default for it. "run" is never examined.
    ParseOutcome o = ParseWith({"--config", "x", arg, "run"});
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().Is(ErrHelp())) << arg;
    EXPECT_EQ(o.output,
              "Usage of prog:\n"
              "  -config string\n"
              "    \tpath to config.toml\n"
              "  -no-log\n"
              "    \tdisable file logging\n"
              "  -server string\n"
              "    \toverride server_url (default \"https://default\")\n");
  }
}

TEST(FlagsTest, DefaultsComeFromTheBoundValues) {
  // A second flag set bound to values from a first parse keeps them unless
  // overridden, as subcommands do with the common flags.
  Values v;
  std::ostringstream out;
  FlagSet first("first", out);
  first.String(&v.config, "config", "");
  first.String(&v.server, "server", "");
  ASSERT_OK(first.Parse({"-config", "before.toml", "-server", "s1", "run"}));
  // The copy must be taken after the first parse and before the second registration, which reads
  // the defaults from it. server then goes from "s1" to "s2" while config is left alone.
  Values copy = v;
  FlagSet second("run", out);
  second.String(&copy.config, "config", "");
  second.String(&copy.server, "server", "");
  ASSERT_OK(second.Parse({"-server", "s2"}));
  EXPECT_EQ(copy.config, "before.toml");
  EXPECT_EQ(copy.server, "s2");
}

TEST(FlagsTest, ParseBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  // This asks whether the result holds a value, not which boolean it holds: a successful parse of
  // "false" would fail the check.
  for (const char* s : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(s)) << s;
}

}  // namespace
}  // namespace base
