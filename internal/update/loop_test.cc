/*
 * Runs the real check loop against scripted answers and compares its waits, log records, callbacks
 * and requests with what is expected. runChecks replaces the transport, the wait and the random
 * source, so a run takes no real time and gives the same schedule each time. The injected wait
 * also ends the run, by cancelling the context that the loop was given.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal/api/scripted_http.h"
#include "internal/base/log.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/release_feed.h"
#include "internal/update/update.h"

namespace update {
namespace {

using testing_util::Q;
using testing_util::Rec;

constexpr std::string_view kFeedURL = "https://feed.example/watcher/feed.json";

// The loop with a scripted transport, waits that are recorded instead of
// slept, and fixed random numbers: it ends after the given number of checks.
struct LoopRun {
  std::vector<base::Duration> waits;
  std::vector<std::string> records;
  std::vector<std::string> newer;  // versions handed to OnNewer
  std::vector<api::ScriptedHTTPClient::Recorded> requests;
};

LoopRun runChecks(const std::function<void(api::ScriptedHTTPClient&)>& script, int checks,
                  const testing_util::ReleaseKeyPair& key) {
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  script(*http);
  std::ostringstream log;
  LoopRun run;
  const base::Context ctx = base::Context::Background().WithCancel();
  // Grows by 3'600'000 with each draw, so the n-th wait is worked out from n * 3'600'000 and the
  // test can compute the same values.
  uint64_t next = 0;
  // The level is debug because failed checks and "no newer version" are logged there and would
  // otherwise be missing from the records. The running version is set so that the outcome does not
  // depend on the version built in.
  CheckLoop loop{.Check = {.FeedURL = std::string(kFeedURL), .PublicKey = key.publicKey, .RunningVersion = "0.1.4"},
                 .HTTP = http,
                 .Logger = std::make_shared<base::Logger>(std::make_shared<base::StreamSink>(log), base::Level::kDebug),
                 .Wait =
                     [&](const base::Context& c, base::Duration d) {
                       run.waits.push_back(d);
                       // The wait comes before the check, so the cancel falls on the wait after
                       // the last wanted check: 5 checks leave 6 recorded waits and 5 requests.
                       if (static_cast<int>(run.waits.size()) > checks) c.Cancel();
                       return !c.Done();
                     },
                 .Random = [&] { return next += 3'600'000; },
                 .OnNewer = [&](const Release& r) { run.newer.push_back(r.Version); }};
  RunCheckLoop(ctx, loop);
  run.records = testing_util::RecordLines(log.str());
  run.requests = http->Requests();
  return run;
}

TEST(CheckLoopTest, ChecksOnTheSpreadScheduleAndLogsEachOutcome) {
  const testing_util::ReleaseKeyPair key = testing_util::NewReleaseKeyPair();
  const std::string newer = testing_util::SignedFeed(testing_util::ManifestJSON({.version = "0.1.5"}), key);
  const std::string same = testing_util::SignedFeed(testing_util::ManifestJSON({.version = "0.1.4"}), key);
  // A valid feed for a higher version, but signed with a foreign key: if the signature were
  // ignored, 0.2.0 would turn up in run.newer.
  const std::string otherKey =
      testing_util::SignedFeed(testing_util::ManifestJSON({.version = "0.2.0"}), testing_util::NewReleaseKeyPair());
  const LoopRun run = runChecks(
      [&](api::ScriptedHTTPClient& http) {
        // The answers are used in this order, one a check, and the expected records below follow
        // the same order.
        http.Fail(base::Error("could not resolve host"));
        http.Answer(200, otherKey);
        http.Answer(200, newer);
        http.Answer(200, same);
        http.Answer(503, "busy");
      },
      5, key);

  // The first check a few minutes after start, then one a day, each moved
  // by the random number.
  std::vector<base::Duration> want = {FirstCheckDelay(3'600'000)};
  // Up to 6 and not 5, since the wait that ends the run is recorded too.
  for (uint64_t i = 2; i <= 6; ++i) want.push_back(NextCheckDelay(i * 3'600'000));
  EXPECT_EQ(run.waits, want);
  // Leaves out the first wait, which comes from FirstCheckDelay and has a window of its own.
  for (base::Duration d : std::vector(run.waits.begin() + 1, run.waits.end())) {
    EXPECT_GE(d, std::chrono::hours(22));
    EXPECT_LE(d, std::chrono::hours(26));
  }

  const std::string url = Q(kFeedURL);
  EXPECT_EQ(run.records,
            (std::vector<std::string>{
                Rec("DEBUG", "update check failed", {{"url", url}, {"error", Q(R"(could not resolve host)")}}),
                Rec("ERROR", "release feed signature does not verify", {{"url", url}}),
                Rec("INFO", "newer version available", {{"version", Q("0.1.5")}, {"running", Q("0.1.4")}}),
                Rec("DEBUG", "no newer version", {{"url", url}}),
                Rec("DEBUG", "update check failed",
                    {{"url", url}, {"error", Q("release feed answered 503: unexpected answer status")}}),
            }));
  EXPECT_EQ(run.newer, std::vector<std::string>{"0.1.5"});

  // Each check one GET of the feed with the User-Agent alone.
  ASSERT_EQ(run.requests.size(), 5u);
  for (const auto& r : run.requests) {
    EXPECT_EQ(r.request.url, kFeedURL);
    EXPECT_EQ(r.request.method, api::HTTPMethod::kGet);
    EXPECT_EQ(r.request.body, "");
    ASSERT_EQ(r.request.headers.size(), 2u);
    EXPECT_EQ(r.request.headers[0].name, "User-Agent");
    EXPECT_EQ(r.request.headers[1].name, "Accept");
    // The one extra byte is what lets CheckForUpdate tell a feed of exactly the limit from one
    // that is too large.
    EXPECT_EQ(r.maxBody, kMaxFeedSize + 1);
  }
}

TEST(CheckLoopTest, NothingWithoutAFeed) {
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  int waits = 0;
  // FeedURL stays empty, so the loop has to return before its first wait. Should it run all the
  // same, the third wait returns false and the test fails instead of hanging.
  CheckLoop loop{.HTTP = http, .Wait = [&](const base::Context&, base::Duration) { return ++waits < 3; }};
  RunCheckLoop(base::Context::Background(), loop);
  EXPECT_EQ(waits, 0);
  EXPECT_TRUE(http->Requests().empty());
}

}  // namespace
}  // namespace update
