/*
 * Exercises cancellation, deadlines, sleeping and callback registration on trees of contexts. The
 * tests derive children from Context::Background(), end a node by Cancel or by a timeout, and then
 * check which relatives ended and with which sentinel error. Where threads take part, promises,
 * futures and joins order the steps instead of timed pauses. The hour-long sleeps must be cut
 * short, so a lost wake-up shows as a hang rather than as a failed expectation.
 */
#include "internal/base/context.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Done and Err must agree, and the error must be `want` by identity. `!st` is tested first because
// error() may be called only on a status that holds no value.
bool EndedWith(const Context& ctx, const Error& want) {
  const Status st = ctx.Err();
  return ctx.Done() && !st && st.error().Is(want);
}

TEST(ContextTest, SentinelsAreStableAndSurviveWrapping) {
  EXPECT_EQ(ErrCanceled(), ErrCanceled());
  EXPECT_EQ(ErrCanceled().message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_FALSE(ErrCanceled().Is(ErrDeadlineExceeded()));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(Error("context canceled").Is(ErrCanceled()));

  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  // Each Wrapf puts its text in front of the cause's, so the outermost context comes first. Is
  // then walks down two causes to reach the sentinel.
  Error wrapped = Wrapf(Wrapf(ctx.Err().error(), "upload request failed"), "poll {}", "main");
  EXPECT_EQ(wrapped.message(), "poll main: upload request failed: context canceled");
  EXPECT_TRUE(wrapped.Is(ErrCanceled()));
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  int calls = 0;
  CancelRegistration reg = bg.OnCancel([&] { ++calls; });
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().has_value());  // Ok: it runs
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.Sleep(nanoseconds(1)));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Context().Done());  // default-constructed is the background
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithCancel();
  // Shares only the parent with child, so it shows that a cancellation does not cross into another
  // branch.
  Context sibling = parent.WithCancel();

  child.Cancel();
  EXPECT_TRUE(EndedWith(child, ErrCanceled()));
  EXPECT_TRUE(EndedWith(grandchild, ErrCanceled()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  Context copy = parent;  // copies share the context
  copy.Cancel();
  EXPECT_TRUE(EndedWith(parent, ErrCanceled()));
  EXPECT_TRUE(EndedWith(sibling, ErrCanceled()));
  parent.Cancel();  // again: harmless
  EXPECT_TRUE(EndedWith(parent, ErrCanceled()));

  // A child of an ended context starts ended, with the parent's error.
  EXPECT_TRUE(EndedWith(parent.WithCancel(), ErrCanceled()));
  // The parent's end counts at once; the child's own one-hour timeout plays no part.
  EXPECT_TRUE(EndedWith(parent.WithTimeout(hours(1)), ErrCanceled()));
}

TEST(ContextTest, DroppedChildrenDoNotBreakTheParent) {
  Context parent = Context::Background().WithCancel();
  // Each pass drops both contexts while parent still runs. The later Cancel has to cope with 200
  // dropped descendants and still reach kept.
  for (int i = 0; i < 100; ++i) {
    Context child = parent.WithCancel();
    Context timed = child.WithTimeout(hours(1));
  }
  Context kept = parent.WithCancel();
  parent.Cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(ContextTest, SleepReturnsTrueWhenTheTimePasses) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_TRUE(ctx.Sleep(nanoseconds(1)));
  EXPECT_TRUE(ctx.Sleep(Duration(0)));
  // Zero and negative spans count as already passed, so a running context gives true. Once the
  // context has ended, even a zero span gives false.
  EXPECT_TRUE(ctx.Sleep(-milliseconds(5)));
  ctx.Cancel();
  EXPECT_FALSE(ctx.Sleep(hours(1)));  // ended before the call
  EXPECT_FALSE(ctx.Sleep(Duration(0)));
}

TEST(ContextTest, CancelFromAnotherThreadWakesSleepers) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  std::vector<std::future<bool>> sleepers;
  for (const Context& ctx : {parent, child, child.WithTimeout(hours(2))}) {
    // The listed contexts, one of them a temporary, go away with the loop, so each lambda holds
    // its own copy.
    sleepers.push_back(std::async(std::launch::async, [ctx] { return ctx.Sleep(hours(1)); }));
    // Adding Duration::max() to a positive clock reading would overflow, so this covers a wait
    // without a representable end.
    sleepers.push_back(std::async(std::launch::async, [ctx] { return ctx.Sleep(Duration::max()); }));
  }
  // A sleeper may enter Sleep before or after this Cancel; both orders must yield false.
  std::thread canceller([parent] { parent.Cancel(); });
  for (auto& s : sleepers) EXPECT_FALSE(s.get());
  canceller.join();
}

TEST(ContextTest, DeadlinePassing) {
  Context ctx = Context::Background().WithTimeout(milliseconds(1));
  ASSERT_TRUE(ctx.Deadline().has_value());
  Context child = ctx.WithCancel();
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  // Declared before reg and so destroyed after it, because the registered callback refers to this
  // promise.
  std::promise<void> fired;
  CancelRegistration reg = child.OnCancel([&] { fired.set_value(); });
  EXPECT_FALSE(child.Sleep(hours(1)));  // woken by the deadline
  // Waking from Sleep does not prove that the callback has run, so the test waits for it
  // separately.
  fired.get_future().wait();
  EXPECT_TRUE(EndedWith(ctx, ErrDeadlineExceeded()));
  EXPECT_TRUE(EndedWith(child, ErrDeadlineExceeded()));

  // A deadline in the past ends the context at once.
  EXPECT_TRUE(EndedWith(Context::Background().WithTimeout(-milliseconds(1)), ErrDeadlineExceeded()));
  EXPECT_TRUE(EndedWith(Context::Background().WithTimeout(Duration(0)), ErrDeadlineExceeded()));
}

