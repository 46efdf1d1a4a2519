/*
 * Finds the accounts' saved variables files and takes each through one poll: read it unless
 * idleFiles_ has a reason to skip it, ask ShouldUpload what is due, then send events or names.
 * pollAccountFile fills a GameSaveRead on the way, and noteGameSave and noteAddonSaves judge the
 * game's save from it afterwards, whichever early return was taken. Progress lives in
 * State->Accounts under the account's key and moves only on an accepted upload. After events, that
 * state is saved before the service's name gaps are written back into the file.
 */
#include "internal/base/file.h"
#include "internal/runner/request_failure.h"
#include "internal/runner/runner.h"
#include "internal/watcherclient/marker.h"
#include "internal/watcherclient/namegaps.h"
#include "internal/watcherclient/payload.h"

namespace runner {

using watcherclient::SavedVariables;

namespace {

std::string uploadTypeText(watcher::UploadType uploadType) { return std::string(watcher::UploadTypeText(uploadType)); }

}  // namespace

void Runner::pollAccounts(const base::Context& ctx, PollSummary& summary) {
  const watcherclient::WoWDiscovery found = discover();
  std::vector<watcherclient::AccountSV> files;
  std::string roots;
  if (!found.MultiRoot) {
    // One folder: every failed cycle is logged, as it always was.
    const watcherclient::RootDiscovery& root = found.Roots.front();
    // With a single root a failed discovery ends the cycle here, before AccountsFound is set. With
    // several, the failures are logged and the cycle goes on with what found.Files() gives.
    if (!root.Files) {
      logger().Warn("discover saved variables failed", {{"wow_root", root.Root}, {"error", root.Files.error()}});
      return;
    }
    files = *root.Files;
    roots = root.Root;
  } else {
    logFailedRoots(found, pollFailingRoots_, "discover saved variables failed");
    files = found.Files();
    // Lists every root, failed ones included, for the debug record below: roots A and B give "A;
    // B".
    for (const watcherclient::RootDiscovery& root : found.Roots) roots += (roots.empty() ? "" : "; ") + root.Root;
  }
  summary.AccountsFound = static_cast<int64_t>(files.size());
  // Stands ahead of the empty check, so it also runs when no file was found.
  sweepStaleTempFiles(files);
  if (files.empty()) {
    logger().Debug("no AmberVale.lua files found", {{"wow_root", roots}});
    return;
  }
  for (const watcherclient::AccountSV& file : files) {
    // Cancellation is looked at between accounts. AccountsFound therefore counts the files
    // discovered, which can be more than were polled.
    if (ctx.Done()) break;
    pollAccount(ctx, file, summary);
  }
}

void Runner::pollAccount(const base::Context& ctx, const watcherclient::AccountSV& sv, PollSummary& summary) {
  GameSaveRead read;
  pollAccountFile(ctx, sv, summary, read);
  const std::string key = localfiles::AccountEntryKey(sv.Account, sv.VersionDir);
  noteGameSave(key, sv.Name(), read, summary);
  // Needs the fingerprint even when the file was skipped as idle: an addon file that stays the
  // same while other addons' files change is just what noteAddonSaves looks for.
  noteAddonSaves(key, sv, read.fingerprint, summary);
}

void Runner::pollAccountFile(const base::Context& ctx, const watcherclient::AccountSV& sv, PollSummary& summary,
                             GameSaveRead& read) {
  const std::string account = sv.Name();
  const std::string& path = sv.Path;
  // Taken before the read, so that a write after it shows in the next cycle.
  const auto readAt = monotonic();
  // A failed stat doesn't end the poll: the load below still runs and reports its own error.
  // Without a fingerprint, though, the file can't be skipped or remembered as idle, its bytes
  // aren't kept, and both note methods return at once.
  const base::Result<base::FileFingerprint> fingerprint = base::StatFingerprint(path);
  if (fingerprint) read.fingerprint = *fingerprint;
  const bool settledFile = fingerprint && IdleFiles::Settled(*fingerprint);
  const std::string key = localfiles::AccountEntryKey(sv.Account, sv.VersionDir);
  // Has to come before the lookup by key below, which would otherwise miss the history and treat
  // the account as one without uploads.
  if (std::optional<std::string> from = localfiles::AdoptAccountEntry(*State, key, path)) {
    // Written while the folders were configured otherwise (the version
    // folder alone, or the main folder): the same file's history.
    logger().Info("state entry of this file taken over from its key under the former folders",
                  {{"account", account}, {"path", path}, {"former_key", *from}});
    namesBackoff.erase(*from);
  }
  if (fingerprint) {
    auto known = State->Accounts.find(key);
    // Looks the entry up with find and passes null when there is none, so a skipped file leaves no
    // empty entry in the state.
    const std::optional<std::string> reason = idleFiles_.Repeat(
        path, account, *fingerprint, known == State->Accounts.end() ? nullptr : &known->second, monotonic());
    if (reason) {
      logger().Debug("no upload needed", {{"account", account}, {"reason", *reason}});
      return;
    }
  }
  // From here only the "nothing due" branch remembers the file again, so a failed load or upload
  // leaves nothing that would hold back the next poll.
  idleFiles_.Forget(path);

  // Until this is set noteGameSave does nothing, which is right for a file skipped above.
  read.read = true;
  read.path = path;
  // Decided before the load so that the bytes are copied only for a save not yet kept. It is false
  // without a backup folder, for our own last rewrite and for a fingerprint already kept.
  const bool keepBytes = fingerprint && newGameSave(key, path, *fingerprint);
  auto loaded = loadSV(path, [&](std::string_view bytes) {
    if (keepBytes) read.bytes.assign(bytes);
  });
  if (!loaded) {
    summary.Failed++;
    const base::Error& err = loaded.error();
    // noteGameSave dereferences this whenever read is set and parsed is not, so a failed load must
    // always fill it.
    read.loadError = err;
    if (err.Is(base::ErrFileTooLarge())) {
      logger().Warn("saved variables file over the read limit, not read (file untouched)",
                    {{"account", account}, {"path", path}, {"error", err}});
    } else if (err.Is(base::ErrNotRegularFile())) {
      logger().Warn("saved variables path is not a regular file, not read (file untouched)",
                    {{"account", account}, {"path", path}, {"error", err}});
    } else {
      logger().Warn("load saved variables failed (will retry next poll)",
                    {{"account", account}, {"path", path}, {"error", err}});
    }
    return;
  }
  SavedVariables& file = *loaded;
  read.parsed = true;
  // Either list is enough. A file that parses with both empty counts as without data, and
  // noteGameSave reports it as a loss if the account had data before.
  read.hadData = !file.AGHEvents.empty() || !file.ResolvedItemNames.empty();

  localfiles::AccountState& entry = State->Accounts[key];  // a new entry when there is none
  entry.Account = account;
  entry.SVPath = path;

  // UploadState counts only once HasUploaded is set; before that ShouldUpload gets null instead of
  // a default state.
  const std::optional<watcher::UploadState> known = entry.HasUploaded ? std::optional(entry.UploadState) : std::nullopt;
  auto [due, decision] = watcherclient::ShouldUpload(file, known ? &*known : nullptr);
  if (!due) {
    logger().Debug("no upload needed",
                   {{"account", account}, {"reason", watcherclient::UploadReasonText(decision.Reason)}});
    // settledFile also implies that the fingerprint exists, which the dereference below relies on.
    if (settledFile) {
      idleFiles_.Remember(path, account, *fingerprint, readAt, entry, watcherclient::UploadReasonText(decision.Reason));
    }
    return;
  }
  // Events go first. When names are due as well, they wait for a later poll.
  if (decision.UploadEvents) {
    uploadEvents(ctx, account, key, path, file, entry, summary);
    return;
  }
  if (!decision.UploadNames) return;
  uploadNames(ctx, account, path, file, key, entry, summary);
}

void Runner::uploadEvents(const base::Context& ctx, const std::string& account, const std::string& key,
                          const std::string& path, SavedVariables& file, localfiles::AccountState& entry,
                          PollSummary& summary) {
  auto built = watcherclient::BuildEventsPayloads(file, /*includeInventory=*/false);
  if (!built) {
    summary.Failed++;
    logger().Warn("build events payload failed", {{"account", account}, {"error", built.error()}});
    return;
  }
  // More events than one upload takes go in several, oldest first. The
  // account's progress moves only when the last is accepted: after a failed
  // one the next poll sends them all again, and the service counts the
  // events it already has by their hash as not new.
  const size_t parts = built->size();
  int64_t sent = 0;
  int64_t skipped = 0;
  int64_t fresh = 0;
  int64_t minutes = 0;
  std::optional<api::UploadResponse> answer;
  for (size_t part = 0; part < parts; ++part) {
    const watcherclient::EventsBuildResult& body = (*built)[part];
    auto accepted = sendSigned([&] { return Client->Upload(ctx, watcher::UploadType::kEvents, body.JSON, Identity); });
    if (!accepted) {
      handleUploadError(account, watcher::UploadType::kEvents, accepted.error(), summary);
      return;
    }
    sent += body.IncludedEvents;
    skipped += body.SkippedUnresolved;
    fresh += accepted->NewEvents;
    minutes += accepted->MinutesGranted;
    // Intermediate parts only: of three, parts 1 and 2 are logged here, and a single part never
    // is.
    if (part + 1 < parts) {
      logger().Info("events upload part accepted (state advances after the last part)",
                    {{"account", account},
                     {"upload_id", accepted->UploadID},
                     {"part", part + 1},
                     {"parts", parts},
                     {"events_sent", body.IncludedEvents},
                     {"new_events", accepted->NewEvents}});
    }
    // The last answer alone supplies UploadID and NameGaps, while the counts are summed: parts
    // with 40 and 5 new events record 45.
    answer = std::move(*accepted);
  }

  entry.RecordEventsUpload(file.LastScanMarker.value_or(watcher::ScanMarker{}), answer->NameGaps, now(),
                           answer->UploadID, fresh, minutes);
  // Saved before the file is touched, so a failed rewrite below can't cost the recorded progress.
  saveStateAfterUpload(account, "persist state after events upload failed");
  summary.EventsUploaded++;
  logger().Info("events upload accepted", {{"account", account},
                                           {"upload_id", answer->UploadID},
                                           {"events_sent", sent},
                                           {"skipped_unresolved", skipped},
                                           {"new_events", fresh},
                                           {"minutes_granted", minutes},
                                           {"name_gaps", answer->NameGaps.size()}});

  syncNameGapsToSV(ctx, account, key, path, file, answer->NameGaps);

  // Names wait for the next cycle even when they are due now.
  auto [due, next] = watcherclient::ShouldUpload(file, &entry.UploadState);
  (void)due;
  // Only logged. The next poll decides afresh from the file it reads then.
  if (next.UploadNames) {
    logger().Info("deferring names upload to next poll after events upload",
                  {{"account", account}, {"pending_names", next.PendingNameIDs.size()}});
  }
}

void Runner::handleUploadError(const std::string& account, watcher::UploadType uploadType, const base::Error& err,
                               PollSummary& summary) {
  const std::string type = uploadTypeText(uploadType);
  const RequestFailure failure = classifyFailure(err);
  countFailure(failure, err, summary);
  // Null unless the error came from the service. Only the two refusal cases dereference it, so
  // classifyFailure must return those for an APIError alone.
  const api::APIError* api = err.As<api::APIError>();
  switch (failure) {
    case RequestFailure::kRetryableRefusal:
      logger().Warn("upload failed with retryable server error (state unchanged)",
                    {{"account", account}, {"type", type}, {"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case RequestFailure::kRefusal:
      logger().Error("upload rejected by server (state unchanged)",
                     {{"account", account}, {"type", type}, {"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case RequestFailure::kNetwork:
      logger().Warn("upload failed due to network error (state unchanged)",
                    {{"account", account}, {"type", type}, {"error", err}});
      return;
    case RequestFailure::kCanceled:
      logger().Info("upload canceled", {{"account", account}, {"type", type}});
      return;
  }
}

void Runner::syncNameGapsToSV(const base::Context& ctx, const std::string& account, const std::string& key,
                              const std::string& path, SavedVariables& file, const std::vector<uint32_t>& gaps) {
  const std::vector<uint32_t> target =
      watcherclient::FilterPendingNameGaps(gaps, file.ItemNameGaps, file.ResolvedItemNames);
  // Compares order as well as content; an equal list spares the rewrite of the game's file.
  if (target == file.ItemNameGaps) return;

  // The service's list as received: the rewrite filters it against the fresh file.
  std::optional<base::Error> copyFailed;
  auto written = rewriteSV(ctx, key, path, watcherclient::NameGapsChange(gaps), copyFailed);
  if (!written) {
    const bool unread = written.error().step == watcherclient::SVRewriteStep::kRead;
    logger().Warn(unread ? "read SV before writing name gaps failed"
                         : "write name gaps to SV failed (will self-heal on next upload)",
                  {{"account", account}, {"path", path}, {"error", written.error().error}});
    return;
  }
  // Takes the list really written, which may differ from target if the file changed after it was
  // loaded.
  file.ItemNameGaps = *written;
  logger().Info("updated item_name_gaps in SavedVariables",
                {{"account", account}, {"path", path}, {"pending_gaps", written->size()}});
  logCopyFailure(account, path, copyFailed);
}

}  // namespace runner
