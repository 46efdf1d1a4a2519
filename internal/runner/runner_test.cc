// The runner against the local service (ambervale-devservice --control) over
// loopback, with account files in real temporary directories. The service's
// control endpoints script the answers that matter here (refusals, gateway
// errors with HTML bodies, held requests); a client aimed at a port where
// nothing listens gives transport failures. The runner's clock and its waits
// are replaced, so backoff and cooldown sequences run without sleeping.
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

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using watcherclient::SavedVariables;
using namespace logrecords;
using namespace runner_testing;

// The state file's text for a record.
std::string StateText(const std::string& key, const AccountState& entry) {
  PersistedState state;
  state.Version = 1;
  state.Accounts[key] = entry;
  return EncodeState(state);
}

// ---------------------------------------------------------------------------
// Answers to an upload, for both kinds.

const std::string kHTML = "<html><body><h1>502 Bad Gateway</h1></body></html>";

std::vector<Answer> Refusals() {
  return {
      {"accepted false", {{"status", 200}, {"body", R"({"accepted":false,"reject_reason":"duplicate"})"}}},
      {"400", {{"status", 400}, {"reason", "invalid_payload"}}},
      {"401", {{"status", 401}, {"reason", "bad_signature"}}},
      {"429", {{"status", 429}, {"reason", "rate_limited"}}},
      {"500 HTML", {{"status", 500}, {"body", kHTML}, {"content_type", "text/html"}}},
      {"502 HTML", {{"status", 502}, {"body", kHTML}, {"content_type", "text/html"}}},
      {"nothing listens", nullptr, true},
      {"held, then cancelled", nullptr, false, true},
  };
}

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
  if (answer == "401") return {refused("ERROR", rejected, 401, "bad_signature"), {.Rejected = 1}};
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
    const AccountState& entry = runner->State->Accounts.at("main");
    EXPECT_EQ(entry.Account, "Main");
    EXPECT_EQ(entry.SVPath, path);
    EXPECT_FALSE(entry.HasUploaded);
    EXPECT_EQ(entry.UploadState, watcherclient::UploadState{});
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
  AccountState want;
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
    AccountState& entry = runner.State->Accounts["main"];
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
    const AccountState entry = withUploadedEvents(*runner, path);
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
  AccountState want = withUploadedEvents(*runner, path);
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

    runner->syncNameGapsToSV("Main", path, file, c.serviceGaps);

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

// ---------------------------------------------------------------------------
// Accounts over several cycles.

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
  const AccountState& entry = runner->State->Accounts.at("main");
  EXPECT_EQ(entry.Account, "MAIN");
  EXPECT_EQ(entry.SVPath, second);
  EXPECT_EQ(entry.UploadState.LastMarker.ContentHash, "00000000000000a2");
  auto saved = LoadState(world.statePath());
  ASSERT_OK(saved.record);
  EXPECT_EQ(EncodeState(**saved.record), EncodeState(*runner->State));
}

// ---------------------------------------------------------------------------
// Idle cycles: a file found with nothing due is not read again while it and
// the account's entry stay as they were.

// Sets the file's modification time to age before now.
void Backdate(const std::string& path, base::Duration age) {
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
       [](const std::string&, Runner& runner) { runner.State = std::make_shared<PersistedState>(*runner.State); },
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

TEST_F(RunnerTest, IdleFilesAreReadAgainAfterTenMinutesOrAClockStep) {
  const std::string idle =
      Rec("DEBUG", "no upload needed", {{"account", Q("Main")}, {"reason", Q("no_uploadable_data")}});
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
    Backdate(path, 1h);
    auto runner = NewRunner(world);
    auto mono = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1h);
    runner->Monotonic = [mono] { return *mono; };
    ASSERT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{.AccountsFound = 1});
    ASSERT_EQ(runner->SVLoads(), 1);
    Records();
    std::vector<int64_t> loads;
    for (const auto& [wall, monotonic] : c.moves) {
      clock_->Advance(wall);
      *mono += monotonic;
      EXPECT_EQ(runner->PollOnce(base::Context::Background()), PollSummary{.AccountsFound = 1});
      loads.push_back(runner->SVLoads());
    }
    EXPECT_THAT(loads, ElementsAreArray(c.loads));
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
      AccountState& entry = runner->State->Accounts["main"];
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
    const AccountState& entry = runner->State->Accounts.at("main");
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
    Loaded<std::shared_ptr<PersistedState>> saved = LoadState(runner->StatePath);
    ASSERT_OK(saved.record);
    EXPECT_EQ((*saved.record)->Accounts, runner->State->Accounts);
    EXPECT_TRUE(runner->State->Accounts.at("main").HasUploaded);
  }
}

