// The run command over two WoW versions of one account, end to end: the built
// watcher against the local service, with "12345678#1" under _retail_ and
// _classic_era_ of one main folder. Both files are uploaded as accounts of
// their own, each gets its own name gaps and its own house's market data, and
// config.toml's wow_root switched between the version folder and the main
// folder (between one-shot runs, and once under a running watcher) sends no
// event twice: the service counts every event it was sent again.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/client.h"
#include "internal/base/process.h"
#include "internal/localfiles/config.h"
#include "internal/localfiles/key.h"
#include "internal/localfiles/state.h"
#include "internal/testing/account_file.h"
#include "internal/testing/devservice/devservice.h"
#include "internal/testing/instance_isolation.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"
#include "internal/watcherclient/sv.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;
using testing_util::RecordLines;

constexpr std::string_view kAccount = "12345678#1";
// Items no other test names: the service's statistics of each are those of
// this test's events alone.
constexpr uint32_t kRetailItem = 515151;
constexpr uint32_t kClassicItem = 525252;

// The records of `records` whose message is `msg`.
std::vector<std::string> WithMsg(const std::vector<std::string>& records, std::string_view msg) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    if (r.find(R"("msg":)" + Q(msg)) != std::string::npos) out.push_back(r);
  }
  return out;
}

// The text of one top-level member of an AmberVale.lua as the watcher writes
// it ("\t[\"market_data\"] = {" to the next member), or empty without it.
std::string Member(const std::string& file, std::string_view key) {
  const std::string head = "\n\t[" + Q(key) + "] = ";
  const size_t start = file.find(head);
  if (start == std::string::npos) return "";
  size_t end = file.find("\n\t[", start + head.size());
  if (end == std::string::npos) end = file.size();
  return file.substr(start, end - start);
}

std::string ItemKey(uint32_t item) { return "[" + std::to_string(item) + "] = {"; }

class RunVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing_util::Endpoints* endpoints = testing_util::RequireShared();
    if (endpoints == nullptr) return;
    service_ = endpoints->http;
    // A device of its own: the service's counts are this test's alone.
    const std::string code = testing_util::IssueCode(service_);
    ASSERT_FALSE(code.empty());
    auto identity = localfiles::GenerateIdentity();
    ASSERT_OK(identity);
    auto answer = api::NewAPIClient(service_.url)->Couple(base::Context::Background(), code, identity->PublicKey, "PC");
    ASSERT_OK(answer);
    identity->DeviceID = answer->DeviceID;
    ASSERT_OK(localfiles::SaveIdentity(dir_.Join("device.key"), *identity));
    device_ = identity->DeviceID;
  }

  fs::path config() const { return fs::path(dir_.Join("config.toml")); }
  fs::path mainDir() const { return fs::path(dir_.Join("World of Warcraft")); }
  fs::path retailDir() const { return mainDir() / "_retail_"; }
  fs::path classicDir() const { return mainDir() / "_classic_era_"; }
  static fs::path file(const fs::path& version) {
    return version / "WTF" / "Account" / std::string(kAccount) / "SavedVariables" / "AmberVale.lua";
  }

  // config.toml naming the service and `wowRoot`, as the installer or the
  // tray's folder change leaves it.
  void SetWoWRoot(const fs::path& wowRoot) const {
    localfiles::Config cfg = localfiles::DefaultConfig();
    cfg.ServerURL = service_.url;
    cfg.WoWRoot = wowRoot.string();
    ASSERT_OK(localfiles::SaveConfig(config().string(), cfg));
  }
  // A scan of the addon: the file holds this scan's one event under a new marker.
  static void Scan(const fs::path& version, std::string marker, testing_util::AccountEvent event) {
    testing_util::WriteFile(file(version), testing_util::AccountLua({.marker = std::move(marker), .events = {event}}));
  }

  // `run --once` with config.toml alone: its log records.
  std::vector<std::string> RunOnce() const {
    testing_util::ProgramResult r =
        testing_util::RunProgram(testing_util::BuiltProgram("ambervale-watcher"),
                                 {"run", "--once", "--config", config().string()}, {}, isolation_.childEnvironment());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    return RecordLines(r.out);
  }
  // The running watcher's log records once `done` holds for them; fails the
  // test after a minute.
  std::vector<std::string> WaitForLog(const std::function<bool(const std::vector<std::string>&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::vector<std::string> records;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(log())) records = RecordLines(testing_util::ReadFile(log()));
      if (done(records)) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the log never got there; its last records:\n" << ::testing::PrintToString(records);
    return records;
  }
  std::string log() const { return dir_.Join("watcher.log"); }

  // Events the service has stored for the device, and those it was sent again.
  std::pair<uint64_t, uint64_t> EventCounts() const {
    const base::Json state = testing_util::Control(service_, "state");
    for (const base::Json& d : state["service"]["devices"]) {
      if (d["device_id"].get<uint64_t>() == device_) {
        return {d["events"].get<uint64_t>(), d["duplicate_events"].get<uint64_t>()};
      }
    }
    ADD_FAILURE() << "no device " << device_;
    return {};
  }
  // The state file's entries as "key=account=path".
  std::vector<std::string> StateEntries() const {
    auto loaded = localfiles::LoadState(dir_.Join("state.json"));
    EXPECT_TRUE(loaded.found);
    std::vector<std::string> out;
    if (!loaded.record) return out;
    for (const auto& [key, entry] : (*loaded.record)->Accounts) {
      out.push_back(key + "=" + entry.Account + "=" + entry.SVPath);
    }
    return out;
  }

  testing_util::TempDir dir_;
  testing_util::ScopedInstanceIsolation isolation_;
  testing_util::Endpoint service_;
  uint64_t device_ = 0;
};

