// Black-box tests of ambervale-svtool restore: the built program on a WoW
// folder whose game is stopped, or "runs" (a copy of sleep as Wow.exe).
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/localfiles/acl.h"
#include "internal/localfiles/backups.h"
#include "internal/localfiles/state.h"
#include "internal/testing/account_file.h"
#include "internal/testing/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_util::RunProgram;

// The fixture hangs every path off one temporary directory. Members are initialised in the order
// of their declaration, so dir_ has to stay first, and data_ and wow_ have to stand before target_
// and copies_, which are built from them.
class SVToolRestoreTest : public ::testing::Test {
 protected:
  // Without `more` the command line names no copy, and restore answers with the list of copies; a
  // name in `more` asks for that copy to be put back. The account is fixed here, so a test on
  // other account keys has to build its own arguments.
  testing_util::ProgramResult Restore(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"restore", "--data", data_, "--wow", wow_, "--account", "12345678#1"};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(testing_util::BuiltProgram("ambervale-svtool"), args);
  }
  testing_util::TempDir dir_;
  std::string data_ = dir_.Join("data");
  std::string wow_ = dir_.Join("World of Warcraft");
  // WTF lies directly under the WoW folder here, with no version folder between, so the plain
  // account name is enough to find the file.
  std::string target_ = wow_ + "/WTF/Account/12345678#1/SavedVariables/AmberVale.lua";
  std::string copies_ = localfiles::BackupDir(data_, "12345678#1");
};

