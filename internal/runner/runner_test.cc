// The runner against the local service (ambervale-devservice --control) over
// loopback, with account files in real temporary directories. The service's
// control endpoints script the answers that matter here (refusals, gateway
// errors with HTML bodies, held requests); a client aimed at a port where
// nothing listens gives transport failures. The runner's clock and its waits
// are replaced, so backoff and cooldown sequences run without sleeping.
//
// This file: what a poll cycle does with the answers to its uploads, account
// by account. The other runner_*_test.cc files hold name gaps, idle cycles and
// state saves, backoff and cancellation, and market data.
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
using testing_util::GlobMatches;
using testing_util::Globs;
using testing_util::Q;
using testing_util::Rec;

// The state file's text for a record.
std::string StateText(const std::string& key, const localfiles::AccountState& entry) {
  localfiles::PersistedState state;
  state.Version = 1;
  state.Accounts[key] = entry;
  return localfiles::EncodeState(state);
}

// ---------------------------------------------------------------------------

// The record of a failed upload and the counters it moves.
struct Failure {
  std::string record;
  PollSummary counts;
};

Failure UploadFailure(const std::string& answer, std::string_view type) {
  auto refused = [&](std::string_view level, std::string_view msg, int status, std::string_view reason) {
    return Rec(level, msg,
               {{"account", Q("Main")}, {"type", Q(type)}, {"status", std::to_string(status)}, {"reason", Q(reason)}});
  };
  const std::string rejected = "upload rejected by server (state unchanged)";
  const std::string retryable = "upload failed with retryable server error (state unchanged)";
  if (answer == "accepted false") return {refused("ERROR", rejected, 200, "duplicate"), {.Rejected = 1}};
  if (answer == "400") return {refused("ERROR", rejected, 400, "invalid_payload"), {.Rejected = 1}};
  if (answer == "401")
    return {refused("ERROR", rejected, 401, "bad_signature"), {.Rejected = 1, .Unauthorized = 1, .BlamedRequest = 1}};
  if (answer == "403") return {refused("ERROR", rejected, 403, "device_revoked"), {.Rejected = 1, .Unauthorized = 1}};
  if (answer == "429") return {refused("WARN", retryable, 429, "rate_limited"), {.Retryable = 1}};
  if (answer == "500 HTML") return {refused("WARN", retryable, 500, ""), {.Retryable = 1}};
  if (answer == "502 HTML") return {refused("WARN", retryable, 502, ""), {.Retryable = 1}};
  if (answer == "nothing listens") {
    return {Rec("WARN", "upload failed due to network error (state unchanged)",
                {{"account", Q("Main")}, {"type", Q(type)}, {"error", Q("upload request failed: <*>")}}),
            {.Retryable = 1}};
  }
  return {Rec("INFO", "upload canceled", {{"account", Q("Main")}, {"type", Q(type)}}), {}};
}

// The service's figures for the test's device.
struct DeviceCounts {
  uint64_t uploads = 0;
  uint64_t events = 0;
  uint64_t duplicates = 0;
  bool operator==(const DeviceCounts&) const = default;
};

