// What only the Windows twin of console.h offers (used by console_windows.cc
// and its test).
#pragma once

#include <functional>
#include <mutex>
#include <streambuf>
#include <string>

namespace lifecycle {

// A stream buffer over console input read as UTF-16 (ReadConsoleW) that gives
// UTF-8. CR LF becomes LF; a character pair split between two reads is put
// together again; Ctrl+Z (U+001A) ends the input there, as the console's
// end-of-input mark; a read that fails or returns nothing ends it too.
class ConsoleInputBuffer : public std::streambuf {
 public:
  // Reads up to `size` UTF-16 units into `buf`, setting `*got`; false on
  // failure.
  using ReadFunc = std::function<bool(wchar_t* buf, unsigned long size, unsigned long* got)>;

  explicit ConsoleInputBuffer(ReadFunc read) : read_(std::move(read)) {}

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

// A stream buffer that writes UTF-8 text to a console as UTF-16
// (WriteConsoleW), so that the console shows every character whole however
// the text was cut into writes: a console given UTF-8 bytes one write at a
// time cannot put a character split between two writes together. It keeps
// what is written until a line ends, the stream is flushed or it holds
// kCapacity bytes; the first bytes of a character whose last ones have not
// come yet wait for them. Safe to use from several threads.
class ConsoleOutputBuffer : public std::streambuf {
 public:
  // Writes `size` UTF-16 units from `text`; false on failure.
  using WriteFunc = std::function<bool(const wchar_t* text, unsigned long size)>;

  static constexpr size_t kCapacity = 16384;

  explicit ConsoleOutputBuffer(WriteFunc write) : write_(std::move(write)) {}

  // The write function over the console output handle `console` (a HANDLE):
  // WriteConsoleW, as often as it takes.
  static WriteFunc ConsoleWriter(void* console);

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* text, std::streamsize size) override;
  int sync() override;

 private:
  // Writes what is kept, up to the last whole character.
  bool writeOut();

  WriteFunc write_;
  std::mutex mu_;
  std::string pending_;  // written, not yet shown
};

}  // namespace lifecycle
