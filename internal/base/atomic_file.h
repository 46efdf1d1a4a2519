// Atomic replacement of a file: the content goes into a temporary file in the
// target's directory, which is flushed, closed and renamed over the target
// (and the directory flushed, where the platform can). A reader sees the old
// or the new content, never a mix; until the rename every failure removes
// the temporary file and leaves the target as it was. Thread-safe as far as
// the file system is: concurrent writers of one target each use their own
// temporary file and the last rename wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Writes one piece of a file's content.
using ContentWriter = std::function<Status(std::string_view)>;
// Produces a file's content by handing its pieces, in order, to the writer;
// returns the writer's first error.
using ContentProducer = std::function<Status(const ContentWriter&)>;

// The steps of AtomicReplaceFile, for fault injection in tests.
enum class AtomicWriteStep { kCreateDir, kCreate, kWrite, kSync, kClose, kRename };

// What differs between the users of AtomicReplaceFile.
struct AtomicWriteOptions {
  // The temporary file is named temp_prefix + random number + ".tmp".
  std::string_view temp_prefix = ".ambervale-";
  // Permission bits of the temporary file and so of the target.
  int file_mode = 0600;
  // Creates the target's directory with its missing parents. Unset: mode
  // 0755, failing with "create target dir <dir>: <cause>". Its own error is
  // returned as it is.
  std::function<Status(const std::string& dir)> create_dir;
  // Runs on the temporary file right after its creation (such as making its
  // mode exact); its error fails the write as it is.
  std::function<Status(const std::string& temp_path)> prepare_temp;
  // Runs on the target just before the rename (such as checking that no one
  // else changed it since the caller read it); its error fails the write as
  // it is, with the target as it was.
  std::function<Status(const std::string& path)> before_rename;
  // Runs on the target after the rename (such as restricting access); its
  // error is returned as it is, with the new content already in place.
  std::function<Status(const std::string& path)> after_rename;
  // Called before each step; an error it returns makes that step fail with
  // that error.
  std::function<Status(AtomicWriteStep)> inject;
};

// Replaces path with the content that produce streams into the temporary
// file, so that it need not be in memory at once. An error of produce fails
// the write step. The failing step names itself: "create target dir <dir>",
// "create temp file in <dir>", "write temp file", "sync temp file",
// "close temp file", "rename <temp> -> <path>", each followed by ": <cause>".
[[nodiscard]] Status AtomicReplaceFile(const std::string& path, const ContentProducer& produce,
                                       const AtomicWriteOptions& options = {});
// The same with the content in memory.
[[nodiscard]] Status AtomicReplaceFile(const std::string& path, std::string_view data,
                                       const AtomicWriteOptions& options = {});

// Removes the temporary files that writes with this prefix left in dir when
// their process ended before the rename (temp_prefix + anything + ".tmp",
// regular files only). Only for a caller that knows no such write is under
// way. Returns the paths removed; a missing dir (or a file in its place) is
// no error. The first
// failure ends the sweep with "remove stale temp file: remove <path>: <cause>"
// or "list <dir>: <cause>".
[[nodiscard]] Result<std::vector<std::string>> RemoveStaleTempFiles(const std::string& dir,
                                                                    std::string_view temp_prefix);

}  // namespace base
