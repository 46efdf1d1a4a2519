/*
 * Runs the rotating log writer, the tee sink and the last-record readers against real files in a
 * temporary directory per test. The rotation table opens a writer on prepared files, writes
 * records of known size, closes it and compares the whole directory. Further tests block a
 * rotation by putting a non-empty directory where a rename must land, then check that the log and
 * its backups survive. The tee tests use in-memory and failing sinks to pin down whose result is
 * returned. The last table feeds log text to the timestamp and message readers, which share one
 * search from the end of the file.
 */
#include "internal/lifecycle/logrotate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

using testing_util::ListDir;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

// A record of exactly n bytes including its newline, so Record('a', 40) is 39 letters and a line
// end. n must be at least 1, since n - 1 is unsigned.
std::string Record(char c, size_t n) { return std::string(n - 1, c) + "\n"; }

struct RotationCase {
  std::string name;
  int64_t maxBytes;
  // Passed on as it is, so a negative value exercises the clamp to 0 in newRotatingFileWriter.
  int maxBackups;
  // Files present before the writer opens (name -> contents).
  std::vector<std::pair<std::string, std::string>> before;
  // Each entry is one Write call, and so one unit that rotation may not split.
  std::vector<std::string> writes;
  // Every file of the directory afterwards (name -> contents).
  std::vector<std::pair<std::string, std::string>> after;
};

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, FilesAfterWrites) {
  const RotationCase& c = GetParam();
  TempDir dir;
  for (const auto& [name, data] : c.before) WriteFile(dir.path() / name, data);
  auto w = newRotatingFileWriter(dir.Join("watcher.log"), c.maxBytes, c.maxBackups);
  ASSERT_OK(w);
  for (const std::string& rec : c.writes) {
    auto n = (*w)->Write(rec);
    ASSERT_OK(n);
    EXPECT_EQ(*n, rec.size());
  }
  ASSERT_OK((*w)->Close());
  std::vector<std::string> names;
  for (const auto& [name, data] : c.after) names.push_back(name);
  std::sort(names.begin(), names.end());
  // Compares the full listing, not just the expected files, so a leftover "watcher.log.rotating"
  // or a backup that should have been dropped fails the case.
  EXPECT_EQ(ListDir(dir.path()), names);
  for (const auto& [name, data] : c.after) EXPECT_EQ(ReadFile(dir.path() / name), data) << name;
}

// Each is 40 bytes, so a limit of 50 holds one record and limits of 80 or 100 hold two.
const std::string kA = Record('a', 40), kB = Record('b', 40), kC = Record('c', 40), kD = Record('d', 40);

// The writer rotates when size_ > 0 and size_ plus the record exceeds the limit. With 100, the
// third record makes 80 + 40 = 120 and rotates; with 80, 40 + 40 is not over. With 30, kA goes
// into the empty file although it is too long, and kB then rotates. The 150-byte file is left
// alone on open and moved by the first write. In the default-limit case 5242840 + 40 reaches
// 5242880 exactly, so kA still fits and kB rotates.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotationTest,
    ::testing::Values(
        RotationCase{
            "ThirdRecordStartsNewFile", 100, 4, {}, {kA, kB, kC}, {{"watcher.log", kC}, {"watcher.log.1", kA + kB}}},
        RotationCase{"ExactlyAtLimitDoesNotRotate", 80, 4, {}, {kA, kB}, {{"watcher.log", kA + kB}}},
        RotationCase{"RecordLongerThanLimitWrittenWholeIntoEmptyFile",
                     30,
                     4,
                     {},
                     {kA, kB},
                     {{"watcher.log", kB}, {"watcher.log.1", kA}}},
        RotationCase{"OversizedFileAtStartRotatesOnFirstWriteNotOnOpen",
                     100,
                     2,
                     {{"watcher.log", std::string(150, 'x')}},
                     {kA, kB},
                     {{"watcher.log", kA + kB}, {"watcher.log.1", std::string(150, 'x')}}},
        RotationCase{"OldestBackupDropped",
                     50,
                     2,
                     {{"watcher.log.1", "one"}, {"watcher.log.2", "two"}},
                     {kA, kB, kC},
                     {{"watcher.log", kC}, {"watcher.log.1", kB}, {"watcher.log.2", kA}}},
        RotationCase{
            "GapInBackupsSkipped",
            50,
            4,
            {{"watcher.log.1", "one"}, {"watcher.log.3", "three"}},
            {kA, kB},
            {{"watcher.log", kB}, {"watcher.log.1", kA}, {"watcher.log.2", "one"}, {"watcher.log.4", "three"}}},
        RotationCase{"NegativeBackupsDeleteTheLog",
                     50,
                     -1,
                     {{"watcher.log.1", "untouched"}},
                     {kA, kB, kC},
                     {{"watcher.log", kC}, {"watcher.log.1", "untouched"}}},
        RotationCase{"ZeroLimitIsFiveMebibytes",
                     0,
                     1,
                     {{"watcher.log", std::string(5242880 - 40, 'x')}},
                     {kA, kB},
                     {{"watcher.log", kB}, {"watcher.log.1", std::string(5242880 - 40, 'x') + kA}}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

// Neither "logs" nor "deeper" exists, so opening has to create both levels. The contents are read
// after Sync while the writer still has the file open.
TEST(RotatingFileWriterTest, CreatesMissingDirectoryAndPrivateFile) {
  TempDir dir;
  std::string path = dir.Join("logs/deeper/watcher.log");
  auto w = newRotatingFileWriter(path, 100, 4);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write("x\n"));
  ASSERT_OK((*w)->Sync());
  EXPECT_EQ(ReadFile(path), "x\n");
#ifndef _WIN32
  EXPECT_EQ(base::Stat(path)->mode, 0600u);
#endif
  ASSERT_OK((*w)->Close());
}

// Close leaves the writer usable: the next Write finds no open file and reopens it without
// truncating. The 12 bytes in total stay below the limit of 100, so no rotation interferes with
// the order of the lines.
TEST(RotatingFileWriterTest, CloseThenWriteReopensForAppend) {
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  WriteFile(path, "old\n");
  auto w = newRotatingFileWriter(path, 100, 4);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write("one\n"));
  ASSERT_OK((*w)->Close());
  ASSERT_OK((*w)->Close());  // nothing open: no error
  ASSERT_OK((*w)->Sync());
  ASSERT_OK((*w)->Write("two\n"));
  ASSERT_OK((*w)->Close());
  EXPECT_EQ(ReadFile(path), "old\none\ntwo\n");
}