// A file with more resolved events than one upload takes sends them in
// uploads of at most 5,000, oldest first; the account's progress moves once,
// after the last. When a later part fails, nothing moves and the next poll
// starts again with the first; the service counts every event once.
TEST_F(RunnerTest, MoreEventsThanOneUploadTakesGoInSeveral) {
  const uint32_t item = NewItemID();
  SV file{.events = {{.item = item, .hash = "ffffffffffffffff", .house = "unresolved"}}};
  for (int i = 0; i < 12001; ++i) file.events.push_back({.item = item, .hash = fmt::format("{:016x}", i + 1)});
  auto counts = [&] {
    const base::Json state = Control("state");
    for (const base::Json& d : state["service"]["devices"]) {
      if (d["device_id"].get<uint64_t>() == device_.DeviceID) {
        return DeviceCounts{d["uploads"].get<uint64_t>(), d["events"].get<uint64_t>(),
                            d["duplicate_events"].get<uint64_t>()};
      }
    }
    ADD_FAILURE() << "no device " << device_.DeviceID;
    return DeviceCounts{};
  };
  World world;
  const std::string path = world.write("Main", file);
  auto runner = NewRunner(world);
  const std::string part = "events upload part accepted (state advances after the last part)";
  auto partRecord = [&](int n, int sent, int fresh) {
    return Rec("INFO", part,
               {{"account", Q("Main")},
                {"upload_id", "<*>"},
                {"part", std::to_string(n)},
                {"parts", "3"},
                {"events_sent", std::to_string(sent)},
                {"new_events", std::to_string(fresh)}});
  };
  Records();

  // The second part is refused: the first stays with the service, the state
  // does not move.
  Script({{"endpoint", "upload"}});
  Script({{"endpoint", "upload"}, {"status", 502}, {"body", kHTML}, {"content_type", "text/html"}});
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1, .Retryable = 1}));
  EXPECT_THAT(Records(),
              ElementsAre(GlobMatches(partRecord(1, 5000, 5000)),
                          GlobMatches(Rec(
                              "WARN", "upload failed with retryable server error (state unchanged)",
                              {{"account", Q("Main")}, {"type", Q("events")}, {"status", "502"}, {"reason", Q("")}}))));
  EXPECT_FALSE(runner->State->Accounts.at("main").HasUploaded);
  EXPECT_FALSE(fs::exists(world.statePath()));
  EXPECT_EQ(counts(), (DeviceCounts{.uploads = 1, .events = 5000}));

  // The next poll sends all three; the state moves once, with the sums.
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1, .EventsUploaded = 1}));
  const std::vector<std::string> records = Records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_THAT(records[0], GlobMatches(partRecord(1, 5000, 0)));
  EXPECT_THAT(records[1], GlobMatches(partRecord(2, 5000, 5000)));
  EXPECT_THAT(records[2], GlobMatches(Rec("INFO", "events upload accepted",
                                          {{"account", Q("Main")},
                                           {"upload_id", "<*>"},
                                           {"events_sent", "12001"},
                                           {"skipped_unresolved", "1"},
                                           {"new_events", "7001"},
                                           {"minutes_granted", "7001"},
                                           {"name_gaps", "1"}})));
  EXPECT_EQ(counts(), (DeviceCounts{.uploads = 4, .events = 12001, .duplicates = 5000}));
  const localfiles::AccountState& entry = runner->State->Accounts.at("main");
  EXPECT_TRUE(entry.HasUploaded);
  EXPECT_EQ(entry.UploadState.LastMarker, ParseFile(path).LastScanMarker.value_or(watcher::ScanMarker{}));
  EXPECT_EQ(entry.LastNewEvents, 7001);
  EXPECT_TRUE(fs::exists(world.statePath()));

  // Nothing more to send.
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1}));
  EXPECT_EQ(counts().uploads, 4u);
}

