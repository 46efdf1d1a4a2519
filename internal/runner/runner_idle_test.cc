// The runner's idle cycles (files not read again while nothing changed) and
// its state saves that fail and are retried (see runner_test.cc for how these
// tests reach the local service).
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
using testing_util::Globs;
using testing_util::Q;
using testing_util::Rec;

// Sets the file's modification time to age before now.
void Backdate(const std::string& path, base::Duration age) {
  // The cast is needed because the file clock may tick in another unit than the age. A negative
  // age stamps the file ahead of the clock: -10min gives a time ten minutes from now.
  fs::last_write_time(path,
                      fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(age));
}

TEST_F(RunnerTest, IdleCyclesSkipTheReadWhileNothingChanged) {
  const SV invalid{.marker = "not a marker...."};  // as long as a marker
  const SV empty{};
  ASSERT_EQ(AccountLua(invalid).size(), AccountLua(empty).size());
  const std::string text = AccountLua(empty);
  const std::string broken = "AmbervaleDB = { [\"format_version\"] = 1, [\"player_name\"] = \"cut off";
  const uint32_t item = NewItemID();
  const std::string withEvents = AccountLua({.events = {{.item = item, .hash = "1111111111111111"}}});

  auto idle = [](std::string_view reason) {
    return std::vector<std::string>{Rec("DEBUG", "no upload needed", {{"account", Q("Main")}, {"reason", Q(reason)}})};
  };
  struct Case {
    std::string name;
    std::string contents;
    // Between the two cycles, with the file's path and the runner.
    std::function<void(const std::string& path, Runner& runner)> between;
    std::vector<std::string> firstRecords;
    std::vector<std::string> secondRecords;
    bool skipped = false;  // the second cycle does not read the file
    bool nothingListens = false;
    base::Duration age = 1h;  // of the file's modification time at the first cycle
  };
  const std::vector<std::string> networkError = {
      Rec("WARN", "upload failed due to network error (state unchanged)",
          {{"account", Q("Main")}, {"type", Q("events")}, {"error", Q("<*>")}})};
  const std::vector<std::string> failed = {Rec(
      "WARN", "load saved variables failed (will retry next poll)",
      {{"account", Q("Main")}, {"path", "<*>"}, {"error", Q("load saved variables after 1 attempt(s): parse <*>")}})};
  const std::vector<Case> cases = {
      {"unchanged", text, [](const std::string&, Runner&) {}, idle("no_uploadable_data"), idle("no_uploadable_data"),
       true},
      {"unchanged, reason kept", AccountLua(invalid), [](const std::string&, Runner&) {}, idle("invalid_marker"),
       idle("invalid_marker"), true},
      {"same size and time, other content", text,
       [&](const std::string& path, Runner&) {
         // Replaced as the game or an editor would, the old time put back.
         const fs::file_time_type mtime = fs::last_write_time(path);
         testing_util::WriteFile(path + ".new", AccountLua(invalid));
         fs::rename(path + ".new", path);
         fs::last_write_time(path, mtime);
       },
       idle("no_uploadable_data"), idle("invalid_marker")},
      {"modification time touched", text, [](const std::string& path, Runner&) { Backdate(path, 2h); },
       idle("no_uploadable_data"), idle("no_uploadable_data")},
      // A file written within the last seconds may be written again without a
      // new time; one stamped ahead of the clock stands for it here.
      {"modified too recently", text, [](const std::string&, Runner&) {}, idle("no_uploadable_data"),
       idle("no_uploadable_data"), false, false, /*age=*/-10min},
      {"state entry changed", text,
       [](const std::string&, Runner& runner) { runner.State->Accounts.at("main").LastNewEvents = 7; },
       idle("no_uploadable_data"), idle("no_uploadable_data")},
      {"state entry replaced by an equal one", text,
       [](const std::string&, Runner& runner) {
         runner.State = std::make_shared<localfiles::PersistedState>(*runner.State);
       },
       idle("no_uploadable_data"), idle("no_uploadable_data"), true},
      {"upload due", withEvents, [](const std::string&, Runner&) {}, networkError, networkError, false, true},
      {"failed load", broken, [](const std::string&, Runner&) {}, failed, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const std::string path = world.path("Main");
    testing_util::WriteFile(path, c.contents);
    Backdate(path, c.age);
    auto runner = NewRunner(world, c.nothingListens ? kNothingListens : "");
    // The backdated file that does not parse is no broken save here (see
    // runner_backups_test.cc): only the reads count.
    runner->BrokenSaveSettle = std::chrono::hours(24 * 365);
    Records();

    const PollSummary first = runner->PollOnce(base::Context::Background());
    const std::vector<std::string> firstRecords = Records();
    c.between(path, *runner);
    const PollSummary second = runner->PollOnce(base::Context::Background());
    const std::vector<std::string> secondRecords = Records();

    EXPECT_EQ(runner->SVLoads(), c.skipped ? 1 : 2);
    EXPECT_EQ(second, first);
    EXPECT_THAT(firstRecords, ElementsAreArray(Globs(c.firstRecords)));
    EXPECT_THAT(secondRecords, ElementsAreArray(Globs(c.secondRecords)));
  }
}

// The wall clock and the monotonic clock are moved separately. Ten minutes since the last read
// make an idle file due again, and a gap between the two clocks' moves makes it due at once.
TEST_F(RunnerTest, IdleFilesAreReadAgainAfterTenMinutesOrAClockStep) {
  const std::string idle =
      Rec("DEBUG", "no upload needed", {{"account", Q("Main")}, {"reason", Q("no_uploadable_data")}});
  // The step is the wall clock's move less the monotonic one's: -1h against 30s gives -1h0m30s,
  // and 28s against 30s gives -2s.
  auto stepped = [](std::string_view step) {
    return Rec("INFO", "system clock changed, idle files are read again", {{"clock_step", Q(step)}});
  };
  struct Case {
    std::string name;
    // How far the wall and the monotonic clock move before each of the
    // cycles after the first.
    std::vector<std::pair<base::Duration, base::Duration>> moves;
    std::vector<int64_t> loads;  // SVLoads after each of those cycles (1 after the first)
    std::vector<std::string> records;
  };
  // The loads are running totals. Two moves of 5min add up to the ten minutes, giving 1 and then
  // 2, while 9min and 59s stay one second short. After a read the count starts anew, so nine more
  // minutes add no load. A difference of 999ms either way is tolerated. A step is logged once:
  // after the wall is set forward, the next even move of 30s is quiet.
  const std::vector<Case> cases = {
      {"both clocks still", {{0s, 0s}}, {1}, {idle}},
      {"nine minutes on both", {{9min, 9min}, {59s, 59s}}, {1, 1}, {idle, idle}},
      {"ten minutes on both, then nine more", {{10min, 10min}, {9min, 9min}}, {2, 2}, {idle, idle}},
      {"ten minutes in two steps", {{5min, 5min}, {5min, 5min}}, {1, 2}, {idle, idle}},
      {"wall within a second of the monotonic clock",
       {{1min + 999ms, 1min}, {1min - 999ms, 1min}},
       {1, 1},
       {idle, idle}},
      {"wall set back", {{-1h, 30s}}, {2}, {stepped("-1h0m30s"), idle}},
      {"wall set back by two seconds", {{28s, 30s}}, {2}, {stepped("-2s"), idle}},
      {"wall set forward", {{1h + 30s, 30s}, {30s, 30s}}, {2, 2}, {stepped("1h0m0s"), idle, idle}},
      {"wall still while time passes", {{0s, 1min}}, {2}, {stepped("-1m0s"), idle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const std::string path = world.write("Main", {});
    // Old enough that the rule for recently modified files cannot cause a read of its own.
    Backdate(path, 1h);
    auto runner = NewRunner(world);
    // Shared with the runner's callback, so that moving it below changes what the runner sees.
    auto mono = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    runner->Monotonic = [mono] { return *mono; };
    ASSERT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{.AccountsFound = 1});
    ASSERT_EQ(runner->SVLoads(), 1);
    Records();
    std::vector<int64_t> loads;
    for (const auto& [wall, monotonic] : c.moves) {
      // The fixture's clock is not reset between cases, so the wall time carries over. That does
      // no harm, since each case has a new runner and only the moves after its first cycle count.
      clock_->Advance(wall);
      *mono += monotonic;
      EXPECT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{.AccountsFound = 1});
      loads.push_back(runner->SVLoads());
    }
    EXPECT_THAT(loads, ElementsAreArray(c.loads));
    // These are the records of all the moves together. In a cycle with a clock step, the step is
    // logged before the file's own record.
    EXPECT_THAT(Records(), ElementsAreArray(c.records));
  }
}

TEST_F(RunnerTest, StateSaveFailureStillWritesTheGaps) {
  World world;
  const uint32_t item = NewItemID();
  const std::string path = world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}});
  for (std::string_view kind : {"events", "names"}) {
    SCOPED_TRACE(kind);
    auto runner = NewRunner(world);
    // The state file's directory is a plain file.
    testing_util::WriteFile(world.dir.Join("blocked"), "");
    runner->StatePath = world.dir.Join("blocked") + "/state.json";
    if (kind == "names") {
      localfiles::AccountState& entry = runner->State->Accounts["main"];
      entry.HasUploaded = true;
      entry.UploadState.LastMarker = {1765689600, "00000000000000a1"};
      entry.UploadState.OpenNameGaps = {item};
      world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}, .names = {{item, "Erz"}}});
      Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8,"name_gaps":[3]})"}});
    } else {
      Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8,"name_gaps":[3]})"}});
    }
    Records();
    PollSummary summary = runner->PollOnce(base::Context::Background());
    EXPECT_EQ(kind == "events" ? summary.EventsUploaded : summary.NamesUploaded, 1);
    const std::vector<std::string> records = Records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_THAT(records[0], GlobMatches(Rec("ERROR", fmt::format("persist state after {} upload failed", kind),
                                            {{"account", Q("Main")}, {"error", Q("<*>")}})));
    EXPECT_THAT(records[1], GlobMatches(Rec("INFO", fmt::format("{} upload accepted", kind),
                                            {{"account", Q("Main")}, {"upload_id", "8"}, {"<*>", "<*>"}})));
    EXPECT_EQ(records[2], Rec("INFO", "updated item_name_gaps in SavedVariables",
                              {{"account", Q("Main")}, {"path", Q(path)}, {"pending_gaps", "1"}}));
    EXPECT_THAT(ParseFile(path).ItemNameGaps, ElementsAre(3));
    // The in-memory state advanced all the same.
    const localfiles::AccountState& entry = runner->State->Accounts.at("main");
    EXPECT_THAT(entry.UploadState.OpenNameGaps, ElementsAre(3));
    EXPECT_EQ(kind == "events" ? entry.LastUploadAt.has_value() : entry.LastNamesUploadAt.has_value(), true);
    world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}});
  }
}

