// The commands end to end on Windows: the built programs (the console program
// and the background build) in real temporary directories, talking to the
// local service (watcher_windows_fixture_test.h), on a console with typed
// input and stopped by a real console event.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/ambervale-watcher/watcher_windows_fixture_test.h"
#include "internal/api/client.h"
#include "internal/api/http_curl.h"
#include "internal/base/env.h"
#include "internal/base/json.h"
#include "internal/base/paths.h"
#include "internal/base/process.h"
#include "internal/base/wide.h"
#include "internal/lifecycle/instance.h"
#include "internal/lifecycle/shutdown.h"
#include "internal/localfiles/key.h"
#include "internal/testing/account_file.h"
#include "internal/testing/console_input_windows.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"

namespace app {
namespace {

using namespace std::chrono_literals;

using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;
using testing_util::RecordLines;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The shared fixture, under this file's name for its tests.
class CommandsWindowsTest : public WatcherWindowsTest {};

TEST_F(CommandsWindowsTest, OnceUploadsAndTheBackgroundBuildLogsToItsFile) {
  Couple();
  struct Case {
    const char* program;
    bool logsToFile;
  } cases[] = {{"ambervale-watcher", false}, {"ambervale-watcher-bg", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    fs::remove(base::PathFromUTF8(home_.state()));
    testing_util::ProgramResult r = Run(home_.args("run", *url_, {"--once"}), c.program);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> records = RecordLines(r.out);
    EXPECT_THAT(
        records,
        Contains(GlobMatches(Rec(
            "INFO", "events upload accepted",
            {{"account", Q("Main")}, {"upload_id", "<*>"}, {"events_sent", "1"}, {"skipped_unresolved", "0<*>"}}))));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "once_complete"));
    EXPECT_TRUE(fs::exists(base::PathFromUTF8(home_.state())));
    EXPECT_EQ(fs::exists(base::PathFromUTF8(home_.log())), c.logsToFile);
    if (c.logsToFile) {
      EXPECT_EQ(RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log()))), records);
    }
  }
}

TEST_F(CommandsWindowsTest, SecondRunIsRefusedAndStatusSeesTheRunningWatcher) {
  Couple();
  auto first = Start(home_.args("run", *url_, {"--interval", "1h", "--log", home_.log()}));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(lifecycle::isInstanceRunning(lifecycle::kInstanceLockName));

  testing_util::ProgramResult status = Run({"status", "--config", home_.config()});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr(kRunning));

  // The second one stops before it reads any file: its configuration does
  // not parse and its log file is not created.
  const std::string config = home_.dir.Join("second/config.toml");
  const std::string log = home_.dir.Join("second/watcher.log");
  testing_util::WriteFile(base::PathFromUTF8(config), "this is no TOML [");
  for (const char* program : {"ambervale-watcher", "ambervale-watcher-bg"}) {
    SCOPED_TRACE(program);
    testing_util::ProgramResult r = Run({"run", "--once", "--config", config, "--log", log}, program);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(RecordLines(r.out), ElementsAre(Rec("ERROR", "another ambervale-watcher instance is already running",
                                                    {{"lock", Q("Local\\AmbervaleWatcher")}})));
    EXPECT_FALSE(fs::exists(base::PathFromUTF8(log)));
  }

  // Ended the hard way: the system drops the lock with the process, and a
  // new watcher starts normally.
  auto code = first->Stop(9);
  ASSERT_OK(code);
  EXPECT_FALSE(lifecycle::isInstanceRunning(lifecycle::kInstanceLockName));
  status = Run({"status", "--config", home_.config()});
  EXPECT_THAT(status.out, Not(HasSubstr(kRunning)));
  testing_util::ProgramResult again = Run(home_.args("run", *url_, {"--once"}));
  EXPECT_EQ(again.exitCode, 0) << again.out;
}

// Runs a program on the console it has, with standard output and error on a
// pipe. Arguments: what to do, then the program and its arguments. "ctrl-c":
// once the watcher has started, raise Ctrl+C on that console. "type:<text>":
// type each line of the text and Enter into the console first; the program
// reads the console. Prints everything the program wrote, then "exit N".
const bool kOnConsoleRole = testing_util::DefineChildRole("on-console", [](const std::vector<std::string>& args) {
  if (GetConsoleCP() == 0) {
    Print("no console\n");
    return 3;
  }
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);  // the event reaches this process too
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE consoleIn = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr);
  if (consoleIn == INVALID_HANDLE_VALUE) return 4;
  const bool ctrlC = args.at(0) == "ctrl-c";
  if (args[0].starts_with("type:")) {
    const std::vector<INPUT_RECORD> records = testing_util::TypedKeys(args[0].substr(5));
    DWORD written = 0;
    if (!WriteConsoleInputW(consoleIn, records.data(), static_cast<DWORD>(records.size()), &written)) return 5;
  }
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return 6;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring commandLine;
  for (size_t i = 1; i < args.size(); ++i) commandLine += L"\"" + base::Widen(args[i]) + L"\" ";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = consoleIn;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    return 7;
  }
  CloseHandle(writeEnd);
  std::string out;
  bool raised = false;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
    if (ctrlC && !raised && out.find(R"("msg":"watcher started")") != std::string::npos) {
      raised = true;
      if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) Print("GenerateConsoleCtrlEvent failed\n");
    }
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  Print(out + "exit " + std::to_string(code) + "\n");
  return 0;
});

