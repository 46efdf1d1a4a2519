// The runner over several WoW versions: the same account folder in two
// version folders is two accounts, and a switch between the version folder
// and the main folder keeps every entry and sends nothing twice.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/runner.h"
#include "internal/runner/runner_fixture_test.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"

namespace runner {
namespace {

using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;

// Adds two views of the outcome to the runner fixture: what the service counted for this device,
// and how the runner's state names its entries.
class RunnerVersionsTest : public RunnerTest {
 protected:
  // Events the service has stored for the device, and those it was sent again.
  std::pair<uint64_t, uint64_t> EventCounts() {
    // The counts come from the service rather than from the runner's own summaries, so an event
    // sent twice shows up even if the runner reports nothing.
    const base::Json state = Control("state");
    for (const base::Json& d : state["service"]["devices"]) {
      if (d["device_id"].get<uint64_t>() == device_.DeviceID) {
        return {d["events"].get<uint64_t>(), d["duplicate_events"].get<uint64_t>()};
      }
    }
    // ADD_FAILURE marks the test failed without ending it, so the caller still gets a pair, here
    // {0, 0}.
    ADD_FAILURE() << "no device " << device_.DeviceID;
    return {};
  }
  // Joins each entry's map key with its account name, as in "12345678#1=12345678#1", so that one
  // comparison covers both; they differ once the main folder is polled.
  std::vector<std::string> Keys(const Runner& runner) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : runner.State->Accounts) keys.push_back(key + "=" + entry.Account);
    return keys;
  }
};

// One runner is kept throughout and just its root changes between polls, so its state has to carry
// over from each layout to the next.
TEST_F(RunnerVersionsTest, SameAccountInTwoVersionsAndTheSwitchBothWays) {
  if (url_.empty()) GTEST_SKIP();
  World world;
  const std::string main = world.dir.Join("World of Warcraft");
  const std::string retailDir = (fs::path(main) / "_retail_").string();
  const std::string classicDir = (fs::path(main) / "_classic_").string();
  // Both files sell the same item at the same default price and time; the event hashes and the
  // scan markers tell them apart.
  const uint32_t item = NewItemID();
  World retail{.rootDir = retailDir};
  World classic{.rootDir = classicDir};
  // The version folder alone, as today: the plain key.
  retail.write("12345678#1", {.marker = "00000000000000b1", .events = {{.item = item, .hash = "b100000000000001"}}});
  auto runner = NewRunner(world);
  runner->Config.WoWRoot = retailDir;
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  EXPECT_THAT(Keys(*runner), ElementsAre("12345678#1=12345678#1"));

  // The main folder, with Classic installed meanwhile: the retail entry is
  // taken over, the classic account is a new one.
  classic.write("12345678#1", {.marker = "00000000000000c1", .events = {{.item = item, .hash = "c100000000000001"}}});
  runner->Config.WoWRoot = main;
  // Reading the records also empties them, so the checks below see only what the next poll logs.
  Records();
  PollSummary summary = runner->PollOnce(base::Context::Background());
  EXPECT_EQ(summary.AccountsFound, 2);
  // Two accounts are found but one event goes out: retail's was accepted in the first poll, and
  // its entry still knows that under the new key.
  EXPECT_EQ(summary.EventsUploaded, 1);
  // The account folder's name is the same in both versions, so the key is built from the version
  // folder as well.
  const std::string retailKey = localfiles::AccountEntryKey("12345678#1", retailDir);
  const std::string classicKey = localfiles::AccountEntryKey("12345678#1", classicDir);
  EXPECT_THAT(Keys(*runner), ::testing::UnorderedElementsAre(classicKey + "=12345678#1 (Classic)",
                                                             retailKey + "=12345678#1 (Retail)"));
  EXPECT_EQ(runner->State->Accounts.at(classicKey).SVPath, classic.path("12345678#1"));
  // The marker comes from the first poll's upload, which shows that the old entry was moved rather
  // than a fresh one created.
  EXPECT_EQ(runner->State->Accounts.at(retailKey).UploadState.LastMarker.ContentHash, "00000000000000b1");
  const std::vector<std::string> records = Records();
  EXPECT_THAT(records, ::testing::Contains(GlobMatches(
                           Rec("INFO", "state entry of this file taken over from its key under the former folders",
                               {{"account", Q("12345678#1 (Retail)")},
                                {"path", Q(retail.path("12345678#1"))},
                                {"former_key", Q("12345678#1")}}))));
  EXPECT_THAT(records, ::testing::Contains(GlobMatches(Rec("INFO", "events upload accepted",
                                                           {{"account", Q("12345678#1 (Classic)")},
                                                            {"upload_id", "<*>"},
                                                            {"events_sent", "1"},
                                                            {"skipped_unresolved", "0"},
                                                            {"new_events", "1"},
                                                            {"minutes_granted", "<*>"},
                                                            {"name_gaps", "<*>"}}))));

  // Back to the version folder: nothing is sent, the classic entry stays.
  runner->Config.WoWRoot = retailDir;
  // The whole summary is compared, so a field not named here, such as EventsUploaded, must still
  // have its default value.
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1}));
  // Retail returns to the plain key, while classic keeps its entry although its folder is not
  // polled now; without it the next switch would send its event again.
  EXPECT_THAT(Keys(*runner),
              ::testing::UnorderedElementsAre(classicKey + "=12345678#1 (Classic)", "12345678#1=12345678#1"));
  // And once more to the main folder, now through the roots function.
  runner->WoWRoots = [&] { return std::vector<std::string>{main}; };
  // Config.WoWRoot still names the retail folder, so finding two accounts shows that the roots
  // function was used instead.
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 2}));
  // Four polls leave two stored events, one per version, and no duplicates.
  EXPECT_EQ(EventCounts(), (std::pair<uint64_t, uint64_t>{2, 0}));
}

