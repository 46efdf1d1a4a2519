// The runner's market data: fetches, what each account's file receives, and
// the market loop's waits (see runner_test.cc for how these tests reach the
// local service).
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
#include "internal/watcherclient/marketwrite.h"
#include "internal/watcherclient/sv.h"

namespace runner {
namespace {

// fs, SavedVariables and the matchers come with the fixture (runner_fixture_test.h).
using namespace std::chrono_literals;
using testing_util::GlobMatches;
using testing_util::Globs;
using testing_util::Q;
using testing_util::Rec;

// Runs one market fetch for each refusal except the upload-only one and checks three things
// together: the summary counts, the single log record, and that Main's file keeps its bytes.
// Main's file exists in every case, yet AccountsFound is expected to stay 0, so a fetch that fails
// must not count accounts.
TEST_F(RunnerTest, MarketFetchAnswers) {
  // Builds the record expected for a refusal that carries an HTTP status. The HTML pages hold no
  // reason field, so 500 and 502 are expected with an empty reason rather than with text from the
  // page.
  auto refused = [](std::string_view level, std::string_view msg, int status, std::string_view reason) {
    return Rec(level, msg, {{"status", std::to_string(status)}, {"reason", Q(reason)}});
  };
  const std::string rejected = "market fetch rejected by server (file untouched)";
  const std::string retryable = "market fetch failed with retryable server error (file untouched)";
  struct Want {
    std::string record;
    MarketSummary counts;
  };
  // Keyed by Answer::name. The lookup below uses at(), which throws for an unknown name, so an
  // answer added to Refusals() needs an entry here as well. 401 and 403 both count as Rejected and
  // Unauthorized, but 401 also sets BlamedRequest. A cancelled fetch counts as nothing at all.
  const std::map<std::string, Want> wants = {
      {"400", {refused("ERROR", rejected, 400, "invalid_payload"), {.Rejected = 1}}},
      {"401",
       {refused("ERROR", rejected, 401, "bad_signature"), {.Rejected = 1, .Unauthorized = 1, .BlamedRequest = 1}}},
      {"403", {refused("ERROR", rejected, 403, "device_revoked"), {.Rejected = 1, .Unauthorized = 1}}},
      {"429", {refused("WARN", retryable, 429, "rate_limited"), {.Retryable = 1}}},
      {"500 HTML", {refused("WARN", retryable, 500, ""), {.Retryable = 1}}},
      {"502 HTML", {refused("WARN", retryable, 502, ""), {.Retryable = 1}}},
      {"nothing listens",
       {Rec("WARN", "market fetch failed due to network error (file untouched)",
            {{"error", Q("market request failed: <*>")}}),
        {.Retryable = 1}}},
      {"held, then cancelled", {Rec("INFO", "market fetch canceled"), {}}},
  };
  // Taken by value because the loop body writes the endpoint into the script.
  for (Answer answer : Refusals()) {
    if (answer.name == "accepted false") continue;  // uploads only
    SCOPED_TRACE(answer.name);
    World world;
    const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
    const std::string before = testing_util::ReadFile(path);
    auto runner = NewRunner(world, answer.nothingListens ? kNothingListens : "");
    // Records() returns what was logged since the last call, so calling it here drops earlier
    // records and the comparison below sees this fetch alone.
    Records();
    base::Context ctx = base::Context::Background().WithCancel();
    std::future<void> canceller;
    if (answer.held) {
      // The scripted answer would be a success after ten minutes. The expected "canceled" record
      // and zero counts can therefore come only from the cancellation, which CancelWhenHeld sends
      // once the service reports the request as held.
      Script({{"endpoint", "market"}, {"delay_ms", 600000}, {"status", 200}, {"body", MarketBody(1)}});
      canceller = CancelWhenHeld(ctx);
    } else if (!answer.script.is_null()) {
      // The scripts in Refusals() name no endpoint, since uploads use them too; PollWith fills in
      // "upload" in the same way.
      answer.script["endpoint"] = "market";
      Script(answer.script);
    }
    MarketSummary summary = runner->MarketOnce(ctx);
    // Joins the cancelling thread and passes on any exception from it. The future is valid only in
    // the held case, and get() on an invalid one is undefined behaviour.
    if (canceller.valid()) canceller.get();
    const Want& want = wants.at(answer.name);
    EXPECT_EQ(summary, want.counts);
    // ElementsAre with one matcher also demands that nothing else was logged, such as a record
    // about an account.
    EXPECT_THAT(Records(), ElementsAre(GlobMatches(want.record)));
    EXPECT_EQ(testing_util::ReadFile(path), before);
    Control("release");
  }
}

// Five accounts go through the same cycles: two that can be written and three that fail for
// different reasons. The records are compared in order, Alpha to Echo, so the test also fixes the
// order in which accounts are handled and shows that a failing account does not stop the others.
TEST_F(RunnerTest, MarketOnceWritesEachAccountForItsHouse) {
  World world;
  const SV horde{.events = {{.item = 1, .hash = "1111111111111111"}}};
  const std::string alpha = world.write("Alpha", horde);
  const std::string bravo = world.write("Bravo", horde);
  const std::string charlie =
      world.write("Charlie", {.events = {{.item = 1, .hash = "1111111111111111", .house = "unresolved"}}});
  const std::string delta = world.path("Delta");
  // A table that is opened and not closed, so the file cannot be parsed.
  testing_util::WriteFile(delta, "AmbervaleDB = {");
  const std::string echo =
      world.write("Echo", {.events = {{.item = 1, .hash = "1111111111111111", .house = "Eastwind_Neutral"}}});
  auto runner = NewRunner(world);

  // The items figure counts the account's own house: 2 for house 113 (items 2770 and 2771), 1 for
  // house 110 (item 2772). The houses figure is 2 either way, as both PvP houses are kept. The
  // generated_at value is fixed, so cycles whose writes are checked with this must use a body with
  // 1765699000.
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
  // Scripts one market answer and runs one cycle with it. The runner is a parameter so that the
  // restarted one below can be given the same answers.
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
  // ParseFile fails the test if the rewritten file no longer parses, which the text searches below
  // would not notice.
  const SavedVariables alphaFile = ParseFile(alpha);
  const std::string alphaText = testing_util::ReadFile(alpha);
  EXPECT_NE(alphaText.find("[\"market_data\"]"), std::string::npos);
  EXPECT_NE(alphaText.find("[\"market_houses\"]"), std::string::npos);

  // The same figures at a later time: nothing to write.
  EXPECT_EQ(cycle(*runner, MarketBody(1765699999)), (MarketSummary{.AccountsFound = 5, .Unchanged = 2, .Failed = 3}));
  // Only generated_at differs from the first body, by 999 seconds. It does not count as a change,
  // otherwise the files would be rewritten whenever the service refreshed its answer.
  want = {unchanged("Alpha"), unchanged("Bravo")};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));
  EXPECT_EQ(testing_util::ReadFile(alpha), alphaText);

