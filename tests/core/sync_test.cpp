/*
 * Checks the thread primitives. Signal is a one-shot latch whose waits return true once fired and
 * false on timeout or when a context ends. BoundedQueue<T> has a fixed capacity: tryPush refuses
 * when it is full or closed, and pop drains the remaining items after close. WaitGroup's wait()
 * blocks until each add() is matched by a done().
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace yx {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, ReleasesPresentAndFutureWaiters) {
  Signal s;
  std::thread waiter([&] { EXPECT_TRUE(s.wait()); });
  s.fire();
  waiter.join();
  EXPECT_TRUE(s.fired());
  // A zero timeout still succeeds after the fire, so the fired state persists and is not consumed
  // by the first waiter.
  EXPECT_TRUE(s.waitFor(0ms));
  s.fire();  // firing twice is harmless
}

TEST(SignalTest, WaitEndsOnTimeoutOrContext) {
  Signal s;
  EXPECT_FALSE(s.waitFor(5ms));
  Context ctx = Context().withCancel();
  ctx.cancel();
  EXPECT_FALSE(s.wait(ctx));
  // The context's 5ms ends this wait long before the 1h timeout would.
  EXPECT_FALSE(s.waitFor(1h, Context().withTimeout(5ms)));
}

TEST(BoundedQueueTest, TryPushRefusesWhenFullOrClosed) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.size(), 2u);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  // What was queued before close still comes out, in order, then nothing.
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(BoundedQueueTest, PopBlocksUntilPushAndEndsWithContext) {
  BoundedQueue<std::string> q(1);
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    q.tryPush("x");
  });
  EXPECT_EQ(q.pop(Context().withTimeout(10s)), "x");
  producer.join();
  // On an empty open queue, the 5ms context ends pop with nullopt, the same result as a closed
  // empty queue.
  EXPECT_EQ(q.pop(Context().withTimeout(5ms)), std::nullopt);
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    wg.add();
    threads.emplace_back([&] {
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished, 8);
  // Joining happens after wait(), so done() has been called by every thread while some may still
  // be exiting.
  for (auto& t : threads) t.join();
  wg.wait();  // zero: returns at once
}

}  // namespace
}  // namespace yx