TEST(ContextTest, DeadlinesNest) {
  Context outer = Context::Background().WithTimeout(hours(1));
  Context later = outer.WithTimeout(hours(2));
  EXPECT_EQ(later.Deadline(), outer.Deadline());  // the earlier one counts
  Context sooner = outer.WithTimeout(hours(0) + milliseconds(1));
  // Compares only the two time points, so it does not matter whether sooner has already expired.
  EXPECT_LT(*sooner.Deadline(), *outer.Deadline());
  // A timeout too long to represent gives a context without a deadline, not one that has wrapped
  // into the past.
  EXPECT_FALSE(Context::Background().WithTimeout(Duration::max()).Deadline().has_value());

  // Cancel on a context with a deadline reports cancellation.
  outer.Cancel();
  EXPECT_TRUE(EndedWith(outer, ErrCanceled()));
  EXPECT_TRUE(EndedWith(later, ErrCanceled()));
}

TEST(ContextTest, OnCancelRunsOnce) {
  Context parent = Context::Background().WithCancel();
  Context ctx = parent.WithCancel();
  std::atomic<int> calls{0}, droppedCalls{0};
  CancelRegistration reg = ctx.OnCancel([&] { ++calls; });
  CancelRegistration dropped = ctx.OnCancel([&] { ++droppedCalls; });
  dropped.Reset();
  // The registration moves to the new handle; the emptied one must neither withdraw the callback
  // nor make it run twice.
  CancelRegistration moved = std::move(reg);

  parent.Cancel();
  // ctx has already ended through parent, so this must not run the callback again and calls stays
  // at 1.
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(droppedCalls.load(), 0);

  // On an ended context the callback runs at once.
  int late = 0;
  // A plain int is enough, since the callback runs on this thread before OnCancel returns.
  CancelRegistration lateReg = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, CallbacksMayUseContextsAndTheirOwnRegistration) {
  Context a = Context::Background().WithCancel();
  Context b = Context::Background().WithCancel();
  CancelRegistration chain = a.OnCancel([b] { b.Cancel(); });
  // Declared empty first so that the lambda can refer to it; the assignment fills it before
  // a.Cancel() sets off the chain.
  CancelRegistration self;
  bool sawDone = false;
  self = b.OnCancel([&] {
    sawDone = b.Done();
    self.Reset();  // from inside the callback: returns at once
  });
  a.Cancel();
  EXPECT_TRUE(b.Done());
  EXPECT_TRUE(sawDone);
}

TEST(ContextTest, ResetWaitsForARunningCallback) {
  Context ctx = Context::Background().WithCancel();
  std::promise<void> started, release;
  std::shared_future<void> releaseFuture = release.get_future().share();
  std::atomic<bool> finished{false};
  // Blocks until release is set, which holds the callback in its running state. finished is set
  // last, so true proves that the callback got to its end.
  CancelRegistration reg = ctx.OnCancel([&] {
    started.set_value();
    releaseFuture.wait();
    finished = true;
  });
  std::thread canceller([ctx] { ctx.Cancel(); });
  started.get_future().wait();
  // The callback is running on the canceller thread. Reset from a third
  // thread must not return before it has finished.
  auto resetter = std::async(std::launch::async, [&] {
    reg.Reset();
    return finished.load();
  });
  // Reset may be entered before or after this; either way finished must be true when it returns.
  release.set_value();
  EXPECT_TRUE(resetter.get());
  canceller.join();
}

TEST(ContextTest, ConcurrentUse) {
  Context root = Context::Background().WithCancel();
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  // Sized in advance, so the vector never reallocates under the threads. Each thread writes only
  // its own slot, and the main thread reads them after the joins.
  std::vector<Context> leaves(8);
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Context mine = root.WithCancel();
      for (int i = 0; i < 200; ++i) {
        Context child = mine.WithTimeout(hours(1));
        CancelRegistration reg = child.OnCancel([&] { ++callbacks; });
        if (i % 2 == 0) child.Cancel();
      }
      leaves[t] = mine.WithCancel();
      CancelRegistration keep = leaves[t].OnCancel([&] { ++callbacks; });
      // If root was cancelled earlier, the new leaf starts ended and this returns at once, so no
      // worker is left waiting.
      leaves[t].Sleep(hours(1));  // until root is cancelled
    });
  }
  // Cancel while the workers are busy; each of them then ends its wait.
  root.Cancel();
  for (auto& th : threads) th.join();
  for (const Context& leaf : leaves) EXPECT_TRUE(EndedWith(leaf, ErrCanceled()));
  // A lower bound: 8 threads each cancel a child on the 100 even passes out of 200. The
  // cancellation of root may add further calls.
  EXPECT_GE(callbacks.load(), 8 * 100);
}

}  // namespace
}  // namespace base