  // Alpha moves to the Alliance house: written again with the same figures.
  world.write("Alpha", {.events = {{.item = 1, .hash = "1111111111111111", .house = "Eastwind_Alliance"}}});
  EXPECT_EQ(cycle(*runner, MarketBody(1765699000)),
            (MarketSummary{.AccountsFound = 5, .Written = 1, .Unchanged = 1, .Failed = 3}));
  // Bravo stays unchanged in the same cycle, so the decision to write is made per account and not
  // once for the whole answer.
  want = {written("Alpha", alpha, "Eastwind_Alliance", 1), unchanged("Bravo")};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));

  // New figures for Horde reach Bravo.
  EXPECT_EQ(cycle(*runner, MarketBody(1765699000, 6)), (MarketSummary{.AccountsFound = 5, .Written = 2, .Failed = 3}));
  // Both accounts were written although only item 2770 of house 113 changed, from quantity 5 to 6.
  // Alpha now plays on house 110, but its file carries both PvP houses, so a change in either one
  // rewrites it.
  Records();

  // A restarted watcher writes every file once, the figures unchanged.
  auto restarted = NewRunner(world);
  // The body equals that of the previous cycle, which the first runner would have reported as
  // unchanged. What was last written is remembered in the Runner object, so a new one has nothing
  // to compare with.
  EXPECT_EQ(cycle(*restarted, MarketBody(1765699000, 6)),
            (MarketSummary{.AccountsFound = 5, .Written = 2, .Failed = 3}));
  want = {written("Alpha", alpha, "Eastwind_Alliance", 1), written("Bravo", bravo, "Eastwind_Horde", 2)};
  want.insert(want.end(), failures.begin(), failures.end());
  EXPECT_THAT(Records(), ElementsAreArray(Globs(want)));
  // Covers all five cycles, the one of the restarted runner included.
  EXPECT_EQ(testing_util::ReadFile(echo), echoBefore);
}

