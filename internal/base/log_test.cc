#include "internal/base/log.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/testing/testing.h"

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;

// The second argument is in nanoseconds: the instant is 05:47:58.123 UTC.
const Time kFixed = Time::FromUnix(1797227278, 123'000'000);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line without line feed";
    // Without this, start would become npos + 1, which wraps to 0, and the loop would never end.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The part of a record after "time": that the tests compare exactly.
std::string AfterTime(const std::string& line) {
  // The expected time goes through Local() as it does in the logger, so the comparison holds in
  // whatever time zone the test runs.
  const std::string prefix = R"({"time":")" + kFixed.Local().FormatRFC3339Nano() + R"(",)";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  // substr throws when the start lies past the end; the min turns a line shorter than the prefix
  // into an empty result after the failed check.
  return line.substr(std::min(prefix.size(), line.size()));
}

struct Identity {
  uint64_t deviceId = 42;
  std::string deviceName = "Desk";
  std::string privateKey = "secret";
  GroupValue LogValue() const { return {{"device_id", deviceId}, {"device_name", deviceName}}; }
};

TEST(LoggerTest, RecordLayoutAndValueKinds) {
  auto sink = std::make_shared<StringSink>();
  Logger log(sink, Level::kDebug, [] { return kFixed; });
  const std::string name = "Main";
  const std::string_view view = "view";
  log.Info("events upload accepted",
           {{"account", name}, {"upload_id", uint64_t{7}}, {"events_sent", 3}, {"view", view}, {"ctext", "c"}});
  // Integers of different widths end up as int64_t or uint64_t; INT64_MIN and UINT64_MAX show that
  // no digits are lost, as they would be through a double. The last value is 5 ns after the epoch
  // at an offset of 3600 seconds, hence 01:00:00.000000005+01:00.
  log.Warn("kinds", {{"i8", int8_t{-8}},
                     {"u16", uint16_t{65535}},
                     {"i64", INT64_MIN},
                     {"u64", UINT64_MAX},
                     {"long", 5L},
                     {"size", size_t{9}},
                     {"yes", true},
                     {"no", false},
                     {"backoff", seconds(90)},
                     {"wait", milliseconds(500)},
                     {"hour", std::chrono::hours(1)},
                     {"error", Error("read state: permission denied")},
                     {"at", Time::FromUnix(0, 5).In(3600)}});
  log.Error("groups", {Group("identity", {{"device_id", uint64_t{1}}, Group("n", {{"y", 2}})}),
                       {"device", Identity{}},
                       Group("", {{"inlined", 1}}),
                       Group("empty", {}),
                       {"after", "end"}});
  // The line feed in "ctl" must be escaped, or Lines would return more than four records. The byte
  // \xff is not valid UTF-8 and comes out as U+FFFD.
  log.Debug("escapes <&> \"q\"", {{"path", "C:\\Games\\<x>"}, {"ctl", "a\nb\x01\u2028"}, {"bad", "\xff"}});

  const auto lines = Lines(sink->contents());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(AfterTime(lines[0]), R"("level":"INFO","msg":"events upload accepted","account":"Main","upload_id":7,)"
                                 R"("events_sent":3,"view":"view","ctext":"c"})");
  EXPECT_EQ(AfterTime(lines[1]),
            R"("level":"WARN","msg":"kinds","i8":-8,"u16":65535,"i64":-9223372036854775808,)"
            R"("u64":18446744073709551615,"long":5,"size":9,"yes":true,"no":false,)"
            R"("backoff":"1m30s","wait":"500ms","hour":"1h0m0s",)"
            R"("error":"read state: permission denied","at":"1970-01-01T01:00:00.000000005+01:00"})");
  EXPECT_EQ(AfterTime(lines[2]), R"("level":"ERROR","msg":"groups","identity":{"device_id":1,"n":{"y":2}},)"
                                 R"("device":{"device_id":42,"device_name":"Desk"},"inlined":1,"after":"end"})");
  EXPECT_EQ(AfterTime(lines[3]), R"("level":"DEBUG","msg":"escapes <&> \"q\"","path":"C:\\Games\\<x>",)"
                                 R"("ctl":"a\nb\u0001\u2028","bad":"\ufffd"})");
  for (const auto& line : lines) EXPECT_OK(ParseJson(line)) << line;
}