// The parent directory exists, so the directory check passes and the error comes from opening the
// log itself.
TEST(RotatingFileWriterTest, OpenFailureNamesThePath) {
  TempDir dir;
  std::string path = dir.Join("adir");
  std::filesystem::create_directory(path);  // a directory cannot be opened as the log
  auto w = newRotatingFileWriter(path, 100, 4);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message().starts_with("open log file " + path + ": ")) << w.error().message();
}

// With one backup there is nothing to shift: the log moves aside, the rename onto backup 1 fails,
// and the log is put back under its own name. The failed rotation leaves no file open, so the
// second Write reopens the log, reads its size as 40 again, and fails in the same way because 40 +
// 40 is over 50. Neither kB reaches the disk.
TEST(RotatingFileWriterTest, BlockedRotationFailsEveryWriteAndLosesTheRecord) {
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  // Backup 1 is a non-empty directory: renaming the log onto it fails.
  WriteFile(dir.path() / "watcher.log.1" / "keep", "k");
  auto w = newRotatingFileWriter(path, 50, 1);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write(kA));
  for (int i = 0; i < 2; ++i) {
    auto n = (*w)->Write(kB);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("rotate " + path + " -> " + path + ".1: ")) << n.error().message();
  }
  EXPECT_EQ(ReadFile(path), kA);
}

TEST(RotatingFileWriterTest, LogThatCannotBeMovedKeepsEveryBackup) {
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  const std::vector<std::pair<std::string, std::string>> backups = {
      {"watcher.log.1", "one"}, {"watcher.log.2", "two"}, {"watcher.log.3", "three"}, {"watcher.log.4", "four"}};
  for (const auto& [name, data] : backups) WriteFile(dir.path() / name, data);
  // The place the log is moved to first is a non-empty directory: the log
  // cannot be moved, as on Windows while another program holds it open.
  WriteFile(dir.path() / "watcher.log.rotating" / "keep", "k");
  auto w = newRotatingFileWriter(path, 50, 4);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write(kA));
  // Six failures are more than the four backups, so a rotation that shifted the chain before
  // moving the log would have pushed all of them out by the end. The message names backup 1 as the
  // target although the blocked rename is the one to ".rotating".
  for (int i = 0; i < 6; ++i) {
    auto n = (*w)->Write(kB);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("rotate " + path + " -> " + path + ".1: ")) << n.error().message();
  }
  EXPECT_EQ(ReadFile(path), kA);
  for (const auto& [name, data] : backups) EXPECT_EQ(ReadFile(dir.path() / name), data) << name;

  // Once the log can be moved, the rotation goes on as usual.
  std::filesystem::remove_all(dir.path() / "watcher.log.rotating");
  // The writer has no open file after the failures, so this Write first reopens the log with kA in
  // it and then rotates: "four" is dropped, the other backups move up by one, kA becomes backup 1
  // and kC starts the new log.
  ASSERT_OK((*w)->Write(kC));
  ASSERT_OK((*w)->Close());
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"watcher.log", "watcher.log.1", "watcher.log.2",
                                                           "watcher.log.3", "watcher.log.4"}));
  EXPECT_EQ(ReadFile(path), kC);
  EXPECT_EQ(ReadFile(dir.path() / "watcher.log.1"), kA);
  EXPECT_EQ(ReadFile(dir.path() / "watcher.log.4"), "three");
}

