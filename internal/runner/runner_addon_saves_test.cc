// The hint that an account's addon may be switched off: the game saves the
// account's other addons' files at each logout, and AmberVale.lua stays as
// it was (see runner_test.cc for how these tests reach the local service).
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/runner.h"
#include "internal/runner/runner_fixture_test.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"

namespace runner {
namespace {

using testing_util::Q;
using testing_util::Rec;

// An account's SavedVariables folder as the game leaves it: AmberVale.lua
// and the other addons' files.
struct GameAccount {
  std::string folder;  // below WTF/Account
  std::string svDir;
  std::vector<std::string> others;  // the other addons' file names
  int gaps = 0;                     // name gaps our own rewrites have added
  std::string addonFile() const { return (fs::path(svDir) / "AmberVale.lua").string(); }
};

// Sets the file's modification time to `at` after the start of the test's
// game time, as the game's save at that moment would.
void SaveAt(const std::string& path, std::string_view text, std::chrono::seconds at) {
  static const fs::file_time_type start = fs::file_time_type::clock::now() - std::chrono::hours(24);
  testing_util::WriteFile(path, std::string(text));
  fs::last_write_time(path, start + at);
}

// What happens to the accounts' files before a poll: words of the form
// ACCOUNT=WHAT, WHAT being
//   logout     the game saves every other addon's file
//   logout+av  ... and AmberVale.lua
//   one        one other addon's file changes (another program's write)
//   first      the first half of a logout: the first half of the other files
//   rest       its second half, a few seconds later
//   rewrite    the watcher rewrites AmberVale.lua (name gaps)
// A step of "-" changes nothing.
struct LogoutCase {
  std::string name;
  bool versions = false;  // accounts "A" in _retail_ and _classic_ of the main folder
  int others = 3;         // other addons' files per account
  std::vector<std::string> steps;
  std::vector<std::vector<std::string>> told;  // per step: the accounts told after its poll
};

class RunnerAddonSavesTest : public RunnerTest {};

constexpr std::string_view kRecord = "AmberVale.lua not saved at the game's last logouts (is the addon enabled?)";

TEST_F(RunnerAddonSavesTest, AnAddonThatDoesNotSaveAtLogoutsIsToldOnce) {
  if (url_.empty()) GTEST_SKIP();
  const std::vector<LogoutCase> cases = {
      {.name = "three logouts without AmberVale.lua",
       .steps = {"A=logout", "A=logout", "A=logout", "A=logout", "A=logout"},
       .told = {{}, {}, {"A"}, {}, {}}},
      {.name = "a save of AmberVale.lua starts the count anew",
       .steps = {"A=logout", "A=logout", "A=logout+av", "A=logout", "A=logout", "A=logout"},
       .told = {{}, {}, {}, {}, {}, {"A"}}},
      {.name = "nothing changes", .steps = {"-", "-", "-", "-"}, .told = {{}, {}, {}, {}}},
      {.name = "only one other file changes, of several",
       .steps = {"A=one", "A=one", "A=one", "A=one"},
       .told = {{}, {}, {}, {}}},
      {.name = "an account with only one other addon",
       .others = 1,
       .steps = {"A=logout", "A=logout", "A=logout"},
       .told = {{}, {}, {"A"}}},
      {.name = "a logout seen by two polls is one",
       .others = 4,
       .steps = {"A=first", "A=rest", "A=first", "A=rest", "A=logout"},
       .told = {{}, {}, {}, {}, {"A"}}},
      {.name = "the watcher's own rewrites are no save of the game",
       .steps = {"A=logout", "A=rewrite", "A=logout A=rewrite A=rewrite", "A=logout"},
       .told = {{}, {}, {}, {"A"}}},
      {.name = "a save of the game before the watcher's rewrite counts",
       .steps = {"A=logout", "A=logout", "A=logout+av A=rewrite", "A=logout", "A=logout"},
       .told = {{}, {}, {}, {}, {}}},
      {.name = "several accounts, each on its own",
       .steps = {"A=logout B=logout+av C=logout", "A=logout B=logout+av", "A=logout B=logout+av C=logout",
                 "B=logout C=logout"},
       .told = {{}, {}, {"A"}, {"C"}}},
      {.name = "version folders are accounts of their own",
       .versions = true,
       .steps = {"A(Retail)=logout A(Classic)=logout+av", "A(Retail)=logout A(Classic)=logout+av",
                 "A(Retail)=logout A(Classic)=logout"},
       .told = {{}, {}, {"A (Retail)"}}},
  };
  for (const LogoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    auto runner = NewRunner(world);
    const std::string mainDir = world.dir.Join("World of Warcraft");
    if (c.versions) runner->Config.WoWRoot = mainDir;
    // The accounts by the name the steps give them.
    std::map<std::string, GameAccount> accounts;
    const auto makeAccount = [&](const std::string& name, const std::string& root, const std::string& folder) {
      GameAccount a{.folder = folder,
                    .svDir = (fs::path(root) / "WTF" / "Account" / folder / "SavedVariables").string()};
      for (int i = 0; i < c.others; ++i) a.others.push_back(fmt::format("Addon{}.lua", i));
      accounts.emplace(name, a);
    };
    if (c.versions) {
      makeAccount("A(Retail)", (fs::path(mainDir) / "_retail_").string(), "A");
      makeAccount("A(Classic)", (fs::path(mainDir) / "_classic_").string(), "A");
    } else {
      for (const std::string name : {"A", "B", "C"}) makeAccount(name, world.root(), name);
    }
    std::chrono::seconds at{0};
    for (auto& [name, a] : accounts) {
      SaveAt(a.addonFile(), AccountLua({}), at);
      for (const std::string& other : a.others) SaveAt((fs::path(a.svDir) / other).string(), "X = {}\n", at);
      // The game's own copies and a file of another kind are none of the addons' files.
      SaveAt((fs::path(a.svDir) / "Addon0.lua.bak").string(), "X = {}\n", at);
    }
    EXPECT_THAT(runner->PollOnce(base::Context::Background()).SilentAddons, IsEmpty());

    ASSERT_EQ(c.steps.size(), c.told.size());
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE(c.steps[step]);
      at += std::chrono::minutes(10);
      std::istringstream words(c.steps[step]);
      for (std::string word; words >> word;) {
        if (word == "-") continue;
        const size_t eq = word.find('=');
        ASSERT_NE(eq, std::string::npos);
        GameAccount& a = accounts.at(word.substr(0, eq));
        const std::string what = word.substr(eq + 1);
        const auto other = [&](size_t i) { return (fs::path(a.svDir) / a.others[i]).string(); };
        if (what == "logout" || what == "logout+av") {
          for (size_t i = 0; i < a.others.size(); ++i) SaveAt(other(i), fmt::format("X = {{ {} }}\n", step), at);
          if (what == "logout+av") SaveAt(a.addonFile(), testing_util::ReadFile(a.addonFile()), at);
        } else if (what == "one") {
          SaveAt(other(0), fmt::format("X = {{ {} }}\n", step), at);
        } else if (what == "first" || what == "rest") {
          const size_t half = a.others.size() / 2;
          // The rest of the logout begun before the last poll.
          if (what == "rest") at -= std::chrono::minutes(10) - std::chrono::seconds(3);
          for (size_t i = what == "first" ? 0 : half; i < (what == "first" ? half : a.others.size()); ++i) {
            SaveAt(other(i), fmt::format("X = {{ {} }}\n", step), at);
          }
        } else if (what == "rewrite") {
          SavedVariables file = ParseFile(a.addonFile());
          std::vector<uint32_t> gaps = file.ItemNameGaps;
          gaps.push_back(static_cast<uint32_t>(900 + ++a.gaps));
          RunnerTestPeer::syncNameGapsToSV(*runner, a.folder, a.addonFile(), file, gaps);
          ASSERT_EQ(ParseFile(a.addonFile()).ItemNameGaps, gaps);
        } else {
          FAIL() << "unknown step " << word;
        }
      }
      Records();
      std::vector<std::string> told;
      std::vector<std::string> records;
      for (const SilentAddon& s : runner->PollOnce(base::Context::Background()).SilentAddons) {
        told.push_back(s.Account);
        EXPECT_EQ(s.Logouts, kSilentAddonLogouts);
        EXPECT_EQ(s.Path, accounts.at(c.versions ? "A(Retail)" : s.Account).addonFile());
        records.push_back(Rec("WARN", kRecord, {{"account", Q(s.Account)}, {"path", Q(s.Path)}, {"logouts", "3"}}));
      }
      EXPECT_THAT(RecordsOf(kRecord), ElementsAreArray(records));
      EXPECT_EQ(told, c.told[step]);
    }
  }
}

}  // namespace
}  // namespace runner