// ---------------------------------------------------------------------------
// Names failures and their cooldown.

TEST_F(RunnerTest, NamesUploadsSuspendAfterRepeatedFailuresAndResume) {
  World world;
  const uint32_t item = NewItemID();
  const std::string path =
      world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}, .names = {{item, "Erz"}}});
  auto runner = NewRunner(world);
  AccountState& entry = runner->State->Accounts["main"];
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

TEST_F(RunnerTest, MarketFetchAnswers) {
  auto refused = [](std::string_view level, std::string_view msg, int status, std::string_view reason) {
    return Rec(level, msg, {{"status", std::to_string(status)}, {"reason", Q(reason)}});
  };
  const std::string rejected = "market fetch rejected by server (file untouched)";
  const std::string retryable = "market fetch failed with retryable server error (file untouched)";
  struct Want {
    std::string record;
    MarketSummary counts;
  };
  const std::map<std::string, Want> wants = {
      {"400", {refused("ERROR", rejected, 400, "invalid_payload"), {.Rejected = 1}}},
      {"401", {refused("ERROR", rejected, 401, "bad_signature"), {.Rejected = 1}}},
      {"429", {refused("WARN", retryable, 429, "rate_limited"), {.Retryable = 1}}},
      {"500 HTML", {refused("WARN", retryable, 500, ""), {.Retryable = 1}}},
      {"502 HTML", {refused("WARN", retryable, 502, ""), {.Retryable = 1}}},
      {"nothing listens",
       {Rec("WARN", "market fetch failed due to network error (file untouched)",
            {{"error", Q("market request failed: <*>")}}),
        {.Retryable = 1}}},
      {"held, then cancelled", {Rec("INFO", "market fetch canceled"), {}}},
  };
  for (Answer answer : Refusals()) {
    if (answer.name == "accepted false") continue;  // uploads only
    SCOPED_TRACE(answer.name);
    World world;
    const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
    const std::string before = testing_util::ReadFile(path);
    auto runner = NewRunner(world, answer.nothingListens ? kNothingListens : "");
    Records();
    base::Context ctx = base::Context::Background().WithCancel();
    std::future<void> canceller;
    if (answer.held) {
      Script({{"endpoint", "market"}, {"delay_ms", 600000}, {"status", 200}, {"body", MarketBody(1)}});
      canceller = CancelWhenHeld(ctx);
    } else if (!answer.script.is_null()) {
      answer.script["endpoint"] = "market";
      Script(answer.script);
    }
    MarketSummary summary = runner->MarketOnce(ctx);
    if (canceller.valid()) canceller.get();
    const Want& want = wants.at(answer.name);
    EXPECT_EQ(summary, want.counts);
    EXPECT_THAT(Records(), ElementsAre(GlobMatches(want.record)));
    EXPECT_EQ(testing_util::ReadFile(path), before);
    Control("release");
  }
}

