#include <set>
#include <utility>

#include "internal/runner/request_failure.h"
#include "internal/runner/runner.h"
#include "internal/watcherclient/marketwrite.h"
#include "internal/watcherclient/namegaps.h"

namespace runner {

// A market cycle is: find the targets (each discovered file, loaded, with its
// house), fetch once, keeping only the houses of the targets' rulesets, then
// write into each target's file what changed for its house.

void Runner::runMarketLoop(const base::Context& ctx) {
  cycleLoop(
      ctx, marketInterval(),
      [&] {
        if (ctx.Done()) return int64_t{0};
        const MarketSummary summary = MarketOnce(ctx);
        if (AfterMarket && !ctx.Done()) AfterMarket(summary);
        return summary.Retryable;
      },
      [&](base::Duration next, int64_t) {
        logger().Warn("market fetch transient error, backing off", {{"backoff", next}});
      },
      &Runner::wait);
}

struct Runner::MarketTarget {
  const watcherclient::AccountSV* sv;
  // The account's house, nullopt without one, or the load's error.
  base::Result<std::optional<watcherclient::HouseContext>> house;
};

MarketSummary Runner::MarketOnce(const base::Context& ctx) {
  MarketSummary summary;
  // The files are looked at before the fetch: the answer has the houses of
  // every account of the service, and only those of these accounts'
  // rulesets are kept of it. Their outcome is logged after the fetch.
  const watcherclient::WoWDiscovery found = discover();
  base::Result<std::vector<watcherclient::AccountSV>> files =
      found.MultiRoot ? found.Files() : found.Roots.front().Files;
  const std::vector<MarketTarget> targets = files ? marketTargets(ctx, *files) : std::vector<MarketTarget>{};
  std::set<std::string, std::less<>> rulesets;
  for (const MarketTarget& target : targets) {
    if (target.house && *target.house) rulesets.insert((*target.house)->ruleset);
  }
  const watcher::HouseFilter keep = [&rulesets](uint32_t houseID) {
    return watcherclient::HouseServesRulesets(houseID, rulesets);
  };

  // The fetch runs even when discovery failed: its outcome is the cycle's
  // word on the service (a refusal such as a revoked device, a network error,
  // the loop's backoff), for the log and AfterMarket, whether or not the
  // installation is found. Without targets no ruleset is wanted, so the
  // answer is fetched and decoded whole and none of its houses is kept; the
  // discovery failure is logged after it.
  auto response = sendSigned([&] { return Client->FetchMarket(ctx, Identity, keep); });
  summary.ClockOffset = Client->Clock().offset;
  if (!response) {
    handleMarketError(response.error(), summary);
    return summary;
  }
  if (found.MultiRoot) logFailedRoots(found, marketFailingRoots_, "discover saved variables failed for market write");
  if (!files) {
    logger().Warn("discover saved variables failed for market write",
                  {{"wow_root", found.Roots.front().Root}, {"error", files.error()}});
    return summary;
  }
  summary.AccountsFound = static_cast<int64_t>(files->size());
  if (files->empty()) {
    logger().Debug("no AmberVale.lua files found for market write");
    return summary;
  }
  // Its digest: the text of a large answer takes megabytes, and one per
  // account is kept between cycles.
  const std::string signature = watcher::SHA256(watcherclient::MarketSignature(*response));
  for (const MarketTarget& target : targets) {
    if (ctx.Done()) break;
    writeMarketTarget(ctx, target, *response, signature, summary);
  }
  return summary;
}

std::vector<Runner::MarketTarget> Runner::marketTargets(const base::Context& ctx,
                                                        const std::vector<watcherclient::AccountSV>& files) {
  std::vector<MarketTarget> targets;
  targets.reserve(files.size());
  for (const watcherclient::AccountSV& sv : files) {
    if (ctx.Done()) break;
    auto loaded = loadSV(sv.Path);
    if (!loaded) {
      targets.push_back({&sv, std::unexpected(loaded.error())});
      continue;
    }
    targets.push_back({&sv, watcherclient::ContextHouse(*loaded)});
  }
  return targets;
}

void Runner::writeMarketTarget(const base::Context& ctx, const MarketTarget& target,
                               const watcher::MarketResponse& response, const std::string& signature,
                               MarketSummary& summary) {
  const std::string account = target.sv->Name();
  const std::string& path = target.sv->Path;
  const std::string key = localfiles::AccountEntryKey(target.sv->Account, target.sv->VersionDir);

  if (!target.house) {
    summary.Failed++;
    logger().Warn("load saved variables failed for market write (file untouched)",
                  {{"account", account}, {"path", path}, {"error", target.house.error()}});
    return;
  }
  const std::optional<watcherclient::HouseContext>& house = *target.house;
  if (!house) {
    summary.Failed++;
    logger().Info("market write skipped: no resolvable realm/house context (file untouched)",
                  {{"account", account}, {"path", path}});
    return;
  }
  // A file a restore put back may lack what was written into it since.
  if (restoredSinceMarket(key)) marketSignatures.erase(key);
  std::string accountSignature = signature + "|" + house->houseKey;
  if (auto it = marketSignatures.find(key); it != marketSignatures.end() && it->second == accountSignature) {
    summary.Unchanged++;
    logger().Debug("market payload unchanged, file untouched", {{"account", account}});
    return;
  }

  std::optional<base::Error> copyFailed;
  auto written =
      rewriteSV(ctx, key, path, watcherclient::MarketDataChange(response, house->houseKey, house->ruleset), copyFailed);
  if (!written) {
    summary.Failed++;
    const base::Error& err = written.error().error;
    if (err.Is(watcherclient::ErrTooManyMarketItems()) || err.Is(watcherclient::ErrSVWriteTooLarge())) {
      // The game would load it at every login; the answer decides, so the
      // next fetch tries again.
      logger().Error("market write refused: the file would grow too large (file untouched)",
                     {{"account", account}, {"path", path}, {"house_id", house->houseKey}, {"error", err}});
    } else if (written.error().step == watcherclient::SVRewriteStep::kRead) {
      logger().Warn("read SV before market write failed (file untouched)",
                    {{"account", account}, {"path", path}, {"error", written.error().error}});
    } else {
      logger().Warn(
          "market write skipped (file untouched)",
          {{"account", account}, {"path", path}, {"house_id", house->houseKey}, {"error", written.error().error}});
    }
    return;
  }
  marketSignatures[key] = std::move(accountSignature);
  summary.Written++;
  logger().Info("market data written to SavedVariables", {{"account", account},
                                                          {"path", path},
                                                          {"house_id", written->HouseID},
                                                          {"items", written->ItemCount},
                                                          {"houses", written->HouseCount},
                                                          {"generated_at", response.GeneratedAt}});
  logCopyFailure(account, path, copyFailed);
}

void Runner::handleMarketError(const base::Error& err, MarketSummary& summary) {
  if (err.Is(api::ErrMarketResponseTooLarge())) {
    // Not transient: fetching it again soon would bring the same megabytes.
    summary.Rejected++;
    logger().Error("market answer too large, next try after the market interval (file untouched)", {{"error", err}});
    return;
  }
  const RequestFailure failure = classifyFailure(err);
  countFailure(failure, err, summary);
  const api::APIError* api = err.As<api::APIError>();
  switch (failure) {
    case RequestFailure::kRetryableRefusal:
      logger().Warn("market fetch failed with retryable server error (file untouched)",
                    {{"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case RequestFailure::kRefusal:
      logger().Error("market fetch rejected by server (file untouched)",
                     {{"status", api->StatusCode}, {"reason", api->Reason}});
      return;
    case RequestFailure::kNetwork:
      logger().Warn("market fetch failed due to network error (file untouched)", {{"error", err}});
      return;
    case RequestFailure::kCanceled:
      logger().Info("market fetch canceled");
      return;
  }
}

}  // namespace runner
