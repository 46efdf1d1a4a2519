// Writing the service's open name gaps into an account's SavedVariables file
// (item_name_gaps), where the addon picks them up, and the atomic file
// replacement that every SavedVariables write uses. A file that does not
// parse is never written; a write replaces the file whole by rename, so a
// reader sees the old or the new content, never a mix. Thread-safe as far as
// the file system is: concurrent writers of one file each replace it whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fingerprint.h"
#include "internal/lua/luavalue.h"
#include "internal/lua/luawriter.h"
#include "internal/watcherclient/svrewrite.h"

namespace watcherclient {

// The gap list the file should hold: the file's gaps and the service's,
// without 0, without IDs the file has resolved names for, ascending and
// without repeats.
std::vector<uint32_t> FilterPendingNameGaps(const std::vector<uint32_t>& serviceGaps,
                                            const std::vector<uint32_t>& fileGaps,
                                            const std::map<uint32_t, std::string>& names);

// The rewrite that stores the gap list filtered against the fresh file's
// gaps and names under item_name_gaps of AmbervaleDB; it gives the list
// written. It refers to serviceGaps.
SVChange<std::vector<uint32_t>> NameGapsChange(const std::vector<uint32_t>& serviceGaps);

// NameGapsChange applied to contents (the file's bytes, read just before)
// with RewriteSavedVariablesContents: returns the list written; on error the
// file is unchanged. readAs as there.
[[nodiscard]] base::Result<std::vector<uint32_t>> WriteNameGapsToSV(
    const std::string& path, std::string_view contents, const std::vector<uint32_t>& serviceGaps,
    const std::optional<base::FileFingerprint>& readAs = std::nullopt);

// The refusal of a write-back whose file changed after it was read.
const base::Error& ErrSVChangedSinceRead();  // "file changed since it was read"

// Replaces path with data atomically (base::AtomicReplaceFile), through a
// temporary ".ambervale-sv-*.tmp" file in the same directory, creating the
// directory when missing.
[[nodiscard]] base::Status atomicWriteFile(const std::string& path, std::string_view data);

// The most bytes a write-back makes of a SavedVariables file: the game
// loads the whole file at every login, and a real one takes a few
// megabytes. Far below base::kMaxReadFileBytes, so that a file written can
// always be read again.
inline constexpr int64_t kMaxSVWriteBytes = int64_t{64} << 20;

// The refusal of a write-back whose text would exceed kMaxSVWriteBytes.
const base::Error& ErrSVWriteTooLarge();  // "rewritten file would exceed 64 MiB"

// Replaces path with the text of root assigned to AmbervaleDB (with the
// streamed fields in place of root's values under their keys), formatted
// straight into the temporary file of atomicWriteFile; with readAs only if
// the file still has that fingerprint just before the rename. A text over
// kMaxSVWriteBytes fails with ErrSVWriteTooLarge as soon as it gets there,
// and the file stays as it was.
// The reference to root is let go of on another thread as soon as the text
// is formatted, while the file is flushed and renamed: a caller that gives
// up its own reference has the tree freed meanwhile.
[[nodiscard]] base::Status writeSavedVariablesFile(const std::string& path, lua::LuaTablePtr root,
                                                   std::span<const lua::LuaStreamedField> streamed,
                                                   const std::optional<base::FileFingerprint>& readAs = std::nullopt);
[[nodiscard]] inline base::Status writeSavedVariablesFile(const std::string& path, lua::LuaTablePtr root) {
  return writeSavedVariablesFile(path, std::move(root), {});
}

}  // namespace watcherclient
