#include "internal/runner/restore.h"

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/paths.h"
#include "internal/localfiles/acl.h"
#include "internal/localfiles/state.h"
#include "internal/testing/testing.h"

namespace runner {
namespace {

namespace fs = std::filesystem;

// A WoW folder with one account's file and a data folder of copies.
class RestoreBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_util::WriteFile(target_, "AmbervaleDB = { torn");
    ASSERT_OK(localfiles::KeepLastGoodGameSave(account_.BackupDir, kGood));
  }
  [[nodiscard]] base::Result<Restored> Restore(std::string_view copy, std::vector<std::string> running) {
    return RestoreBackup(account_, copy,
                         {.WoWRoots = {wow_},
                          .RunningExecutables = [running] { return base::Result<std::vector<std::string>>(running); },
                          .Now = base::Time::FromUnix(1'800'000'000)});
  }
  static constexpr std::string_view kGood = "AmbervaleDB = { [\"format_version\"] = 1 }\n";
  testing_util::TempDir dir_;
  std::string wow_ = dir_.Join("World of Warcraft");
  std::string target_ = base::JoinPath(wow_, "WTF", "Account", "12345678#1") + "/SavedVariables/AmberVale.lua";
  RestoreAccount account_{.Key = "12345678#1",
                          .Name = "12345678#1",
                          .Target = target_,
                          .BackupDir = localfiles::BackupDir(dir_.Join("data"), "12345678#1")};
};

// A program from the WoW folder refuses the restore before anything is
// written; programs elsewhere, or in a folder that only starts like it, do
// not.
TEST_F(RestoreBackupTest, RefusedWhileAProgramFromTheWoWFolderRuns) {
  const std::string game = base::JoinPath(wow_, "_retail_", "Wow.exe");
  auto refused = Restore(localfiles::kLastGoodGameSaveName, {"/usr/bin/sleep", game});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrWoWRunning())) << refused.error().message();
  ASSERT_NE(refused.error().As<WoWRunning>(), nullptr);
  EXPECT_EQ(refused.error().As<WoWRunning>()->Executable, base::CleanPath(game));
  EXPECT_EQ(testing_util::ReadFile(target_), "AmbervaleDB = { torn");
  EXPECT_EQ(localfiles::ListBackups(account_.BackupDir)->size(), 0u);

  auto restored = Restore(localfiles::kLastGoodGameSaveName, {"/usr/bin/sleep", wow_ + " Classic/Wow.exe"});
  ASSERT_OK(restored);
  EXPECT_EQ(testing_util::ReadFile(target_), kGood);
}

// The chosen copy's bytes go back; the replaced file is kept as a private
// "-restore" copy, which a later restore can put back in turn.
TEST_F(RestoreBackupTest, PutsTheCopyBackAndKeepsTheReplacedFile) {
  auto restored = Restore(localfiles::kLastGoodGameSaveName, {});
  ASSERT_OK(restored);
  EXPECT_EQ(testing_util::ReadFile(target_), kGood);
  EXPECT_EQ(restored->Target, target_);
  EXPECT_EQ(restored->Copy, base::JoinPath(account_.BackupDir, std::string(localfiles::kLastGoodGameSaveName)));
  auto copies = RestoreCopies(account_.BackupDir);
  ASSERT_OK(copies);
  ASSERT_EQ(copies->size(), 2u);
  EXPECT_EQ(copies->at(0).Path, restored->Kept);
  EXPECT_EQ(copies->at(0).Kind, localfiles::BackupKind::kRestore);
  EXPECT_FALSE(copies->at(0).LastGoodGameSave);
  EXPECT_TRUE(copies->at(1).LastGoodGameSave);
  EXPECT_EQ(testing_util::ReadFile(restored->Kept), "AmbervaleDB = { torn");
  // Wine makes its access lists up from the POSIX mode, and its icacls is
  // a stub: what is private there is seen on Linux and Windows.
  if (!testing_util::RunningUnderWine()) {
    auto open = localfiles::othersMayAccess(restored->Kept);
    ASSERT_OK(open);
    EXPECT_FALSE(*open);
  }

  ASSERT_OK(Restore(copies->at(0).Name, {}));
  EXPECT_EQ(testing_util::ReadFile(target_), "AmbervaleDB = { torn");
}

// A file that is gone is put back without a copy of it.
TEST_F(RestoreBackupTest, AFileThatIsGoneComesBack) {
  ASSERT_OK(base::Remove(target_));
  auto restored = Restore(localfiles::kLastGoodGameSaveName, {});
  ASSERT_OK(restored);
  EXPECT_EQ(restored->Kept, "");
  EXPECT_EQ(testing_util::ReadFile(target_), kGood);
}

TEST_F(RestoreBackupTest, UnknownCopyAndNoCopiesAreRefused) {
  auto unknown = Restore("AmberVale-20270105-180412-rewrite.lua", {});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrUnknownCopy()));
  account_.BackupDir = dir_.Join("none");
  auto none = Restore(localfiles::kLastGoodGameSaveName, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoCopies()));
  EXPECT_EQ(testing_util::ReadFile(target_), "AmbervaleDB = { torn");
}

