#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace yx {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.token().stop_possible());
  bg.cancel();
  EXPECT_FALSE(bg.done());
}

TEST(ContextTest, CancelEndsContextAndChildrenButNotParent) {
  Context parent = Context().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrCanceled));
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(ErrCanceled));
  EXPECT_TRUE(grandchild.token().stop_requested());
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  Context parent = Context().withCancel();
  parent.cancel();
  EXPECT_TRUE(parent.withCancel().done());
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  Context ctx = Context().withTimeout(30ms);
  std::atomic<bool> woken{false};
  std::stop_callback cb(ctx.token(), [&] { woken = true; });
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_TRUE(woken);
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  Context parent = Context().withTimeout(20ms);
  Context child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(child.sleepFor(10s));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelAfterDeadlineReportsDeadline) {
  Context ctx = Context().withDeadline(SteadyClock::now() - 1ms);
  ctx.cancel();
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelFromAnotherThreadInterruptsSleep) {
  Context ctx = Context().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  t.join();
}

TEST(ContextTest, SleepCompletesWhenNothingEndsIt) {
  EXPECT_TRUE(Context().withTimeout(10s).sleepFor(1ms));
}

}  // namespace
}  // namespace yx
