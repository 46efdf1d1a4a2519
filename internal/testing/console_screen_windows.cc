/*
 * Runs a program on a real Windows console and returns the text left on that console's screen.
 * RunInConsoleWindow starts this test binary again in the "console-screen" role. The role, on a
 * console of its own, sizes the screen, queues the typed keys, starts the program and waits for
 * it. It then reads the screen and writes the text to its own standard output, which carries it
 * back to the caller.
 */
#include "internal/testing/console_screen_windows.h"

#include <windows.h>

#include <cstdio>

#include "internal/base/paths.h"
#include "internal/base/wide.h"
#include "internal/testing/console_input_windows.h"

namespace testing_util {
namespace {

constexpr SHORT kColumns = 300;
constexpr SHORT kRows = 500;
constexpr int kSetupFailed = 250;  // the role's exit code when the console could not be set up

// Reads GetLastError() itself, so it has to be called straight after the call that failed, before
// anything else can change the error.
int Fail(const char* what) {
  std::fprintf(stderr, "%s failed (error %lu)\n", what, GetLastError());
  std::fflush(stderr);
  return kSetupFailed;
}

// The screen's rows up to the cursor's, without trailing blanks.
std::string ScreenText(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (!GetConsoleScreenBufferInfo(console, &info)) return "GetConsoleScreenBufferInfo failed\n";
  std::string text;
  std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
  // The cursor's own row is included: with the cursor on row 2, rows 0, 1 and 2 are returned, and
  // an empty last row still adds a "\n".
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got)) {
      return text + "ReadConsoleOutputCharacterW failed\n";
    }
    std::wstring_view line(row.data(), got);
    while (!line.empty() && line.back() == L' ') line.remove_suffix(1);
    text += base::Narrow(line) + "\n";
  }
  return text;
}

// In a child with a console of its own (as base::RunProcess starts it):
// arguments "type:" and the text to type, program, its arguments. Prints the screen's text and
// exits with the program's exit code.
const bool kConsoleScreenRole = DefineChildRole("console-screen", [](const std::vector<std::string>& args) {
  // GetConsoleCP gives 0 when no console is attached.
  if (GetConsoleCP() == 0) return Fail("a console of its own");
  // Makes this process ignore Ctrl+C; the program started below inherits that.
  SetConsoleCtrlHandler(nullptr, TRUE);
  // The console handles must be inheritable, or the program could not use them as its standard
  // handles.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  // CONOUT$ names the console's screen even though this process's stdout leads elsewhere. Read
  // access is needed for ScreenText.
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return Fail("CreateFileW(CONIN$/CONOUT$)");
  if (!SetConsoleScreenBufferSize(out, COORD{kColumns, kRows})) return Fail("SetConsoleScreenBufferSize");
  SetConsoleCP(850);
  SetConsoleOutputCP(850);
  // Drops the five characters of "type:", so "type:yes\n" leaves "yes\n". The keys are queued
  // before the program starts and wait in the input buffer for its first read.
  if (const std::string typed = args.at(0).substr(5); !typed.empty()) {
    const std::vector<INPUT_RECORD> records = TypedKeys(typed);
    DWORD written = 0;
    if (!WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written)) {
      return Fail("WriteConsoleInputW");
    }
  }
  std::wstring commandLine;
  for (size_t i = 1; i < args.size(); ++i) commandLine += L"\"" + base::Widen(args[i]) + L"\" ";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write to the command line, so it gets a mutable buffer. With no application
  // name given, the first quoted word is the program.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    return Fail("CreateProcessW");
  }
  // The screen is read only after the program has ended, so its last output is included.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::string screen = ScreenText(out);
  std::fwrite(screen.data(), 1, screen.size(), stdout);
  std::fflush(stdout);
  return static_cast<int>(code);
});

}  // namespace

ProgramResult RunInConsoleWindow(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::string_view typed) {
  // The "type:" prefix keeps the first argument from being empty when nothing is typed, and the
  // role counts on its place at index 0.
  std::vector<std::string> roleArgs = {"type:" + std::string(typed), base::PathToUTF8(program)};
  roleArgs.insert(roleArgs.end(), args.begin(), args.end());
  ProgramResult r = RunProgram(ThisProgram(), roleArgs, {}, {ChildRole("console-screen")});
  if (r.exitCode == kSetupFailed) r.exitCode = -1;
  return r;
}

}  // namespace testing_util
