// What the HTTP probes read of the server: its browser's life and its pool's room.
#include <gtest/gtest.h>

#include "faketarget/fake_target.h"
#include "server/server.h"

namespace yx::server {
namespace {

// A pool over the fake browser whose MaxActive caps open sessions; the tests below treat 0 as no
// cap.
std::shared_ptr<session::Pool> poolOf(std::shared_ptr<testing::FakeTargetDomain> browser,
                                      int maxActive) {
  session::Config cfg;
  cfg.MaxActive = maxActive;
  cfg.TenantID = "t_test";
  return session::NewPool(std::move(browser), nullptr, cfg);
}

TEST(HealthOfTest, BrowserAliveUntilItsProcessOrConnectionEnds) {
  enum class End { kNone, kExit, kConnection };
  // Each case gets a fresh server and fresh signals, so one case's fired signal cannot carry into
  // the next.
  for (End end : {End::kNone, End::kExit, End::kConnection}) {
    SCOPED_TRACE(static_cast<int>(end));
    McpServer srv;
    auto exited = std::make_shared<Signal>();
    auto lost = std::make_shared<Signal>();
    srv.browser.exited = exited;
    srv.browser.connectionLost = lost;
    // Taken before any signal fires, so browserAlive reads the signals when asked rather than a
    // snapshot.
    http::Health h = healthOf(srv);
    EXPECT_TRUE(h.browserAlive());
    if (end == End::kExit) exited->fire();
    if (end == End::kConnection) lost->fire();
    EXPECT_EQ(h.browserAlive(), end == End::kNone);
  }
}

TEST(HealthOfTest, CanOpenASessionWhileThePoolHasRoom) {
  auto browser = std::make_shared<testing::FakeTargetDomain>();
  McpServer srv;
  // Room after one acquire, none after two, room again after a release; a closed pool has none and
  // leaves the fake browser with no contexts.
  srv.pool = poolOf(browser, 2);
  http::Health h = healthOf(srv);
  EXPECT_TRUE(h.canOpenSession());
  auto a = srv.pool->Acquire(Context(), "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(h.canOpenSession());
  auto b = srv.pool->Acquire(Context(), "");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(h.canOpenSession());
  ASSERT_TRUE(srv.pool->Release(Context(), a->ID));
  EXPECT_TRUE(h.canOpenSession());
  ASSERT_TRUE(srv.pool->Close(Context()));
  EXPECT_FALSE(h.canOpenSession());
  EXPECT_TRUE(browser->contexts().empty());
}

TEST(HealthOfTest, AnUnlimitedPoolAlwaysHasRoomAndNoPoolHasNone) {
  auto browser = std::make_shared<testing::FakeTargetDomain>();
  McpServer srv;
  // A server without a pool reports no room.
  http::Health none = healthOf(srv);
  EXPECT_FALSE(none.canOpenSession());
  srv.pool = poolOf(browser, 0);
  http::Health h = healthOf(srv);
  // Three acquires reach no limit when MaxActive is 0.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(srv.pool->Acquire(Context(), ""));
  EXPECT_TRUE(h.canOpenSession());
  ASSERT_TRUE(srv.pool->Close(Context()));
}

}  // namespace
}  // namespace yx::server
