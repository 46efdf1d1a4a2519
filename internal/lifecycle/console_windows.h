// What only the Windows twin of console.h offers (used by console_windows.cc
// and its test).
#pragma once

#include <functional>
#include <streambuf>
#include <string>

namespace lifecycle {

// A stream buffer over console input read as UTF-16 (ReadConsoleW) that gives
// UTF-8. CR LF becomes LF; a character pair split between two reads is put
// together again; Ctrl+Z (U+001A) ends the input there, as the console's
// end-of-input mark; a read that fails or returns nothing ends it too.
class consoleInputBuffer : public std::streambuf {
 public:
  // Reads up to `size` UTF-16 units into `buf`, setting `*got`; false on
  // failure.
  using ReadFunc = std::function<bool(wchar_t* buf, unsigned long size, unsigned long* got)>;

  explicit consoleInputBuffer(ReadFunc read) : read_(std::move(read)) {}

  // The read function over the console input handle `console` (a HANDLE).
  static ReadFunc ConsoleReader(void* console);

 protected:
  int_type underflow() override;

 private:
  ReadFunc read_;
  std::string utf8_;    // what the get area shows
  std::wstring carry_;  // a high surrogate or CR waiting for the next read
  bool ended_ = false;
};

}  // namespace lifecycle
