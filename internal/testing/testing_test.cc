// Tests of RunProgram, the tests' layer over base::RunProcess (which has its
// own tests in internal/base). The test program starts itself as the child
// (see ChildRole).

#include <gtest/gtest-spi.h>

#include "internal/testing/testing.h"

namespace testing_util {
namespace {

TEST(RunProgramTest, CapturesBothStreamsWithLineFeeds) {
  // The child writes in text mode: CRLF line ends on Windows.
  ProgramResult r = RunProgram(ThisProgram(), {}, {}, {ChildRole("lines")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_EQ(r.err, "c\n");
}

TEST(RunProgramTest, PassesStdinArgumentsAndEnvironment) {
  ProgramResult echo = RunProgram(ThisProgram(), {}, "in\n", {ChildRole("echo")});
  EXPECT_EQ(echo.exitCode, 0);
  EXPECT_EQ(echo.out, "in\n");
  ProgramResult args = RunProgram(ThisProgram(), {"two words", ""}, {}, {ChildRole("args")});
  EXPECT_EQ(args.out, "[two words]\n[]\n");
  ProgramResult env = RunProgram(ThisProgram(), {"AMBERVALE_TESTING_VALUE"}, {},
                                 {ChildRole("env"), "AMBERVALE_TESTING_VALUE=caf\xc3\xa9"});
  EXPECT_EQ(env.out, "caf\xc3\xa9");
  ProgramResult exit = RunProgram(ThisProgram(), {"42"}, {}, {ChildRole("exit")});
  EXPECT_EQ(exit.exitCode, 42);
}

// A role of this test program's own: prints its arguments joined by "+".
const bool kJoinRole = DefineChildRole("join", [](const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : "+") + a;
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 7;
});

TEST(ChildRoleTest, ProgramDefinedRolesRunAndUnknownRolesFail) {
  ProgramResult join = RunProgram(ThisProgram(), {"a", "b\nc"}, {}, {ChildRole("join")});
  EXPECT_EQ(join.exitCode, 7);
  EXPECT_EQ(join.out, "a+b\nc");
  ProgramResult unknown = RunProgram(ThisProgram(), {}, {}, {ChildRole("no-such-role")});
  EXPECT_EQ(unknown.exitCode, 99);
  EXPECT_EQ(unknown.err, "unknown child role no-such-role\n");
}

TEST(RunProgramTest, MissingProgramFailsTheTest) {
  TempDir dir;
  ProgramResult r;
  EXPECT_NONFATAL_FAILURE(r = RunProgram(dir.path() / "missing.exe", {}), "exec: ");
  EXPECT_EQ(r.exitCode, -1);
}

}  // namespace
}  // namespace testing_util
