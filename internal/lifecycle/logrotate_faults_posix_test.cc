// The log file when its folder refuses writes: a full disk, a read-only one
// (a real tmpfs, see testing_util::SmallDisk) and a folder of another user
// (testing_util::WithoutAccessOverride). The failed write or rotation
// returns its error, the records written before stay whole, and the writer
// goes on, rotating when due, once the fault is gone.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/lifecycle/logrotate.h"
#include "internal/testing/faults.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_util::ReadFile;
using testing_util::SmallDisk;
using testing_util::WriteFault;

std::string Record(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

TEST(LogFaultsTest, FailedWritesKeepTheLogWholeAndRecover) {
  struct Case {
    std::string name;
    WriteFault fault;
    size_t recordBytes;     // of the record written during the fault
    std::string wantStart;  // of the error; <log> stands for the log's path
    std::string cause;      // the end of the error
    bool rotates;           // the record written during the fault is due to rotate the log
  };
  const std::vector<Case> cases = {
      // The log file's last page has room for part of a large record.
      {"disk full", WriteFault::kDiskFull, 6000, "write <log>: ", "No space left on device", false},
      {"disk full at rotation", WriteFault::kDiskFull, 100, "write <log>: ", "No space left on device", true},
      // The log is moved first: no backup is touched when it cannot be.
      {"read-only at rotation", WriteFault::kReadOnly, 100, "rotate <log> -> <log>.1: ", "Read-only file system", true},
      {"another user's folder at rotation", WriteFault::kAccessDenied, 100,
       "rotate <log> -> <log>.1: ", "Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = SmallDisk::Mount(1 << 20);
    SKIP_IF_FAULT_UNAVAILABLE(disk);
    ASSERT_OK(disk);
    const fs::path folder = (*disk)->Join("logs");
    const std::string log = (folder / "watcher.log").string();
    const std::string first = Record('a', 50);
    auto w = newRotatingFileWriter(log, c.rotates ? 120 : 1 << 20, 2);
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(first));

    base::Status started = testing_util::StartFault(c.fault, **disk, folder);
    SKIP_IF_FAULT_UNAVAILABLE(started);
    ASSERT_OK(started);
    base::Result<size_t> n = 0;
    EXPECT_OK(testing_util::UnderFault(c.fault, [&] { n = (*w)->Write(Record('b', c.recordBytes)); }));
    std::string wantStart = c.wantStart;
    for (size_t at; (at = wantStart.find("<log>")) != std::string::npos;) wantStart.replace(at, 5, log);
    ASSERT_FALSE(n);
    EXPECT_THAT(n.error().message(), AllOf(StartsWith(wantStart), EndsWith(c.cause)));
    // What was logged before is whole, in the log or its first backup, and
    // nothing of the failed record is there.
    const std::string backup = log + ".1";
    EXPECT_EQ((fs::exists(backup) ? ReadFile(backup) : "") + (fs::exists(log) ? ReadFile(log) : ""), first);
    EXPECT_THAT(testing_util::AtomicTempFiles(folder), IsEmpty());

    ASSERT_OK(testing_util::EndFault(c.fault, **disk, folder));
    const std::string next = Record('c', 100);
    ASSERT_OK((*w)->Write(next));
    if (c.rotates) {
      EXPECT_EQ(ReadFile(backup), first);
      EXPECT_EQ(ReadFile(log), next);
    } else {
      EXPECT_EQ(ReadFile(log), first + next);
    }
    ASSERT_OK((*w)->Close());
  }
}

}  // namespace
}  // namespace lifecycle
