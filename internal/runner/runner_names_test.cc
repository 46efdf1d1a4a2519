// The runner and the item names: the service's name gaps written into the
// files, and names uploads that pause after repeated failures (see
// runner_test.cc for how these tests reach the local service).
#include "internal/runner/runner.h"

#include <atomic>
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

TEST_F(RunnerTest, SyncNameGapsToSV) {
  struct Case {
    std::string name;
    std::vector<uint32_t> fileGaps;                          // in the file as parsed at the poll's start
    std::vector<uint32_t> serviceGaps;                       // the answer's
    std::function<void(const std::string& path)> meanwhile;  // what happens to the file before the write
    std::vector<uint32_t> wantGaps;                          // the file's list afterwards, in memory
    std::string wantRecord;                                  // "" for none
    bool written = false;
  };
  const std::vector<Case> cases = {
      {"new gaps, resolved ones left out", {4}, {9, 5, 0, 7}, nullptr, {4, 5, 9}, "updated", true},
      {"the same list after filtering", {4, 9}, {9, 7}, nullptr, {4, 9}, "", false},
      {"the game added a gap meanwhile",
       {4},
       {5},
       [](const std::string& path) {
         testing_util::WriteFile(path, AccountLua({.gaps = {4, 6}, .names = {{7, "Erz"}}}));
       },
       {4, 5, 6},
       "updated",
       true},
      {"file gone before the write",
       {4},
       {5},
       [](const std::string& path) { fs::remove(path); },
       {4},
       "read SV before writing name gaps failed",
       false},
      {"file no longer parses",
       {4},
       {5},
       [](const std::string& path) { testing_util::WriteFile(path, "AmbervaleDB = {"); },
       {4},
       "write name gaps to SV failed (will self-heal on next upload)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const std::string path = world.write("Main", {.gaps = c.fileGaps, .names = {{7, "Erz"}}});
    SavedVariables file = ParseFile(path);
    if (c.meanwhile) c.meanwhile(path);
    const bool existed = fs::exists(path);
    const std::string before = existed ? testing_util::ReadFile(path) : "";
    auto runner = NewRunner(world);
    Records();

    RunnerTestPeer::syncNameGapsToSV(*runner, "Main", path, file, c.serviceGaps);

    EXPECT_THAT(file.ItemNameGaps, ElementsAreArray(c.wantGaps));
    const std::vector<std::string> records = Records();
    if (c.wantRecord.empty()) {
      EXPECT_THAT(records, IsEmpty());
    } else if (c.wantRecord == "updated") {
      EXPECT_THAT(
          records,
          ElementsAre(
              Rec("INFO", "updated item_name_gaps in SavedVariables",
                  {{"account", Q("Main")}, {"path", Q(path)}, {"pending_gaps", std::to_string(c.wantGaps.size())}})));
    } else {
      EXPECT_THAT(records,
                  ElementsAre(GlobMatches(
                      Rec("WARN", c.wantRecord, {{"account", Q("Main")}, {"path", Q(path)}, {"error", Q("<*>")}}))));
    }
    if (c.written) {
      EXPECT_THAT(ParseFile(path).ItemNameGaps, ElementsAreArray(c.wantGaps));
    } else if (existed) {
      EXPECT_EQ(testing_util::ReadFile(path), before);
    }
  }
}

// A file the game changed within the quiet period is left to it that long
// and read fresh once more: written then if the game has left it alone,
// refused with the file as the game left it if the game saves on.
TEST_F(RunnerTest, NameGapsWaitOnceForAFileTheGameJustChanged) {
  constexpr base::Duration kQuiet = 1s;
  struct Case {
    std::string name;
    bool gameSavesOn;
  } cases[] = {{"written a moment ago", false}, {"the game saves on", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const std::string game = AccountLua({.gaps = {4}});
    const std::string path = world.write("Main", {.gaps = {4}});
    SavedVariables file = ParseFile(path);
    auto runner = NewRunner(world);
    runner->SVQuiet = kQuiet;
    Records();
    std::atomic<bool> stop{false};
    std::thread saves([&] {
      while (c.gameSavesOn && !stop) {
        testing_util::WriteFile(path, game);
        std::this_thread::sleep_for(100ms);
      }
    });

    const auto started = std::chrono::steady_clock::now();
    RunnerTestPeer::syncNameGapsToSV(*runner, "Main", path, file, {5});
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    saves.join();

    EXPECT_GE(took, kQuiet);
    EXPECT_LT(took, 2 * kQuiet);  // one wait
    if (c.gameSavesOn) {
      EXPECT_THAT(
          Records(),
          ElementsAre(Rec("WARN", "write name gaps to SV failed (will self-heal on next upload)",
                          {{"account", Q("Main")}, {"path", Q(path)}, {"error", Q("file changed less than 2s ago")}})));
      EXPECT_EQ(testing_util::ReadFile(path), game);
    } else {
      EXPECT_THAT(Records(), ElementsAre(Rec("INFO", "updated item_name_gaps in SavedVariables",
                                             {{"account", Q("Main")}, {"path", Q(path)}, {"pending_gaps", "2"}})));
      EXPECT_THAT(ParseFile(path).ItemNameGaps, ElementsAre(4, 5));
    }
  }
}

// ---------------------------------------------------------------------------
// Accounts over several cycles.

TEST_F(RunnerTest, NamesUploadsSuspendAfterRepeatedFailuresAndResume) {
  World world;
  const uint32_t item = NewItemID();
  const std::string path =
      world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}, .names = {{item, "Erz"}}});
  auto runner = NewRunner(world);
  localfiles::AccountState& entry = runner->State->Accounts["main"];
  entry.HasUploaded = true;
  entry.UploadState.LastMarker = {1765689600, "00000000000000a1"};
  entry.UploadState.OpenNameGaps = {item};
  const std::string failed = Rec("WARN", "upload failed with retryable server error (state unchanged)",
                                 {{"account", Q("Main")}, {"type", Q("names")}, {"status", "503"}, {"reason", Q("")}});
  auto suspended = [&](int count, base::Time until) {
    return Rec("WARN", "names upload suspended after consecutive failures",
               {{"account", Q("Main")},
                {"consecutive_failures", std::to_string(count)},
                {"cooldown", Q("1h0m0s")},
                {"retry_after", Q(until.FormatRFC3339())}});
  };
  auto skipped = [&](int count, std::string_view remaining, base::Time until) {
    return Rec("INFO", "names upload skipped due to cooldown",
               {{"account", Q("Main")},
                {"consecutive_failures", std::to_string(count)},
                {"remaining", Q(remaining)},
                {"retry_after", Q(until.FormatRFC3339())}});
  };
  // One poll cycle in which the service answers the names upload with
  // `status` (0: unscripted), and whether a request is expected.
  auto cycle = [&](int status, bool sent = true) {
    if (status != 0) Script({{"endpoint", "upload"}, {"status", status}});
    const uint64_t before = Requests("upload");
    PollSummary summary = runner->PollOnce(base::Context::Background());
    EXPECT_EQ(Requests("upload") - before, sent ? 1u : 0u);
    return summary;
  };
  const base::Time start = clock_->Get().UTC();
  Records();

  // Failures below the limit are logged and counted, nothing more.
  EXPECT_EQ(cycle(503), (PollSummary{.AccountsFound = 1, .Retryable = 1}));
  EXPECT_EQ(cycle(503).Retryable, 1);
  EXPECT_THAT(Records(), ElementsAre(failed, failed));
  // The third suspends them for an hour.
  clock_->Advance(10s);
  cycle(503);
  const base::Time until = start.Add(10s + 1h);
  EXPECT_THAT(Records(), ElementsAre(failed, suspended(3, until)));
  // Meanwhile nothing is sent; the remaining time is rounded to the second.
  clock_->Advance(1500ms);
  EXPECT_EQ(cycle(0, false), (PollSummary{.AccountsFound = 1}));
  clock_->Advance(59min + 57s + 999ms);
  cycle(0, false);
  EXPECT_THAT(Records(), ElementsAre(skipped(3, "59m59s", until), skipped(3, "1s", until)));
  // From the end of the cooldown on, the next failure suspends again at once.
  clock_->Advance(501ms);
  ASSERT_EQ(clock_->Get(), until);
  cycle(503);
  EXPECT_THAT(Records(), ElementsAre(failed, suspended(4, until.Add(1h))));
  // After that cooldown the service takes the names, which clears the
  // record: two more failures do not suspend.
  clock_->Advance(1h);
  EXPECT_EQ(cycle(0).NamesUploaded, 1);
  EXPECT_THAT(RecordsOf("names upload accepted"), ::testing::SizeIs(1));
  EXPECT_THAT(runner->State->Accounts.at("main").UploadState.SentNameIDs, ElementsAre(item));
  runner->State->Accounts.at("main").UploadState = {.LastMarker = {1765689600, "00000000000000a1"},
                                                    .OpenNameGaps = {item}};
  EXPECT_EQ(cycle(503).Retryable, 1);
  EXPECT_EQ(cycle(503).Retryable, 1);
  EXPECT_THAT(Records(), ElementsAre(failed, failed));

  // Cancelled names uploads neither count nor suspend.
  for (int i = 0; i < 3; ++i) {
    base::Context ctx = base::Context::Background().WithCancel();
    Script({{"endpoint", "upload"}, {"delay_ms", 600000}, {"status", 503}});
    std::future<void> canceller = CancelWhenHeld(ctx);
    EXPECT_EQ(runner->PollOnce(ctx), (PollSummary{.AccountsFound = 1}));
    canceller.get();
    Control("release");
  }
  EXPECT_THAT(Records(),
              ::testing::Each(Rec("INFO", "upload canceled", {{"account", Q("Main")}, {"type", Q("names")}})));
  cycle(503);
  EXPECT_THAT(Records(), ElementsAre(failed, suspended(3, clock_->Get().UTC().Add(1h))));

  // A restarted watcher has forgotten the suspension.
  auto restarted = NewRunner(world);
  restarted->State = runner->State;
  EXPECT_EQ(restarted->PollOnce(base::Context::Background()).NamesUploaded, 1);
  EXPECT_EQ(testing_util::ReadFile(path),
            AccountLua({.events = {{.item = item, .hash = "1111111111111111"}}, .names = {{item, "Erz"}}}));
}

// ---------------------------------------------------------------------------
// The poll loop.

}  // namespace
}  // namespace runner