TEST_F(RunnerTest, EventsUploadAnswers) {
  const uint32_t item = NewItemID();
  const SV file{.events = {{.item = item, .hash = "1111111111111111"},
                           {.item = item + 1, .hash = "2222222222222222"},
                           {.item = item + 2, .hash = "3333333333333333", .house = "unresolved"}},
                .names = {{item + 1, "Zinnerz"}}};

  for (const Answer& answer : Refusals()) {
    SCOPED_TRACE(answer.name);
    World world;
    const std::string path = world.write("Main", file);
    const std::string before = testing_util::ReadFile(path);
    auto runner = NewRunner(world, answer.nothingListens ? kNothingListens : "");
    Records();

    PollSummary summary = PollWith(*runner, answer);

    const Failure want = UploadFailure(answer.name, "events");
    PollSummary counts = want.counts;
    counts.AccountsFound = 1;
    EXPECT_EQ(summary, counts);
    EXPECT_THAT(Records(), ElementsAre(GlobMatches(want.record)));
    EXPECT_EQ(testing_util::ReadFile(path), before);
    EXPECT_FALSE(fs::exists(world.statePath()));
    // Only the account's name and path are known in memory.
    const localfiles::AccountState& entry = runner->State->Accounts.at("main");
    EXPECT_EQ(entry.Account, "Main");
    EXPECT_EQ(entry.SVPath, path);
    EXPECT_FALSE(entry.HasUploaded);
    EXPECT_EQ(entry.UploadState, watcher::UploadState{});
    Control("release");
  }

  // Accepted: the state advances and is saved, and the file gets the gaps
  // that it has not resolved.
  World world;
  const std::string path = world.write("Main", file);
  auto runner = NewRunner(world);
  Records();
  Script({{"endpoint", "upload"},
          {"status", 200},
          {"body", fmt::format(R"({{"accepted":true,"upload_id":41,"new_events":2,"minutes_granted":2,)"
                               R"("name_gaps":[{},{}]}})",
                               item, item + 1)}});
  PollSummary summary = runner->PollOnce(base::Context::Background());
  EXPECT_EQ(summary, (PollSummary{.AccountsFound = 1, .EventsUploaded = 1}));
  EXPECT_THAT(Records(), ElementsAre(Rec("INFO", "events upload accepted",
                                         {{"account", Q("Main")},
                                          {"upload_id", "41"},
                                          {"events_sent", "2"},
                                          {"skipped_unresolved", "1"},
                                          {"new_events", "2"},
                                          {"minutes_granted", "2"},
                                          {"name_gaps", "2"}}),
                                     Rec("INFO", "updated item_name_gaps in SavedVariables",
                                         {{"account", Q("Main")}, {"path", Q(path)}, {"pending_gaps", "1"}}),
                                     Rec("INFO", "deferring names upload to next poll after events upload",
                                         {{"account", Q("Main")}, {"pending_names", "1"}})));
  localfiles::AccountState want;
  want.Account = "Main";
  want.SVPath = path;
  want.HasUploaded = true;
  want.UploadState.LastMarker = {1765689600, "00000000000000a1"};
  want.UploadState.OpenNameGaps = {item, item + 1};
  want.LastUploadAt = clock_->Get().UTC();
  want.LastUploadID = 41;
  want.LastNewEvents = 2;
  want.LastMinutesGranted = 2;
  EXPECT_EQ(testing_util::ReadFile(world.statePath()), StateText("main", want));
  SavedVariables written = ParseFile(path);
  EXPECT_THAT(written.ItemNameGaps, ElementsAre(item));
  EXPECT_EQ(written.AGHEvents.size(), 3u);
  EXPECT_EQ(written.ResolvedItemNames.at(item + 1), "Zinnerz");

  // The deferred names go in the next cycle.
  Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":42,"name_gaps":[]})"}});
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1, .NamesUploaded = 1}));
  EXPECT_THAT(Records(),
              ElementsAre(Rec(
                  "INFO", "names upload accepted",
                  {{"account", Q("Main")}, {"upload_id", "42"}, {"names_sent", "1"}, {"remaining_name_gaps", "0"}})));
  EXPECT_THAT(ParseFile(path).ItemNameGaps, ElementsAre(item));
}

TEST_F(RunnerTest, NamesUploadAnswers) {
  const uint32_t item = NewItemID();
  const SV file{
      .events = {{.item = item, .hash = "1111111111111111"}}, .gaps = {item, item + 1}, .names = {{item, "Zinnerz"}}};
  // An account whose events were accepted and whose file now names an open gap.
  auto withUploadedEvents = [&](Runner& runner, const std::string& path) {
    localfiles::AccountState& entry = runner.State->Accounts["main"];
    entry.Account = "Main";
    entry.SVPath = path;
    entry.HasUploaded = true;
    entry.UploadState.LastMarker = {1765689600, "00000000000000a1"};
    entry.UploadState.OpenNameGaps = {item, item + 1};
    entry.LastError = "left by an older version";
    return entry;
  };

  for (const Answer& answer : Refusals()) {
    SCOPED_TRACE(answer.name);
    World world;
    const std::string path = world.write("Main", file);
    const std::string before = testing_util::ReadFile(path);
    auto runner = NewRunner(world, answer.nothingListens ? kNothingListens : "");
    const localfiles::AccountState entry = withUploadedEvents(*runner, path);
    Records();

    PollSummary summary = PollWith(*runner, answer);

    const Failure want = UploadFailure(answer.name, "names");
    PollSummary counts = want.counts;
    counts.AccountsFound = 1;
    EXPECT_EQ(summary, counts);
    EXPECT_THAT(Records(), ElementsAre(GlobMatches(want.record)));
    EXPECT_EQ(testing_util::ReadFile(path), before);
    EXPECT_FALSE(fs::exists(world.statePath()));
    EXPECT_EQ(StateText("main", runner->State->Accounts.at("main")), StateText("main", entry));
    Control("release");
  }

  // Accepted against the service itself: it learns the name, and the gap it
  // still lacks goes into the file in place of the resolved one.
  World world;
  const std::string path = world.write("Main", file);
  auto runner = NewRunner(world);
  localfiles::AccountState want = withUploadedEvents(*runner, path);
  Records();
  PollSummary summary = runner->PollOnce(base::Context::Background());
  EXPECT_EQ(summary, (PollSummary{.AccountsFound = 1, .NamesUploaded = 1}));
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0],
              GlobMatches(Rec(
                  "INFO", "names upload accepted",
                  {{"account", Q("Main")}, {"upload_id", "<*>"}, {"names_sent", "1"}, {"remaining_name_gaps", "0"}})));
  // The service never saw this device's events, so it lacks no names; the
  // file keeps the gap it has not resolved.
  EXPECT_EQ(records[1], Rec("INFO", "updated item_name_gaps in SavedVariables",
                            {{"account", Q("Main")}, {"path", Q(path)}, {"pending_gaps", "1"}}));
  EXPECT_THAT(ParseFile(path).ItemNameGaps, ElementsAre(item + 1));
  want.UploadState.SentNameIDs = {item};
  want.UploadState.OpenNameGaps = {};
  want.LastNamesUploadAt = clock_->Get().UTC();
  want.LastError.clear();
  EXPECT_EQ(testing_util::ReadFile(world.statePath()), StateText("main", want));
}

