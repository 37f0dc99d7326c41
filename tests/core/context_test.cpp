/*
 * Exercises Context, a scope that ends by cancellation or by deadline. A default Context never
 * ends, and withCancel, withTimeout and withDeadline derive children that end when cancelled, when
 * their deadline passes, or when an ancestor ends. The cause is reported through err(), and the
 * end is also signalled through the stop token. The tests check that ending flows only downward,
 * that a child keeps the earlier of its own deadline and its parent's, and that sleepFor returns
 * false once the context ends, from any thread. They also check that deadlines are served by one
 * shared timer thread, not by a thread per context.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace yx {
namespace {

using namespace std::chrono_literals;

// The root's token cannot stop at all, so cancel() on it has nothing to act on and done() stays
// false.
TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.token().stop_possible());
  bg.cancel();
  EXPECT_FALSE(bg.done());
}

// The grandchild's own hour-long timeout does not shield it: cancelling child ends it too, while
// parent is untouched.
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

// The stop_callback proves that stop-token waiters are woken, and sleepFor(10s) returns false
// after about 30ms instead of sleeping on.
TEST(ContextTest, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  Context ctx = Context().withTimeout(30ms);
  std::atomic<bool> woken{false};
  std::stop_callback cb(ctx.token(), [&] { woken = true; });
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_TRUE(woken);
  ASSERT_TRUE(ctx.err());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

// The child asks for 1h but gets the parent's 20ms deadline, so the two deadline() values compare
// equal and the child ends with ErrDeadlineExceeded.
TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  Context parent = Context().withTimeout(20ms);
  Context child = parent.withTimeout(1h);
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_FALSE(child.sleepFor(10s));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));
}

// The deadline is already 1ms in the past, so the later cancel() does not replace the deadline
// error with ErrCanceled.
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
  // The cancel arrives after about 10ms; the 5s bound only shows the sleep ended well before its
  // own 10s.
  EXPECT_LT(SteadyClock::now() - start, 5s);
  t.join();
}

TEST(ContextTest, SleepCompletesWhenNothingEndsIt) {
  EXPECT_TRUE(Context().withTimeout(10s).sleepFor(1ms));
}

// The threads of this process, as the kernel lists them.
size_t threadCount() {
  size_t n = 0;
  // directory_iterator throws if /proc/self/task cannot be opened, so this count only works where
  // that directory exists.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ContextTest, DeadlinesShareOneTimerThread) {
  auto make = [](int n) {
    for (int i = 0; i < n; ++i) {
      Context ctx = Context().withTimeout(1h);
      ctx.cancel();
    }
  };
  // The first ten contexts let the timer thread start, so after10 already includes it; 10,000 more
  // contexts must add no thread.
  make(10);
  size_t after10 = threadCount();
  make(10'000);
  EXPECT_EQ(threadCount(), after10);
}

TEST(ContextTest, TimerThreadEndsDueContextsAfterManyDeadlines) {
  std::vector<Context> live;
  // A thousand hour-long deadlines are registered first, so the 20ms deadline added after them is
  // the earliest and must still fire on time.
  for (int i = 0; i < 1000; ++i) live.push_back(Context().withTimeout(1h));
  Context soon = Context().withTimeout(20ms);
  std::mutex mu;
  std::condition_variable_any cv;
  // wait_for with a stop token and an always-false predicate returns false only on timeout or stop
  // request; the stop_requested() check tells the two apart.
  std::unique_lock lock(mu);
  // Woken by the timer thread's stop request, not by polling err().
  EXPECT_TRUE(cv.wait_for(lock, soon.token(), 5s, [] { return false; }) == false &&
              soon.token().stop_requested());
}
}  // namespace
}  // namespace yx
