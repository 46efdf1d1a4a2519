#include <csignal>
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