// Runs the console program through the on-console role.
testing_util::ProgramResult RunOnConsole(const std::string& how, std::vector<std::string> args) {
  args.insert(args.begin(), {how, Utf8(testing_util::BuiltProgram("ambervale-watcher"))});
  return testing_util::RunProgram(testing_util::ThisProgram(), args, {}, {testing_util::ChildRole("on-console")});
}

TEST_F(CommandsWindowsTest, CoupleReadsTheTypedNameAsUTF8) {
  const std::string code = IssueCode(*url_);
  ASSERT_FALSE(code.empty());
  testing_util::ProgramResult r =
      RunOnConsole("type:" + code + "\nJ\xc3\xbcrgens PC\n", {"couple", "--config", home_.config(), "--server", *url_});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("  Ger\xc3\xa4tename:    J\xc3\xbcrgens PC\n"));
  EXPECT_THAT(r.out, ::testing::EndsWith("exit 0\n"));
  localfiles::Loaded<localfiles::DeviceIdentity> identity = localfiles::LoadIdentity(home_.key());
  ASSERT_OK(identity.record);
  EXPECT_EQ(identity.record->DeviceName, "J\xc3\xbcrgens PC");
}

TEST_F(CommandsWindowsTest, CtrlCStopsTheWatcherInOrder) {
  Couple();
  testing_util::ProgramResult r =
      RunOnConsole("ctrl-c", home_.args("run", *url_, {"--interval", "1h", "--log", home_.log()}));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_THAT(r.out, ::testing::EndsWith("exit 0\n"));
  const std::vector<std::string> records = RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log())));
  // The signal task logs the queued interrupt only if it takes it before it
  // notices the cancellation; either may come first.
  std::vector<std::string> stop;
  for (const std::string& rec : records) {
    for (std::string_view msg : {"received windows control event", "watcher stopped cleanly", "watcher exiting"}) {
      if (rec.find(R"("msg":)" + Q(msg)) != std::string::npos) stop.push_back(rec);
    }
  }
  EXPECT_THAT(stop, ElementsAre(Rec("WARN", "received windows control event", {{"event", Q("CTRL_C_EVENT")}}),
                                Rec("INFO", "watcher stopped cleanly"), Exiting(0, "signal")));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), Exiting(0, "signal"));
  EXPECT_THAT(records, Not(Contains(GlobMatches(R"({"level":"ERROR"<*>)"))));
}

// The background program has no console: the installer asks it to stop
// through the named stop event, and the end of the session and a request to
// close reach it through its hidden window. Each stops it in order, as a
// console event does.
TEST_F(CommandsWindowsTest, BackgroundProgramStopsInOrderOnRequest) {
  Couple();
  struct Case {
    const char* name;
    std::function<bool()> ask;
  } cases[] = {
      {"STOP_EVENT",
       [] {
         HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, base::Widen(lifecycle::kStopEventName).c_str());
         if (event == nullptr) return false;
         const bool set = SetEvent(event) != 0;
         CloseHandle(event);
         return set;
       }},
      {"WM_ENDSESSION",
       [] {
         // The window is made on its own thread, soon after the start.
         HWND window = nullptr;
         for (int i = 0; i < 600 && window == nullptr; ++i) {
           window = FindWindowW(L"AmbervaleWatcherSession", nullptr);
           if (window == nullptr) Sleep(50);
         }
         if (window == nullptr) return false;
         // Sent without waiting: the program holds the message until it exits.
         return PostMessageW(window, WM_ENDSESSION, TRUE, 0) != 0;
       }},
      {"WM_CLOSE",
       [] {
         HWND window = nullptr;
         for (int i = 0; i < 600 && window == nullptr; ++i) {
           window = FindWindowW(L"AmbervaleWatcherSession", nullptr);
           if (window == nullptr) Sleep(50);
         }
         return window != nullptr && PostMessageW(window, WM_CLOSE, 0, 0) != 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(base::PathFromUTF8(home_.log()));
    auto child = base::ChildProcess::Start(Utf8(testing_util::BuiltProgram("ambervale-watcher-bg")),
                                           home_.args("run", *url_, {"--interval", "1h"}));
    ASSERT_OK(child);
    ASSERT_OK(testing_util::WaitForRecord(**child, "watcher started"));
    ASSERT_TRUE(c.ask());
    // The lock is released as the very last step.
    for (int i = 0; i < 300 && lifecycle::isInstanceRunning(lifecycle::kInstanceLockName); ++i) Sleep(100);
    ASSERT_FALSE(lifecycle::isInstanceRunning(lifecycle::kInstanceLockName));
    auto code = (*child)->Stop(9);
    ASSERT_OK(code);
    EXPECT_EQ(*code, 0);
    const std::vector<std::string> records = RecordLines(testing_util::ReadFile(base::PathFromUTF8(home_.log())));
    EXPECT_THAT(records, Contains(Rec("WARN", "received windows control event", {{"event", Q(c.name)}})));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), Exiting(0, "signal"));
  }
}

}  // namespace
}  // namespace app
