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

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/walltime.h"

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
  std::string_view tempPrefix = ".ambervale-";
  // Permission bits of the temporary file and so of the target.
  int fileMode = 0600;
  // When the target exists, its own permission bits (with the owner's read
  // and write added) instead of file_mode, so that a file another program
  // keeps (the game's) keeps its mode; where the platform has no such bits,
  // file_mode.
  bool keepTargetMode = false;
  // A target that is a symbolic link is not replaced by a file: the file it
  // names is, in that file's directory, and the link stays. A link to
  // nothing fails with "resolve link <path>: <cause>" before anything is
  // written.
  bool throughLinks = false;
  // Each try of the rename holds the target against writers from just before
  // before_rename until the rename is done (File::HoldAgainstWriters): a
  // program that has the target open for writing makes the try fail as busy
  // ("open <path>: <cause>", tried again as a busy rename is), and one that
  // opens it for writing meanwhile is refused until the rename is done.
  bool holdAgainstWriters = false;
  // Creates the target's directory with its missing parents. Unset: mode
  // 0755, failing with "create target dir <dir>: <cause>". Its own error is
  // returned as it is.
  std::function<Status(const std::string& dir)> createDir;
  // Runs on the temporary file right after its creation (such as making its
  // mode exact); its error fails the write as it is.
  std::function<Status(const std::string& tempPath)> prepareTemp;
  // Runs on the target just before each try of the rename (such as checking
  // that no one else changed it since the caller read it); its error fails
  // the write as it is, with the target as it was. With through_links, the
  // target here and in after_rename is the file the link names.
  std::function<Status(const std::string& path)> beforeRename;
  // Runs on the target after the rename (such as restricting access); its
  // error is returned as it is, with the new content already in place.
  std::function<Status(const std::string& path)> afterRename;
  // Called before each step (each try of the rename); an error it returns
  // makes that try of the step fail with that error.
  std::function<Status(AtomicWriteStep)> inject;
  // Waits before the rename is tried again (see AtomicReplaceFile); unset:
  // the calling thread sleeps.
  std::function<void(Duration)> wait;
};

// How often, and after which waits, a rename refused with a sharing
// violation or access denied (a virus scanner or an indexer that holds the
// target or the temporary file for a moment, on Windows) is tried again.
inline constexpr Duration kRenameRetryWaits[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(50),
                                                 std::chrono::milliseconds(100), std::chrono::milliseconds(250)};

// Replaces path with the content that produce streams into the temporary
// file, so that it need not be in memory at once. An error of produce fails
// the write step. A rename refused with a sharing violation or access denied
// (IsFileBusy) is tried again after each of kRenameRetryWaits. The failing
// step names itself: "create target dir <dir>", "create temp file in <dir>",
// "write temp file", "sync temp file", "close temp file", "rename <temp> ->
// <path>", each followed by ": <cause>" (for the rename, of its last try).
[[nodiscard]] Status AtomicReplaceFile(const std::string& path, const ContentProducer& produce,
                                       const AtomicWriteOptions& options = {});
// The same with the content in memory.
[[nodiscard]] Status AtomicReplaceFile(const std::string& path, std::string_view data,
                                       const AtomicWriteOptions& options = {});

// What RemoveStaleTempFiles did in one folder.
struct StaleTempSweep {
  std::vector<std::string> removed;  // paths
  // One per temporary file that could not be removed: "remove stale temp
  // file: remove <path>: <cause>" (on Windows, say, while it is open).
  std::vector<Error> failed;
  // A temporary file was too young to be judged stale, or could not be
  // removed: sweep the folder again later.
  bool sweepAgain = false;
};

struct StaleTempOptions {
  // A temporary file modified less long ago than this (or, after the clock
  // was set back, as much later) may belong to a write under way, such as a
  // `couple` writing its key: it is left alone.
  Duration minAge = std::chrono::minutes(10);
  Clock clock;  // Time::Now when unset
  // Removes one file (for fault injection in tests); unset: base::Remove.
  std::function<Status(const std::string& path)> remove;
};

// Removes the temporary files that writes with this prefix left in dir when
// their process ended before the rename: regular files named exactly
// temp_prefix + decimal digits + ".tmp" that have not been modified for
// options.min_age. A file that cannot be removed is reported and the sweep
// goes on. A missing dir (or a file in its place) is no error; a folder that
// cannot be listed fails with "list <dir>: <cause>".
[[nodiscard]] Result<StaleTempSweep> RemoveStaleTempFiles(const std::string& dir, std::string_view tempPrefix,
                                                          const StaleTempOptions& options = {});

}  // namespace base
