// The runner when the disk refuses its writes: a full disk, a read-only one
// (both a real tmpfs, see testing_util::SmallDisk) and a folder of another
// user on a thread where permission bits bind even root (see
// testing_util::WithoutAccessOverride). Each write failure is logged, the old
// file stays whole, no temporary file is left, and the next poll writes once
// the fault is gone.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/localfiles/state.h"
#include "internal/runner/runner_fixture_test.h"
#include "internal/testing/faults.h"
#include "internal/testing/logrecords.h"
#include "internal/testing/testing.h"

namespace runner {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_util::GlobMatches;
using testing_util::Q;
using testing_util::Rec;
using testing_util::SmallDisk;
using testing_util::WriteFault;

constexpr uint64_t kDiskBytes = 1 << 20;

struct FaultCase {
  std::string name;
  WriteFault fault;
  std::string cause;  // the end of the logged error
};

// The records among `records` whose message is msg.
std::vector<std::string> Only(const std::vector<std::string>& records, std::string_view msg) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    if (r.find(fmt::format(R"("msg":{})", Q(msg))) != std::string::npos) out.push_back(r);
  }
  return out;
}

using RunnerFaultsTest = RunnerTest;

const std::vector<FaultCase>& StateFaults() {
  static const std::vector<FaultCase> cases = {
      {"disk full", WriteFault::kDiskFull, "No space left on device"},
      {"read-only", WriteFault::kReadOnly, "Read-only file system"},
      // restrictDirPermissions fails first: only the owner may set a folder's mode.
      {"another user's folder", WriteFault::kAccessDenied, "Operation not permitted"},
  };
  return cases;
}

TEST_F(RunnerFaultsTest, StateFileWriteFailsAndRecovers) {
  for (const FaultCase& c : StateFaults()) {
    SCOPED_TRACE(c.name);
    auto disk = SmallDisk::Mount(kDiskBytes);
    SKIP_IF_FAULT_UNAVAILABLE(disk);
    ASSERT_OK(disk);
    World world;
    const uint32_t item = NewItemID();
    auto events = [&](int n) {
      SV sv{.marker = fmt::format("00000000000000b{}", n)};
      for (int i = 1; i <= n; ++i) sv.events.push_back({.item = item, .hash = fmt::format("{:016x}", i)});
      return sv;
    };
    world.write("Main", events(1));
    auto runner = NewRunner(world);
    runner->StatePath = (*disk)->Join("state/state.json");
    const fs::path stateDir = fs::path(runner->StatePath).parent_path();
    ASSERT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
    const std::string before = testing_util::ReadFile(runner->StatePath);

    // The game recorded another event; the upload is accepted, the save fails.
    world.write("Main", events(2));
    base::Status started = testing_util::StartFault(c.fault, **disk, stateDir);
    SKIP_IF_FAULT_UNAVAILABLE(started);
    ASSERT_OK(started);
    Records();
    PollSummary summary;
    EXPECT_OK(testing_util::UnderFault(c.fault, [&] { summary = runner->PollOnce(base::Context::Background()); }));
    EXPECT_EQ(summary, (PollSummary{.AccountsFound = 1, .EventsUploaded = 1}));
    const std::vector<std::string> records = Records();
    EXPECT_THAT(Only(records, "persist state after events upload failed"),
                ElementsAre(GlobMatches(Rec("ERROR", "persist state after events upload failed",
                                            {{"account", Q("Main")}, {"error", Q("<*>" + c.cause)}}))));
    EXPECT_THAT(Only(records, "events upload accepted"), ElementsAre(GlobMatches("<*>")));
    EXPECT_EQ(testing_util::ReadFile(runner->StatePath), before);
    EXPECT_THAT(testing_util::AtomicTempFiles(stateDir), IsEmpty());

    // Once the fault is gone, the next cycle saves the whole in-memory
    // record, even with nothing to upload: a watcher stopped now would not
    // send the accepted upload again.
    ASSERT_OK(testing_util::EndFault(c.fault, **disk, stateDir));
    EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 0);
    EXPECT_THAT(
        RecordsOf("state saved after an earlier failure"),
        ElementsAre(Rec("INFO", "state saved after an earlier failure", {{"state_path", Q(runner->StatePath)}})));
    localfiles::Loaded<std::shared_ptr<localfiles::PersistedState>> saved = localfiles::LoadState(runner->StatePath);
    ASSERT_OK(saved.record);
    EXPECT_EQ((*saved.record)->Accounts, runner->State->Accounts);
    EXPECT_EQ((*saved.record)->Accounts.at("main").UploadState.LastMarker.ContentHash, "00000000000000b2");
    EXPECT_THAT(testing_util::AtomicTempFiles(stateDir), IsEmpty());
    // Saved once: the next cycle has nothing to retry.
    runner->PollOnce(base::Context::Background());
    EXPECT_THAT(RecordsOf("state saved after an earlier failure"), IsEmpty());
  }
}

