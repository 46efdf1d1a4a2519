#include "internal/lifecycle/fatal.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace app {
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
}  // namespace app