TEST(LoggerTest, TimeIsLocalWithNanoseconds) {
  auto sink = std::make_shared<StringSink>();
  Logger log(sink, Level::kInfo, [] { return kFixed; });
  log.Info("x");
  EXPECT_EQ(sink->contents(),
            R"({"time":")" + kFixed.Local().FormatRFC3339Nano() + R"(","level":"INFO","msg":"x"})" + "\n");
  EXPECT_EQ(Logger::FormatRecord(kFixed.In(-7200), Level::kWarn, "m", nullptr, nullptr),
            R"({"time":"2026-12-14T03:47:58.123-02:00","level":"WARN","msg":"m"})"
            "\n");

  // Without a clock, the record carries the current time.
  auto liveSink = std::make_shared<StringSink>();
  Logger live(liveSink, Level::kInfo);
  const Time before = Time::Now();
  live.Info("now");
  const Time after = Time::Now();
  auto doc = ParseJson(liveSink->contents());
  ASSERT_OK(doc);
  Time logged;
  ASSERT_OK(ReadMember(*doc, "time", logged));
  EXPECT_LE(before, logged);
  EXPECT_LE(logged, after);
  EXPECT_EQ(logged.OffsetSeconds(), Time::Now().Local().OffsetSeconds());
}

TEST(LoggerTest, RecordsStayWithinTheLimit) {
  const std::string huge(1 << 20, 'x');
  const std::string hugeAnswer = "decode market response: invalid JSON; last read: '" + std::string(4 << 20, '7');
  std::vector<Attr> many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("k" + std::to_string(i), std::string(20, 'v'));
  std::vector<Attr> nearLimit = {{"text", std::string(kMaxLogRecordBytes - 200, 'n')}};
  struct Case {
    std::string name;
    std::string msg;
    std::vector<Attr> attrs;
    bool cut;
  };
  const Case cases[] = {
      {"text attribute", "upload failed", {{"account", "Main"}, {"body", huge}, {"after", 1}}, true},
      {"error attribute", "market fetch failed", {{"error", Error(hugeAnswer)}}, true},
      {"nested text", "grouped", {Group("g", {{"body", huge}}), {"body2", huge}}, true},
      {"message", huge, {{"account", "Main"}}, true},
      {"escaped text", "controls", {{"body", std::string(1 << 16, '\x01')}}, true},
      {"too many attributes", "many", many, true},
      {"just below the limit", "fits", nearLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<StringSink>();
    Logger log(sink, Level::kInfo, [] { return kFixed; });
    log.Log(Level::kError, c.msg, c.attrs);
    const std::string line = sink->contents();
    EXPECT_LE(line.size(), kMaxLogRecordBytes);
    ASSERT_TRUE(line.ends_with("}\n"));
    auto doc = ParseJson(line);
    ASSERT_OK(doc);
    EXPECT_EQ((*doc)["level"], "ERROR");
    EXPECT_EQ(FindMember(*doc, "log_record_cut") != nullptr, c.cut);
    if (c.cut) {
      // Texts are cut to an excerpt, or the attributes left out when they
      // are too many.
      EXPECT_TRUE(line.find("bytes left out") != std::string::npos || FindMember(*doc, "k0") == nullptr) << line;
      EXPECT_TRUE(line.ends_with(R"(,"log_record_cut":true})"
                                 "\n"));
      EXPECT_TRUE((*doc)["msg"].get<std::string>().starts_with(c.msg.substr(0, 30)));
    } else {
      EXPECT_EQ(line, Logger::FormatRecord(kFixed.Local(), Level::kError, c.msg, c.attrs.data(),
                                           c.attrs.data() + c.attrs.size()));
      EXPECT_THAT(line, HasSubstr(std::string(kMaxLogRecordBytes - 200, 'n')));
    }
  }
}

TEST(LoggerTest, LevelFilter) {
  struct Case {
    Level min;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::kDebug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::kInfo, {"INFO", "WARN", "ERROR"}},
      {Level::kWarn, {"WARN", "ERROR"}},
      {Level::kError, {"ERROR"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<StringSink>();
    Logger log(sink, c.min, [] { return kFixed; });
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> got;
    for (const auto& line : Lines(sink->contents())) {
      auto doc = ParseJson(line);
      ASSERT_OK(doc);
      // emplace_back returns a reference to the new string, which ReadMember then fills.
      ASSERT_OK(ReadMember(*doc, "level", got.emplace_back()));
    }
    EXPECT_EQ(got, c.want);
    // Levels compare by their numbers and debug is the lowest, so it is enabled only where the
    // minimum is debug itself.
    EXPECT_EQ(log.Enabled(Level::kDebug), c.min == Level::kDebug);
  }
}

// A sink that checks that writes never overlap and that each one is exactly
// one complete line.
class CheckingSink : public Sink {
 public:
  [[nodiscard]] Result<size_t> Write(std::string_view data) override {
    if (inFlight.fetch_add(1) != 0) overlapped = true;
    if (data.empty() || data.back() != '\n' || data.find('\n') != data.size() - 1) {
      partial = true;
    }
    // Copy byte by byte to widen the window in which an unsynchronised
    // writer would be caught.
    for (char c : data) {
      buffer.push_back(c);
      if (c == ',') std::this_thread::yield();
    }
    inFlight.fetch_sub(1);
    return data.size();
  }
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> partial{false};
  std::string buffer;
};

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  auto sink = std::make_shared<CheckingSink>();
  Logger log(sink, Level::kInfo);
  constexpr int kThreads = 6, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) {
        log.Info("record", {{"thread", t}, {"i", i}, {"pad", std::string(50, static_cast<char>('a' + t))}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sink->overlapped);
  EXPECT_FALSE(sink->partial);
  const auto lines = Lines(sink->buffer);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto doc = ParseJson(line);
    ASSERT_OK(doc) << line;
    int t = -1, i = -1;
    ASSERT_OK(ReadMember(*doc, "thread", t));
    ASSERT_OK(ReadMember(*doc, "i", i));
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++);  // each thread's records in its own order
  }
}

