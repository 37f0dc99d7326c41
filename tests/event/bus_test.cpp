// The bus: subscribers, losses, pause, the required (terminal) publish, and ordering under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "event/event.h"
#include "event_test_support.h"

namespace yx::event {
namespace {

constexpr auto kWait = std::chrono::seconds(10);  // bound for waits that should end at once

// A fresh emitter per bus means every test numbers its events from 1; value() presumes NewEmitter
// accepts session s_test and the local tenant.
std::shared_ptr<Bus> newBus(std::shared_ptr<Clock> clock = nullptr) {
  return NewBus(NewEmitter("s_test", std::string(TenantLocal), std::move(clock)).value());
}

// Everything still queued for s, then whether the stream has ended (closed and drained).
std::vector<uint64_t> drainSeqs(Subscriber& s) {
  // TryRecv never waits here: the loop stops at the first empty result, and only each event's seq
  // is kept, which is all the assertions compare.
  std::vector<uint64_t> seqs;
  while (auto ev = s.C().TryRecv()) seqs.push_back(ev->seq);
  return seqs;
}

// An empty Recv alone could be a kWait timeout on a live stream, and closed() tells the two apart.
// Call it only after draining, since any queued event makes Recv return a value and this report
// false.
bool streamEnded(Subscriber& s) {
  return !s.C().Recv(Context().withTimeout(kWait)).has_value() && s.closed();
}

// small holds 2 of the 5 events: 1 and 2 queue, and 3 to 5 are lost as one run recorded with from
// 3, to 5, dropped 3. big, with room for 10, receives all five.
TEST(SubscriberTest, FullQueueLosesEventsForThatSubscriberOnly) {
  auto bus = newBus();
  auto small = NewSubscriber("small", {}, 2);
  auto big = NewSubscriber("big", {}, 10);
  ASSERT_TRUE(bus->Subscribe(small));
  ASSERT_TRUE(bus->Subscribe(big));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bus->Publish("actions", "started"));

