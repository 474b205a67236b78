/*
 * Checks the cancellation tree from the outside: the background root never ends, cancelling
 * reaches descendants but not ancestors, a child of an ended parent starts ended, deadlines pass
 * down and keep their reason, a wait wakes on cancellation from another thread, and deriving and
 * cancelling can run at once from several threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.waitFor(1ms));
}

TEST(Context, CancelEndsChildAndGrandchildrenButNotParent) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  // The grandchild has its own one-hour deadline, yet it ends through the child's cancellation and
  // carries the cancelled reason passed down by end().
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(isCancelled(grandchild.err()));
  // end() returns at once because err is already set, so the reason stays unchanged.
  cancelChild();  // idempotent
  EXPECT_TRUE(isCancelled(child.err()));
  cancelParent();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = withCancel(Context::background());
  cancel();
  // withDeadline reads the parent's err under its lock and ends the child straight away instead of
  // registering it.
  auto [child, cancelChild] = withCancel(parent);
  EXPECT_TRUE(isCancelled(child.err()));
}

TEST(Context, DeadlinePassesToChildrenAndReportsDeadline) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  auto [child, cancelChild] = withTimeout(ctx, 1h);
  // The child's one-hour deadline is later than the inherited 20 ms one, so withDeadline keeps the
  // parent's, and both report the same time point.
  EXPECT_EQ(child.deadline(), ctx.deadline());
  // waitFor sleeps only until the earlier of its own limit and the deadline, about 20 ms, then
  // currentErr notices the deadline and ends the context.
  EXPECT_TRUE(child.waitFor(10s));
  EXPECT_TRUE(isDeadlineExceeded(child.err()));
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
  EXPECT_FALSE(isCancelled(ctx.err()));
  // The context already holds the deadline error, so end() leaves it in place.
  cancel();  // after the deadline, the reason stays
  EXPECT_TRUE(isDeadlineExceeded(ctx.err()));
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(ctx);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  // Cancelling ctx ends its registered child too, whose condition variable wakes this wait.
  EXPECT_TRUE(child.waitFor(30s));
  t.join();
  EXPECT_TRUE(isCancelled(child.err()));
}

TEST(Context, ConcurrentCancelAndDerive) {
  auto [root, cancelRoot] = withCancel(Context::background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, r = root] {
      for (int j = 0; j < 200; ++j) {
        auto [c, cancel] = withCancel(r);
        // With j = 0, 3, …, 198 each thread cancels 67 of its 200 children itself, so the count is
        // above zero however late the root is cancelled.
        if (j % 3 == 0) cancel();
        if (c.done()) ended++;
      }
    });
  }
  threads.emplace_back([c = cancelRoot] {
    std::this_thread::sleep_for(1ms);
    c();
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(root.done());
  EXPECT_GT(ended.load(), 0);
}

}  // namespace
}  // namespace base
