// The copies the runner keeps of an account's file before each of its
// rewrites (see runner_test.cc for how these tests reach the local service).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/localfiles/acl.h"
#include "internal/localfiles/backups.h"
#include "internal/runner/restore.h"
#include "internal/runner/runner.h"
#include "internal/runner/runner_fixture_test.h"
#include "internal/testing/testing.h"

namespace runner {
namespace {

// The contents of the account's copies, oldest first.
std::vector<std::string> Copies(const World& world, std::string_view key) {
  auto listed = localfiles::ListBackups(localfiles::BackupDir(base::DirName(world.statePath()), key));
  EXPECT_OK(listed);
  std::vector<std::string> out;
  if (!listed) return out;
  for (const localfiles::Backup& b : *listed) {
    // Wine makes its access lists up from the POSIX mode, and its icacls is
    // a stub: what is private there is seen on Linux and Windows.
    if (!testing_util::RunningUnderWine()) {
      auto open = localfiles::othersMayAccess(b.Path);
      EXPECT_TRUE(open && !*open) << b.Path;
    }
    out.push_back(testing_util::ReadFile(b.Path));
  }
  return out;
}

// The name gaps' rewrite and the market data's each keep the bytes they
// replaced, exactly; a file that does not parse is neither written nor
// copied.
TEST_F(RunnerTest, EachRewriteKeepsACopyOfTheBytesItReplaced) {
  World world;
  const std::string main = world.write("Main", {.events = {{.item = 1, .hash = "1111111111111111"}}, .gaps = {4}});
  const std::string broken = world.path("Broken");
  testing_util::WriteFile(broken, "AmbervaleDB = {");
  auto runner = NewRunner(world);

  const std::string original = testing_util::ReadFile(main);
  SavedVariables file = ParseFile(main);
  RunnerTestPeer::syncNameGapsToSV(*runner, "Main", main, file, {5});
  const std::string withGaps = testing_util::ReadFile(main);
  ASSERT_NE(withGaps, original);
  EXPECT_THAT(Copies(world, "main"), ElementsAre(original));

  Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1765699000)}});
  const MarketSummary market = runner->MarketOnce(base::Context::Background());
  EXPECT_EQ(market.Written, 1);
  EXPECT_NE(testing_util::ReadFile(main), withGaps);
  EXPECT_THAT(Copies(world, "main"), ElementsAre(original, withGaps));

  SavedVariables unparsed;
  RunnerTestPeer::syncNameGapsToSV(*runner, "Broken", broken, unparsed, {5});
  EXPECT_EQ(testing_util::ReadFile(broken), "AmbervaleDB = {");
  EXPECT_FALSE(fs::exists(localfiles::BackupDir(base::DirName(world.statePath()), "broken")));
}

// A copy that cannot be kept is told after the rewrite, which goes on as it
// did before there were copies.
TEST_F(RunnerTest, ACopyThatCannotBeKeptIsTold) {
  World world;
  const std::string main = world.write("Main", {.gaps = {4}});
  // A file where the folder of copies would go.
  testing_util::WriteFile(base::JoinPath(base::DirName(world.statePath()), "backups"), "");
  auto runner = NewRunner(world);
  Records();
  SavedVariables file = ParseFile(main);
  RunnerTestPeer::syncNameGapsToSV(*runner, "Main", main, file, {5});
  EXPECT_THAT(ParseFile(main).ItemNameGaps, ElementsAre(4, 5));
  using testing_util::Q;
  using testing_util::Rec;
  EXPECT_THAT(
      Records(),
      ElementsAre(Rec("INFO", "updated item_name_gaps in SavedVariables",
                      {{"account", Q("Main")}, {"path", Q(main)}, {"pending_gaps", "2"}}),
                  testing_util::GlobMatches(Rec("WARN", "copy of SV before rewrite failed (rewritten without one)",
                                                {{"account", Q("Main")}, {"path", Q(main)}, {"error", Q("<*>")}}))));
}

