// The shutdown signals: queued while subscribed, default handling after.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/lifecycle/shutdown.h"

namespace lifecycle {
namespace {

TEST(ShutdownSignalsTest, SignalsAreNamedQueuedAndReleased) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &before), 0);
  {
    auto subscribed = ShutdownSignals::Subscribe();
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error().message();
    auto& signals = **subscribed;
    // One subscription at a time.
    EXPECT_FALSE(ShutdownSignals::Subscribe().has_value());

    const base::Context ctx = base::Context::Background();
    struct Case {
      int sig;
      const char* name;
    } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
    for (const auto& c : cases) {
      ASSERT_EQ(kill(getpid(), c.sig), 0);  // the process survives it
      EXPECT_EQ(signals.Wait(ctx), c.name);
    }
    // The queue holds two; a third waiting signal is dropped.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_EQ(signals.Wait(ctx), "interrupt");
    EXPECT_EQ(signals.Wait(ctx), "interrupt");
    const base::Context later = ctx.WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      later.Cancel();
    });
    EXPECT_EQ(signals.Wait(later), std::nullopt);
    canceller.join();
  }
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // A new subscription starts with an empty queue.
  auto again = ShutdownSignals::Subscribe();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_EQ((*again)->Wait(ended), std::nullopt);
}

TEST(ShutdownSignalsTest, SignalsInheritedAsIgnoredStayIgnored) {
  struct Case {
    int ignored;
    bool stays;  // a stop request cannot be ignored this way
  } cases[] = {{SIGHUP, true}, {SIGINT, true}, {SIGTERM, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignored);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(c.ignored, &ignore, &before), 0);
    {
      auto subscribed = ShutdownSignals::Subscribe();
      ASSERT_TRUE(subscribed.has_value()) << subscribed.error().message();
      const int other = c.ignored == SIGTERM ? SIGINT : SIGTERM;
      ASSERT_EQ(kill(getpid(), c.ignored), 0);
      ASSERT_EQ(kill(getpid(), other), 0);
      const base::Context ctx = base::Context::Background();
      if (c.stays) {
        EXPECT_EQ((*subscribed)->Wait(ctx), "terminated");  // the ignored one never arrived
      } else {
        EXPECT_EQ((*subscribed)->Wait(ctx), "terminated");
        EXPECT_EQ((*subscribed)->Wait(ctx), "interrupt");
      }
      struct sigaction during {};
      ASSERT_EQ(sigaction(c.ignored, nullptr, &during), 0);
      EXPECT_EQ(during.sa_handler == SIG_IGN, c.stays);
    }
    struct sigaction after {};
    ASSERT_EQ(sigaction(c.ignored, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, SIG_IGN);  // put back as it was found
  }
}

TEST(ShutdownSignalsTest, CancellationWakesAWaitingTask) {
  auto subscribed = ShutdownSignals::Subscribe();
  ASSERT_TRUE(subscribed.has_value()) << subscribed.error().message();
  const base::Context ctx = base::Context::Background().WithCancel();
  std::optional<std::string> got = "unset";
  std::thread waiter([&] { got = (*subscribed)->Wait(ctx); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ctx.Cancel();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace lifecycle