TEST_F(RunnerTest, FailedStateSaveIsRetriedWhenNoFileIsPolled) {
  struct Case {
    std::string name;
    // Takes the account files away after the failed save.
    std::function<void(const World& world, Runner& runner)> before;
    std::string record;  // the cycle's record about its files
  };
  const std::vector<Case> cases = {
      {"discovery fails", [](const World&, Runner& runner) { runner.Config.WoWRoot = runner.Config.WoWRoot + "-gone"; },
       "discover saved variables failed"},
      {"no file found", [](const World& world, Runner&) { fs::remove(world.path("Main")); },
       "no AmberVale.lua files found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.write("Main", {.events = {{.item = NewItemID(), .hash = "1111111111111111"}}});
    auto runner = NewRunner(world);
    // The state file's directory is a plain file: the save after the
    // accepted upload fails.
    const std::string blocked = world.dir.Join("blocked");
    testing_util::WriteFile(blocked, "");
    runner->StatePath = blocked + "/state.json";
    Records();
    ASSERT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
    EXPECT_THAT(RecordsOf("persist state after events upload failed"), ::testing::SizeIs(1));

    // The folder can be made now; the cycle finds no file to poll.
    fs::remove(blocked);
    c.before(world, *runner);
    EXPECT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{});
    const std::vector<std::string> records = Records();
    EXPECT_THAT(records, ElementsAre(GlobMatches(fmt::format(R"(<*>"msg":{}<*>)", Q(c.record))),
                                     Rec("INFO", "state saved after an earlier failure",
                                         {{"state_path", Q(runner->StatePath)}})));
    localfiles::Loaded<std::shared_ptr<localfiles::PersistedState>> saved = localfiles::LoadState(runner->StatePath);
    ASSERT_OK(saved.record);
    EXPECT_EQ((*saved.record)->Accounts, runner->State->Accounts);
    EXPECT_TRUE(runner->State->Accounts.at("main").HasUploaded);
  }
}

// ---------------------------------------------------------------------------
// Names failures and their cooldown.

}  // namespace
}  // namespace runner