// The writes into an account's SavedVariables file.
enum class Write { kNameGaps, kMarket };

const std::vector<FaultCase>& SavedVariablesFaults() {
  static const std::vector<FaultCase> cases = {
      {"disk full", WriteFault::kDiskFull, "No space left on device"},
      {"read-only", WriteFault::kReadOnly, "Read-only file system"},
      {"another user's folder", WriteFault::kAccessDenied, "Permission denied"},
  };
  return cases;
}

TEST_F(RunnerFaultsTest, SavedVariablesWriteFailsAndRecovers) {
  for (Write write : {Write::kNameGaps, Write::kMarket}) {
    for (const FaultCase& c : SavedVariablesFaults()) {
      SCOPED_TRACE(fmt::format("{}, {}", write == Write::kNameGaps ? "name gaps" : "market", c.name));
      auto disk = SmallDisk::Mount(kDiskBytes);
      SKIP_IF_FAULT_UNAVAILABLE(disk);
      ASSERT_OK(disk);
      World world;
      world.rootDir = (*disk)->Join("wow");
      const uint32_t item = NewItemID();
      const std::string path = world.write("Main", {.events = {{.item = item, .hash = "1111111111111111"}}});
      const fs::path folder = fs::path(path).parent_path();
      const std::string before = testing_util::ReadFile(path);
      auto runner = NewRunner(world);
      const std::string gapsAnswer = fmt::format(R"({{"accepted":true,"upload_id":8,"name_gaps":[{}]}})", item);
      std::vector<std::string> failures;  // the last cycle's records of a failed write
      // One cycle of the write's loop: its count of files written.
      auto cycle = [&]() -> int64_t {
        if (write == Write::kNameGaps) {
          Script({{"endpoint", "upload"}, {"status", 200}, {"body", gapsAnswer}});
          EXPECT_EQ(runner->PollOnce(base::Context::Background()).EventsUploaded, 1);
          const std::vector<std::string> records = Records();
          failures = Only(records, "write name gaps to SV failed (will self-heal on next upload)");
          return static_cast<int64_t>(Only(records, "updated item_name_gaps in SavedVariables").size());
        }
        Script({{"endpoint", "market"}, {"status", 200}, {"body", MarketBody(1765699000)}});
        const int64_t written = runner->MarketOnce(base::Context::Background()).Written;
        failures = Only(Records(), "market write skipped (file untouched)");
        return written;
      };
      const std::string failure = write == Write::kNameGaps
                                      ? Rec("WARN", "write name gaps to SV failed (will self-heal on next upload)",
                                            {{"account", Q("Main")}, {"path", Q(path)}, {"error", Q("<*>" + c.cause)}})
                                      : Rec("WARN", "market write skipped (file untouched)",
                                            {{"account", Q("Main")},
                                             {"path", Q(path)},
                                             {"house_id", Q("Eastwind_Horde")},
                                             {"error", Q("<*>" + c.cause)}});

      base::Status started = testing_util::StartFault(c.fault, **disk, folder);
      SKIP_IF_FAULT_UNAVAILABLE(started);
      ASSERT_OK(started);
      Records();
      int64_t written = -1;
      EXPECT_OK(testing_util::UnderFault(c.fault, [&] { written = cycle(); }));
      EXPECT_EQ(written, 0);
      EXPECT_THAT(failures, ElementsAre(GlobMatches(failure)));
      EXPECT_EQ(testing_util::ReadFile(path), before);
      EXPECT_THAT(testing_util::AtomicTempFiles(folder), IsEmpty());

      // Once the fault is gone, the next upload (of a new event) or market
      // cycle writes the file.
      ASSERT_OK(testing_util::EndFault(c.fault, **disk, folder));
      if (write == Write::kNameGaps) {
        world.write("Main", {.marker = "00000000000000a2",
                             .events = {{.item = item, .hash = "1111111111111111"},
                                        {.item = item, .hash = "2222222222222222"}}});
      }
      EXPECT_EQ(cycle(), 1);
      EXPECT_THAT(failures, IsEmpty());
      if (write == Write::kNameGaps) {
        EXPECT_THAT(ParseFile(path).ItemNameGaps, ElementsAre(item));
      } else {
        EXPECT_TRUE(lua::Get(ParseFile(path).RawRoot, "market_data").has_value());
      }
      EXPECT_THAT(testing_util::AtomicTempFiles(folder), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace runner