TEST(LoggerTest, FileSinkWritesThroughStdio) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("log.jsonl");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  {
    // The sink does not own the stream, so the block ends the logger first and the test closes the
    // file itself.
    Logger log(std::make_shared<FileSink>(f), Level::kInfo, [] { return kFixed; });
    log.Info("one", {{"n", 1}});
    log.Warn("two");
    // Flushed after every record: the file holds both lines before closing.
    const std::string text = testing_util::ReadFile(path);
    ASSERT_EQ(Lines(text).size(), 2u);
    EXPECT_EQ(AfterTime(Lines(text)[0]), R"("level":"INFO","msg":"one","n":1})");
  }
  std::fclose(f);

  // A stream that cannot be written reports an error, which the logger
  // swallows.
  FILE* ro = std::fopen(path.c_str(), "rb");
  ASSERT_NE(ro, nullptr);
  FileSink bad(ro);
  // A stream opened for reading rejects the write. The logger call below has no result to check;
  // it only has to return normally.
  EXPECT_FALSE(bad.Write("x\n").has_value());
  Logger quiet(std::make_shared<FileSink>(ro), Level::kInfo);
  quiet.Info("lost");
  std::fclose(ro);
}

TEST(LoggerTest, StreamSinkFlushesEachRecord) {
  std::ostringstream out;
  Logger log(std::make_shared<StreamSink>(out), Level::kInfo, [] { return kFixed; });
  log.Info("one", {{"n", 1}});
  log.Error("two");
  ASSERT_EQ(Lines(out.str()).size(), 2u);
  EXPECT_EQ(AfterTime(Lines(out.str())[1]), R"("level":"ERROR","msg":"two"})");

  // A stream that fails reports an error and stays usable afterwards.
  std::ostringstream broken;
  // With badbit set, the write has no effect and the sink returns an error. fail() is true for
  // badbit too, so the last check shows that the sink has reset the state.
  broken.setstate(std::ios::badbit);
  StreamSink bad(broken);
  EXPECT_FALSE(bad.Write("x\n").has_value());
  EXPECT_FALSE(broken.fail());
}

TEST(LoggerTest, DefaultLoggerIsShared) {
  auto a = DefaultLogger();
  auto b = DefaultLogger();
  ASSERT_NE(a, nullptr);
  // Compares the pointers: both calls must return the same Logger, not two with equal settings.
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->Enabled(Level::kInfo));
  EXPECT_FALSE(a->Enabled(Level::kDebug));
}

}  // namespace
}  // namespace base