// The upload record of an account's one new event.
std::string Accepted(std::string_view account) {
  return Rec("INFO", "events upload accepted",
             {{"account", Q(account)},
              {"upload_id", "<*>"},
              {"events_sent", "1"},
              {"skipped_unresolved", "0"},
              {"new_events", "1"},
              {"minutes_granted", "<*>"},
              {"name_gaps", "<*>"}});
}

TEST_F(RunVersionsTest, TwoVersionsOfOneAccountAndTheSwitchBothWays) {
  if (device_ == 0) GTEST_SKIP() << "no local service";
  const std::string retail = std::string(kAccount) + " (Retail)";
  const std::string classic = std::string(kAccount) + " (Classic Era)";
  const std::string retailKey = localfiles::AccountEntryKey(kAccount, retailDir().string());
  const std::string classicKey = localfiles::AccountEntryKey(kAccount, classicDir().string());
  const std::string retailFile = file(retailDir()).string();
  const std::string classicFile = file(classicDir()).string();
  // Each version plays on a house of its own: Retail on a PvP realm for the
  // Horde, Classic Era on a PvE realm for the Alliance.
  Scan(retailDir(), "00000000000000a1",
       {.item = kRetailItem, .hash = "a100000000000001", .house = "Eastwind_Horde", .ruleset = "PvP", .price = 100});
  Scan(classicDir(), "00000000000000c1",
       {.item = kClassicItem,
        .hash = "c100000000000001",
        .house = "Stonemaul_Alliance",
        .ruleset = "PvE",
        .price = 700});

  // The main folder: both files uploaded, each as its version's account,
  // each one's name gaps written into it, and two state entries.
  SetWoWRoot(mainDir());
  std::vector<std::string> records = RunOnce();
  EXPECT_THAT(WithMsg(records, "events upload accepted"),
              UnorderedElementsAre(GlobMatches(Accepted(retail)), GlobMatches(Accepted(classic))));
  EXPECT_THAT(WithMsg(records, "updated item_name_gaps in SavedVariables"),
              UnorderedElementsAre(
                  GlobMatches(Rec("INFO", "updated item_name_gaps in SavedVariables",
                                  {{"account", Q(retail)}, {"path", Q(retailFile)}, {"pending_gaps", "<*>"}})),
                  GlobMatches(Rec("INFO", "updated item_name_gaps in SavedVariables",
                                  {{"account", Q(classic)}, {"path", Q(classicFile)}, {"pending_gaps", "<*>"}}))));
  // The service's gaps are the device's: the file uploaded second may hold
  // the other's item as well, but each holds its own.
  for (const auto& [path, item] : {std::pair{retailFile, kRetailItem}, std::pair{classicFile, kClassicItem}}) {
    SCOPED_TRACE(path);
    auto parsed = watcherclient::ParseSavedVariables(testing_util::ReadFile(path));
    ASSERT_OK(parsed);
    EXPECT_THAT(parsed->ItemNameGaps, Contains(item));
  }
  EXPECT_THAT(StateEntries(), UnorderedElementsAre(retailKey + "=" + retail + "=" + retailFile,
                                                   classicKey + "=" + classic + "=" + classicFile));
  EXPECT_EQ(EventCounts(), (std::pair<uint64_t, uint64_t>{2, 0}));

  // The watcher running on the main folder: its first market cycle writes
  // each file its own house's statistics.
  auto started = base::ChildProcess::Start(testing_util::BuiltProgram("ambervale-watcher").string(),
                                           {"run", "--config", config().string(), "--log", log(), "--interval", "1s"},
                                           isolation_.childEnvironment());
  ASSERT_OK(started);
  std::unique_ptr<base::ChildProcess> watcher = std::move(*started);
  records = WaitForLog([](const std::vector<std::string>& r) {
    return WithMsg(r, "market data written to SavedVariables").size() >= 2;
  });
  const auto marketWritten = [](std::string_view account, const std::string& path, std::string_view house) {
    return GlobMatches(Rec("INFO", "market data written to SavedVariables",
                           {{"account", Q(account)},
                            {"path", Q(path)},
                            {"house_id", Q(house)},
                            {"items", "<*>"},
                            {"houses", "<*>"},
                            {"generated_at", "<*>"}}));
  };
  EXPECT_THAT(WithMsg(records, "market data written to SavedVariables"),
              UnorderedElementsAre(marketWritten(retail, retailFile, "Eastwind_Horde"),
                                   marketWritten(classic, classicFile, "Stonemaul_Alliance")));
  struct Market {
    std::string path, house;
    uint32_t own, other;
  };
  for (const Market& m : {Market{retailFile, "Eastwind_Horde", kRetailItem, kClassicItem},
                          Market{classicFile, "Stonemaul_Alliance", kClassicItem, kRetailItem}}) {
    SCOPED_TRACE(m.path);
    const std::string text = testing_util::ReadFile(m.path);
    const std::string data = Member(text, "market_data");
    const std::string houses = Member(text, "market_houses");
    EXPECT_THAT(data, ::testing::HasSubstr("[\"house_id\"] = " + Q(m.house)));
    EXPECT_THAT(data, ::testing::HasSubstr(ItemKey(m.own)));
    EXPECT_THAT(data, Not(::testing::HasSubstr(ItemKey(m.other))));
    EXPECT_THAT(houses, ::testing::HasSubstr(ItemKey(m.own)));
    EXPECT_THAT(houses, Not(::testing::HasSubstr(ItemKey(m.other))));
  }

  // wow_root changed to the version folder under the running watcher: its
  // next cycle finds the retail file's entry under the plain key's file, and
  // a new scan there is uploaded as the plain account.
  SetWoWRoot(retailDir());
  const std::string takenOverFromMain =
      Rec("INFO", "state entry of this file taken over from its key under the former folders",
          {{"account", Q(kAccount)}, {"path", Q(retailFile)}, {"former_key", Q(retailKey)}});
  WaitForLog([&](const std::vector<std::string>& r) {
    return !WithMsg(r, "state entry of this file taken over from its key under the former folders").empty();
  });
  Scan(retailDir(), "00000000000000a2",
       {.item = kRetailItem, .hash = "a200000000000002", .house = "Eastwind_Horde", .ruleset = "PvP"});
  records =
      WaitForLog([](const std::vector<std::string>& r) { return WithMsg(r, "events upload accepted").size() >= 1; });
  EXPECT_THAT(WithMsg(records, "state entry of this file taken over from its key under the former folders"),
              ::testing::ElementsAre(takenOverFromMain));
  EXPECT_THAT(WithMsg(records, "events upload accepted"), ::testing::ElementsAre(GlobMatches(Accepted(kAccount))));
  auto code = watcher->Stop(SIGTERM);
  ASSERT_OK(code);
  EXPECT_EQ(*code, 0);
  EXPECT_THAT(StateEntries(),
              UnorderedElementsAre(std::string(kAccount) + "=" + std::string(kAccount) + "=" + retailFile,
                                   classicKey + "=" + classic + "=" + classicFile));
  EXPECT_EQ(EventCounts(), (std::pair<uint64_t, uint64_t>{3, 0}));

  // Back to the main folder between one-shot runs: neither file has anything
  // new, so nothing is sent; the retail entry is found under its plain key.
  SetWoWRoot(mainDir());
  records = RunOnce();
  EXPECT_THAT(WithMsg(records, "events upload accepted"), IsEmpty());
  EXPECT_THAT(
      WithMsg(records, "state entry of this file taken over from its key under the former folders"),
      ::testing::ElementsAre(Rec("INFO", "state entry of this file taken over from its key under the former folders",
                                 {{"account", Q(retail)}, {"path", Q(retailFile)}, {"former_key", Q(kAccount)}})));
  EXPECT_EQ(EventCounts(), (std::pair<uint64_t, uint64_t>{3, 0}));

  // And to the version folder once more, with a new scan in each version:
  // only the watched one is sent, the classic entry stays as it was.
  Scan(retailDir(), "00000000000000a3",
       {.item = kRetailItem, .hash = "a300000000000003", .house = "Eastwind_Horde", .ruleset = "PvP"});
  Scan(classicDir(), "00000000000000c3",
       {.item = kClassicItem, .hash = "c300000000000003", .house = "Stonemaul_Alliance", .ruleset = "PvE"});
  SetWoWRoot(retailDir());
  records = RunOnce();
  EXPECT_THAT(WithMsg(records, "events upload accepted"), ::testing::ElementsAre(GlobMatches(Accepted(kAccount))));
  EXPECT_THAT(StateEntries(),
              UnorderedElementsAre(std::string(kAccount) + "=" + std::string(kAccount) + "=" + retailFile,
                                   classicKey + "=" + classic + "=" + classicFile));
  EXPECT_EQ(EventCounts(), (std::pair<uint64_t, uint64_t>{4, 0}));
}

}  // namespace
}  // namespace app