TEST_F(RunnerTest, MarketOnceKeepsOnlyTheHousesOfTheAccountsRulesets) {
  World world;
  const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
  auto runner = NewRunner(world);
  // The PvP houses of MarketBody, and an RP house (119) whose figures change.
  auto body = [](uint32_t rpQty) {
    std::string text = MarketBody(1765699000);
    // MarketBody ends with "]}", which closes the house list and the whole object. Inserting two
    // characters before the end makes house 119 the third element of the list.
    text.insert(text.size() - 2, fmt::format(R"(,{{"house_id":119,"items":[{{"item_id":987654,"qty":{}}}]}})", rpQty));
    return text;
  };
  auto cycle = [&](uint32_t rpQty) {
    Script({{"endpoint", "market"}, {"status", 200}, {"body", body(rpQty)}});
    return runner->MarketOnce(base::Context::Background());
  };
  EXPECT_EQ(cycle(1), (MarketSummary{.AccountsFound = 1, .Written = 1}));
  const std::string written = testing_util::ReadFile(path);
  // Item 987654 exists in house 119 alone, so its absence from the file shows that the RP house
  // was dropped before writing.
  EXPECT_EQ(written.find("987654"), std::string::npos);
  // Figures of a house no account plays on change nothing here.
  EXPECT_EQ(cycle(2), (MarketSummary{.AccountsFound = 1, .Unchanged = 1}));
  EXPECT_EQ(testing_util::ReadFile(path), written);
}

TEST_F(RunnerTest, MarketAnswersBeyondOneMebibyte) {
  World world;
  const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
  std::string items;
  // An item takes up to 77 bytes with its comma, so 30000 of them come to about 2.3 million bytes.
  // The number must also stay below the limit of 50000 items per house, or the write would be
  // refused for another reason.
  constexpr int kItems = 30000;
  for (int i = 1; i <= kItems; ++i) {
    items += fmt::format(R"({}{{"item_id":{},"p10":1,"median":2,"p90":3,"qty":4,"sold":5,"updated_at":6}})",
                         i == 1 ? "" : ",", i);
  }
  const std::string body = fmt::format(R"({{"generated_at":7,"houses":[{{"house_id":113,"items":[{}]}}]}})", items);
  // Guards the premise of the test: if kMaxResponseBytes were raised, the body might fit the
  // general limit and the test would pass without showing that market answers have a larger one.
  ASSERT_GT(body.size(), 2 * api::kMaxResponseBytes);
  Script({{"endpoint", "market"}, {"status", 200}, {"body", body}});
  auto runner = NewRunner(world);
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), (MarketSummary{.AccountsFound = 1, .Written = 1}));
  EXPECT_TRUE(lua::Get(ParseFile(path).RawRoot, "market_data").has_value());
}

// An answer within the size limit can still hold more items for one house
// than a file the game loads at every login should carry: the write is
// refused with its record and the file keeps its bytes.
TEST_F(RunnerTest, MarketHouseWithTooManyItemsIsNotWritten) {
  World world;
  const std::string path = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}});
  const std::string before = testing_util::ReadFile(path);
  std::string items;
  // One item above the limit, the smallest house that is refused. The expected error text spells
  // out 50001 and 50000, so it has to follow when the constant changes.
  constexpr size_t kItems = watcherclient::kMaxMarketItemsPerHouse + 1;
  for (size_t i = 1; i <= kItems; ++i) {
    items += fmt::format(R"({}{{"item_id":{},"p10":1,"median":2,"p90":3,"qty":4,"sold":5,"updated_at":6}})",
                         i == 1 ? "" : ",", i);
  }
  Script({{"endpoint", "market"},
          {"status", 200},
          {"body", fmt::format(R"({{"generated_at":7,"houses":[{{"house_id":113,"items":[{}]}}]}})", items)}});
  auto runner = NewRunner(world);
  Records();
  // Failed and not Rejected: the fetch itself succeeded and the account was found, and the refusal
  // concerns this account's write.
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), (MarketSummary{.AccountsFound = 1, .Failed = 1}));
  EXPECT_THAT(RecordsOf("market write refused: the file would grow too large (file untouched)"),
              ElementsAre(Rec("ERROR", "market write refused: the file would grow too large (file untouched)",
                              {{"account", Q("Main")},
                               {"path", Q(path)},
                               {"house_id", Q("Eastwind_Horde")},
                               {"error", Q("house 113 has 50001 items, more than 50000: too many market items for "
                                           "the file")}})));
  EXPECT_EQ(testing_util::ReadFile(path), before);
  // The folder holds nothing but the account file, so the refused write left no temporary or
  // backup file behind.
  EXPECT_EQ(testing_util::ListDir(fs::path(path).parent_path()), std::vector<std::string>{"AmberVale.lua"});
}