// ---------------------------------------------------------------------------
// One cycle over several accounts, each with its own outcome.

TEST_F(RunnerTest, PollOnceHandlesEachAccountOnItsOwn) {
  World world;
  const uint32_t item = NewItemID();
  const std::string alpha =
      world.write("Alpha", {.marker = "not a marker", .events = {{.item = item, .hash = "1111111111111111"}}});
  const std::string bravo = world.path("Bravo");
  testing_util::WriteFile(bravo, "AmbervaleDB = { [\"format_version\"] = 1, [\"player_name\"] = \"cut off");
  world.write("Charlie", {.events = {{.item = item, .hash = "zz"}}});
  world.write("Delta", {});
  auto runner = NewRunner(world);
  runner->State = nullptr;
  const uint64_t uploads = Requests("upload");
  Records();

  PollSummary summary = runner->PollOnce(base::Context::Background());
  EXPECT_EQ(summary, (PollSummary{.AccountsFound = 4, .Failed = 2}));
  EXPECT_THAT(Records(),
              ElementsAreArray(Globs({
                  Rec("DEBUG", "no upload needed", {{"account", Q("Alpha")}, {"reason", Q("invalid_marker")}}),
                  Rec("WARN", "load saved variables failed (will retry next poll)",
                      {{"account", Q("Bravo")},
                       {"path", Q(bravo)},
                       {"error", Q("load saved variables after 1 attempt(s): parse " + bravo + ": <*>")}}),
                  Rec("WARN", "build events payload failed",
                      {{"account", Q("Charlie")}, {"error", Q(R"(agh_events[0]: invalid event_hash format "zz")")}}),
                  Rec("DEBUG", "no upload needed", {{"account", Q("Delta")}, {"reason", Q("no_uploadable_data")}}),
              })));
  // A runner without state gets an empty one; every file that loaded has an
  // entry in memory, none on disk.
  ASSERT_NE(runner->State, nullptr);
  EXPECT_EQ(runner->State->Version, 1);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : runner->State->Accounts) keys.push_back(key + "=" + entry.Account);
  EXPECT_THAT(keys, ElementsAre("alpha=Alpha", "charlie=Charlie", "delta=Delta"));
  EXPECT_EQ(runner->State->Accounts.at("alpha").SVPath, alpha);
  EXPECT_FALSE(fs::exists(world.statePath()));
  EXPECT_EQ(Requests("upload"), uploads);

  // The configured accounts alone, whatever their case and blanks.
  runner->Config.Accounts = {" charlie "};
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1, .Failed = 1}));
  EXPECT_THAT(Records(), ElementsAre(GlobMatches(Rec("WARN", "build events payload failed",
                                                     {{"account", Q("Charlie")}, {"error", Q("<*>")}}))));
}

TEST_F(RunnerTest, PollOnceWithoutAccounts) {
  World world;
  auto runner = NewRunner(world);
  Records();
  const std::string accountDir = (fs::path(world.root()) / "WTF" / "Account").string();

  // No WoW installation where the configuration says.
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{});
  EXPECT_THAT(
      Records(),
      ElementsAre(GlobMatches(Rec("WARN", "discover saved variables failed",
                                  {{"wow_root", Q(world.root())}, {"error", Q("read " + accountDir + ": <*>")}}))));

  // An installation without the addon's files.
  fs::create_directories(fs::path(accountDir) / "Main" / "SavedVariables");
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{});
  EXPECT_THAT(Records(), ElementsAre(Rec("DEBUG", "no AmberVale.lua files found", {{"wow_root", Q(world.root())}})));
}

