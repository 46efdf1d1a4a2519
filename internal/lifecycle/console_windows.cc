#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "internal/base/wide.h"
#include "internal/lifecycle/console.h"
#include "internal/lifecycle/console_windows.h"

namespace lifecycle {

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

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Where the standard handle `which` is a console, makes `stream` (and
// `other`, a second stream on the same handle) write to it as UTF-16. The
// buffer lives as long as the process: the streams are flushed after every
// static object has gone.
void writeToConsole(DWORD which, std::ostream& stream, std::ostream* other = nullptr) {
  HANDLE handle = GetStdHandle(which);
  if (!isConsole(handle)) return;
  stream.flush();
  auto* buffer = new ConsoleOutputBuffer(ConsoleOutputBuffer::ConsoleWriter(handle));
  stream.rdbuf(buffer);
  if (other != nullptr) {
    other->flush();
    other->rdbuf(buffer);
  }
}

// The length of the longest start of `text` that ends with a whole UTF-8
// character: only the first bytes of a character whose last ones are missing
// are left out. Bytes that are no UTF-8 count as whole.
size_t wholeCharacters(std::string_view text) {
  const size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto byte = static_cast<unsigned char>(text[n - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t length = byte >= 0xF8 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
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
  const UINT inputCp = GetConsoleCP();
  const UINT outputCp = GetConsoleOutputCP();
  if (inputCp != 0 && outputCp != 0 && !changed.load()) {  // 0: no console
    originalInputCP = inputCp;
    originalOutputCP = outputCp;
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    changed = true;
    std::atexit(restoreConsole);
    SetConsoleCtrlHandler(restoreOnConsoleEvent, TRUE);
  }
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The C runtime writes to a console one byte at a time; text for a console
  // goes to it as UTF-16 instead. Pipes and files keep getting the bytes.
  static std::atomic<bool> streamsSet{false};
  if (!streamsSet.exchange(true)) {
    writeToConsole(STD_OUTPUT_HANDLE, std::cout);
    writeToConsole(STD_ERROR_HANDLE, std::cerr, &std::clog);
  }
}

void keepRunningOnClosedOutput() {}

void restoreConsole() {
  if (!changed.exchange(false)) return;
  SetConsoleCP(originalInputCP);
  SetConsoleOutputCP(originalOutputCP);
}

std::istream& standardInput() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(in)) return std::cin;
  static ConsoleInputBuffer buffer(ConsoleInputBuffer::ConsoleReader(in));
  static std::istream stream(&buffer);
  // As std::cin: a prompt written before reading is shown first.
  stream.tie(&std::cout);
  return stream;
}

bool WaitForKeyPress(std::chrono::milliseconds limit) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return false;
  // What is left of earlier typing (the Enter that ended the last answer
  // is released after it was read) is no answer to this question.
  FlushConsoleInputBuffer(in);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitForSingleObject(in, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) return true;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got)) return true;
    if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
      // Shift, Ctrl and Alt alone are no key to the player.
      const WORD key = record.Event.KeyEvent.wVirtualKeyCode;
      if (key != VK_SHIFT && key != VK_CONTROL && key != VK_MENU) return true;
    }
  }
}

ConsoleInputBuffer::ReadFunc ConsoleInputBuffer::ConsoleReader(void* console) {
  return [console](wchar_t* buf, unsigned long size, unsigned long* got) {
    DWORD n = 0;
    const bool ok = ReadConsoleW(static_cast<HANDLE>(console), buf, static_cast<DWORD>(size), &n, nullptr) != 0;
    *got = n;
    return ok;
  };
}

ConsoleInputBuffer::int_type ConsoleInputBuffer::underflow() {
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

ConsoleOutputBuffer::WriteFunc ConsoleOutputBuffer::ConsoleWriter(void* console) {
  return [console](const wchar_t* text, unsigned long size) {
    while (size > 0) {
      // Consoles take a limited amount per call; a pair of units stays
      // together.
      DWORD chunk = std::min<unsigned long>(size, 8192);
      if (chunk < size && IS_HIGH_SURROGATE(text[chunk - 1])) --chunk;
      DWORD written = 0;
      if (!WriteConsoleW(static_cast<HANDLE>(console), text, chunk, &written, nullptr) || written == 0) return false;
      text += written;
      size -= written;
    }
    return true;
  };
}

bool ConsoleOutputBuffer::writeOut() {
  const size_t whole = wholeCharacters(pending_);
  if (whole == 0) return true;
  const std::wstring text = base::Widen(std::string_view(pending_).substr(0, whole));
  pending_.erase(0, whole);
  return write_(text.data(), static_cast<unsigned long>(text.size()));
}

ConsoleOutputBuffer::int_type ConsoleOutputBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  std::lock_guard lock(mu_);
  const char c = traits_type::to_char_type(ch);
  pending_ += c;
  if ((c == '\n' || pending_.size() >= kCapacity) && !writeOut()) return traits_type::eof();
  return ch;
}

std::streamsize ConsoleOutputBuffer::xsputn(const char* text, std::streamsize size) {
  std::lock_guard lock(mu_);
  const auto n = static_cast<size_t>(size);
  pending_.append(text, n);
  if ((std::memchr(text, '\n', n) != nullptr || pending_.size() >= kCapacity) && !writeOut()) return 0;
  return size;
}

int ConsoleOutputBuffer::sync() {
  std::lock_guard lock(mu_);
  return writeOut() ? 0 : -1;
}

}  // namespace lifecycle