// Two version folders with the same account folder: each is the account of
// the key the watcher gives it, whose folder of copies is found; the folder
// name alone names neither.
TEST(FindRestoreAccountTest, TwoVersionFolders) {
  testing_util::TempDir dir;
  const std::string data = dir.Join("data");
  const std::string wow = dir.Join("World of Warcraft");
  const auto file = [&](const std::string& version, const std::string& account) {
    return base::JoinPath(base::JoinPath(wow, version, "WTF", "Account"), account, "SavedVariables", "AmberVale.lua");
  };
  for (const char* version : {"_retail_", "_classic_"}) testing_util::WriteFile(file(version, "12345678#1"), "x");
  testing_util::WriteFile(file("_classic_", "Alt"), "x");
  const std::string classicKey = localfiles::AccountEntryKey("12345678#1", base::JoinPath(wow, "_classic_"));
  const std::string retailKey = localfiles::AccountEntryKey("12345678#1", base::JoinPath(wow, "_retail_"));

  const std::vector<RestoreAccount> all = RestoreAccounts(data, {wow});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Key, classicKey);
  EXPECT_EQ(all[0].Name, "12345678#1 (Classic)");
  EXPECT_EQ(all[0].BackupDir, localfiles::BackupDir(data, classicKey));
  EXPECT_EQ(all[1].Key, localfiles::AccountEntryKey("Alt", base::JoinPath(wow, "_classic_")));
  EXPECT_EQ(all[2].Key, retailKey);

  for (const auto& [key, version] : {std::pair{classicKey, "_classic_"}, std::pair{retailKey, "_retail_"}}) {
    SCOPED_TRACE(key);
    auto found = FindRestoreAccount(data, {wow}, key);
    ASSERT_OK(found);
    EXPECT_EQ(found->Target, file(version, "12345678#1"));
    EXPECT_EQ(found->BackupDir, localfiles::BackupDir(data, key));
  }
  auto alt = FindRestoreAccount(data, {wow}, "alt");
  ASSERT_OK(alt);
  EXPECT_EQ(alt->Target, file("_classic_", "Alt"));

  auto ambiguous = FindRestoreAccount(data, {wow}, "12345678#1");
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().Is(ErrAmbiguousAccount()));
  ASSERT_NE(ambiguous.error().As<AmbiguousAccount>(), nullptr);
  EXPECT_EQ(ambiguous.error().As<AmbiguousAccount>()->Keys, (std::vector<std::string>{classicKey, retailKey}));

  // One version folder given as the root: its key without the version, or
  // with it where the copies were kept while both were watched.
  const std::string retail = base::JoinPath(wow, "_retail_");
  auto plain = FindRestoreAccount(data, {retail}, "12345678#1");
  ASSERT_OK(plain);
  EXPECT_EQ(plain->Key, "12345678#1");
  ASSERT_OK(localfiles::KeepLastGoodGameSave(localfiles::BackupDir(data, retailKey), "y"));
  auto versioned = FindRestoreAccount(data, {retail}, "12345678#1");
  ASSERT_OK(versioned);
  EXPECT_EQ(versioned->Key, retailKey);
  EXPECT_EQ(versioned->Target, file("_retail_", "12345678#1"));
}

}  // namespace
}  // namespace runner
