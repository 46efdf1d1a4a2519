#include "internal/runner/request_failure.h"
#include "internal/runner/runner.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/payload.h"

namespace app {

using watcherclient::SavedVariables;

namespace {

std::string uploadTypeText(watcher::UploadType uploadType) { return std::string(watcher::UploadTypeText(uploadType)); }

}  // namespace

void Runner::pollAccounts(const base::Context& ctx, PollSummary& summary) {
  auto files = watcherclient::DiscoverSavedVariables(Config.WoWRoot, Config.Accounts);
  if (!files) {
    logger().Warn("discover saved variables failed", {{"wow_root", Config.WoWRoot}, {"error", files.error()}});
    return;
  }
  summary.AccountsFound = static_cast<int64_t>(files->size());
  sweepStaleTempFiles(*files);
  if (files->empty()) {
    logger().Debug("no AmberVale.lua files found", {{"wow_root", Config.WoWRoot}});
    return;
  }
  for (const watcherclient::AccountSV& file : *files) {
    if (ctx.Done()) break;
    pollAccount(ctx, file.Account, file.Path, summary);
  }
}

void Runner::pollAccount(const base::Context& ctx, const std::string& account, const std::string& path,
                         PollSummary& summary) {
  // Taken before the read, so that a write after it shows in the next cycle.
  const auto readAt = monotonic();
  const base::Result<base::FileFingerprint> fingerprint = base::StatFingerprint(path);
  const bool settledFile = fingerprint && IdleFiles::Settled(*fingerprint);
  const std::string key = accountStateKey(account);
  if (fingerprint) {
    auto known = State->Accounts.find(key);
    const std::optional<std::string> reason = idleFiles_.Repeat(
        path, account, *fingerprint, known == State->Accounts.end() ? nullptr : &known->second, monotonic());
    if (reason) {
      logger().Debug("no upload needed", {{"account", account}, {"reason", *reason}});
      return;
    }
  }
  idleFiles_.Forget(path);

  auto loaded = loadSV(path);
  if (!loaded) {
    summary.Failed++;
    logger().Warn("load saved variables failed (will retry next poll)",
                  {{"account", account}, {"path", path}, {"error", loaded.error()}});
    return;
  }
  SavedVariables& file = *loaded;

  AccountState& entry = State->Accounts[key];  // a new entry when there is none
  entry.Account = account;
  entry.SVPath = path;

  const std::optional<watcher::UploadState> known = entry.HasUploaded ? std::optional(entry.UploadState) : std::nullopt;
  auto [due, decision] = watcherclient::ShouldUpload(file, known ? &*known : nullptr);
  if (!due) {
    logger().Debug("no upload needed",
                   {{"account", account}, {"reason", watcherclient::UploadReasonText(decision.Reason)}});
    if (settledFile) {
      idleFiles_.Remember(path, account, *fingerprint, readAt, entry, watcherclient::UploadReasonText(decision.Reason));
    }
    return;
  }
  if (decision.UploadEvents) {
    uploadEvents(ctx, account, path, file, entry, summary);
    return;
  }
  if (!decision.UploadNames) return;
  uploadNames(ctx, account, path, file, key, entry, summary);
}

void Runner::uploadEvents(const base::Context& ctx, const std::string& account, const std::string& path,
                          SavedVariables& file, AccountState& entry, PollSummary& summary) {
  auto built = watcherclient::BuildEventsPayload(file, /*includeInventory=*/false);
  if (!built) {
    summary.Failed++;
    logger().Warn("build events payload failed", {{"account", account}, {"error", built.error()}});
    return;
  }
  auto answer = sendSigned([&] { return Client->Upload(ctx, watcher::UploadType::kEvents, built->JSON, Identity); });
  if (!answer) {
    handleUploadError(account, watcher::UploadType::kEvents, answer.error(), summary);
    return;
  }

  entry.RecordEventsUpload(file.LastScanMarker.value_or(watcher::ScanMarker{}), answer->NameGaps, now(),
                           answer->UploadID, answer->NewEvents, answer->MinutesGranted);
  saveStateAfterUpload(account, "persist state after events upload failed");
  summary.EventsUploaded++;
  logger().Info("events upload accepted", {{"account", account},
                                           {"upload_id", answer->UploadID},
                                           {"events_sent", built->IncludedEvents},
                                           {"skipped_unresolved", built->SkippedUnresolved},
                                           {"new_events", answer->NewEvents},
                                           {"minutes_granted", answer->MinutesGranted},
                                           {"name_gaps", answer->NameGaps.size()}});

  syncNameGapsToSV(account, path, file, answer->NameGaps);

  // Names wait for the next cycle even when they are due now.
  auto [due, next] = watcherclient::ShouldUpload(file, &entry.UploadState);
  (void)due;
  if (next.UploadNames) {
    logger().Info("deferring names upload to next poll after events upload",
                  {{"account", account}, {"pending_names", next.PendingNameIDs.size()}});
  }
}

void Runner::handleUploadError(const std::string& account, watcher::UploadType uploadType, const base::Error& err,
                               PollSummary& summary) {
  const std::string type = uploadTypeText(uploadType);
  const requestFailure failure = classifyFailure(err);
  countFailure(failure, err, summary);
  const APIError* api = err.As<APIError>();
  switch (failure) {
    case requestFailure::kRetryableRefusal:
      logger().Warn("upload failed with retryable server error (state unchanged)",
                    {{"account", account}, {"type", type}, {"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case requestFailure::kRefusal:
      logger().Error("upload rejected by server (state unchanged)",
                     {{"account", account}, {"type", type}, {"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case requestFailure::kNetwork:
      logger().Warn("upload failed due to network error (state unchanged)",
                    {{"account", account}, {"type", type}, {"error", err}});
      return;
    case requestFailure::kCanceled:
      logger().Info("upload canceled", {{"account", account}, {"type", type}});
      return;
  }
}

void Runner::syncNameGapsToSV(const std::string& account, const std::string& path, SavedVariables& file,
                              const std::vector<uint32_t>& gaps) {
  const std::vector<uint32_t> target =
      watcherclient::FilterPendingNameGaps(gaps, file.ItemNameGaps, file.ResolvedItemNames);
  if (target == file.ItemNameGaps) return;

  // The service's list as received: the rewrite filters it against the fresh file.
  auto written = rewriteSV(path, watcherclient::NameGapsChange(gaps));
  if (!written) {
    const bool unread = written.error().step == watcherclient::SVRewriteStep::kRead;
    logger().Warn(unread ? "read SV before writing name gaps failed"
                         : "write name gaps to SV failed (will self-heal on next upload)",
                  {{"account", account}, {"path", path}, {"error", written.error().error}});
    return;
  }
  file.ItemNameGaps = *written;
  logger().Info("updated item_name_gaps in SavedVariables",
                {{"account", account}, {"path", path}, {"pending_gaps", written->size()}});
}

}  // namespace app
