// The console control handler's slot and what a console event does.
#include "internal/lifecycle/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lifecycle {
namespace {

// Codes 3 and 4 lie in the gap between the named ones, 7 is just past the last, and 0xFFFFFFFF is
// the largest value the parameter can hold.
TEST(ShutdownHandlerTest, EventNames) {
  struct Case {
    uint32_t event;
    const char* name;
  } cases[] = {{0, "CTRL_C_EVENT"},        {1, "CTRL_BREAK_EVENT"},   {2, "CTRL_CLOSE_EVENT"},
               {3, "CTRL_UNKNOWN_EVENT"},  {4, "CTRL_UNKNOWN_EVENT"}, {5, "CTRL_LOGOFF_EVENT"},
               {6, "CTRL_SHUTDOWN_EVENT"}, {7, "CTRL_UNKNOWN_EVENT"}, {0xFFFFFFFF, "CTRL_UNKNOWN_EVENT"}};
  for (const auto& c : cases) EXPECT_EQ(windowsCtrlEventName(c.event), c.name) << c.event;
}

TEST(ShutdownHandlerTest, EventIsLoggedThenFlushedThenCancels) {
  auto sink = std::make_shared<base::StringSink>();
  auto logger = std::make_shared<base::Logger>(sink, base::Level::kInfo);
  std::vector<std::string> calls;
  // The callbacks refer to this test's locals while the slot is process-wide, so undo has to run
  // before those locals go away.
  auto undo = installPlatformShutdownHandler(
      logger,
      [&] {
        calls.push_back("flush");
        // The record is written before the flush.
        EXPECT_NE(sink->contents().find("received windows control event"), std::string::npos);
      },
      [&] { calls.push_back("cancel"); });

  EXPECT_EQ(windowsCtrlCallback(0), 0);
  // An event code without a name of its own still flushes and cancels; only the logged name
  // differs.
  EXPECT_EQ(windowsCtrlCallback(42), 0);
  EXPECT_THAT(calls, testing::ElementsAre("flush", "cancel", "flush", "cancel"));
  const std::string log = sink->contents();
  EXPECT_THAT(log,
              testing::HasSubstr(R"("level":"WARN","msg":"received windows control event","event":"CTRL_C_EVENT"})"));
  EXPECT_THAT(log, testing::HasSubstr(R"("event":"CTRL_UNKNOWN_EVENT"})"));

  // After the undo an event finds an empty slot.
  undo();
  // Drops the four earlier entries, so that anything found in `calls` afterwards comes from the
  // event sent after the undo.
  calls.clear();
  const std::string before = sink->contents();
  EXPECT_EQ(windowsCtrlCallback(2), 0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(sink->contents(), before);
}

TEST(ShutdownHandlerTest, AbsentPartsAreSkipped) {
  int cancels = 0;
  // Calling an empty std::function throws std::bad_function_call, so reportStopRequest has to test
  // each part before using it. The cancel count shows that it gets past the two absent ones.
  auto undo = installPlatformShutdownHandler(nullptr, nullptr, [&] { ++cancels; });
  EXPECT_EQ(windowsCtrlCallback(1), 0);
  EXPECT_EQ(cancels, 1);
  undo();
  // No handler at all.
  EXPECT_EQ(windowsCtrlCallback(1), 0);
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace lifecycle
