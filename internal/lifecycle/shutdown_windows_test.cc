// Console control events as Windows delivers them, acted out in a child
// process (this test program started again) on a console of its own, so the
// events reach no other process.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/shutdown.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

using testing_util::ChildRole;

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The child's console: RunProcess starts each child on a new console of its
// own (without a window), so nothing done to it reaches the test program.
bool OwnConsole() { return GetConsoleCP() != 0; }

// Subscribes to the shutdown signals, installs the reporting handler (logger
// on standard output, flush and cancel that say so), then raises the console
// event named by its argument ("c" or "break") twice while both are in place,
// once after the handler's undo and once after installing it again (the
// console callback, registered once and never removed, must report it
// exactly once). Prints what each step saw.
const bool kEventsRole = testing_util::DefineChildRole("console-events", [](const std::vector<std::string>& args) {
  if (!OwnConsole()) {
    Print("no console\n");
    return 3;
  }
  const DWORD event = args.at(0) == "c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  auto signals = ShutdownSignals::Subscribe();
  if (!signals) {
    Print("subscribe: " + signals.error().message() + "\n");
    return 4;
  }
  auto logger = std::make_shared<base::Logger>(std::make_shared<base::FileSink>(stdout), base::Level::kInfo);
  const base::Context ctx = base::Context::Background().WithCancel();
  auto install = [&] {
    return installPlatformShutdownHandler(
        logger, [] { Print("flush\n"); },
        [ctx] {
          Print("cancel\n");
          ctx.Cancel();
        });
  };
  auto undo = install();
  for (int i = 0; i < 4; ++i) {
    if (i == 2) {
      undo();
      Print("undone\n");
    }
    if (i == 3) {
      undo = install();
      Print("installed again\n");
    }
    if (!GenerateConsoleCtrlEvent(event, 0)) {
      Print("GenerateConsoleCtrlEvent failed\n");
      return 5;
    }
    // The handlers run on a thread of their own; the signal stage comes
    // last, so once its signal is here the reporting handler has finished.
    std::optional<std::string> sig = (*signals)->Wait(base::Context::Background());
    Print("signal " + sig.value_or("none") + (ctx.Done() ? " (cancelled)" : "") + "\n");
  }
  // A cancelled context ends a wait with no signal queued.
  Print("wait " + (*signals)->Wait(ctx).value_or("none") + "\n");
  undo();
  return 0;
});

// Removes the time from a JSON log line, which the test cannot know.
std::string WithoutTime(std::string text) {
  for (size_t at = 0; (at = text.find("{\"time\":\"", at)) != std::string::npos;) {
    const size_t end = text.find('"', at + 9);
    text.erase(at + 1, end + 2 - (at + 1));
    ++at;
  }
  return text;
}

TEST(ConsoleEventsTest, ReachTheReportingHandlerThenTheSignalStage) {
  struct Case {
    const char* arg;
    const char* name;
  } cases[] = {{"c", "CTRL_C_EVENT"}, {"break", "CTRL_BREAK_EVENT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wine raises only Ctrl+C (GenerateConsoleCtrlEvent fails for Ctrl+Break).
    if (testing_util::RunningUnderWine() && std::string_view(c.arg) == "break") continue;
    testing_util::ProgramResult r =
        testing_util::RunProgram(testing_util::ThisProgram(), {c.arg}, {}, {ChildRole("console-events")});
    const std::string record =
        std::string(R"({"level":"WARN","msg":"received windows control event","event":")") + c.name + "\"}\n";
    // The second event arrives while the process is stopping: logged, and
    // the process goes on. After the undo only the signal stage sees it.
    EXPECT_EQ(WithoutTime(r.out), record + "flush\ncancel\nsignal interrupt (cancelled)\n" + record +
                                      "flush\ncancel\nsignal interrupt (cancelled)\nundone\n"
                                      "signal interrupt (cancelled)\ninstalled again\n" +
                                      record + "flush\ncancel\nsignal interrupt (cancelled)\nwait none\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// The background build runs without a console: subscribing and installing
// the reporting handler must work there too.
const bool kNoConsoleRole = testing_util::DefineChildRole("no-console", [](const std::vector<std::string>&) {
  FreeConsole();
  if (GetConsoleCP() != 0) return 3;
  auto signals = ShutdownSignals::Subscribe();
  if (!signals) {
    Print("subscribe: " + signals.error().message() + "\n");
    return 4;
  }
  installPlatformShutdownHandler(nullptr, nullptr, nullptr)();
  // One subscription at a time; a new one once the first has ended.
  auto second = ShutdownSignals::Subscribe();
  Print(second ? "second subscribed\n" : "second: " + second.error().message() + "\n");
  signals->reset();
  auto third = ShutdownSignals::Subscribe();
  Print(third ? "third subscribed\n" : "third: " + third.error().message() + "\n");
  return 0;
});

TEST(ShutdownSignalsWindowsTest, SubscribeWithoutConsoleAndOnlyOnceAtATime) {
  testing_util::ProgramResult r =
      testing_util::RunProgram(testing_util::ThisProgram(), {}, {}, {ChildRole("no-console")});
  EXPECT_EQ(r.out, "second: subscribe to signals: already subscribed\nthird subscribed\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The named stop event exists while the handler is installed, and setting it
// reaches the handler as "STOP_EVENT"; after the undo it is gone, so a
// process that ran a watcher before does not take requests meant for another.
TEST(StopEventTest, ReachesTheHandlerOnlyWhileItIsInstalled) {
  const std::wstring name = base::Widen(kStopEventName);
  auto openStopEvent = [&] { return OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()); };
  ASSERT_EQ(openStopEvent(), nullptr) << "a watcher is running";

  auto sink = std::make_shared<base::StringSink>();
  HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto undo = installPlatformShutdownHandler(std::make_shared<base::Logger>(sink, base::Level::kInfo), nullptr,
                                             [cancelled] { SetEvent(cancelled); });
  HANDLE stop = openStopEvent();
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(SetEvent(stop));
  CloseHandle(stop);
  EXPECT_EQ(WaitForSingleObject(cancelled, 10000), WAIT_OBJECT_0);
  undo();
  CloseHandle(cancelled);
  EXPECT_EQ(WithoutTime(sink->contents()),
            R"({"level":"WARN","msg":"received windows control event","event":"STOP_EVENT"})"
            "\n");
  EXPECT_EQ(openStopEvent(), nullptr);
}

}  // namespace
}  // namespace lifecycle
