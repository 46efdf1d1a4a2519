// The run command's log file: a size-limited file with a short chain of
// numbered backups, a sink that copies log lines to the file and the console,
// and a reader for the time of the last record in the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/walltime.h"

namespace lifecycle {

// The default size limit of the log file (5 MiB).
inline constexpr int64_t kDefaultLogMaxBytes = 5242880;

// Appends to a log file and, before a write would carry the file past
// maxBytes, moves it to "<path>.1" (shifting older backups up to
// "<path>.<maxBackups>", dropping the oldest) and starts an empty file. A
// write is never split between two files: a record longer than the limit is
// written whole into an empty file. Thread-safe; a rotation is atomic with
// respect to every other call.
class rotatingFileWriter : public base::Sink {
 public:
  rotatingFileWriter(const rotatingFileWriter&) = delete;
  rotatingFileWriter& operator=(const rotatingFileWriter&) = delete;

  // The number of bytes written, or the error of the write, of a rotation
  // (the record is then lost and no file is open) or of reopening the file.
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;
  // Flushes the open file to disk; no error when no file is open.
  [[nodiscard]] base::Status Sync();
  // Syncs and closes the open file; a later Write reopens it for appending.
  [[nodiscard]] base::Status Close();

 private:
  friend base::Result<std::shared_ptr<rotatingFileWriter>> newRotatingFileWriter(const std::string& path,
                                                                                 int64_t maxBytes, int maxBackups);
  rotatingFileWriter(std::string path, int64_t maxBytes, int maxBackups)
      : path_(std::move(path)), maxBytes(maxBytes), maxBackups(maxBackups) {}

  [[nodiscard]] base::Status openLocked(bool truncate);
  [[nodiscard]] base::Status rotateLocked();
  std::string backupName(int n) const;

  std::mutex mu_;  // guards every field below
  const std::string path_;
  const int64_t maxBytes;
  const int maxBackups;
  base::File file_;
  int64_t size_ = 0;  // bytes in the current file
};

// Opens (creating, mode 0600, in a private directory created when missing)
// the log file at `path` for appending. A maxBytes below 1 becomes
// kDefaultLogMaxBytes, a negative maxBackups 0 (each rotation then deletes the
// log).
[[nodiscard]] base::Result<std::shared_ptr<rotatingFileWriter>> newRotatingFileWriter(const std::string& path,
                                                                                      int64_t maxBytes, int maxBackups);

// Writes every record to `file` and to `console` (standard output), either of
// which may be absent. The result is the file's; the console copy is written even when the
// file write fails, and its result counts only without a file.
struct teeLogWriter : public base::Sink {
  teeLogWriter(std::shared_ptr<base::Sink> file, std::shared_ptr<base::Sink> console)
      : file(std::move(file)), console(std::move(console)) {}
  [[nodiscard]] base::Result<size_t> Write(std::string_view data) override;

  std::shared_ptr<base::Sink> file;
  std::shared_ptr<base::Sink> console;  // `stdout` is a macro in <cstdio>
};

// The "time" of the last record in the log file at `path` that has one,
// looking only at the last 16384 bytes of the file; nullopt when there is none.
// Lines that are not JSON objects or lack a valid time are skipped; a missing
// or unreadable file gives nullopt.
std::optional<base::Time> readLastLogTimestamp(const std::string& path);

// The same for log text already read: the "time" of its last line that has
// one, with the same rules for skipping lines.
std::optional<base::Time> lastLogTimestampIn(std::string_view text);

// The "msg" of the last record in the log file at `path` that has a valid
// time, with the same rules; nullopt when there is none.
std::optional<std::string> readLastLogMessage(const std::string& path);

}  // namespace lifecycle
