#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/wide.h"
#include "internal/lifecycle/console.h"
#include "internal/lifecycle/console_windows.h"
#include "internal/lifecycle/fatal.h"
#include "internal/testing/console_input_windows.h"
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

// What a stream over consoleInputBuffer gives for console reads that return
// `chunks` one after the other (then a read of nothing).
std::string ReadAll(std::vector<std::wstring> chunks, bool failAtEnd = false) {
  size_t next = 0;
  ConsoleInputBuffer buffer([&](wchar_t* buf, unsigned long size, unsigned long* got) {
    *got = 0;
    if (next == chunks.size()) return !failAtEnd;
    const std::wstring& chunk = chunks[next++];
    EXPECT_LE(chunk.size(), size);
    chunk.copy(buf, chunk.size());
    *got = static_cast<unsigned long>(chunk.size());
    return true;
  });
  std::istream in(&buffer);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ConsoleInputBufferTest, GivesUTF8WithLineFeeds) {
  struct Case {
    const char* name;
    std::vector<std::wstring> chunks;
    bool failAtEnd;
    std::string want;
  } cases[] = {
      {"typed line", {L"J\u00fcrgens PC\r\n"}, false, "J\xc3\xbcrgens PC\n"},
      {"lines in one read", {L"a\r\nb\r\n"}, false, "a\nb\n"},
      {"pair split between reads", {L"x\xD83D", L"\xDE00y\r\n"}, false, "x\xf0\x9f\x98\x80y\n"},
      {"CR LF split between reads", {L"x\r", L"\ny\r\n"}, false, "x\ny\n"},
      {"CR alone stays", {L"a\rb", L"\r"}, false, "a\rb\r"},
      {"Ctrl+Z ends the input", {L"abc\x1a!\r\n", L"more\r\n"}, false, "abc"},
      {"failed read ends the input", {L"abc\r\n"}, true, "abc\n"},
      {"nothing typed", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(c.chunks, c.failAtEnd), c.want);
  }
}

// What a ConsoleOutputBuffer hands its console for `steps`: each step's text
// is written at once (sputn), or byte by byte (sputc) where `bytes` says so,
// and the stream is flushed after it where `flush` says so.
struct OutputStep {
  std::string text;
  bool bytes = false;
  bool flush = false;
};

std::vector<std::wstring> ConsoleWrites(const std::vector<OutputStep>& steps, bool fail = false) {
  std::vector<std::wstring> writes;
  ConsoleOutputBuffer buffer([&](const wchar_t* text, unsigned long size) {
    writes.emplace_back(text, size);
    return !fail;
  });
  std::ostream out(&buffer);
  for (const OutputStep& step : steps) {
    if (step.bytes) {
      for (char c : step.text) out.put(c);
    } else {
      out << step.text;
    }
    if (step.flush) out.flush();
  }
  EXPECT_EQ(out.good(), !fail || writes.empty());
  return writes;
}

