// The runner's loop: backoff after failures, cancellation during requests
// and between cycles, and the interval checked before it starts (see
// runner_test.cc for how these tests reach the local service).
#include "internal/runner/runner.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/http.h"
#include "internal/api/scripted_http.h"
#include "internal/base/json.h"
#include "internal/runner/runner_fixture_test.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/sv.h"

namespace runner {
namespace {

// fs, SavedVariables and the matchers come with the fixture (runner_fixture_test.h).
using namespace std::chrono_literals;
using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;

// The waits of Run's two loops. The poll loop runs on the thread that calls
// Run: its waits are recorded and answered by onPoll without sleeping. The
// market loop's waits are recorded and really waited for (they end with the
// cancellation).
class LoopWaits {
 public:
  std::function<bool(const base::Context& ctx, size_t index)> onPoll;

  WaitFunc Func() {
    return [this](const base::Context& ctx, base::Duration d) {
      if (std::this_thread::get_id() != pollThread_) {
        {
          std::lock_guard lock(mu_);
          market_.push_back(d);
        }
        return ctx.Sleep(d);
      }
      poll_.push_back(d);
      return onPoll(ctx, poll_.size() - 1);
    };
  }
  const std::vector<base::Duration>& poll() const { return poll_; }
  std::vector<base::Duration> market() const {
    std::lock_guard lock(mu_);
    return market_;
  }

 private:
  const std::thread::id pollThread_ = std::this_thread::get_id();
  std::vector<base::Duration> poll_;
  mutable std::mutex mu_;
  std::vector<base::Duration> market_;
};

TEST_F(RunnerTest, RunBacksOffAfterRetryableErrors) {
  struct Case {
    std::string name;
    base::Duration base, max;
    std::string interval;
    std::string outcomes;  // per cycle: E retryable error, R rejected, A accepted
    std::vector<base::Duration> waits;
  };
  const std::vector<Case> cases = {
      {"defaults", 0s, 0s, "45s", "EEEEEEEEAE", {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 45s, 5s}},
      {"error within a short interval", 0s, 0s, "30s", "AEA", {30s, 5s, 30s}},
      {"rejections do not back off", 0s, 0s, "30s", "RER", {30s, 5s, 30s}},
      {"base above the bound", 400s, 300s, "2m", "EEEA", {400s, 300s, 300s, 120s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("reset");
    World world;
    const uint32_t item = NewItemID();
    // Every cycle finds new events, so every cycle uploads.
    auto writeCycle = [&](size_t i) {
      world.write("Main",
                  {.marker = fmt::format("{:016x}", 0xa0 + i), .events = {{.item = item, .hash = "1111111111111111"}}});
    };
    writeCycle(0);
    for (char o : c.outcomes) {
      if (o == 'E') Script({{"endpoint", "upload"}, {"status", 503}, {"body", kHTML}, {"content_type", "text/html"}});
      if (o == 'R') Script({{"endpoint", "upload"}, {"status", 400}, {"reason", "invalid_payload"}});
      if (o == 'A') Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":1})"}});
    }
    Script({{"endpoint", "market"}, {"status", 401}, {"reason", "unknown_device"}, {"count", 100}});
    auto runner = NewRunner(world);
    runner->Config.PollInterval = c.interval;
    runner->BackoffBase = c.base;
    runner->BackoffMax = c.max;
    LoopWaits waits;
    waits.onPoll = [&](const base::Context& ctx, size_t i) {
      if (i + 1 == c.outcomes.size()) {
        ctx.Cancel();
        return false;
      }
      writeCycle(i + 1);
      return true;
    };
    runner->Wait = waits.Func();
    const uint64_t uploads = Requests("upload");
    Records();

    ASSERT_OK(runner->Run(base::Context::Background().WithCancel()));

    EXPECT_THAT(waits.poll(), ElementsAreArray(c.waits));
    EXPECT_EQ(Requests("upload") - uploads, c.outcomes.size());
    std::vector<std::string> want = {Rec("INFO", "watcher started",
                                         {{"device_id", std::to_string(device_.DeviceID)},
                                          {"server_url", Q(url_)},
                                          {"wow_root", Q(world.root())},
                                          {"poll_interval", Q(base::FormatDuration(*runner->Config.PollDuration()))}})};
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      if (c.outcomes[i] == 'E') {
        want.push_back(Rec("WARN", "transient error in poll cycle, backing off",
                           {{"backoff", Q(base::FormatDuration(c.waits[i]))}, {"retryable_errors", "1"}}));
      }
    }
    want.push_back(Rec("INFO", "watcher stopped cleanly"));
    std::vector<std::string> loop;
    for (const std::string& r : Records()) {
      if (r.find("watcher ") != std::string::npos || r.find("poll cycle") != std::string::npos) loop.push_back(r);
    }
    EXPECT_THAT(loop, ElementsAreArray(want));
    // The market loop, refused, waited for its interval.
    EXPECT_THAT(waits.market(), ::testing::Each(1h));
  }
}