// ---------------------------------------------------------------------------
// Writing the service's name gaps into the file.

TEST_F(RunnerTest, AccountFolderRenamedInLetterCaseKeepsItsEntry) {
  World world;
  const uint32_t item = NewItemID();
  world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}});
  auto runner = NewRunner(world);
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);

  // The folder now reads MAIN, and the game recorded another event.
  // (Through another name: Wine keeps the case of a rename that changes only that.)
  const fs::path accounts = fs::path(world.root()) / "WTF" / "Account";
  fs::rename(accounts / "Main", accounts / "renaming");
  fs::rename(accounts / "renaming", accounts / "MAIN");
  const std::string second = world.write(
      "MAIN", {.marker = "00000000000000a2",
               .events = {{.item = item, .hash = "1111111111111111"}, {.item = item, .hash = "2222222222222222"}}});
  Records();
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  EXPECT_THAT(RecordsOf("events upload accepted"), ElementsAre(GlobMatches(Rec("INFO", "events upload accepted",
                                                                               {{"account", Q("MAIN")},
                                                                                {"upload_id", "<*>"},
                                                                                {"events_sent", "2"},
                                                                                {"skipped_unresolved", "0"},
                                                                                {"new_events", "1"},
                                                                                {"minutes_granted", "1"},
                                                                                {"name_gaps", "1"}}))));
  ASSERT_EQ(runner->State->Accounts.size(), 1u);
  const localfiles::AccountState& entry = runner->State->Accounts.at("main");
  EXPECT_EQ(entry.Account, "MAIN");
  EXPECT_EQ(entry.SVPath, second);
  EXPECT_EQ(entry.UploadState.LastMarker.ContentHash, "00000000000000a2");
  auto saved = localfiles::LoadState(world.statePath());
  ASSERT_OK(saved.record);
  EXPECT_EQ(localfiles::EncodeState(**saved.record), localfiles::EncodeState(*runner->State));
}

// ---------------------------------------------------------------------------
// Idle cycles: a file found with nothing due is not read again while it and
// the account's entry stay as they were.

TEST_F(RunnerTest, ConcurrentRewritesOfOneFileKeepBothKeys) {
  constexpr int kRounds = 40;
  World world;
  // A file large enough that a rewrite takes a while: many resolved names.
  SV sv{.events = {{.item = 1, .hash = "1111111111111111"}}};
  for (uint32_t id = 100000; id < 120000; ++id) sv.names[id] = "Kupfererz";
  const std::string path = world.write("Main", sv);
  auto runner = NewRunner(world);
  for (int i = 1; i <= kRounds; ++i) {
    Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1, static_cast<uint32_t>(i))}});
  }

  std::atomic<bool> go{false};
  std::thread market([&] {
    while (!go) std::this_thread::yield();
    for (int i = 1; i <= kRounds; ++i) {
      EXPECT_EQ(runner->MarketOnce(base::Context::Background()).Written, 1) << "round " << i;
    }
  });
  go = true;
  for (uint32_t id = 1; id <= kRounds; ++id) {
    // The file as parsed before this round's upload: without gaps, so each
    // round writes.
    SavedVariables parsed;
    RunnerTestPeer::syncNameGapsToSV(*runner, "Main", path, parsed, {id});
    EXPECT_THAT(parsed.ItemNameGaps, ::testing::Contains(id));
  }
  market.join();

  // Every gap written is still there, and the market data is the last one.
  SavedVariables file = ParseFile(path);
  std::vector<uint32_t> all;
  for (uint32_t id = 1; id <= kRounds; ++id) all.push_back(id);
  EXPECT_EQ(file.ItemNameGaps, all);
  ASSERT_TRUE(lua::Get(file.RawRoot, "market_data").has_value());
  const std::string text = testing_util::ReadFile(path);
  EXPECT_NE(text.find(fmt::format("[\"qty\"] = {},", kRounds)), std::string::npos);
  EXPECT_THAT(RecordsOf("write name gaps to SV failed (will self-heal on next upload)"), IsEmpty());
}

