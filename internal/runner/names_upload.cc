/*
 * Sends the names of one account's file unless its key is in cooldown, and records the answer in
 * the account's state entry. namesBackoff carries the failures from one call to the next: a failed
 * request raises the count for the key, reaching the limit sets the time until which later calls
 * return early, and an accepted upload erases the record. The name gaps of the answer go into the
 * entry first and then to the saved variables file.
 */
#include "internal/runner/runner.h"
#include "internal/watcherclient/payload.h"

namespace runner {

namespace {

using namespace std::chrono_literals;
using watcherclient::SavedVariables;

// A positive span rounded to whole seconds, halves away from zero.
base::Duration roundToSecond(base::Duration d) {
  const base::Duration half = 500ms;
  // The cast truncates toward zero, so a negative span is rounded as its positive counterpart:
  // -1.5 s becomes -2 s, where adding the half directly would give -1 s.
  if (d < base::Duration::zero()) return -roundToSecond(-d);
  return std::chrono::duration_cast<std::chrono::seconds>(d + half);
}

}  // namespace

void Runner::uploadNames(const base::Context& ctx, const std::string& account, const std::string& path,
                         SavedVariables& file, const std::string& key, localfiles::AccountState& entry,
                         PollSummary& summary) {
  if (ctx.Done()) return;
  const base::Time t = now();
  if (auto it = namesBackoff.find(key); it != namesBackoff.end() && t < it->second.suspendedUntil) {
    const namesBackoffState& rec = it->second;
    logger().Info("names upload skipped due to cooldown", {{"account", account},
                                                           {"consecutive_failures", rec.consecutiveFailures},
                                                           {"remaining", roundToSecond(rec.suspendedUntil.Sub(t))},
                                                           {"retry_after", rec.suspendedUntil.UTC().FormatRFC3339()}});
    return;
  }

  auto built = watcherclient::BuildNamesPayload(file, Config.Locale, entry.UploadState.OpenNameGaps,
                                                entry.UploadState.SentNameIDs);
  // A payload that cannot be built does not count toward the cooldown; only failed requests do.
  if (!built) {
    logger().Warn("build names payload failed", {{"account", account}, {"error", built.error()}});
    return;
  }
  auto answer = sendSigned([&] { return Client->Upload(ctx, watcher::UploadType::kNames, built->JSON, Identity); });
  if (!answer) {
    handleUploadError(account, watcher::UploadType::kNames, answer.error(), summary);
    // A request that failed while the context was ending says little about the service, so it is
    // reported above but not counted toward the cooldown.
    if (ctx.Done()) return;
    const NamesFailure failure = recordNamesFailure(key);
    if (failure.suspended) {
      logger().Warn("names upload suspended after consecutive failures",
                    {{"account", account},
                     {"consecutive_failures", failure.count},
                     {"cooldown", namesCooldown()},
                     {"retry_after", failure.until.UTC().FormatRFC3339()}});
    }
    return;
  }

  resetNamesBackoff(key);
  // The entry has to take in the answer before the state is saved, or the saved state would lack
  // this upload.
  entry.RecordNamesUpload(built->IncludedIDs, answer->NameGaps, now());
  saveStateAfterUpload(account, "persist state after names upload failed");
  summary.NamesUploaded++;
  logger().Info("names upload accepted", {{"account", account},
                                          {"upload_id", answer->UploadID},
                                          {"names_sent", built->IncludedIDs.size()},
                                          {"remaining_name_gaps", answer->NameGaps.size()}});
  syncNameGapsToSV(ctx, account, key, path, file, answer->NameGaps);
}

Runner::NamesFailure Runner::recordNamesFailure(const std::string& key) {
  namesBackoffState& rec = namesBackoff[key];
  rec.consecutiveFailures++;
  // The count outlives the cooldown: with a limit of 3 the third failure suspends, and a failure
  // after the cooldown is the fourth and suspends again at once, until a success erases the
  // record.
  if (rec.consecutiveFailures < namesFailLimit()) return {rec.consecutiveFailures, base::Time(), false};
  rec.suspendedUntil = now().Add(namesCooldown());
  return {rec.consecutiveFailures, rec.suspendedUntil, true};
}

void Runner::resetNamesBackoff(const std::string& key) { namesBackoff.erase(key); }

}  // namespace runner