// The last version of the file that the game wrote and that parsed is kept
// beside the copies: a save of the game replaces it, the watcher's own
// rewrite and a file that does not parse do not.
TEST_F(RunnerTest, TheLastGoodGameSaveIsKept) {
  World world;
  auto runner = NewRunner(world);
  const std::string kept = base::JoinPath(localfiles::BackupDir(base::DirName(world.statePath()), "main"),
                                          std::string(localfiles::kLastGoodGameSaveName));
  const uint32_t item = NewItemID();
  const Ev first{.item = item, .hash = "1111111111111111"};
  const Ev second{.item = item, .hash = "2222222222222222"};
  auto accepted = [&] {
    Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8,"name_gaps":[]})"}});
  };

  const std::string path = world.write("Main", {.events = {first}});
  const std::string save1 = testing_util::ReadFile(path);
  accepted();
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  EXPECT_EQ(testing_util::ReadFile(kept), save1);
  if (!testing_util::RunningUnderWine()) {  // as in Copies
    auto open = localfiles::othersMayAccess(kept);
    EXPECT_TRUE(open && !*open);
  }

  // The watcher's own rewrite is no save of the game.
  SavedVariables file = ParseFile(path);
  RunnerTestPeer::syncNameGapsToSV(*runner, "Main", path, file, {item});
  ASSERT_NE(testing_util::ReadFile(path), save1);
  EXPECT_EQ(runner->PollOnce(base::Context::Background()), (PollSummary{.AccountsFound = 1}));
  EXPECT_EQ(testing_util::ReadFile(kept), save1);

  // The game's next save is.
  world.write("Main", {.marker = "00000000000000a2", .events = {first, second}});
  const std::string save2 = testing_util::ReadFile(path);
  accepted();
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  EXPECT_EQ(testing_util::ReadFile(kept), save2);

  // A file that does not parse is none.
  testing_util::WriteFile(path, "AmbervaleDB = {");
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).Failed, 1);
  EXPECT_EQ(testing_util::ReadFile(kept), save2);
  EXPECT_THAT(Copies(world, "main"), ElementsAre(save1));
}

// A save of the game torn halfway, and one emptied of the addon's data: each
// is told once, at error level, with the newest copy; the watcher writes
// nothing into either, and the last good game save keeps the good bytes.
TEST_F(RunnerTest, TornAndEmptiedSavesAreToldOnceAndLeftAlone) {
  using testing_util::GlobMatches;
  using testing_util::Q;
  using testing_util::Rec;
  const struct {
    std::string name;
    std::string save;  // the game's broken save; empty: the good one torn halfway
    bool emptied;
  } cases[] = {
      {"torn", "", false},
      {"emptied", "AmbervaleDB = {\n}\n", true},
      {"without AmbervaleDB", "", true},
      {"emptied, parsing", AccountLua({}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    auto runner = NewRunner(world);
    runner->BrokenSaveSettle = base::Duration::zero();
    const std::string kept = base::JoinPath(localfiles::BackupDir(base::DirName(world.statePath()), "main"),
                                            std::string(localfiles::kLastGoodGameSaveName));
    const std::string path =
        world.write("Main", {.events = {{.item = NewItemID(), .hash = "1111111111111111"}}, .names = {{7, "Erz"}}});
    const std::string good = testing_util::ReadFile(path);
    Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8,"name_gaps":[]})"}});
    EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
    ASSERT_EQ(testing_util::ReadFile(kept), good);

    const std::string broken = c.name == "torn"                  ? good.substr(0, good.size() / 2)
                               : c.name == "without AmbervaleDB" ? "SomeOtherDB = {}\n"
                                                                 : c.save;
    testing_util::WriteFile(path, broken);
    Records();
    std::vector<BrokenGameSave> told;
    for (int poll = 0; poll < 4; ++poll) {
      PollSummary summary = runner->PollOnce(base::Context::Background());
      told.insert(told.end(), summary.BrokenSaves.begin(), summary.BrokenSaves.end());
      Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1765699000)}});
      EXPECT_EQ(runner->MarketOnce(base::Context::Background()).Written, 0);
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].Account, "Main");
    EXPECT_EQ(told[0].Emptied, c.emptied);
    EXPECT_EQ(told[0].CopyPath, kept);
    EXPECT_TRUE(told[0].CopyAt.has_value());
    const std::string message = c.emptied ? "saved variables file lost the addon's data at the game's save (left alone)"
                                          : "saved variables file broken at the game's save (left alone)";
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"account", Q("Main")}, {"path", Q(path)}, {"copy", Q(kept)}};
    if (!c.emptied) attrs.emplace_back("error", Q("<*>"));
    EXPECT_THAT(RecordsOf(message), ElementsAre(GlobMatches(Rec("ERROR", message, attrs))));
    EXPECT_EQ(testing_util::ReadFile(path), broken);
    EXPECT_EQ(testing_util::ReadFile(kept), good);
    EXPECT_THAT(Copies(world, "main"), IsEmpty());
  }
}

