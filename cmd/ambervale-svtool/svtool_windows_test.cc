// ambervale-svtool in a console window: what it writes, on standard output
// and on standard error, is read back from the console's screen.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "internal/testing/console_screen_windows.h"
#include "internal/testing/testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SVToolConsoleWindowTest, TextAndErrorsShowUmlauts) {
  testing_util::TempDir dir;
  const std::string file = dir.Join("AmberVale.lua");
  testing_util::WriteFile(file, "AmbervaleDB = { [\"player_name\"] = \"J\xc3\xb6rg\xc3\x84\" }\n");
  // This file is never created: its path, with an umlaut in it, goes in as an argument and has to
  // come back intact in the error message.
  const std::string absent = dir.Join("J\xc3\xbcrgen.lua");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string want;
  } cases[] = {
      {"lua text", {"lua", file}, 0, "[\"player_name\"] = \"J\xc3\xb6rg\xc3\x84\",\n"},
      {"error with the path as given", {"check", absent}, 1, "read " + absent + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ProgramResult r =
        testing_util::RunInConsoleWindow(testing_util::BuiltProgram("ambervale-svtool"), c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err << r.out;
    // Both cases look in `out`, the error text too, because the console's screen shows both
    // streams together.
    EXPECT_THAT(r.out, HasSubstr(c.want));
    // These three bytes are U+FFFD, the character that stands in for text that could not be
    // decoded.
    EXPECT_THAT(r.out, Not(HasSubstr("\xef\xbf\xbd")));
  }
}

}  // namespace