// Backups shift from the highest number down, so 2 -> 3 is the first move and its failure stops
// the loop before backup 1 is touched. By then the log is already aside, and the rotation has to
// rename it back before returning the error. The final listing shows that no ".rotating" file
// stays behind.
TEST(RotatingFileWriterTest, FailedShiftPutsTheLogBack) {
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  WriteFile(dir.path() / "watcher.log.1", "one");
  WriteFile(dir.path() / "watcher.log.2", "two");
  // Backup 3 is a non-empty directory: backup 2 cannot move onto it.
  WriteFile(dir.path() / "watcher.log.3" / "keep", "k");
  auto w = newRotatingFileWriter(path, 50, 3);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write(kA));
  auto n = (*w)->Write(kB);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message().starts_with("rotate " + path + ".2 -> " + path + ".3: ")) << n.error().message();
  EXPECT_EQ(ReadFile(path), kA);
  EXPECT_EQ(ReadFile(dir.path() / "watcher.log.1"), "one");
  EXPECT_EQ(ReadFile(dir.path() / "watcher.log.2"), "two");
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{"watcher.log", "watcher.log.1", "watcher.log.2", "watcher.log.3"}));
}

TEST(RotatingFileWriterTest, ConcurrentLoggersKeepWholeLines) {
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  // Four threads write 50 records of 40 bytes, 8000 bytes in all. A 400-byte file takes exactly
  // ten records, which makes 20 files: the log and 19 backups. The limit of 50 backups is never
  // reached, so nothing is dropped and the total below must match.
  auto w = newRotatingFileWriter(path, 400, 50);
  ASSERT_OK(w);
  std::vector<std::thread> threads;
  for (char c : std::string("abcd")) {
    // The letter is captured by value because the loop variable changes while the threads run; w
    // outlives them, as they are joined below.
    threads.emplace_back([&w, c] {
      for (int i = 0; i < 50; ++i) ASSERT_OK((*w)->Write(Record(c, 40)));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_OK((*w)->Close());
  size_t total = 0;
  for (const std::string& name : ListDir(dir.path())) {
    std::string data = ReadFile(dir.path() / name);
    EXPECT_LE(data.size(), 400u) << name;
    // Records start at multiples of 40 in every file. A slice that mixes letters or lacks its
    // newline means two writes were interleaved or one was split by a rotation.
    for (size_t i = 0; i < data.size(); i += 40) {
      std::string rec = data.substr(i, 40);
      EXPECT_EQ(rec, Record(rec[0], 40)) << name;
    }
    total += data.size();
  }
  EXPECT_EQ(total, 4u * 50u * 40u);
}

// Fails every write with a fixed message, so a test can tell its error from others.
class FailingSink : public base::Sink {
 public:
  [[nodiscard]] base::Result<size_t> Write(std::string_view) override {
    return std::unexpected(base::Errorf("disk full"));
  }
};

// The two string sinks are shared by several tees, so their contents build up from step to step:
// "two" reaches only the console and "three" only the file.
TEST(TeeLogWriterTest, WritesBothAndReportsTheFile) {
  auto file = std::make_shared<base::StringSink>();
  auto console = std::make_shared<base::StringSink>();
  teeLogWriter tee(file, console);
  auto n = tee.Write("line\n");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(file->contents(), "line\n");
  EXPECT_EQ(console->contents(), "line\n");

  // A failing file still gets the console copy, and its error wins.
  teeLogWriter broken(std::make_shared<FailingSink>(), console);
  auto failed = broken.Write("two\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(console->contents(), "line\ntwo\n");

  // A failing console is ignored when there is a file, reported without one.
  teeLogWriter quiet(file, std::make_shared<FailingSink>());
  ASSERT_OK(quiet.Write("three\n"));
  EXPECT_EQ(file->contents(), "line\nthree\n");
  EXPECT_FALSE(teeLogWriter(nullptr, std::make_shared<FailingSink>()).Write("x"));

  // With no sink at all the write counts as done and reports the full length.
  auto none = teeLogWriter(nullptr, nullptr).Write("abc");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 3u);
}

// The limit of 1 MiB keeps the single record from rotating. It also ties writer and reader
// together: the line the logger produces must carry a "time" that readLastLogTimestamp accepts.
TEST(TeeLogWriterTest, LoggerWritesThroughTeeIntoRotatingFile) {
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  auto w = newRotatingFileWriter(path, 1 << 20, 4);
  ASSERT_OK(w);
  auto console = std::make_shared<base::StringSink>();
  base::Logger log(std::make_shared<teeLogWriter>(*w, console), base::Level::kInfo);
  log.Info("watcher started", {{"version", "1"}});
  ASSERT_OK((*w)->Sync());
  EXPECT_EQ(ReadFile(path), console->contents());
  EXPECT_TRUE(readLastLogTimestamp(path).has_value());
  ASSERT_OK((*w)->Close());
}

struct LastLogCase {
  std::string name;
  std::string contents;  // "<missing>" for no file
  // Whether some line in the part that is read has a valid time; when false, both readers must
  // return nullopt.
  bool found;
  std::string want;  // RFC 3339 with nanoseconds, at the line's offset
  std::string msg;   // that record's "msg" (empty without one)
};

class LastLogTest : public ::testing::TestWithParam<LastLogCase> {};

TEST_P(LastLogTest, Finds) {
  const LastLogCase& c = GetParam();
  TempDir dir;
  std::string path = dir.Join("watcher.log");
  if (c.contents != "<missing>") WriteFile(path, c.contents);
  std::optional<base::Time> t = readLastLogTimestamp(path);
  EXPECT_EQ(t.has_value(), c.found);
  if (c.found && t) {
    EXPECT_EQ(t->FormatRFC3339Nano(), c.want);
    EXPECT_EQ(t->OffsetSeconds(), base::Time::ParseRFC3339(c.want)->OffsetSeconds());
  }
  EXPECT_EQ(readLastLogMessage(path).value_or("<none>"), c.found ? c.msg : "<none>");
}

// kLine1 is 05:47:58 in UTC and so earlier than kLine2. NoTrailingNewline puts it last and expects
// it, which shows that position in the file decides, not the latest time.
const std::string kLine1 = R"({"time":"2026-12-14T06:47:58.123+01:00","level":"INFO","msg":"a"})";
const std::string kLine2 = R"({"time":"2026-12-14T07:00:01Z","level":"INFO","msg":"b"})";

// The 20000-byte fillers exceed the 16384 bytes that are read. In OnlyTheTailIsRead they push
// kLine1 out of reach, leaving only a record without a time. In LongLogKeepsLastTime the tail
// begins inside the run of x, and that cut line is never reached because kLine2 already matches
// from the end. A half-written last line fails to parse and is skipped like the other bad ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastLogTest,
    ::testing::Values(
        LastLogCase{"Missing", "<missing>", false, ""}, LastLogCase{"Empty", "", false, ""},
        LastLogCase{"LastLineWins", kLine1 + "\n" + kLine2 + "\n", true, "2026-12-14T07:00:01Z", "b"},
        LastLogCase{"NoTrailingNewline", kLine2 + "\n" + kLine1, true, "2026-12-14T06:47:58.123+01:00", "a"},
        LastLogCase{"LastLineWithoutTime", kLine1 + "\n" + R"({"level":"INFO","msg":"c"})" + "\n", true,
                    "2026-12-14T06:47:58.123+01:00", "a"},
        LastLogCase{"SkipsEmptyBadAndHalfWrittenLines",
                    kLine1 + "\n  \n" + R"({"time":""})" + "\n" + R"({"time":"yesterday"})" + "\n" + R"({"time":7})" +
                        "\n" + "not json\r\n" + R"({"time":"2026-12-14T07:0)",
                    true, "2026-12-14T06:47:58.123+01:00", "a"},
        LastLogCase{"NineDigitFraction", R"({"time":"2026-12-14T06:47:58.123456789-05:30"})", true,
                    "2026-12-14T06:47:58.123456789-05:30"},
        LastLogCase{"NoTimeAnywhere", "{}\n[1]\n", false, ""},
        LastLogCase{"OnlyTheTailIsRead", kLine1 + "\n" + std::string(20000, ' ') + R"({"msg":"c"})" + "\n", false, ""},
        LastLogCase{"LongLogKeepsLastTime", std::string(20000, 'x') + "\n" + kLine1 + "\n" + kLine2 + "\n", true,
                    "2026-12-14T07:00:01Z", "b"}),
    [](const ::testing::TestParamInfo<LastLogCase>& info) { return info.param.name; });

}  // namespace
}  // namespace lifecycle
