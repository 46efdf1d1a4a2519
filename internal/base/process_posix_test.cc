#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/atomic_file.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/unique_handle.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

TEST(RunProcessTest, BareNameIsFoundOnPath) {
  auto r = RunProcess("sh", {"-c", "echo \"$0 $1\"; exit 3", "a b", "c"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->out, "a b c\n");
}

TEST(RunProcessTest, ExitBySignalIs128PlusItsNumber) {
  auto r = RunProcess("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 128 + SIGTERM);
}

// A program that exits while something it started holds its standard output
// ends for the reader all the same: with everything it wrote, and without
// waiting for that other process.
TEST(RunProcessTest, OutputEndsWithTheChildWhenAnotherProcessHoldsThePipe) {
  auto r = RunProcess("sh", {"-c", "echo mine; sleep 60 2>/dev/null & echo \"$!\""});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 0);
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

// Writes to the file `out` (complete at once) this process's session and
// what its descriptors 0, 1 and 2 and the descriptor numbered by the second
// argument are.
const bool kDescribeRole = testing_util::DefineChildRole("describe", [](const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  std::string text = "session " + std::to_string(::getsid(0)) + "\n";
  for (const int fd : {0, 1, 2, std::atoi(args[1].c_str())}) {
    char target[256] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    text += std::to_string(fd) + " " + (n < 0 ? "closed" : std::string(target, static_cast<size_t>(n))) + "\n";
  }
  return AtomicReplaceFile(args[0], text) ? 0 : 3;
});

// The program runs in a session of its own, is no child of this process (so
// leaves nothing to reap here) and has only /dev/null of what it might
// inherit.
TEST(StartDetachedTest, ProgramIsNoChildAndInheritsNothing) {
  testing_util::TempDir dir;
  const std::string out = dir.Join("out");
  const UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // without close-on-exec
  ASSERT_TRUE(inheritable);
  {
    const testing_util::ScopedChildRole role("describe");
    ASSERT_OK(StartDetached(testing_util::ThisProgram().string(), {out, std::to_string(inheritable.get())}));
  }
  ASSERT_TRUE(testing_util::WaitForFile(out));
  auto written = ReadFile(out);
  ASSERT_OK(written);
  const size_t firstLineEnd = written->find('\n');
  EXPECT_NE(written->substr(0, firstLineEnd), "session " + std::to_string(::getsid(0)));
  EXPECT_EQ(written->substr(firstLineEnd + 1),
            fmt::format("0 /dev/null\n1 /dev/null\n2 /dev/null\n{} closed\n", inheritable.get()));
  // Neither the program (running or ended) nor the process that started it
  // is a child of this process any more.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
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

// A program started from below a folder is found there, by its full path,
// and not below another folder; one that has ended is not found any more.
TEST(RunningExecutablesTest, FoundBelowTheFolderTheyRunFrom) {
  testing_util::TempDir dir;
  const std::string wow = dir.Join("World of Warcraft");
  ASSERT_OK(MkdirAll(wow + "/_retail_", 0755));
  const std::string exe = wow + "/_retail_/Wow.exe";
  std::filesystem::copy_file("/bin/sleep", exe);
  auto game = ChildProcess::Start(exe, {"60"});
  ASSERT_OK(game);
  auto under = [&](const std::string& folder) {
    auto found = RunningExecutablesUnder(folder);
    EXPECT_OK(found);
    return found ? *found : std::vector<std::string>{};
  };
  // Until the child has replaced itself with the program, it runs ours.
  for (int i = 0; i < 100 && under(wow).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(under(wow), std::vector<std::string>{exe});
  EXPECT_EQ(under(wow + "/"), std::vector<std::string>{exe});
  EXPECT_TRUE(under(wow + "/_classic_").empty());
  EXPECT_TRUE(under(dir.Join("World")).empty());  // a name's prefix is no folder
  ASSERT_OK((*game)->Stop(SIGTERM));
  EXPECT_TRUE(under(wow).empty());
}

}  // namespace
}  // namespace base