// A file that does not parse is told once the game is done with it: at the
// first poll when it was last written a minute or more before (torn by a
// crash before the watcher started), not while it may still be written.
TEST_F(RunnerTest, ATornSaveIsToldOnceItIsLeftAlone) {
  const struct {
    std::string name;
    std::chrono::seconds age;  // of the torn file at the poll
    size_t told;
  } cases[] = {
      {"written a moment ago", std::chrono::seconds(0), 0},
      {"written before the start", std::chrono::seconds(120), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    auto runner = NewRunner(world);  // the default settle time
    const std::string path = world.write("Main", {.events = {{.item = NewItemID(), .hash = "1111111111111111"}}});
    const std::string good = testing_util::ReadFile(path);
    testing_util::WriteFile(path, good.substr(0, good.size() / 2));
    fs::last_write_time(path, fs::file_time_type::clock::now() - c.age);
    EXPECT_EQ(runner->PollOnce(base::Context::Background()).BrokenSaves.size(), c.told);
    EXPECT_EQ(testing_util::ReadFile(path), good.substr(0, good.size() / 2));
  }
}

// A save emptied of the addon's data while no watcher ran (the first that
// a new run reads) is no good game save: the last one stays.
TEST_F(RunnerTest, AnEmptiedSaveFoundAtTheStartKeepsTheLastGoodGameSave) {
  World world;
  const std::string kept = base::JoinPath(localfiles::BackupDir(base::DirName(world.statePath()), "main"),
                                          std::string(localfiles::kLastGoodGameSaveName));
  const std::string path = world.write("Main", {.names = {{7, "Erz"}}});
  const std::string good = testing_util::ReadFile(path);
  Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8})"}});
  (void)NewRunner(world)->PollOnce(base::Context::Background());
  ASSERT_EQ(testing_util::ReadFile(kept), good);

  testing_util::WriteFile(path, AccountLua({}));
  (void)NewRunner(world)->PollOnce(base::Context::Background());
  EXPECT_EQ(testing_util::ReadFile(kept), good);
}

// The addon's data that a run first sees in its own rewrite (market data
// written before the first poll) is lost all the same when the game's next
// save comes without it.
TEST_F(RunnerTest, AnEmptiedSaveAfterOurOwnRewriteIsTold) {
  World world;
  const std::string path = world.write("Main", {.events = {{.item = NewItemID(), .hash = "1111111111111111"}}});
  auto runner = NewRunner(world);
  Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1765699000)}});
  ASSERT_EQ(runner->MarketOnce(base::Context::Background()).Written, 1);
  Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8,"name_gaps":[]})"}});
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  testing_util::WriteFile(path, AccountLua({}));
  const PollSummary summary = runner->PollOnce(base::Context::Background());
  ASSERT_EQ(summary.BrokenSaves.size(), 1u);
  EXPECT_TRUE(summary.BrokenSaves[0].Emptied);
}