// A streak is a run of polls in which the same root fails; a successful read ends it, and the next
// failure is logged again.
TEST_F(RunnerVersionsTest, AFailingRootIsLoggedOncePerStreakAndTheOthersArePolled) {
  if (url_.empty()) GTEST_SKIP();
  World world;
  world.write("Main", {});
  // This folder is not created yet, so reading it fails, while the account "Main" in the world's
  // own root must still be found.
  const std::string missing = world.dir.Join("D-drive");
  auto runner = NewRunner(world);
  runner->Config.ExtraWoWRoots = {missing};
  Records();
  const std::string failed = "discover saved variables failed";
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(runner->PollOnce(base::Context::Background()).AccountsFound, 1);
    // RecordsOf empties the log too, so the expected counts are 1, 0 and 0: the warning appears in
    // the first cycle and not in the two after it.
    EXPECT_EQ(RecordsOf(failed).size(), cycle == 0 ? 1u : 0u) << cycle;
  }
  // An empty account folder is enough for a successful read: the root adds no account, but its
  // streak ends.
  fs::create_directories(fs::path(missing) / "WTF" / "Account");
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).AccountsFound, 1);
  fs::remove_all(missing);
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).AccountsFound, 1);
  // Covers both polls since the loop: the good one logs no warning, and the one after the removal
  // logs exactly one.
  EXPECT_THAT(RecordsOf(failed),
              ElementsAre(GlobMatches(Rec("WARN", failed, {{"wow_root", Q(missing)}, {"error", Q("read <*>")}}))));
}

// The two files share the account name "A", so a market write tracked by name alone could skip one
// of them.
TEST_F(RunnerVersionsTest, EachVersionsFileGetsItsOwnMarketWrite) {
  if (url_.empty()) GTEST_SKIP();
  World world;
  const std::string main = world.dir.Join("World of Warcraft");
  World retail{.rootDir = (fs::path(main) / "_retail_").string()};
  World classic{.rootDir = (fs::path(main) / "_classic_").string()};
  const uint32_t item = NewItemID();
  retail.write("A", {.events = {{.item = item, .hash = "b200000000000001"}}});
  classic.write("A", {.events = {{.item = item, .hash = "c200000000000001"}}});
  auto runner = NewRunner(world);
  runner->Config.WoWRoot = main;
  Script({{"endpoint", "market"}, {"body", MarketBody(1765699000)}});
  const MarketSummary summary = runner->MarketOnce(base::Context::Background());
  EXPECT_EQ(summary.AccountsFound, 2);
  EXPECT_EQ(summary.Written, 2);
  // The files themselves are read as well, since a count of 2 would not show which paths were
  // written.
  EXPECT_NE(testing_util::ReadFile(retail.path("A")).find("market_data"), std::string::npos);
  EXPECT_NE(testing_util::ReadFile(classic.path("A")).find("market_data"), std::string::npos);
}

}  // namespace
}  // namespace runner