TEST(ConsoleOutputBufferTest, ShowsWholeCharactersALineAtATime) {
  const std::string longLine(ConsoleOutputBuffer::kCapacity, 'a');
  struct Case {
    const char* name;
    std::vector<OutputStep> steps;
    std::vector<std::wstring> want;
  } cases[] = {
      {"a line", {{"Ger\xc3\xa4tename:\n"}}, {L"Ger\u00e4tename:\n"}},
      {"byte by byte, as the C runtime writes", {{"Prozess l\xc3\xa4uft\n", true}}, {L"Prozess l\u00e4uft\n"}},
      {"lines kept until one ends",
       {{"Ger\xc3\xa4t:"}, {"\n  Status: "}, {"l\xc3\xa4uft"}},
       {L"Ger\u00e4t:\n  Status: "}},
      {"a prompt on flush", {{"Ger\xc3\xa4tename [pc]: ", false, true}}, {L"Ger\u00e4tename [pc]: "}},
      {"nothing to flush", {{"", false, true}}, {}},
      {"a character split by a flush waits for its last bytes",
       {{"\xc3\x84nd\xc3", false, true}, {"\xa4", false, true}, {"\xf0\x9f", false, true}, {"\x98\x80\n"}},
       {L"\u00c4nd", L"\u00e4", L"\U0001F600\n"}},
      {"bytes that are no UTF-8", {{"\xff\xa4x\n"}}, {L"\ufffd\ufffdx\n"}},
      {"a full buffer without a line end",
       {{longLine}, {"b", false, true}},
       {std::wstring(longLine.size(), L'a'), L"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleWrites(c.steps), c.want);
  }
}

TEST(ConsoleOutputBufferTest, AFailedWriteFailsTheStream) {
  EXPECT_EQ(ConsoleWrites({{"Ger\xc3\xa4t\n"}}, /*fail=*/true), std::vector<std::wstring>{L"Ger\u00e4t\n"});
  EXPECT_EQ(ConsoleWrites({{"Ger\xc3\xa4t", true, true}}, /*fail=*/true), std::vector<std::wstring>{L"Ger\u00e4t"});
}

// Types its argument and Enter into its console, reads a line from
// standardInput() and prints it in brackets.
const bool kTypeRole = testing_util::DefineChildRole("console-type", [](const std::vector<std::string>& args) {
  if (!OwnConsole()) {
    Print("no console\n");
    return 3;
  }
  HANDLE conin = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (conin == INVALID_HANDLE_VALUE) {
    Print("no console input\n");
    return 3;
  }
  SetStdHandle(STD_INPUT_HANDLE, conin);
  SetConsoleMode(conin, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  // Bytes read from the console would come in its code page (850: ü is
  // 0x81); what is typed must arrive as UTF-8 whatever that is.
  SetConsoleCP(850);
  const std::vector<INPUT_RECORD> records = testing_util::TypedKeys(args.at(0) + "\n");
  DWORD written = 0;
  if (!WriteConsoleInputW(conin, records.data(), static_cast<DWORD>(records.size()), &written)) {
    Print("WriteConsoleInputW failed\n");
    return 4;
  }
  std::string line;
  std::getline(standardInput(), line);
  Print("[" + line + "]\n");
  return 0;
});

TEST(ConsoleInputTest, TypedTextArrivesAsUTF8) {
  testing_util::ProgramResult r =
      testing_util::RunProgram(testing_util::ThisProgram(), {"J\xc3\xbcrgens PC"}, {}, {ChildRole("console-type")});
  EXPECT_EQ(r.out, "[J\xc3\xbcrgens PC]\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Prepares the standard streams on the console it shares, then ends as its
// argument says: "exit" (exit(), as a return from main), "terminate" (the
// fatal-failure report), "ctrl-c" (the console event, with no handler of its
// own) or "skip" (_Exit, past every exit handler: the case that shows the
// check works). Exit code 7 when the code pages did not become UTF-8.
const bool kPrepareRole = testing_util::DefineChildRole("prepare-then", [](const std::vector<std::string>& args) {
  installFatalHandlers();
  prepareStandardStreams();
  if (GetConsoleCP() != CP_UTF8 || GetConsoleOutputCP() != CP_UTF8) return 7;
  const std::string& how = args.at(0);
  if (how == "exit") std::exit(0);
  if (how == "terminate") std::terminate();
  if (how == "ctrl-c") {
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    for (;;) Sleep(INFINITE);
  }
  std::_Exit(0);
});

BOOL WINAPI IgnoreEvent(DWORD) { return TRUE; }

// Runs `command_line` on this process's console and waits for it; its exit
// code.
DWORD RunOnThisConsole(std::wstring commandLine) {
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return 0xFFFFFFFF;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// On a console of its own with code pages 850, runs each command of its
// arguments ("program|argument") on that console and prints its exit code and
// the code pages after it ended.
const bool kCodePagesRole = testing_util::DefineChildRole("code-pages", [](const std::vector<std::string>& args) {
  if (!OwnConsole()) {
    Print("no console\n");
    return 3;
  }
  SetConsoleCtrlHandler(IgnoreEvent, TRUE);  // the Ctrl+C of a command reaches this process too
  SetEnvironmentVariableW(L"AMBERVALE_TESTING_CHILD", L"prepare-then");
  for (const std::string& arg : args) {
    const size_t bar = arg.find('|');
    SetConsoleCP(850);
    SetConsoleOutputCP(850);
    const DWORD code = RunOnThisConsole(base::Widen("\"" + arg.substr(0, bar) + "\" " + arg.substr(bar + 1)));
    Print(fmt::format("{}: exit {:#x}, code pages {}/{}\n", arg.substr(bar + 1), code, GetConsoleCP(),
                      GetConsoleOutputCP()));
  }
  return 0;
});

TEST(ConsoleCodePagesTest, PutBackOnEveryWayOut) {
  const std::u8string self = testing_util::ThisProgram().u8string();
  const std::u8string watcher = testing_util::BuiltProgram("ambervale-watcher").u8string();
  const std::string s(self.begin(), self.end());
  const std::string w(watcher.begin(), watcher.end());
  testing_util::ProgramResult r = testing_util::RunProgram(
      testing_util::ThisProgram(), {w + "|version", s + "|exit", s + "|terminate", s + "|ctrl-c", s + "|skip"}, {},
      {ChildRole("code-pages")});
  // The version text comes through the standard output the programs share.
  // Wine's default handling of Ctrl+C exits with 0, Windows' with
  // STATUS_CONTROL_C_EXIT.
  const char* ctrlCExit = testing_util::RunningUnderWine() ? "0x0" : "0xc000013a";
  EXPECT_EQ(r.out, fmt::format("ambervale-watcher " AMBERVALE_VERSION "\n"
                               "version: exit 0x0, code pages 850/850\n"
                               "exit: exit 0x0, code pages 850/850\n"
                               "terminate: exit 0x2, code pages 850/850\n"
                               "ctrl-c: exit {}, code pages 850/850\n"
                               "skip: exit 0x0, code pages 65001/65001\n",
                               ctrlCExit));
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace lifecycle