// A file a restore put back is where the account starts from: not a save of
// the game that replaces the last good one, not told as a lost save even
// without the addon's data, not held from rewrites, and the market data
// that it may lack is written into it again.
TEST_F(RunnerTest, ARestoredFileIsWhereTheAccountStartsFrom) {
  World world;
  auto runner = NewRunner(world);
  runner->BrokenSaveSettle = base::Duration::zero();
  const std::string data = base::DirName(world.statePath());
  const std::string kept =
      base::JoinPath(localfiles::BackupDir(data, "main"), std::string(localfiles::kLastGoodGameSaveName));
  const uint32_t item = NewItemID();
  const Ev first{.item = item, .hash = "1111111111111111"};
  auto accepted = [&] {
    Script({{"endpoint", "upload"}, {"status", 200}, {"body", R"({"accepted":true,"upload_id":8,"name_gaps":[]})"}});
  };
  auto market = [&] {
    Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1765699000)}});
    return runner->MarketOnce(base::Context::Background()).Written;
  };
  auto restore = [&](const std::string& bytes) {
    auto account = runner::FindRestoreAccount(data, {world.root()}, "Main");
    EXPECT_OK(account);
    auto copies = runner::RestoreCopies(account->BackupDir);
    EXPECT_OK(copies);
    for (const runner::RestoreCopy& copy : *copies) {
      if (copy.LastGoodGameSave || testing_util::ReadFile(copy.Path) != bytes) continue;
      auto done = runner->RestoreBackup(*account, copy.Name, {.WoWRoots = {world.root()}, .RunningExecutables = [] {
                                                                return base::Result<std::vector<std::string>>();
                                                              }});
      EXPECT_OK(done);
      return;
    }
    ADD_FAILURE() << "no copy with these bytes";
  };

  const std::string path = world.write("Main", {.events = {first}, .names = {{7, "Erz"}}});
  const std::string good = testing_util::ReadFile(path);
  accepted();
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  EXPECT_EQ(market(), 1);  // keeps a copy of good

  // The game empties the file: told, and held from rewrites.
  testing_util::WriteFile(path, AccountLua({}));
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).BrokenSaves.size(), 1u);
  EXPECT_EQ(market(), 0);

  // The good bytes back: the market data goes into them again.
  restore(good);
  EXPECT_EQ(testing_util::ReadFile(path), good);
  EXPECT_THAT(runner->PollOnce(base::Context::Background()).BrokenSaves, IsEmpty());
  EXPECT_EQ(market(), 1);

  // After a newer save of the game, the older bytes restored do not replace
  // it as the last good game save.
  world.write("Main", {.marker = "00000000000000a2", .events = {first, {.item = item, .hash = "2222222222222222"}}});
  const std::string newer = testing_util::ReadFile(path);
  accepted();
  EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
  ASSERT_EQ(testing_util::ReadFile(kept), newer);
  SavedVariables parsedBefore = ParseFile(path);
  restore(good);
  (void)runner->PollOnce(base::Context::Background());
  EXPECT_EQ(testing_util::ReadFile(kept), newer);

  // A rewrite decided on a parse from before the restore changes the
  // restored file, not the one it read.
  RunnerTestPeer::syncNameGapsToSV(*runner, "Main", path, parsedBefore, {item});
  const SavedVariables after = ParseFile(path);
  ASSERT_TRUE(after.LastScanMarker.has_value());
  EXPECT_EQ(after.LastScanMarker->ContentHash, "00000000000000a1");  // good's
  EXPECT_EQ(after.AGHEvents.size(), 1u);
  EXPECT_THAT(after.ItemNameGaps, ElementsAre(item));

  // The emptied file, restored on purpose, is no lost save.
  restore(AccountLua({}));
  EXPECT_EQ(testing_util::ReadFile(path), AccountLua({}));
  for (int poll = 0; poll < 2; ++poll) {
    EXPECT_THAT(runner->PollOnce(base::Context::Background()).BrokenSaves, IsEmpty());
  }
  EXPECT_EQ(testing_util::ReadFile(kept), newer);
}

}  // namespace
}  // namespace runner