  EXPECT_EQ(drainSeqs(*small), (std::vector<uint64_t>{1, 2}));
  auto run = small->lossRun();
  EXPECT_EQ(run.dropped, 3u);
  EXPECT_EQ(run.from, 3u);
  EXPECT_EQ(run.to, 5u);
  EXPECT_EQ(small->TotalDropped(), 3u);
  EXPECT_EQ(drainSeqs(*big), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(big->TotalDropped(), 0u);

  // Room again: delivery resumes; the total keeps counting across runs of losses.
  ASSERT_TRUE(bus->Publish("actions", "started"));
  ASSERT_TRUE(bus->Publish("actions", "started"));
  ASSERT_TRUE(bus->Publish("actions", "started"));
  // Three publishes into two free slots: 6 and 7 queue and 8 is lost, taking the total from 3 to
  // 4.
  EXPECT_EQ(drainSeqs(*small), (std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(small->TotalDropped(), 4u);
}

// Zero and negative sizes both fall back to 1024, while a positive size such as 7 is used as
// given.
TEST(SubscriberTest, BufferBelowOneMeans1024) {
  EXPECT_EQ(NewSubscriber("a", {}, 0)->capacity(), 1024u);
  EXPECT_EQ(NewSubscriber("a", {}, -3)->capacity(), 1024u);
  EXPECT_EQ(NewSubscriber("a", {}, 7)->capacity(), 7u);
}

TEST(SubscriberTest, CloseKeepsQueuedEventsThenEndsTheStream) {
  auto bus = newBus();
  auto s = NewSubscriber("s", {}, 10);
  ASSERT_TRUE(bus->Subscribe(s));
  ASSERT_TRUE(bus->Publish("a", "x"));
  ASSERT_TRUE(bus->Publish("a", "x"));
  s->Close();
  s->Close();
  ASSERT_TRUE(bus->Publish("a", "x"));  // skipped silently: neither queued nor lost
  EXPECT_EQ(drainSeqs(*s), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(streamEnded(*s));
  EXPECT_EQ(s->TotalDropped(), 0u);
}

TEST(SubscriberTest, ReceiverWaitsForEventOrEnd) {
  auto bus = newBus();
  auto s = NewSubscriber("s", {}, 10);
  ASSERT_TRUE(bus->Subscribe(s));
  // Publish may run before or after Recv starts waiting; either way Recv must come back with seq 1
  // well within kWait.
  std::thread publisher([&] { bus->Publish("a", "x"); });
  auto ev = s->C().Recv(Context().withTimeout(kWait));
  publisher.join();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->seq, 1u);

  EventBatch batch;
  auto outcome = s->C().RecvBatch(batch, 10, SteadyClock::now() + std::chrono::milliseconds(1));
  EXPECT_EQ(outcome, Subscriber::Receiver::Outcome::kTimeout);
  Context canceled = Context().withCancel();
  canceled.cancel();
  // The context was canceled before the call, so RecvBatch returns kCanceled even though its
  // deadline is kWait away.
  outcome = s->C().RecvBatch(batch, 10, SteadyClock::now() + kWait, canceled);
  EXPECT_EQ(outcome, Subscriber::Receiver::Outcome::kCanceled);
  // Unsubscribe on another thread closes s, which must wake the waiting RecvBatch with kClosed and
  // leave the batch empty.
  std::thread closer([&] { bus->Unsubscribe("s"); });
  outcome = s->C().RecvBatch(batch, 10, SteadyClock::now() + kWait);
  closer.join();
  EXPECT_EQ(outcome, Subscriber::Receiver::Outcome::kClosed);
  EXPECT_TRUE(batch.empty());
}

// Batches hand their slots back to the queue for reuse: whatever mix of takes a consumer makes,
// it must see every event once, in order, with nothing left over from an earlier occupant.
TEST(SubscriberTest, BatchesAndSingleTakesInterleaveInOrder) {
  auto bus = newBus();
  auto s = NewSubscriber("s", {}, 100);
  ASSERT_TRUE(bus->Subscribe(s));
  std::vector<Event> published;
  // Even positions of published go to track b with no payload, and odd ones to track a with n set
  // to that position, so the two kinds alternate in the queue.
  auto publish = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Alternate payload and none, so that a reused slot must drop its old payload.
      published.push_back((published.size() % 2
                               ? bus->Publish("a", "x", Json{{"n", published.size()}})
                               : bus->Publish("b", "y"))
                              .value());
    }
  };
  std::vector<Event> got;
  EventBatch batch;
  // A deadline of now makes RecvBatch return without waiting; the batch is appended to got only
  // when the outcome is kEvents.
  auto take = [&](size_t max) {
    auto outcome = s->C().RecvBatch(batch, max, SteadyClock::now());
    if (outcome == Subscriber::Receiver::Outcome::kEvents)
      got.insert(got.end(), batch.begin(), batch.end());
  };
  publish(10);
  take(3);
  // Dereferenced without a check: after take(3) removed 1 to 3, seq 4 is expected to be queued.
  got.push_back(*s->C().TryRecv());
  take(100);
  publish(7);
  take(100);
  publish(150);  // more than the queue holds: 100 queued, 50 lost
  take(40);
  take(100);
  publish(5);
  got.push_back(*s->C().TryRecv());
  take(2);
  take(100);

  // Trace: seqs 1 to 17 are all taken; the 150 fill the queue with 18 to 117 and lose 118 to 167.
  // So got holds the first 117 published, then the last five, 168 to 172.
  std::vector<Event> want(published.begin(), published.begin() + 117);
  want.insert(want.end(), published.end() - 5, published.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(s->TotalDropped(), 50u);
}

TEST(BusTest, SubscribeRefusesMissingEmptyAndDuplicateIds) {
  auto bus = newBus();
  auto none = bus->Subscribe(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "event: subscriber is required");
  auto empty = bus->Subscribe(NewSubscriber("", {}, 1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "event: subscriber ID is required");

  ASSERT_TRUE(bus->Subscribe(NewSubscriber("wal", {}, 1)));
  auto dup = bus->Subscribe(NewSubscriber("wal", {}, 1));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrDuplicateSubscriberID));
  EXPECT_EQ(dup.error().message(), "event: subscriber ID already registered: \"wal\"");
}

TEST(BusTest, UnsubscribeClosesAndRemovesUnknownIdIgnored) {
  auto bus = newBus();
  auto s = NewSubscriber("wal", {}, 10);
  ASSERT_TRUE(bus->Subscribe(s));
  ASSERT_TRUE(bus->Publish("a", "x"));
  bus->Unsubscribe("nobody");
  EXPECT_FALSE(s->closed());
  bus->Unsubscribe("wal");
  EXPECT_TRUE(s->closed());
  // Seq 2 is published after wal left the bus, so the drain finds only seq 1.
  ASSERT_TRUE(bus->Publish("a", "x"));
  EXPECT_EQ(drainSeqs(*s), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(bus->Subscribe(NewSubscriber("wal", {}, 1)));  // the id is free again
}

TEST(BusTest, PublishFailureReachesNobodyAndKeepsTheNumber) {
  auto bus = newBus();
  auto s = NewSubscriber("s", {}, 10);
  ASSERT_TRUE(bus->Subscribe(s));
  // The raw text is not a complete JSON document, so Publish fails. The next call still gets seq
  // 1, which shows the failure used no number and put nothing in s's queue.
  EXPECT_FALSE(bus->Publish("a", "x", RawJSON{"{"}));
  EXPECT_EQ(bus->Publish("a", "x")->seq, 1u);
  EXPECT_EQ(drainSeqs(*s), (std::vector<uint64_t>{1}));
}

TEST(BusTest, FiltersDecideDelivery) {
  auto bus = newBus();
  auto net = NewSubscriber("net", {.tracks = {"network"}}, 10);
  auto late = NewSubscriber("late", {.fromSeq = 3}, 10);
  ASSERT_TRUE(bus->Subscribe(net));
  ASSERT_TRUE(bus->Subscribe(late));
  // Published seqs are 1 network, 2 actions, 3 network and 4 dom. net keeps the network ones, 1
  // and 3, and late keeps those from 3 on, 3 and 4.
  for (const char* track : {"network", "actions", "network", "dom"}) {
    ASSERT_TRUE(bus->Publish(track, "x"));
  }
  EXPECT_EQ(drainSeqs(*net), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(drainSeqs(*late), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(net->TotalDropped() + late->TotalDropped(), 0u);
}

TEST(BusTest, PauseThenTerminalEventLandsLastAndDetaches) {
  auto bus = newBus();
  auto wal = NewSubscriber("wal", {}, 100);
  auto other = NewSubscriber("other", {}, 100);
  ASSERT_TRUE(bus->Subscribe(wal));
  ASSERT_TRUE(bus->Subscribe(other));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus->Publish("a", "x"));

  auto boundary = bus->PauseSubscriber("wal");
  ASSERT_TRUE(boundary);
  EXPECT_EQ(*boundary, 3u);
  EXPECT_EQ(*bus->PauseSubscriber("wal"), 3u);  // pausing again changes nothing
  // Seqs 4 and 5 skip the paused wal but still reach other, and they are not counted as drops.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(bus->Publish("a", "x"));
  EXPECT_EQ(wal->TotalDropped(), 0u);  // paused events are not losses

  // The terminal event takes seq 6 and still reaches the paused wal, after which wal is closed and
  // removed, so seq 7 reaches only other.
  ASSERT_TRUE(bus->PublishRequiredAndUnsubscribe(Context().withTimeout(kWait), "wal", "session",
                                                 "sealed", Json{{"why", "stop"}}));
  ASSERT_TRUE(bus->Publish("a", "x"));
  EXPECT_EQ(drainSeqs(*wal), (std::vector<uint64_t>{1, 2, 3, 6}));
  EXPECT_TRUE(streamEnded(*wal));
  EXPECT_EQ(drainSeqs(*other), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(bus->Subscribe(NewSubscriber("wal", {}, 1)));  // gone from the table

  auto unknown = bus->PauseSubscriber("nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "event: subscriber \"nobody\" is not registered");
}

TEST(BusTest, RequiredPublishWithoutUnsubscribeKeepsTheSubscriber) {
  auto bus = newBus();
  auto wal = NewSubscriber("wal", {}, 10);
  ASSERT_TRUE(bus->Subscribe(wal));
  // With the last argument false, the required event (seq 1) is delivered but wal stays
  // subscribed, so seq 2 from Publish follows it.
  auto ev = bus->publishRequired(Context(), "wal", "session", "mark", {}, false);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(bus->Publish("a", "x"));
  EXPECT_EQ(drainSeqs(*wal), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(wal->closed());
}

TEST(BusTest, RequiredPublishFailuresConsumeANumberAndDeliverNothing) {
  struct Case {
    const char* name;
    Filter walFilter;
    bool closeWal;
    const char* target;
    std::string want;
  } cases[] = {
      {"unregistered",
       {},
       false,
       "nobody",
       "event: required subscriber \"nobody\" is not registered"},
      {"filtered",
       {.tracks = {"network"}},
       false,
       "wal",
       "event: required subscriber \"wal\" filters terminal event"},
      {"closed",
       {},
       true,
       "wal",
       "event: deliver required subscriber \"wal\": event: required subscriber is closed"},
  };
  for (const auto& c : cases) {
    auto bus = newBus();
    auto wal = NewSubscriber("wal", c.walFilter, 10);
    auto other = NewSubscriber("other", {}, 10);
    ASSERT_TRUE(bus->Subscribe(wal));
    ASSERT_TRUE(bus->Subscribe(other));
    // Closing wal while it is still registered gets past the registration and filter checks, so
    // the failure comes from delivery to a closed subscriber.
    if (c.closeWal) wal->Close();
    auto got = bus->PublishRequiredAndUnsubscribe(Context().withTimeout(kWait), c.target, "session",
                                                  "sealed");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_TRUE(drainSeqs(*other).empty()) << c.name;
    // Each failure still took seq 1, so the next Publish gets 2, and that is the first event other
    // ever sees.
    EXPECT_EQ(bus->Publish("a", "x")->seq, 2u) << c.name;
    EXPECT_EQ(drainSeqs(*other), (std::vector<uint64_t>{2})) << c.name;
  }
}

TEST(BusTest, RequiredPublishWaitIsBoundedByTheContext) {
  auto bus = newBus();
  auto wal = NewSubscriber("wal", {}, 1);
  auto other = NewSubscriber("other", {}, 10);
  ASSERT_TRUE(bus->Subscribe(wal));
  ASSERT_TRUE(bus->Subscribe(other));
  ASSERT_TRUE(bus->Publish("a", "x"));  // fills the queue

  // The full queue makes the required publish wait. After 20ms the context's deadline ends it with
  // ErrDeadlineExceeded inside the deliver message, leaving wal subscribed and open, and adding no
  // drop.
  auto got = bus->PublishRequiredAndUnsubscribe(
      Context().withTimeout(std::chrono::milliseconds(20)), "wal", "session", "sealed");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(got.error().message(),
            "event: deliver required subscriber \"wal\": context deadline exceeded");
  EXPECT_FALSE(wal->closed());
  EXPECT_EQ(drainSeqs(*other), (std::vector<uint64_t>{1}));
  EXPECT_EQ(drainSeqs(*wal), (std::vector<uint64_t>{1}));
  EXPECT_EQ(wal->TotalDropped(), 0u);
}

TEST(BusTest, RequiredPublishLandsOnceTheConsumerMakesRoom) {
  auto bus = newBus();
  auto wal = NewSubscriber("wal", {}, 1);
  ASSERT_TRUE(bus->Subscribe(wal));
  ASSERT_TRUE(bus->Publish("a", "x"));
  Result<Event> terminal = fail("not run");
  // The sealer blocks on wal's full one-slot queue until the Recv below takes seq 1 and frees the
  // slot.
  std::thread sealer([&] {
    terminal =
        bus->publishRequired(Context().withTimeout(kWait), "wal", "session", "sealed", {}, true);
  });
  auto first = wal->C().Recv(Context().withTimeout(kWait));
  sealer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 1u);
  ASSERT_TRUE(terminal) << terminal.error().message();
  auto last = wal->C().Recv(Context().withTimeout(kWait));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, "sealed");
  EXPECT_TRUE(streamEnded(*wal));
}

TEST(BusTest, RequiredPublishWaitEndsWhenTheConsumerCloses) {
  auto bus = newBus();
  auto wal = NewSubscriber("wal", {}, 1);
  ASSERT_TRUE(bus->Subscribe(wal));
  ASSERT_TRUE(bus->Publish("a", "x"));
  Status got = fail("not run");
  // No timeout is set on this Context, so the Close below is what must end the wait.
  std::thread sealer(
      [&] { got = bus->PublishRequiredAndUnsubscribe(Context(), "wal", "session", "sealed"); });
  wal->Close();  // what the log does after a write failure; the waiting publish must not hang
  sealer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "event: deliver required subscriber \"wal\": event: required subscriber is closed");
}

// Many publishers against subscribers that drain, lose, filter, pause and take a terminal event.
// Each subscriber must see strictly increasing numbers, and every number it lacks must be one it
// filtered, lost (and counted), or that came after its pause or its terminal event.
TEST(BusConcurrencyTest, EachSubscriberSeesIncreasingNumbersWithAccountedGaps) {
  constexpr int kPublishers = 4;
  constexpr int kPerPublisher = 5000;
  // JitterClock readings fall back every few calls, so each subscriber's non-decreasing tsMono
  // check below depends on the emitter's own clamp.
  auto bus = newBus(std::make_shared<JitterClock>());

  struct Sub {
    std::shared_ptr<Subscriber> s;
    std::vector<Event> got;
    std::thread consumer;
  };
  std::map<std::string, Sub> subs;
  // Small buffers (16 and 8) against 20000 events make losses likely. The types filter has a large
  // buffer, while paused and wal take the pause and the terminal event.
  subs["all"].s = NewSubscriber("all", {}, 64);
  subs["tracks"].s = NewSubscriber("tracks", {.tracks = {"a", "c"}}, 16);
  subs["types"].s = NewSubscriber("types", {.types = {"odd"}}, 1024);
  subs["paused"].s = NewSubscriber("paused", {}, 32);
  subs["wal"].s = NewSubscriber("wal", {}, 8);
  for (auto& [id, sub] : subs) {
    ASSERT_TRUE(bus->Subscribe(sub.s));
    // Each consumer reads until Recv returns nothing, which happens once Unsubscribe closes its
    // stream or no event arrives within kWait.
    sub.consumer = std::thread([&sub] {
      while (auto ev = sub.s->C().Recv(Context().withTimeout(kWait))) sub.got.push_back(*ev);
    });
  }

  std::vector<std::vector<Event>> published(kPublishers);
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      const char* tracks[] = {"a", "b", "c"};
      for (int i = 0; i < kPerPublisher; ++i) {
        // Tracks rotate by (p + i) % 3 and types alternate with i, so the track and type filters
        // each reject some events from every publisher.
        auto ev = bus->Publish(tracks[(p + i) % 3], i % 2 ? "odd" : "even", Json{{"i", i}});
        if (ev) published[p].push_back(*ev);
      }
    });
  }

