#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/unique_handle.h"
#include "internal/base/wide.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

std::string Self() {
  const std::u8string path = testing_util::ThisProgram().u8string();
  return std::string(path.begin(), path.end());
}

// Starts this program again in the role "sleep" with this process's
// standard handles, prints "mine" and the new process's id, and exits: the
// new process holds the output pipe of whoever started this one.
const bool kLeaveHolderRole = testing_util::DefineChildRole("leave-holder", [](const std::vector<std::string>&) {
  SetEnvironmentVariableW(L"AMBERVALE_TESTING_CHILD", L"sleep");
  std::wstring cmdline = L"\"" + testing_util::ThisProgram().wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, /*bInheritHandles=*/TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "CreateProcessW: %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("mine %lu\n", pi.dwProcessId);
  return 0;
});

// A child that exits while a process it started (on Wine also its console
// host) holds its output ends for the reader all the same, with everything
// it wrote; what it left running is ended with it.
TEST(RunProcessTest, OutputEndsWithTheChildAndWhatItLeftRunningEnds) {
  auto r = RunProcess(Self(), {}, {.env = {testing_util::ChildRole("leave-holder")}});
  ASSERT_OK(r);
  ASSERT_EQ(r->exitCode, 0) << r->err;
  ASSERT_TRUE(r->out.starts_with("mine ")) << r->out;
  const DWORD holder = static_cast<DWORD>(std::stoul(r->out.substr(5)));
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, holder));
  if (process) {
    EXPECT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0) << "process " << holder;
  }

  auto child = ChildProcess::Start(Self(), {}, {testing_util::ChildRole("leave-holder")});
  ASSERT_OK(child);
  EXPECT_THAT((*child)->WaitForLine("mine "), IsOk());
  EXPECT_THAT((*child)->WaitForLine("ready "), IsErrorWith("output ended before a line starting with \"ready \""));
}

TEST(RunProcessTest, BareNameIsFoundOnPath) {
  auto r = RunProcess("cmd", {"/c", "exit 3"});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 3);
}

TEST(RunProcessTest, ExitCodesBeyondOneByte) {
  auto r = RunProcess(Self(), {"1000"}, {.env = {testing_util::ChildRole("exit")}});
  ASSERT_OK(r);
  EXPECT_EQ(r->exitCode, 1000);
}

TEST(RunProcessTest, TextModeOutputKeepsItsLineEnds) {
  auto r = RunProcess(Self(), {}, {.env = {testing_util::ChildRole("lines")}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "a\r\nb\r\n");
  EXPECT_EQ(r->err, "c\r\n");
}

TEST(RunProcessTest, EnvironmentNamesCompareWithoutCase) {
  auto r =
      RunProcess(Self(), {"AMBERVALE_PROCESS_TEST"},
                 {.env = {testing_util::ChildRole("env"), "AMBERVALE_PROCESS_TEST=old", "ambervale_process_test=new"}});
  ASSERT_OK(r);
  EXPECT_EQ(r->out, "new");
}

// A program started from below a folder is found there, by its full path
// (letter case aside), and not below another folder; one that has ended is
// not found any more.
TEST(RunningExecutablesTest, FoundBelowTheFolderTheyRunFrom) {
  testing_util::TempDir dir;
  const std::filesystem::path wow = dir.path() / "World of Warcraft" / "_retail_";
  std::filesystem::create_directories(wow);
  std::filesystem::copy_file(testing_util::ThisProgram(), wow / "Wow.exe");
  const std::string root = dir.Join("World of Warcraft");
  const std::string exe = dir.Join("World of Warcraft\\_retail_\\Wow.exe");
  auto game = ChildProcess::Start(exe, {}, {testing_util::ChildRole("sleep")});
  ASSERT_OK(game);
  auto under = [&](const std::string& folder) {
    auto found = RunningExecutablesUnder(folder);
    EXPECT_OK(found);
    return found ? *found : std::vector<std::string>{};
  };
  for (int i = 0; i < 250 && under(root).empty(); ++i) ::Sleep(20);
  const std::vector<std::string> found = under(root);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(EqualFoldASCII(found.front(), exe)) << found.front();
  EXPECT_EQ(under(base::ToLowerASCII(root)).size(), 1u);
  EXPECT_TRUE(under(dir.Join("World of Warcraft\\_classic_")).empty());
  EXPECT_TRUE(under(dir.Join("World")).empty());  // a name's prefix is no folder
  ASSERT_OK((*game)->Stop(15));
  EXPECT_TRUE(under(root).empty());
}

}  // namespace
}  // namespace base
