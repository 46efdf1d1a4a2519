#include "internal/lifecycle/fatal.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/paths.h"
#include "internal/testing/testing.h"

namespace lifecycle {
namespace {

#if GTEST_HAS_DEATH_TEST
TEST(FatalDeathTest, ExceptionEscapingAThreadIsReportedWithExitCode2) {
  EXPECT_EXIT(
      {
        installFatalHandlers();
        std::thread([] { throw std::runtime_error("boom in market task"); }).join();
      },
      testing::ExitedWithCode(2), "^FATAL: unhandled panic in ambervale-watcher: boom in market task\n.+");
}

// The background build has no standard error: while a log file is set, the
// report also goes there as one record.
TEST(FatalDeathTest, ReportIsAlsoARecordInTheLogFile) {
  // A fixed name: a death test's child runs this test afresh and must write
  // where the parent looks.
  const std::filesystem::path log = std::filesystem::temp_directory_path() / "ambervale-fatal-test.log";
  std::filesystem::remove(log);
  testing_util::WriteFile(log, "{\"msg\":\"earlier record\"}\n");
  EXPECT_EXIT(
      {
        installFatalHandlers();
        setFatalLogFile(base::PathToUTF8(log));
        std::thread([] { throw std::runtime_error("boom \"quoted\""); }).join();
      },
      testing::ExitedWithCode(2), "^FATAL: unhandled panic in ambervale-watcher: boom");
  const std::string text = testing_util::ReadFile(log);
  std::filesystem::remove(log);
  EXPECT_TRUE(text.starts_with("{\"msg\":\"earlier record\"}\n{\"time\":\"")) << text;
  EXPECT_THAT(text,
              testing::HasSubstr(R"("level":"ERROR","msg":"watcher crashed","panic":"boom \"quoted\"","stack":")"));
  EXPECT_TRUE(text.ends_with("\"}\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// What must not outlive the process is taken away after the report.
TEST(FatalDeathTest, CleanupRunsAfterTheReport) {
  EXPECT_EXIT(
      {
        installFatalHandlers();
        setFatalCleanup([] {
          std::fputs("cleanup ran\n", stderr);
          std::fflush(stderr);
        });
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      testing::ExitedWithCode(2),
      testing::AllOf(testing::StartsWith("FATAL: unhandled panic in ambervale-watcher: boom\n"),
                     testing::EndsWith("cleanup ran\n")));
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
TEST(FatalDeathTest, CrashSignalIsReportedWithExitCode2) {
  EXPECT_EXIT(
      {
        installFatalHandlers();
        std::raise(SIGSEGV);
      },
      testing::ExitedWithCode(2), "^FATAL: unhandled panic in ambervale-watcher: signal Segmentation fault\n");
}
#endif
#endif

TEST(FatalTest, StackTraceNamesFrames) {
  std::string trace = stackTrace();
  EXPECT_FALSE(trace.empty());
  EXPECT_NE(trace.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace lifecycle