  // Pause one and seal another while the publishers are running.
  auto waitForSeq = [&](uint64_t n) {
    // Spins until the emitter has handed out n numbers or kWait passes; running out of time does
    // not by itself fail the test.
    auto deadline = SteadyClock::now() + kWait;
    while (bus->emitter().seq() < n && SteadyClock::now() < deadline) std::this_thread::yield();
  };
  waitForSeq(kPublishers * kPerPublisher / 4);
  uint64_t pausedAt = bus->PauseSubscriber("paused").value();
  waitForSeq(kPublishers * kPerPublisher / 2);
  auto terminal =
      bus->publishRequired(Context().withTimeout(kWait), "wal", "session", "sealed", {}, true);
  ASSERT_TRUE(terminal) << terminal.error().message();

  for (auto& t : publishers) t.join();
  // Publishers finish first so every event has been offered. Unsubscribe then closes each stream
  // so its consumer's Recv loop ends and the join returns.
  for (auto& [id, sub] : subs) bus->Unsubscribe(id);
  for (auto& [id, sub] : subs) sub.consumer.join();

  std::map<uint64_t, Event> all;
  for (const auto& list : published) {
    for (const auto& ev : list) all[ev.seq] = ev;
  }
  all[terminal->seq] = *terminal;
  // 20000 published plus the terminal event; a repeated seq would collapse two entries and fail
  // this.
  ASSERT_EQ(all.size(), size_t{kPublishers * kPerPublisher + 1});
  EXPECT_EQ(all.rbegin()->first, all.size());  // no number skipped or repeated

