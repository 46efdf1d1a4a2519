#include "internal/watcherclient/svrewrite.h"

#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/watcherclient/namegaps.h"

namespace watcherclient {

base::Status rewriteSavedVariablesContents(const std::string& path, std::string_view contents,
                                           const std::function<base::Status()>& check,
                                           const std::function<void(SavedVariables&)>& apply,
                                           const std::optional<base::FileFingerprint>& readAs) {
  if (base::TrimSpace(path).empty()) return std::unexpected(base::Error("target path is empty"));
  if (check) RETURN_IF_ERROR(check());
  auto sv = ParseSavedVariables(contents);
  if (!sv) return std::unexpected(base::Wrapf(sv.error(), "parse existing saved variables"));
  apply(*sv);
  return writeSavedVariablesFile(path, sv->RawRoot, readAs);
}

std::expected<void, SVRewriteError> rewriteSavedVariables(const std::string& path,
                                                          const std::function<base::Status()>& check,
                                                          const std::function<void(SavedVariables&)>& apply) {
  // The fingerprint is taken before the read: a save by the game after the
  // read makes the check before the rename fail, and so does one during the
  // read, which errs on the safe side.
  auto fingerprint = base::StatFingerprint(path);
  if (!fingerprint) return std::unexpected(SVRewriteError{SVRewriteStep::kRead, fingerprint.error()});
  auto bytes = base::ReadFileBytes(path);
  if (!bytes) return std::unexpected(SVRewriteError{SVRewriteStep::kRead, bytes.error()});
  if (auto written = rewriteSavedVariablesContents(path, bytes->view(), check, apply, *fingerprint); !written) {
    return std::unexpected(SVRewriteError{SVRewriteStep::kWrite, written.error()});
  }
  return {};
}

}  // namespace watcherclient