TEST_F(RunnerTest, MarketOnceWritesEachAccountForItsHouse) {
  World world;
  const SV horde{.events = {{.item = 1, .hash = "1111111111111111"}}};
  const std::string alpha = world.write("Alpha", horde);
  const std::string bravo = world.write("Bravo", horde);
  const std::string charlie =
      world.write("Charlie", {.events = {{.item = 1, .hash = "1111111111111111", .house = "unresolved"}}});
  const std::string delta = world.path("Delta");
  testing_util::WriteFile(delta, "AmbervaleDB = {");
  const std::string echo =
      world.write("Echo", {.events = {{.item = 1, .hash = "1111111111111111", .house = "Eastwind_Neutral"}}});
  auto runner = NewRunner(world);

  auto written = [&](std::string_view account, const std::string& path, std::string_view house, int items) {
    return Rec("INFO", "market data written to SavedVariables",
               {{"account", Q(account)},
                {"path", Q(path)},
                {"house_id", Q(house)},
                {"items", std::to_string(items)},
                {"houses", "2"},
                {"generated_at", "1765699000"}});
  };
  auto unchanged = [&](std::string_view account) {
    return Rec("DEBUG", "market payload unchanged, file untouched", {{"account", Q(account)}});
  };
  // The accounts that never get market data, logged every cycle.
  const std::vector<std::string> failures = {
      Rec("INFO", "market write skipped: no resolvable realm/house context (file untouched)",
          {{"account", Q("Charlie")}, {"path", Q(charlie)}}),
      Rec("WARN", "load saved variables failed for market write (file untouched)",
          {{"account", Q("Delta")}, {"path", Q(delta)}, {"error", Q("<*>")}}),
      Rec("WARN", "market write skipped (file untouched)",
          {{"account", Q("Echo")},
           {"path", Q(echo)},
           {"house_id", Q("Eastwind_Neutral")},
           {"error", Q("no response house matches the account's house context")}}),
  };
  auto cycle = [&](Runner& r, std::string body) {
    Script({{"endpoint", "market"}, {"status", 200}, {"body", body}});
    return r.MarketOnce(base::Context::Background());
  };
  std::vector<std::string> want;
  const std::string echoBefore = testing_util::ReadFile(echo);
  Records();

  // First cycle: both Horde accounts get their own write.
  EXPECT_EQ(cycle(*runner, MarketBody(1765699000)), (MarketSummary{.AccountsFound = 5, .Written = 2, .Failed = 3}));
  want = {written("Alpha", alpha, "Eastwind_Horde", 2), written("Bravo", bravo, "Eastwind_Horde", 2)};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));
  const SavedVariables alphaFile = ParseFile(alpha);
  const std::string alphaText = testing_util::ReadFile(alpha);
  EXPECT_NE(alphaText.find("[\"market_data\"]"), std::string::npos);
  EXPECT_NE(alphaText.find("[\"market_houses\"]"), std::string::npos);

  // The same figures at a later time: nothing to write.
  EXPECT_EQ(cycle(*runner, MarketBody(1765699999)), (MarketSummary{.AccountsFound = 5, .Unchanged = 2, .Failed = 3}));
  want = {unchanged("Alpha"), unchanged("Bravo")};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));
  EXPECT_EQ(testing_util::ReadFile(alpha), alphaText);

  // Alpha moves to the Alliance house: written again with the same figures.
  world.write("Alpha", {.events = {{.item = 1, .hash = "1111111111111111", .house = "Eastwind_Alliance"}}});
  EXPECT_EQ(cycle(*runner, MarketBody(1765699000)),
            (MarketSummary{.AccountsFound = 5, .Written = 1, .Unchanged = 1, .Failed = 3}));
  want = {written("Alpha", alpha, "Eastwind_Alliance", 1), unchanged("Bravo")};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));

  // New figures for Horde reach Bravo.
  EXPECT_EQ(cycle(*runner, MarketBody(1765699000, 6)), (MarketSummary{.AccountsFound = 5, .Written = 2, .Failed = 3}));
  Records();

  // A restarted watcher writes every file once, the figures unchanged.
  auto restarted = NewRunner(world);
  EXPECT_EQ(cycle(*restarted, MarketBody(1765699000, 6)),
            (MarketSummary{.AccountsFound = 5, .Written = 2, .Failed = 3}));
  want = {written("Alpha", alpha, "Eastwind_Alliance", 1), written("Bravo", bravo, "Eastwind_Horde", 2)};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));
  EXPECT_EQ(testing_util::ReadFile(echo), echoBefore);
}

TEST_F(RunnerTest, MarketAnswersBeyondOneMebibyte) {
  World world;
  const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
  std::string items;
  constexpr int kItems = 30000;
  for (int i = 1; i <= kItems; ++i) {
    items += fmt::format(R"({}{{"item_id":{},"p10":1,"median":2,"p90":3,"qty":4,"sold":5,"updated_at":6}})",
                         i == 1 ? "" : ",", i);
  }
  const std::string body = fmt::format(R"({{"generated_at":7,"houses":[{{"house_id":113,"items":[{}]}}]}})", items);
  ASSERT_GT(body.size(), 2 * kMaxResponseBytes);
  Script({{"endpoint", "market"}, {"status", 200}, {"body", body}});
  auto runner = NewRunner(world);
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), (MarketSummary{.AccountsFound = 1, .Written = 1}));
  EXPECT_TRUE(watcherclient::Get(ParseFile(path).RawRoot, "market_data").has_value());
}

TEST_F(RunnerTest, MarketOnceWithoutAccounts) {
  World world;
  auto runner = NewRunner(world);
  const std::string accountDir = (fs::path(world.root()) / "WTF" / "Account").string();
  Records();
  Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1)}, {"count", 2}});
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), MarketSummary{});
  EXPECT_THAT(
      Records(),
      ElementsAre(GlobMatches(Rec("WARN", "discover saved variables failed for market write",
                                  {{"wow_root", Q(world.root())}, {"error", Q("read " + accountDir + ": <*>")}}))));
  fs::create_directories(accountDir);
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), MarketSummary{});
  EXPECT_THAT(Records(), ElementsAre(Rec("DEBUG", "no AmberVale.lua files found for market write")));
}