// With the game stopped, the chosen copy goes back, and the file it replaced
// becomes a copy itself; while the game runs, nothing is touched.
TEST_F(SVToolRestoreTest, PutsTheLastGoodSaveBackOnlyWhileTheGameIsStopped) {
  const std::string good = testing_util::AccountLua({.events = {{.item = 19019, .hash = "1111111111111111"}}});
  // Half of the good text differs from the whole, so comparing a file with `good` or `torn` tells
  // which of the two lies there.
  const std::string torn = good.substr(0, good.size() / 2);
  ASSERT_OK(localfiles::KeepLastGoodGameSave(copies_, good));
  ASSERT_OK(base::MkdirAll(fs::path(target_).parent_path().string(), 0755));
  testing_util::WriteFile(target_, torn);

  // The listing runs while a torn file is in place and names the one copy made above; being asked
  // without a name, it is a success with exit code 0.
  auto listed = Restore();
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "Kopien von AmberVale.lua für 12345678#1 in " + copies_ + ":\n  last-good-game-save.lua\n");

  ASSERT_OK(base::MkdirAll(wow_ + "/_retail_", 0755));
  const std::string game = wow_ + "/_retail_/Wow.exe";
  // The copy has to lie under wow_, because the search for running programs goes by the folder of
  // the executable. Sleeping 60 seconds keeps it alive well beyond the refused call.
  fs::copy_file("/bin/sleep", game);
  auto running = base::ChildProcess::Start(game, {"60"});
  ASSERT_OK(running);
  // The new process may not be visible at once, so the loop looks up to 100 times with 20 ms
  // between, about 2 seconds in all. Running out of tries is not reported here; the expectations
  // on `refused` would fail instead.
  for (int i = 0; i < 100; ++i) {
    auto found = base::RunningExecutablesUnder(wow_);
    if (found && !found->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto refused = Restore({"last-good-game-save.lua"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "WoW läuft noch (" + game +
                             "). Beende WoW zuerst: Das Spiel würde die wiederhergestellte Datei beim nächsten "
                             "Speichern überschreiben.\n");
  // The torn text is still there, so the refusal comes before any write to the target.
  EXPECT_EQ(testing_util::ReadFile(target_), torn);
  // The game has to be gone before the next call, which would otherwise be refused like the last
  // one.
  ASSERT_OK((*running)->Stop(SIGTERM));

  auto restored = Restore({"last-good-game-save.lua"});
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(testing_util::ReadFile(target_), good);
  auto copies = localfiles::ListBackups(copies_);
  ASSERT_OK(copies);
  // An ASSERT and not an EXPECT, since the lines below call front(), which must not be used on an
  // empty list.
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_TRUE(copies->front().Name.ends_with("-restore.lua")) << copies->front().Name;
  EXPECT_EQ(testing_util::ReadFile(copies->front().Path), torn);
  // The answer comes wrapped in a result: the check passes only if the query itself worked and
  // said that others have no access to the copy.
  auto open = localfiles::othersMayAccess(copies->front().Path);
  EXPECT_TRUE(open && !*open);
  EXPECT_EQ(restored.out, "AmberVale.lua von 12345678#1 aus der Kopie last-good-game-save.lua wiederhergestellt: " +
                              target_ + "\nDie ersetzte Datei liegt als Kopie in " + copies->front().Path + "\n");

  auto unknown = Restore({"AmberVale-20270105-180412-rewrite.lua"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.err,
            "Eine Kopie AmberVale-20270105-180412-rewrite.lua gibt es für 12345678#1 nicht; ohne Namen zeigt restore "
            "die Kopien.\n");
}

// The main folder with two versions of the same account: the key the
// watcher names the Classic account's copies by restores the Classic file
// alone; the folder name by itself names both and is refused.
TEST_F(SVToolRestoreTest, VersionFoldersByTheirKeys) {
  const auto file = [&](const std::string& version) {
    return wow_ + "/" + version + "/WTF/Account/12345678#1/SavedVariables/AmberVale.lua";
  };
  testing_util::WriteFile(file("_retail_"), "retail");
  testing_util::WriteFile(file("_classic_"), "classic torn");
  // Each key is made from the account folder's name and the version folder. The same key serves as
  // the --account value and as the name BackupDir takes, which ties the copies to one version.
  const std::string classic = localfiles::AccountEntryKey("12345678#1", wow_ + "/_classic_");
  const std::string retail = localfiles::AccountEntryKey("12345678#1", wow_ + "/_retail_");
  const std::string good = testing_util::AccountLua({.events = {{.item = 19019, .hash = "1111111111111111"}}});
  const std::string copies = localfiles::BackupDir(data_, classic);
  ASSERT_OK(localfiles::KeepLastGoodGameSave(copies, good));
  // The fixture's Restore always passes the plain account name, so this variant takes the account
  // as a parameter.
  const auto restore = [&](const std::string& account, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"restore", "--data", data_, "--wow", wow_, "--account", account};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(testing_util::BuiltProgram("ambervale-svtool"), args);
  };

  auto listed = restore(classic);
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "Kopien von AmberVale.lua für " + classic + " in " + copies + ":\n  last-good-game-save.lua\n");

  auto restored = restore(classic, {"last-good-game-save.lua"});
  EXPECT_EQ(restored.exitCode, 0) << restored.err;
  EXPECT_EQ(testing_util::ReadFile(file("_classic_")), good);
  // The retail file keeps its marker text, which shows that the key led to one file only.
  EXPECT_EQ(testing_util::ReadFile(file("_retail_")), "retail");
  // Only the first line is compared; the output may go on after it.
  EXPECT_THAT(restored.out, ::testing::StartsWith("AmberVale.lua von " + classic +
                                                  " aus der Kopie last-good-game-save.lua wiederhergestellt: " +
                                                  file("_classic_") + "\n"));

  // The retail account has a file but no copy was ever kept under its key, so the listing ends
  // with exit code 1 and not with an empty list.
  auto none = restore(retail);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err, "Für " + retail + " gibt es keine Kopie von AmberVale.lua in " +
                          localfiles::BackupDir(data_, retail) + ".\n");

  auto ambiguous = restore("12345678#1");
  EXPECT_EQ(ambiguous.exitCode, 1);
  EXPECT_EQ(ambiguous.err, "12345678#1 gibt es in mehreren WoW-Versionen. Gib bei --account eins davon an: " + classic +
                               ", " + retail + "\n");
}

}  // namespace
