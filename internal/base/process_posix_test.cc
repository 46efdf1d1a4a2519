#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "internal/base/process.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

TEST(RunProcessTest, BareNameIsFoundOnPath) {
  auto r = RunProcess("sh", {"-c", "echo \"$0 $1\"; exit 3", "a b", "c"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "a b c\n");
}

TEST(RunProcessTest, ExitBySignalIs128PlusItsNumber) {
  auto r = RunProcess("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 128 + SIGTERM);
}

// A program that exits while something it started holds its standard output
// ends for the reader all the same: with everything it wrote, and without
// waiting for that other process.
TEST(RunProcessTest, OutputEndsWithTheChildWhenAnotherProcessHoldsThePipe) {
  auto r = RunProcess("sh", {"-c", "echo mine; sleep 60 2>/dev/null & echo \"$!\""});
  ASSERT_OK(r);
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_TRUE(r->out.starts_with("mine\n")) << r->out;
  const int holder = std::atoi(r->out.substr(5).c_str());
  ASSERT_GT(holder, 0);
  ::kill(holder, SIGKILL);

  auto child = ChildProcess::Start("sh", {"-c", "echo starting; sleep 60 2>/dev/null & echo \"holder $!\""});
  ASSERT_OK(child);
  auto pid = (*child)->WaitForLine("holder ");
  ASSERT_OK(pid);
  EXPECT_THAT((*child)->WaitForLine("ready "), IsErrorWith("output ended before a line starting with \"ready \""));
  ::kill(std::atoi(pid->c_str()), SIGKILL);
}

TEST(ChildProcessTest, ChildGetsSigtermWhenItsStartingThreadEnds) {
  std::unique_ptr<ChildProcess> child;
  std::thread starter([&] {
    auto started = ChildProcess::Start(testing_util::ThisProgram().string(), {}, {testing_util::ChildRole("sleep")});
    ASSERT_OK(started);
    child = std::move(*started);
  });
  starter.join();
  ASSERT_NE(child, nullptr);
  // Signal 0 sends nothing: the child ends only through the SIGTERM that the
  // starting thread's end brought.
  auto code = child->Stop(0);
  ASSERT_OK(code);
  EXPECT_EQ(*code, 128 + SIGTERM);
}

}  // namespace
}  // namespace base