// A watcher killed while writing leaves its temporary file; the next one
// removes it before it writes anything, beside the state file and the
// account files alike, and leaves everything else alone.
TEST_F(RunnerTest, StaleTemporaryFilesOfAnEarlierWatcherAreRemoved) {
  World world;
  const std::string path = world.write("Main", SV{});
  const std::string accountDir = fs::path(path).parent_path().string();
  const std::vector<std::string> stale = {(fs::path(accountDir) / ".ambervale-sv-4711.tmp").string(),
                                          world.dir.Join(".ambervale-42.tmp")};
  for (const std::string& p : stale) {
    testing_util::WriteFile(p, "AmbervaleDB = { [\"format_ver");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  testing_util::WriteFile(accountDir + "/AmberVale.lua.bak", "kept");

  auto runner = NewRunner(world);
  runner->PollOnce(base::Context::Background());
  const std::vector<std::string> removed = RecordsOf("removed stale temporary file");
  for (const std::string& p : stale) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_THAT(removed, ::testing::Contains(GlobMatches("<*>" + Q(p) + "<*>")));
  }
  EXPECT_THAT(testing_util::ListDir(accountDir), ElementsAre("AmberVale.lua", "AmberVale.lua.bak"));
}

// A PC whose clock is an hour behind the service's: the service refuses every
// timestamp more than five minutes from its own, whatever its reason says.
// The answer's Date header tells the watcher, which signs with the
// service's time from then on: one refusal in all, sent again at once, one
// record, and every later request, upload or market fetch, goes through.
TEST_F(RunnerTest, ClockAnHourOffCostsOneRefusal) {
  Control("clock", R"({"offset_ms":3600000})");
  const uint32_t item = NewItemID();
  World world;
  const std::string path = world.write("Main", SV{.events = {{.item = item, .hash = "1111111111111111"}}});
  auto runner = NewRunner(world);
  const uint64_t uploadsBefore = Requests("upload");
  const uint64_t marketsBefore = Requests("market");
  Records();

  const PollSummary first = runner->PollOnce(base::Context::Background());
  EXPECT_EQ(first.EventsUploaded, 1);
  EXPECT_EQ(first.Rejected, 0);
  EXPECT_NEAR(std::chrono::duration<double>(first.ClockOffset).count(), 3600, 2);
  EXPECT_EQ(Requests("upload"), uploadsBefore + 2);  // the refusal and the upload signed again
  const std::vector<std::string> records = Records();
  const std::string clockRecord =
      Rec("WARN", "computer clock differs from the service's, requests are signed with the service's time",
          {{"offset", "<*>"}});
  EXPECT_THAT(records, ::testing::Contains(GlobMatches(clockRecord)).Times(1));
  EXPECT_THAT(records, ::testing::Contains(GlobMatches("<*>\"offset\":\"<*>h<*>m<*>s\"<*>")));
  EXPECT_THAT(records, ::testing::Contains(GlobMatches("<*>events upload accepted<*>")));
  EXPECT_THAT(records, ::testing::Not(::testing::Contains(GlobMatches("<*>rejected<*>"))));

  // Later requests are signed right the first time, and the record is not
  // repeated.
  const MarketSummary market = runner->MarketOnce(base::Context::Background());
  EXPECT_EQ(market.Rejected, 0);
  EXPECT_EQ(market.ClockOffset, first.ClockOffset);
  EXPECT_EQ(Requests("market"), marketsBefore + 1);
  world.write("Main",
              SV{.marker = "00000000000000a2",
                 .events = {{.item = item, .hash = "1111111111111111"}, {.item = item, .hash = "2222222222222222"}}});
  const PollSummary second = runner->PollOnce(base::Context::Background());
  EXPECT_EQ(second.EventsUploaded, 1);
  EXPECT_EQ(Requests("upload"), uploadsBefore + 3);
  EXPECT_THAT(RecordsOf("computer clock differs from the service's, requests are signed with the service's time"),
              IsEmpty());

  // The clock set right: the next answer says so, once, and requests are
  // signed with the PC's own time again.
  Control("clock", R"({"offset_ms":0})");
  const MarketSummary righted = runner->MarketOnce(base::Context::Background());
  EXPECT_EQ(righted.Rejected, 0);  // an hour off is a refusal; sent again with the PC's time
  EXPECT_EQ(righted.ClockOffset, base::Duration{0});
  EXPECT_THAT(RecordsOf("computer clock agrees with the service's again"), ::testing::SizeIs(1));
  (void)path;
}

}  // namespace
}  // namespace runner
