// What a file looks like from the outside, without reading it: size, times
// and identity. Two fingerprints of one path that compare equal mean the file
// was, as far as the file system can tell, not changed in between; a caller
// that polls a file uses this to skip reading it again. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace base {

// Fields the platform cannot supply are zero with their flag unset; two
// fingerprints taken on one machine have the same flags, so plain equality
// compares what is known.
struct FileFingerprint {
  int64_t size = 0;
  int64_t mtimeNs = 0;  // last modification of the content, ns since the Unix epoch
  // Last change of the content or the metadata (POSIX st_ctim, Windows
  // ChangeTime), ns since the Unix epoch. It cannot be set by programs, so it
  // moves even when a writer restores the old modification time.
  int64_t ctimeNs = 0;
  bool hasCtime = false;
  // Which file the path names: device and inode on POSIX, volume serial
  // number and file index on Windows. A file replaced by rename gets a new one.
  uint64_t device = 0;
  uint64_t inode = 0;
  bool hasIdentity = false;

  bool operator==(const FileFingerprint&) const = default;
};

// The fingerprint of the file at path, following symbolic links. On Windows
// the file is opened for its attributes only, sharing reading, writing and
// deletion, so a game writing or replacing the file at the same time is not
// disturbed. Errors are "stat <path>: <description>" (IsNotExist for a
// missing file).
[[nodiscard]] Result<FileFingerprint> StatFingerprint(const std::string& path);

}  // namespace base
