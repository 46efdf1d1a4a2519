// Run runs the update check beside its two loops, with the runner's logger
// and waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "internal/api/scripted_http.h"
#include "internal/runner/runner.h"
#include "internal/runner/runner_fixture_test.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/release_feed.h"

namespace runner {
namespace {

using testing_util::Q;
using testing_util::Rec;

TEST_F(RunnerTest, RunChecksForUpdatesAndHandsOverANewerRelease) {
  World world;
  Script({{"endpoint", "market"}, {"status", 401}, {"reason", "unknown_device"}});
  auto runner = NewRunner(world);
  const testing_util::ReleaseKeyPair key = testing_util::NewReleaseKeyPair();
  auto feed = std::make_shared<api::ScriptedHTTPClient>();
  feed->Answer(200, testing_util::SignedFeed(testing_util::ManifestJSON({.version = "0.1.5"}), key));

  base::Context ctx = base::Context::Background().WithCancel();
  std::vector<base::Duration> updateWaits;
  // The update check's first wait (minutes) passes at once; the loops' own
  // waits (30 seconds, an hour) last until the end.
  runner->Wait = [&](const base::Context& c, base::Duration d) {
    if (d >= update::kFirstCheckMin && d <= update::kFirstCheckMax) {
      updateWaits.push_back(d);
      return !c.Done();
    }
    return c.Sleep(d);
  };
  std::vector<update::Release> handed;
  runner->Updates = {
      .Check = {.FeedURL = "https://feed.example/feed.json", .PublicKey = key.publicKey, .RunningVersion = "0.1.4"},
      .HTTP = feed,
      .OnNewer = [&](const update::Release& r) {
        handed.push_back(r);
        ctx.Cancel();
      }};
  ASSERT_OK(runner->Run(ctx));

  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].Version, "0.1.5");
  EXPECT_EQ(updateWaits.size(), 1u);
  EXPECT_THAT(RecordsOf("newer version available"),
              ::testing::ElementsAre(
                  Rec("INFO", "newer version available", {{"version", Q("0.1.5")}, {"running", Q("0.1.4")}})));
  EXPECT_EQ(feed->Requests().size(), 1u);
}

}  // namespace
}  // namespace runner