  const std::map<std::string, uint64_t> lastOffered = {{"paused", pausedAt},
                                                       {"wal", terminal->seq}};
  for (auto& [id, sub] : subs) {
    SCOPED_TRACE(id);
    // paused is owed nothing after pausedAt, and wal nothing after its terminal event; the others
    // are checked against every seq.
    uint64_t limit = lastOffered.contains(id) ? lastOffered.at(id) : UINT64_MAX;
    std::set<uint64_t> received;
    uint64_t prevSeq = 0;
    int64_t prevMono = 0;
    for (const auto& ev : sub.got) {
      // Per subscriber: strictly rising seqs, non-decreasing tsMono, nothing past its limit, only
      // events its filter accepts, each identical to what was published.
      ASSERT_GT(ev.seq, prevSeq);
      ASSERT_GE(ev.tsMono, prevMono);
      ASSERT_LE(ev.seq, limit);
      ASSERT_TRUE(sub.s->filter().Match(ev));
      ASSERT_EQ(ev, all.at(ev.seq));
      prevSeq = ev.seq;
      prevMono = ev.tsMono;
      received.insert(ev.seq);
    }
    // Every number at or under the limit that the filter accepts but that never arrived must be a
    // counted drop, so this tally must equal TotalDropped.
    uint64_t missing = 0;
    for (const auto& [seq, ev] : all) {
      if (seq <= limit && sub.s->filter().Match(ev) && !received.contains(seq)) ++missing;
    }
    EXPECT_EQ(missing, sub.s->TotalDropped());
  }
  EXPECT_EQ(subs["wal"].got.back().seq, terminal->seq);
}

}  // namespace
}  // namespace yx::event
