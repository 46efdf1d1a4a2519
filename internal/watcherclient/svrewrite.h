// The one way a SavedVariables file is rewritten: read it fresh, parse it,
// change a few keys of the parsed AmbervaleDB table and replace the file
// whole, only if it still is as it was read. A file that does not parse is
// never written. Callers that rewrite one file from several threads
// serialise those rewrites themselves (the runner holds its lock of the
// path); each call is otherwise independent, and nothing here keeps state.
//
//   auto written = RewriteSavedVariables(path, NameGapsChange(serviceGaps));
//   if (!written && written.error().step == SVRewriteStep::kRead) ...
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/fingerprint.h"
#include "internal/base/walltime.h"
#include "internal/lua/luawriter.h"
#include "internal/watcherclient/sv.h"

namespace watcherclient {

// What a rewrite changes, giving a T that tells what it did. check, when
// set, runs before the parse: refusals that depend on the change's own
// inputs, not on the file, come first. apply edits the freshly parsed file
// (its RawRoot), which is then written. streamed are keys of RawRoot whose
// new values depend only on the change's inputs: they are written straight
// from those inputs into the file's text, in place of whatever the file
// holds under them, byte for byte as the same values stored in RawRoot
// would be, without building them as tables first; the fresh parse only
// checks the tables the file holds under them (lua::ParseOptions). A change
// may refer to its inputs, so it is used while they live.
template <class T>
struct SVChange {
  std::function<base::Status()> check;
  std::function<T(SavedVariables& sv)> apply;
  std::vector<lua::LuaStreamedField> streamed;
};

// The step at which a rewrite stopped, the file left as it was: the fresh
// read (fingerprint or bytes), or what follows it (the change's check, the
// parse, the replacement, including ErrSVChangedSinceRead).
enum class SVRewriteStep { kRead, kWrite };

struct SVRewriteError {
  SVRewriteStep step;
  base::Error error;
};

template <class T>
using SVRewriteResult = std::expected<T, SVRewriteError>;

// How long a file must have been left alone before the runner rewrites it:
// a game that has opened the file to save it and not yet written shows
// only in the file's times, and a rename in between would orphan its save.
inline constexpr base::Duration kSVQuietPeriod = std::chrono::seconds(2);

// The refusal of a rewrite of a file that changed within the quiet period
// (step kWrite, the file untouched): "file changed less than <quiet> ago".
const base::Error& ErrSVChangedRecently();

// Keeps the bytes of a file before they are replaced (the runner's copies).
using KeepCopy = std::function<base::Status(std::string_view bytes)>;

struct SVRewriteOptions {
  // A file whose content or metadata changed less than this long before the
  // fresh read (by its modification and change times against clock; as
  // much later after the clock was set back) is not rewritten: the rewrite
  // fails with ErrSVChangedRecently. Zero: no such wait.
  base::Duration quiet{0};
  base::Clock clock;  // Time::Now when unset
  // Told the bytes about to be replaced, once they parsed and the change
  // applied, just before the replacement; its error fails the rewrite (step
  // kWrite, "keep a copy before the rewrite: <cause>") and the file stays.
  KeepCopy keepCopy;
};

// The steps behind the templates below, with the change's result kept by apply.
[[nodiscard]] base::Status rewriteSavedVariablesContents(const std::string& path, std::string_view contents,
                                                         const std::function<base::Status()>& check,
                                                         const std::function<void(SavedVariables&)>& apply,
                                                         std::span<const lua::LuaStreamedField> streamed,
                                                         const std::optional<base::FileFingerprint>& readAs,
                                                         const KeepCopy& keepCopy = {});
[[nodiscard]] std::expected<void, SVRewriteError> rewriteSavedVariables(
    const std::string& path, const std::function<base::Status()>& check,
    const std::function<void(SavedVariables&)>& apply, std::span<const lua::LuaStreamedField> streamed,
    const SVRewriteOptions& options);

// Rewrites the file at path from contents, its bytes read just before: an
// empty path fails with "target path is empty", then the change's check, the
// parse ("parse existing saved variables: <cause>"), the change and the
// atomic replacement (atomicWriteFile's temporary file). With readAs, the
// fingerprint taken before contents were read, the file is replaced only if
// it still has that fingerprint just before the rename; otherwise (the game
// saved it meanwhile) the rewrite fails with ErrSVChangedSinceRead and the
// game's version stays.
template <class T>
[[nodiscard]] base::Result<T> RewriteSavedVariablesContents(
    const std::string& path, std::string_view contents, const SVChange<T>& change,
    const std::optional<base::FileFingerprint>& readAs = std::nullopt) {
  std::optional<T> done;
  RETURN_IF_ERROR(rewriteSavedVariablesContents(
      path, contents, change.check, [&](SavedVariables& sv) { done.emplace(change.apply(sv)); }, change.streamed,
      readAs));
  return std::move(*done);
}

// Reads the file at path fresh (its fingerprint first, then its bytes) and
// rewrites it as RewriteSavedVariablesContents does, replacing it only if it
// still has the fingerprint of that read. The error tells the read's
// failure, with its own text ("stat <path>: ...", "read <path>: ..."), from
// the others'. With options.quiet, a file changed too recently is refused
// before it is read.
template <class T>
[[nodiscard]] SVRewriteResult<T> RewriteSavedVariables(const std::string& path, const SVChange<T>& change,
                                                       const SVRewriteOptions& options = {}) {
  std::optional<T> done;
  auto rewritten = rewriteSavedVariables(
      path, change.check, [&](SavedVariables& sv) { done.emplace(change.apply(sv)); }, change.streamed, options);
  if (!rewritten) return std::unexpected(std::move(rewritten).error());
  return std::move(*done);
}

}  // namespace watcherclient