TEST_F(RunnerTest, RunEndsWhenCancelledDuringRequests) {
  World world;
  const uint32_t item = NewItemID();
  world.write("Alpha", {.events = {{.item = item, .hash = "1111111111111111"}}});
  world.write("Bravo", {.events = {{.item = item, .hash = "2222222222222222"}}});
  // The first account's upload and the market fetch are both held until
  // the cancellation.
  Script({{"endpoint", "upload"}, {"delay_ms", 600000}, {"status", 500}});
  Script({{"endpoint", "market"}, {"delay_ms", 600000}, {"status", 500}});
  auto runner = NewRunner(world);
  LoopWaits waits;
  waits.onPoll = [](const base::Context&, size_t) {
    ADD_FAILURE() << "the poll loop waited after the cancellation";
    return false;
  };
  runner->Wait = waits.Func();
  const uint64_t uploads = Requests("upload");
  const std::string before = testing_util::ReadFile(world.path("Alpha"));
  Records();

  base::Context ctx = base::Context::Background().WithCancel();
  std::future<void> canceller = CancelWhenHeld(ctx, 2);
  ASSERT_OK(runner->Run(ctx));
  canceller.get();

  // The other accounts were skipped, and the market loop had ended: its
  // record is there and it never waited.
  EXPECT_EQ(Requests("upload") - uploads, 1u);
  const std::vector<std::string> records = Records();
  EXPECT_THAT(records, ::testing::UnorderedElementsAre(
                           GlobMatches(Rec("INFO", "watcher started", {{"device_id", "<*>"}})),
                           Rec("INFO", "upload canceled", {{"account", Q("Alpha")}, {"type", Q("events")}}),
                           Rec("INFO", "market fetch canceled"), Rec("INFO", "watcher stopped cleanly")));
  EXPECT_THAT(waits.market(), IsEmpty());
  EXPECT_EQ(testing_util::ReadFile(world.path("Alpha")), before);
  EXPECT_FALSE(fs::exists(world.statePath()));
}

TEST_F(RunnerTest, RunWaitsUntilCancelled) {
  World world;  // no WoW installation: each poll cycle only logs
  Script({{"endpoint", "market"}, {"status", 401}, {"reason", "unknown_device"}});
  auto runner = NewRunner(world);
  runner->Config.PollInterval = "30s";
  Records();

  // Both loops are in their waits (30 seconds, one hour) when the
  // cancellation comes.
  base::Context ctx = base::Context::Background().WithCancel();
  std::future<void> canceller = std::async(std::launch::async, [&] {
    for (;;) {
      const std::string log = sink_->contents();
      if (log.find("discover saved variables failed") != std::string::npos &&
          log.find("market fetch rejected by server") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
  });
  ASSERT_OK(runner->Run(ctx));
  canceller.get();
  EXPECT_THAT(RecordsOf("discover saved variables failed"), ::testing::SizeIs(1));
}

// Run tells its observers each completed cycle's outcome, and PollNow ends
// the poll loop's wait (here an hour long) without ending the loop.
TEST_F(RunnerTest, RunReportsEachCycleAndPollsAtOnceOnRequest) {
  World world;  // no WoW installation
  Script({{"endpoint", "market"}, {"status", 403}, {"reason", "device_revoked"}});
  auto runner = NewRunner(world);
  runner->Config.PollInterval = "1h";
  std::mutex mu;
  std::condition_variable changed;
  std::vector<PollSummary> polls;
  std::vector<MarketSummary> markets;
  runner->AfterPoll = [&](const PollSummary& s) {
    std::lock_guard lock(mu);
    polls.push_back(s);
    changed.notify_all();
  };
  runner->AfterMarket = [&](const MarketSummary& s) {
    std::lock_guard lock(mu);
    markets.push_back(s);
    changed.notify_all();
  };
  const auto waitFor = [&](base::Duration limit, const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, done);
  };

  base::Context ctx = base::Context::Background().WithCancel();
  std::future<base::Status> run = std::async(std::launch::async, [&] { return runner->Run(ctx); });
  ASSERT_TRUE(waitFor(60s, [&] { return polls.size() == 1 && markets.size() == 1; }));
  // The first cycle may still be on its way into the wait: ask until it ends.
  for (int i = 0; i < 600 && !waitFor(100ms, [&] { return polls.size() >= 2; }); ++i) runner->PollNow();
  ctx.Cancel();
  ASSERT_OK(run.get());

  std::lock_guard lock(mu);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0], PollSummary{});
  EXPECT_EQ(markets, (std::vector<MarketSummary>{{.Rejected = 1, .Unauthorized = 1}}));
  EXPECT_GE(RecordsOf("discover saved variables failed").size(), 2u);
}

// A "sync now" that comes while a cycle is under way (which may have read
// the files already) is not lost: the next cycle follows that one at once.
TEST_F(RunnerTest, PollNowDuringACycleStartsTheNextOneAtOnce) {
  World world;  // no WoW installation
  Script({{"endpoint", "market"}, {"status", 403}, {"reason", "device_revoked"}});
  auto runner = NewRunner(world);
  runner->Config.PollInterval = "1h";
  std::mutex mu;
  std::condition_variable changed;
  int polls = 0;
  runner->AfterPoll = [&](const PollSummary&) {
    std::lock_guard lock(mu);
    // Still within the cycle, on the poll thread, before its wait.
    if (++polls == 1) runner->PollNow();
    changed.notify_all();
  };
  base::Context ctx = base::Context::Background().WithCancel();
  std::future<base::Status> run = std::async(std::launch::async, [&] { return runner->Run(ctx); });
  bool second = false;
  {
    std::unique_lock lock(mu);
    second = changed.wait_for(lock, 60s, [&] { return polls >= 2; });
  }
  ctx.Cancel();
  ASSERT_OK(run.get());
  EXPECT_TRUE(second) << "the request during the first cycle was lost; the next poll would come in an hour";
}

TEST_F(RunnerTest, RunRefusesAnInvalidIntervalBeforeStarting) {
  World world;
  auto runner = NewRunner(world);
  runner->Config.PollInterval = "500ms";
  const uint64_t markets = Requests("market");
  Records();
  base::Status st = runner->Run(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), runner->Config.PollDuration().error().message());
  EXPECT_THAT(Records(), IsEmpty());
  EXPECT_EQ(Requests("market"), markets);
}

// ---------------------------------------------------------------------------
// The market loop.

}  // namespace
}  // namespace runner
