#include "internal/base/process.h"

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/env.h"
#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

using testing_util::ChildRole;
using testing_util::ThisProgram;

std::string Self() {
  const std::u8string path = ThisProgram().u8string();
  return std::string(path.begin(), path.end());
}

// Arguments that a naive command line would split, unquote or change.
const std::vector<std::string> kAwkwardArgs = {
    "plain",
    "",
    "two words",
    "tab\there",
    "say \"hi\"",
    "\"",
    "ends with backslash\\",
    "C:\\dir with space\\",
    "back\\\\\"quote",
    "\\\\server\\share",
    "caf\xc3\xa9 \xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xb2",  // é, umlauts, €, beyond the BMP
    "%PATH%",
    "$HOME",
    "a^b&c|d<e>f",
};

std::string Bracketed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]\n";
  return out;
}

TEST(RunProcessTest, Cases) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    ProcessOptions options;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"exit 0", {"0"}, {.env = {ChildRole("exit")}}, 0, "", ""},
      {"exit 1", {"1"}, {.env = {ChildRole("exit")}}, 1, "", ""},
      {"exit 255", {"255"}, {.env = {ChildRole("exit")}}, 255, "", ""},
      {"arguments round-trip", kAwkwardArgs, {.env = {ChildRole("args")}}, 0, Bracketed(kAwkwardArgs), ""},
      {"no arguments", {}, {.env = {ChildRole("args")}}, 0, "", ""},
      {"stdin to both streams",
       {},
       {.env = {ChildRole("echo")}, .stdinData = "in\x01\xff\r\n"},
       0,
       "in\x01\xff\r\n",
       "in\x01\xff\r\n"},
      {"no stdin is end of file", {}, {.env = {ChildRole("echo")}}, 0, "", ""},
      {"streams apart", {}, {.env = {ChildRole("interleave")}}, 0, "out 1\nout 2\n", "err 1\n"},
      {"streams merged in order",
       {},
       {.env = {ChildRole("interleave")}, .mergeStderr = true},
       0,
       "out 1\nerr 1\nout 2\n",
       ""},
      {"environment added",
       {"AMBERVALE_PROCESS_TEST"},
       {.env = {ChildRole("env"), "AMBERVALE_PROCESS_TEST=x=caf\xc3\xa9"}},
       0,
       "x=caf\xc3\xa9",
       ""},
      {"environment inherited", {"PATH"}, {.env = {ChildRole("env")}}, 0, LookupEnv("PATH").value_or("<unset>"), ""},
      {"unset stays unset", {"AMBERVALE_PROCESS_TEST_UNSET"}, {.env = {ChildRole("env")}}, 0, "<unset>", ""},
      {"later entry replaces earlier",
       {"AMBERVALE_PROCESS_TEST"},
       {.env = {ChildRole("env"), "AMBERVALE_PROCESS_TEST=old", "AMBERVALE_PROCESS_TEST=new"}},
       0,
       "new",
       ""},
      {"time limit not reached", {"7"}, {.env = {ChildRole("exit")}, .timeLimit = std::chrono::minutes(5)}, 7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Self(), c.args, c.options);
    ASSERT_OK(r);
    EXPECT_EQ(r->exitCode, c.exitCode) << r->err;
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

TEST(RunProcessTest, FeedsStdinAndReadsBothStreamsConcurrently) {
  std::string data;
  for (int i = 0; data.size() < (3 << 20); ++i) data += "line " + std::to_string(i) + " \x01\xff\n";
  auto r = RunProcess(Self(), {}, {.env = {ChildRole("echo")}, .stdinData = data});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out.size(), data.size());
  EXPECT_TRUE(r->out == data);
  EXPECT_TRUE(r->err == data);
}

TEST(RunProcessTest, StdinNotReadByTheChildIsDropped) {
  // The child exits without reading; the writer meets a closed pipe, which
  // must neither fail the run nor end this program (SIGPIPE).
  const std::string data(8 << 20, 'x');
  auto r = RunProcess(Self(), {"3"}, {.env = {ChildRole("exit")}, .stdinData = data});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 3);
}

TEST(RunProcessTest, TimeLimitKillsTheChild) {
  auto r = RunProcess(Self(), {}, {.env = {ChildRole("sleep")}, .timeLimit = std::chrono::milliseconds(200)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProcessTimedOut())) << r.error().message();
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("did not end within 200ms; killed"));
}

TEST(RunProcessTest, ProgramThatCannotStartIsAnError) {
  testing_util::TempDir dir;
  // A bare name is looked up only on PATH, not in the current directory or
  // next to this program (where a test program of that name exists).
  const std::string selfName = ThisProgram().stem().string();
  const std::string missing = dir.Join("missing-program");
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {"ambervale-no-such-program", "exec: \"ambervale-no-such-program\": executable file not found in "},
      {selfName, "exec: \"" + selfName + "\": executable file not found in "},
      {missing, "exec: " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = RunProcess(c.program, {"x"});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.message));
    EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
  }
}