TEST_F(RunnerTest, MarketLoopBacksOffOnlyAfterFailedFetches) {
  struct Case {
    std::string name;
    std::string outcomes;  // per cycle: E retryable error, R rejected, A accepted
    std::vector<base::Duration> waits;
  };
  const std::vector<Case> cases = {
      {"defaults", "EEEEEEEEAE", {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 1h, 5s}},
      {"refusals wait the interval", "RER", {1h, 5s, 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("reset");
    World world;
    fs::create_directories(fs::path(world.root()) / "WTF" / "Account");
    for (char o : c.outcomes) {
      if (o == 'E') Script({{"endpoint", "market"}, {"status", 502}, {"body", kHTML}, {"content_type", "text/html"}});
      if (o == 'R') Script({{"endpoint", "market"}, {"status", 403}, {"reason", "forbidden"}});
      if (o == 'A') Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1)}});
    }
    auto runner = NewRunner(world);
    std::vector<base::Duration> waits;
    runner->Wait = [&](const base::Context& ctx, base::Duration d) {
      waits.push_back(d);
      if (waits.size() == c.outcomes.size()) {
        ctx.Cancel();
        return false;
      }
      return true;
    };
    const uint64_t markets = Requests("market");
    Records();

    runner->runMarketLoop(base::Context::Background().WithCancel());

    EXPECT_THAT(waits, ElementsAreArray(c.waits));
    EXPECT_EQ(Requests("market") - markets, c.outcomes.size());
    std::vector<std::string> want;
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      if (c.outcomes[i] == 'E') {
        want.push_back(Rec("WARN", "market fetch transient error, backing off",
                           {{"backoff", Q(base::FormatDuration(c.waits[i]))}}));
      }
    }
    EXPECT_THAT(RecordsOf("market fetch transient error, backing off"), ElementsAreArray(want));
  }
}

TEST_F(RunnerTest, MarketAnswerAtTheSizeLimitWaitsTheInterval) {
  World world;
  const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
  const std::string before = testing_util::ReadFile(path);
  auto http = std::make_shared<ScriptedHTTPClient>();
  // Per cycle: L an answer beyond the size limit, E a retryable refusal, A
  // an accepted answer.
  const std::string outcomes = "LELEEL";
  const std::vector<base::Duration> waits = {1h, 5s, 1h, 5s, 10s, 1h};
  // Valid as a whole; cut by the transport within the house list.
  const std::string large = R"({"generated_at":1,"houses":[)" + std::string(kMaxMarketResponseBytes, ' ') + "]}";
  for (char o : outcomes) {
    if (o == 'L') http->Answer(200, large);
    if (o == 'E') http->Answer(502, kHTML);
  }
  auto runner = NewRunner(world);
  runner->Client = NewAPIClient("https://service.example", http);
  std::vector<base::Duration> seen;
  runner->Wait = [&](const base::Context& ctx, base::Duration d) {
    seen.push_back(d);
    if (seen.size() == outcomes.size()) {
      ctx.Cancel();
      return false;
    }
    return true;
  };
  Records();

  runner->runMarketLoop(base::Context::Background().WithCancel());

  EXPECT_THAT(seen, ElementsAreArray(waits));
  EXPECT_EQ(http->Pending(), 0u);
  const std::string tooLarge =
      Rec("ERROR", "market answer too large, next try after the market interval (file untouched)",
          {{"error",
            Q(fmt::format("market response of {} bytes: answer reaches the size limit", kMaxMarketResponseBytes))}});
  EXPECT_THAT(RecordsOf("market answer too large, next try after the market interval (file untouched)"),
              ElementsAre(tooLarge, tooLarge, tooLarge));
  EXPECT_EQ(testing_util::ReadFile(path), before);

  // Counted as a final failure, not a retryable one.
  http->Answer(200, large);
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), (MarketSummary{.Rejected = 1}));
}

// ---------------------------------------------------------------------------
// Both loops rewriting one file.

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
    runner->syncNameGapsToSV("Main", path, parsed, {id});
    EXPECT_THAT(parsed.ItemNameGaps, ::testing::Contains(id));
  }
  market.join();

  // Every gap written is still there, and the market data is the last one.
  SavedVariables file = ParseFile(path);
  std::vector<uint32_t> all;
  for (uint32_t id = 1; id <= kRounds; ++id) all.push_back(id);
  EXPECT_EQ(file.ItemNameGaps, all);
  ASSERT_TRUE(watcherclient::Get(file.RawRoot, "market_data").has_value());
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

}  // namespace
}  // namespace app
