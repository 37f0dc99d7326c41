/*
 * Checks the tracker made by NewDropTracker. It reads per-session drop totals from a DropCounter
 * and records each tracked session's current total as its baseline. DroppedEvents then sums only
 * the growth past those baselines. Track baselines a session at its current total, TrackNew
 * baselines it at zero, and a session already baselined keeps its first baseline.
 */
#include <gtest/gtest.h>

#include "cdp/cdp.h"

namespace yx::cdp {
namespace {

// Stands in for the counter with fixed totals. A session absent from the map reports 0, and
// std::less<> lets find take the string_view without building a string.
struct FakeCounter final : DropCounter {
  std::map<std::string, uint64_t, std::less<>> drops;
  uint64_t DroppedEventsForSession(std::string_view s) const override {
    auto it = drops.find(s);
    return it == drops.end() ? 0 : it->second;
  }
};

TEST(DropTrackerTest, ChargesOnlyDropsSinceTrackingBegan) {
  FakeCounter c;
  c.drops = {{"", 4}, {"A", 5}, {"B", 2}};
  std::vector<SessionID> sessions{"A"};
  auto t = NewDropTracker(&c, sessions);
  EXPECT_EQ(t->DroppedEvents(), 0u) << "drops before tracking are not charged";

  c.drops["A"] = 7;
  c.drops[""] = 5;
  c.drops["B"] = 9;  // not tracked
  // The 3 is A's 7-5=2 plus the empty ID's 5-4=1. The empty session was baselined at creation
  // though the list held only A, while B is not tracked yet.
  EXPECT_EQ(t->DroppedEvents(), 3u);

  t->Track("B");
  EXPECT_EQ(t->DroppedEvents(), 3u);
  c.drops["B"] = 10;
  t->Track("B");  // keeps its first baseline
  // B keeps the baseline 9 from its first Track, so 10-9=1 is added to the 3.
  EXPECT_EQ(t->DroppedEvents(), 4u);
}

TEST(DropTrackerTest, NewSessionCountsAllItsDrops) {
  FakeCounter c;
  auto t = NewDropTracker(&c);
  c.drops["N"] = 6;
  // TrackNew baselines at zero, so all 6 drops already counted for N are charged.
  t->TrackNew("N");
  EXPECT_EQ(t->DroppedEvents(), 6u);
  t->Track("N");  // already baselined
  t->TrackNew("N");
  EXPECT_EQ(t->DroppedEvents(), 6u);
}

TEST(DropTrackerTest, SkipsCountsBelowTheirBaselineAndEmptyIds) {
  FakeCounter c;
  c.drops = {{"A", 5}, {"B", 1}};
  std::vector<SessionID> sessions{"A", "B", ""};
  auto t = NewDropTracker(&c, sessions);
  c.drops["A"] = 2;
  c.drops["B"] = 3;
  // A fell from 5 to 2, below its baseline, and adds nothing; B adds 3-1=2.
  EXPECT_EQ(t->DroppedEvents(), 2u);
  t->TrackNew("");
  c.drops[""] = 0;
  EXPECT_EQ(t->DroppedEvents(), 2u);
}

TEST(DropTrackerTest, WithoutCounterReportsZero) {
  std::vector<SessionID> sessions{"A"};
  auto t = NewDropTracker(nullptr, sessions);
  t->Track("B");
  t->TrackNew("C");
  EXPECT_EQ(t->DroppedEvents(), 0u);
}

}  // namespace
}  // namespace yx::cdp