TEST(RunProcessTest, ConcurrentRunsKeepTheirOwnPipes) {
  // A child that inherited another run's pipe would keep it open, and that
  // run would wait for it; every run here must see exactly its own output.
  std::vector<std::thread> threads;
  std::vector<Result<ProcessResult>> results(6, std::unexpected(Error("not run")));
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = RunProcess(Self(), {"run " + std::to_string(i)}, {.env = {ChildRole("args")}}); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_OK(results[i]);
    EXPECT_EQ(results[i]->out, "[run " + std::to_string(i) + "]\n");
  }
}

// A program run where the user can answer it: its exit code comes back, one
// that runs too long is killed, one that cannot start is an error.
TEST(RunInConsoleTest, ExitCodeTimeLimitAndStartFailure) {
  // The child takes its role from the environment it inherits.
  {
    const testing_util::ScopedChildRole role("exit");
    auto code = RunInConsole(Self(), {"7"}, std::chrono::minutes(1));
    ASSERT_OK(code);
    EXPECT_EQ(*code, 7);
  }
  {
    // Or from the variables it is given.
    auto code = RunInConsole(Self(), {"9"}, std::chrono::minutes(1), {ChildRole("exit")});
    ASSERT_OK(code);
    EXPECT_EQ(*code, 9);
  }
  {
    const testing_util::ScopedChildRole role("sleep");
    auto code = RunInConsole(Self(), {}, std::chrono::milliseconds(300));
    ASSERT_FALSE(code);
    EXPECT_TRUE(code.error().Is(ErrProcessTimedOut())) << code.error().message();
  }
  testing_util::TempDir dir;
  auto missing = RunInConsole(dir.Join("missing-program"), {}, std::chrono::minutes(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();
}

// Waits until the file `go` exists, then writes the further arguments, as
// Bracketed gives them, to the file `out` (which appears complete at once).
const bool kWhenToldRole = testing_util::DefineChildRole("write-when-told", [](const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  if (!testing_util::WaitForFile(PathFromUTF8(args[0]))) return 3;
  return AtomicReplaceFile(args[1], Bracketed({args.begin() + 2, args.end()})) ? 0 : 4;
});

// The program runs on after StartDetached has returned (it has not even
// begun its work then) and gets its arguments unchanged.
TEST(StartDetachedTest, ProgramRunsOnByItselfWithItsArguments) {
  testing_util::TempDir dir;
  const std::string go = dir.Join("go");
  const std::string out = dir.Join("out");
  std::vector<std::string> args = {go, out};
  args.insert(args.end(), kAwkwardArgs.begin(), kAwkwardArgs.end());
  {
    const testing_util::ScopedChildRole role("write-when-told");
    ASSERT_OK(StartDetached(Self(), args));
  }
  EXPECT_FALSE(Stat(out));
  ASSERT_OK(AtomicReplaceFile(go, ""));
  ASSERT_TRUE(testing_util::WaitForFile(PathFromUTF8(out)));
  auto written = ReadFile(out);
  ASSERT_OK(written);
  EXPECT_EQ(*written, Bracketed(kAwkwardArgs));
}

TEST(StartDetachedTest, ProgramThatCannotStartIsAnError) {
  testing_util::TempDir dir;
  const std::string missing = dir.Join("missing-program");
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {"ambervale-no-such-program", "exec: \"ambervale-no-such-program\": executable file not found in "},
      {missing, "exec: " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Status started = StartDetached(c.program, {"x"});
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), ::testing::StartsWith(c.message));
    EXPECT_TRUE(IsNotExist(started.error())) << started.error().message();
  }
}

TEST(ChildProcessTest, WaitsForTheReadyLineAndStops) {
  auto child = ChildProcess::Start(Self(), {"at port 42"}, {ChildRole("ready")});
  ASSERT_OK(child);
  EXPECT_GT((*child)->pid(), 0);
  auto line = (*child)->WaitForLine("ready ");
  ASSERT_OK(line);
  EXPECT_EQ(*line, "at port 42");
  // Ended by the signal (or, on Windows, terminated with the same code).
  auto stopped = (*child)->Stop(SIGTERM);
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, 128 + SIGTERM);
  auto again = (*child)->Stop(SIGTERM);
  ASSERT_OK(again);
  EXPECT_EQ(*again, 128 + SIGTERM);
}

TEST(ChildProcessTest, WaitForLineFailsWhenOutputEndsOrNothingComes) {
  // The errors name the child, so that a wait that ran out says for whom.
  auto ended = ChildProcess::Start(Self(), {"0"}, {ChildRole("exit")});
  ASSERT_OK(ended);
  EXPECT_THAT((*ended)->WaitForLine("ready "),
              IsError(fmt::format("{} (process {}): output ended before a line starting with \"ready \"", Self(),
                                  (*ended)->pid())));

  auto quiet = ChildProcess::Start(Self(), {}, {ChildRole("sleep")});
  ASSERT_OK(quiet);
  EXPECT_THAT((*quiet)->WaitForLine("ready ", std::chrono::milliseconds(100)),
              IsError(fmt::format("{} (process {}): no output line starting with \"ready \" within 100ms", Self(),
                                  (*quiet)->pid())));
}

TEST(ChildProcessTest, MissingProgramIsAnError) {
  EXPECT_THAT(ChildProcess::Start("ambervale-no-such-program", {}),
              IsErrorWith("exec: \"ambervale-no-such-program\": executable file not found in "));
}

}  // namespace
}  // namespace base