TEST_F(RunnerTest, MarketOnceWithoutAccounts) {
  World world;
  auto runner = NewRunner(world);
  const std::string accountDir = (fs::path(world.root()) / "WTF" / "Account").string();
  Records();
  // One script with a count of 2 serves both MarketOnce calls below.
  Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1)}, {"count", 2}});
  // No folder exists under the root yet, so discovery fails. That shows in the log alone: the
  // summary stays all zero, just as for an installation without files.
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), MarketSummary{});
  EXPECT_THAT(
      Records(),
      ElementsAre(GlobMatches(Rec("WARN", "discover saved variables failed for market write",
                                  {{"wow_root", Q(world.root())}, {"error", Q("read " + accountDir + ": <*>")}}))));
  // With the folder present but empty, discovery succeeds and finds nothing, which is logged at
  // DEBUG instead of WARN.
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
  // Retryable errors wait 5s and then double: 10, 20, 40, 80, 160. The next step would be 320s and
  // is capped at 300s. An accepted answer waits the full hour and resets the backoff, so the error
  // after it waits 5s again. A rejection waits the hour too, since asking again soon would not
  // help.
  const std::vector<Case> cases = {
      {"defaults", "EEEEEEEEAE", {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 1h, 5s}},
      {"refusals wait the interval", "RER", {1h, 5s, 1h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control("reset");
    World world;
    // An empty account folder is enough: the loop fetches whether or not there are files to write.
    fs::create_directories(fs::path(world.root()) / "WTF" / "Account");
    for (char o : c.outcomes) {
      if (o == 'E') Script({{"endpoint", "market"}, {"status", 502}, {"body", kHTML}, {"content_type", "text/html"}});
      if (o == 'R') Script({{"endpoint", "market"}, {"status", 403}, {"reason", "forbidden"}});
      if (o == 'A') Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1)}});
    }
    auto runner = NewRunner(world);
    std::vector<base::Duration> waits;
    // Stands in for the real sleep, so hours of waiting pass at once. It notes the requested
    // duration, and after the last scripted cycle it cancels the context and returns false, which
    // ends the loop. Without that the loop would go on past the scripted answers.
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

    RunnerTestPeer::runMarketLoop(*runner, base::Context::Background().WithCancel());

    EXPECT_THAT(waits, ElementsAreArray(c.waits));
    // One request per cycle, so a failed fetch is not repeated before its wait.
    EXPECT_EQ(Requests("market") - markets, c.outcomes.size());
    // Each backoff record must name the very duration passed to Wait in that cycle. Cycles with a
    // rejected or accepted answer must log no such record.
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
  // Answers come from a queue in memory instead of the local service, so the address given to the
  // client below is not contacted.
  auto http = std::make_shared<api::ScriptedHTTPClient>();
  // Per cycle: L an answer beyond the size limit, E a retryable refusal, A
  // an accepted answer.
  const std::string outcomes = "LELEEL";
  // A too large answer waits the interval, as a rejection does, and also resets the backoff: the
  // error after the second L starts at 5s again, and only the error directly following it reaches
  // 10s.
  const std::vector<base::Duration> waits = {1h, 5s, 1h, 5s, 10s, 1h};
  // Valid as a whole; cut by the transport within the house list.
  const std::string large = R"({"generated_at":1,"houses":[)" + std::string(api::kMaxMarketResponseBytes, ' ') + "]}";
  for (char o : outcomes) {
    if (o == 'L') http->Answer(200, large);
    if (o == 'E') http->Answer(502, kHTML);
  }
  auto runner = NewRunner(world);
  // Replaces the client that NewRunner made for the local service, so it must happen before the
  // loop starts.
  runner->Client = api::NewAPIClient("https://service.example", http);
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

  RunnerTestPeer::runMarketLoop(*runner, base::Context::Background().WithCancel());

  EXPECT_THAT(seen, ElementsAreArray(waits));
  // An empty queue shows that all six answers were fetched, one per wait.
  EXPECT_EQ(http->Pending(), 0u);
  // The size in the message is the limit itself and not the length of the body, which is slightly
  // longer.
  const std::string tooLarge = Rec(
      "ERROR", "market answer too large, next try after the market interval (file untouched)",
      {{"error",
        Q(fmt::format("market response of {} bytes: answer reaches the size limit", api::kMaxMarketResponseBytes))}});
  EXPECT_THAT(RecordsOf("market answer too large, next try after the market interval (file untouched)"),
              ElementsAre(tooLarge, tooLarge, tooLarge));
  EXPECT_EQ(testing_util::ReadFile(path), before);

  // Counted as a final failure, not a retryable one.
  http->Answer(200, large);
  // The HTTP status was 200, yet the summary says Rejected, and AccountsFound stays 0 because the
  // answer was given up before any account was counted.
  EXPECT_EQ(runner->MarketOnce(base::Context::Background()), (MarketSummary{.Rejected = 1}));
}

// ---------------------------------------------------------------------------
// Both loops rewriting one file.

}  // namespace
}  // namespace runner
