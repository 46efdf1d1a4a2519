// The test programs' watchdog: a test that runs for longer than a few
// minutes has hung, and the program is ended there and then with a line
// that names the test. Without it a hang would hold its lane until CTest's
// limit for the whole program, which names only the program.
#include "internal/testing/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/env.h"

namespace testing_util {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLimitVar[] = "AMBERVALE_TEST_TIME_LIMIT";
constexpr int kDefaultLimitSeconds = 180;

int LimitSeconds() {
  const std::optional<std::string> value = base::LookupEnv(kLimitVar);
  if (!value) return kDefaultLimitSeconds;
  const int seconds = std::atoi(value->c_str());
  return seconds > 0 ? seconds : kDefaultLimitSeconds;
}

// What the watchdog watches. It is never freed: its thread runs until the
// process ends, also through the program's own clean-up at exit.
struct Watched {
  std::mutex mu;
  std::condition_variable changed;
  std::string what;  // the running test, or empty between tests
  Clock::time_point since;
  bool started = false;

  void Set(std::string nowRunning) {
    std::lock_guard<std::mutex> lock(mu);
    what = std::move(nowRunning);
    since = Clock::now();
  }

  [[noreturn]] void Watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      changed.wait_for(lock, std::chrono::seconds(1));
      if (what.empty() || Clock::now() - since < limit) continue;
      std::fflush(stdout);
      std::fprintf(stderr, "\nwatchdog: %s has run for more than %lld s; ending the test program\n", what.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::_Exit(124);
    }
  }
};

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(Watched* watched) : watched_(watched) {}

  void OnTestProgramStart(const ::testing::UnitTest&) override {
    // Death tests fork while this thread sleeps; their child never comes
    // back to a test, so it never takes the watched state's lock.
    const std::chrono::seconds limit(LimitSeconds());
    std::lock_guard<std::mutex> lock(watched_->mu);
    if (watched_->started) return;
    watched_->started = true;
    std::thread([watched = watched_, limit] { watched->Watch(limit); }).detach();
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    watched_->Set(std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watched_->Set(""); }
  // Global clean-up and the program's end are watched too.
  void OnTestProgramEnd(const ::testing::UnitTest&) override { watched_->Set("the end of the test program"); }

 private:
  Watched* watched_;
};

}  // namespace

void InstallWatchdog() {
  static Watched* const watched = new Watched;
  static const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(watched));
    return true;
  }();
  (void)installed;
}

}  // namespace testing_util
