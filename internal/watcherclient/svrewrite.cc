#include "internal/watcherclient/svrewrite.h"

#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/watcherclient/namegaps.h"

namespace watcherclient {

base::Status rewriteSavedVariablesContents(const std::string& path, std::string_view contents,
                                           const std::function<base::Status()>& check,
                                           const std::function<void(SavedVariables&)>& apply,
                                           std::span<const lua::LuaStreamedField> streamed,
                                           const std::optional<base::FileFingerprint>& readAs,
                                           const KeepCopy& keepCopy) {
  if (base::TrimSpace(path).empty()) return std::unexpected(base::Error("target path is empty"));
  if (check) RETURN_IF_ERROR(check());
  // What the file holds under a streamed key is replaced whole and never
  // written: its nested tables are only checked (the file is accepted or
  // refused all the same), not built.
  std::vector<std::string_view> replaced;
  replaced.reserve(streamed.size());
  for (const lua::LuaStreamedField& field : streamed) replaced.push_back(field.Key);
  auto sv = ParseSavedVariables(contents, lua::ParseOptions{.ShallowKeys = replaced});
  if (!sv) return std::unexpected(base::Wrapf(sv.error(), "parse existing saved variables"));
  apply(*sv);
  if (keepCopy) {
    if (auto kept = keepCopy(contents); !kept) {
      return std::unexpected(base::Wrapf(kept.error(), "keep a copy before the rewrite"));
    }
  }
  // The tree goes with the write, which frees it while the file is flushed.
  return writeSavedVariablesFile(path, std::move(sv->RawRoot), streamed, readAs);
}

const base::Error& ErrSVChangedRecently() {
  static const base::Error err =
      base::Error::Sentinel(fmt::format("file changed less than {} ago", base::FormatDuration(kSVQuietPeriod)));
  return err;
}

namespace {

// Whether the file changed (content or metadata) within quiet of now, on
// either side.
bool ChangedWithin(const base::FileFingerprint& fp, base::Duration quiet, base::Time now) {
  auto recent = [&](int64_t ns) {
    const base::Duration age = now.Sub(base::Time::FromUnix(0, ns));
    return age < quiet && age > -quiet;
  };
  return recent(fp.mtimeNs) || (fp.hasCtime && recent(fp.ctimeNs));
}

}  // namespace

std::expected<void, SVRewriteError> rewriteSavedVariables(const std::string& path,
                                                          const std::function<base::Status()>& check,
                                                          const std::function<void(SavedVariables&)>& apply,
                                                          std::span<const lua::LuaStreamedField> streamed,
                                                          const SVRewriteOptions& options) {
  // The fingerprint is taken before the read: a save by the game after the
  // read makes the check before the rename fail, and so does one during the
  // read, which errs on the safe side.
  auto fingerprint = base::StatFingerprint(path);
  if (!fingerprint) return std::unexpected(SVRewriteError{SVRewriteStep::kRead, fingerprint.error()});
  if (options.quiet > base::Duration::zero() &&
      ChangedWithin(*fingerprint, options.quiet, options.clock ? options.clock() : base::Time::Now())) {
    return std::unexpected(SVRewriteError{SVRewriteStep::kWrite, ErrSVChangedRecently()});
  }
  auto bytes = base::ReadFileBytes(path);
  if (!bytes) return std::unexpected(SVRewriteError{SVRewriteStep::kRead, bytes.error()});
  if (auto written =
          rewriteSavedVariablesContents(path, bytes->view(), check, apply, streamed, *fingerprint, options.keepCopy);
      !written) {
    return std::unexpected(SVRewriteError{SVRewriteStep::kWrite, written.error()});
  }
  return {};
}

}  // namespace watcherclient
