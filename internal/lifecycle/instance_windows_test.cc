// The instance lock between processes: this test program, started again as a
// child, holds or probes a lock of a name of its own.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/process.h"
#include "internal/lifecycle/instance.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

using testing_util::ChildRole;

std::string Self() {
  const std::u8string path = testing_util::ThisProgram().u8string();
  return std::string(path.begin(), path.end());
}

// A lock name of this test run, so that neither a watcher running on the
// machine nor another run of the tests gets in the way.
std::string LockName(std::string_view tag) {
  return fmt::format("Local\\AmbervaleWatcherTest-{}-{}", tag, GetCurrentProcessId());
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Holds the lock named by its argument, says "held", and waits to be stopped.
const bool kHoldRole = testing_util::DefineChildRole("hold-instance-lock", [](const std::vector<std::string>& args) {
  auto lock = acquireInstanceLock(args.at(0));
  if (!lock) {
    Print("error " + lock.error().message() + "\n");
    return 1;
  }
  Print("held\n");
  for (;;) Sleep(INFINITE);
});

// Reports what it sees of the lock named by its argument: whether the probe
// finds it, then whether it can take it.
const bool kProbeRole = testing_util::DefineChildRole("probe-instance-lock", [](const std::vector<std::string>& args) {
  std::string out = isInstanceRunning(args.at(0)) ? "running" : "not running";
  auto lock = acquireInstanceLock(args.at(0));
  if (lock) {
    out += ", acquired";
  } else if (lock.error().Is(ErrInstanceRunning())) {
    out += ", refused";
  } else {
    out += ", error " + lock.error().message();
  }
  Print(out + "\n");
  return 0;
});

TEST(InstanceLockWindowsTest, SecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  const std::string name = LockName("held-by-child");
  EXPECT_FALSE(isInstanceRunning(name));

  auto child = base::ChildProcess::Start(Self(), {name}, {ChildRole("hold-instance-lock")});
  ASSERT_OK(child);
  ASSERT_OK((*child)->WaitForLine("held"));
  EXPECT_TRUE(isInstanceRunning(name));
  auto second = acquireInstanceLock(name);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrInstanceRunning())) << second.error().message();
  EXPECT_TRUE(isInstanceRunning(name)) << "the refused attempt dropped the holder's lock";

  // Ended the hard way, as by a crash: the system drops the lock with the
  // process.
  ASSERT_OK((*child)->Stop(15));
  EXPECT_FALSE(isInstanceRunning(name));
  auto after = acquireInstanceLock(name);
  ASSERT_OK(after);
  EXPECT_TRUE(isInstanceRunning(name));
}

TEST(InstanceLockWindowsTest, OtherProcessesSeeTheLockExactlyWhileItIsHeld) {
  const std::string name = LockName("held-here");
  auto probe = [&] {
    testing_util::ProgramResult r =
        testing_util::RunProgram(testing_util::ThisProgram(), {name}, {}, {ChildRole("probe-instance-lock")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  auto lock = acquireInstanceLock(name);
  ASSERT_OK(lock);
  EXPECT_EQ(probe(), "running, refused\n");
  ASSERT_OK((*lock)->Release());
  EXPECT_EQ(probe(), "not running, acquired\n");
}

TEST(InstanceLockWindowsTest, ReleaseClosesTheHandleOnlyOnce) {
  const std::string first = LockName("release-first");
  const std::string second = LockName("release-second");
  auto a = acquireInstanceLock(first);
  ASSERT_OK(a);
  ASSERT_OK((*a)->Release());
  EXPECT_FALSE(isInstanceRunning(first));
  // The system is free to give the next handle the value just closed; a
  // second Release closing it again would drop the other lock.
  auto b = acquireInstanceLock(second);
  ASSERT_OK(b);
  ASSERT_OK((*a)->Release());
  a->reset();  // the destructor releases too
  EXPECT_TRUE(isInstanceRunning(second));
}

TEST(InstanceLockWindowsTest, NamesTheSystemCannotTake) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {std::string("Local\\Ambervale\0Watcher", 23), R"(encode mutex name "Local\\Ambervale\x00Watcher": )"},
      // Only the Global and Local namespaces exist for a session's objects.
      {"NoSuchNamespace\\AmbervaleWatcher", R"(CreateMutexW("NoSuchNamespace\\AmbervaleWatcher"): )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = acquireInstanceLock(c.name);
    ASSERT_FALSE(lock.has_value());
    EXPECT_THAT(lock.error().message(), testing::StartsWith(c.error));
    EXPECT_FALSE(lock.error().Is(ErrInstanceRunning()));
    EXPECT_FALSE(isInstanceRunning(c.name));
  }
}

}  // namespace
}  // namespace lifecycle
