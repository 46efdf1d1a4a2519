#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "internal/base/wide.h"
#include "internal/lifecycle/console.h"
#include "internal/lifecycle/console_windows.h"

namespace app {

namespace {

// The console's code pages before prepareStandardStreams switched them to
// UTF-8; `changed` says whether they still need putting back.
UINT originalInputCP = 0;
UINT originalOutputCP = 0;
std::atomic<bool> changed{false};

// Registered first, so Windows calls it after every other console handler:
// it runs only for an event that nothing else handled, which then ends the
// process without the exit handlers.
BOOL WINAPI restoreOnConsoleEvent(DWORD /*event*/) {
  restoreConsole();
  return FALSE;
}

}  // namespace

std::vector<std::string> commandLineArguments(int /*argc*/, char** /*argv*/) {
  // The narrow argv uses the ANSI code page; take the UTF-16 command line.
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(base::Narrow(wargv[i]));
  LocalFree(wargv);
  return args;
}

void prepareStandardStreams() {
  // Texts are UTF-8 and end lines with "\n" exactly as written.
  const UINT input_cp = GetConsoleCP();
  const UINT output_cp = GetConsoleOutputCP();
  if (input_cp != 0 && output_cp != 0 && !changed.load()) {  // 0: no console
    originalInputCP = input_cp;
    originalOutputCP = output_cp;
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    changed = true;
    std::atexit(restoreConsole);
    SetConsoleCtrlHandler(restoreOnConsoleEvent, TRUE);
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void keepRunningOnClosedOutput() {}

void restoreConsole() {
  if (!changed.exchange(false)) return;
  SetConsoleCP(originalInputCP);
  SetConsoleOutputCP(originalOutputCP);
}

std::istream& standardInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return std::cin;
  static consoleInputBuffer buffer(consoleInputBuffer::ConsoleReader(in));
  static std::istream stream(&buffer);
  return stream;
}

consoleInputBuffer::ReadFunc consoleInputBuffer::ConsoleReader(void* console) {
  return [console](wchar_t* buf, unsigned long size, unsigned long* got) {
    DWORD n = 0;
    const bool ok = ReadConsoleW(static_cast<HANDLE>(console), buf, static_cast<DWORD>(size), &n, nullptr) != 0;
    *got = n;
    return ok;
  };
}

consoleInputBuffer::int_type consoleInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  utf8_.clear();
  while (utf8_.empty()) {
    std::wstring text = std::move(carry_);
    carry_.clear();
    if (!ended_) {
      wchar_t buf[1024];
      unsigned long got = 0;
      if (!read_(buf, std::size(buf), &got) || got == 0) {
        ended_ = true;
      } else {
        text.append(buf, got);
        if (size_t z = text.find(L'\x1a'); z != std::wstring::npos) {
          text.resize(z);
          ended_ = true;
        }
      }
    }
    if (!ended_ && !text.empty() && (IS_HIGH_SURROGATE(text.back()) || text.back() == L'\r')) {
      carry_ = text.back();
      text.pop_back();
    }
    std::wstring lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
      lf += text[i];
    }
    utf8_ = base::Narrow(lf);
    if (utf8_.empty() && ended_) return traits_type::eof();
  }
  setg(utf8_.data(), utf8_.data(), utf8_.data() + utf8_.size());
  return traits_type::to_int_type(*gptr());
}

}  // namespace app
