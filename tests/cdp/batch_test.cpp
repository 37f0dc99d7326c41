// Client::CallBatch against the scriptable peer: commands pipelined in order, answers matched to
// their commands whatever order they come in, per-command failures, the window that keeps the
// pending table from filling, and batches ended by cancellation, deadlines, timeouts and a lost
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cdp/cdp.h"
#include "fakecdp/fakecdp.h"

namespace yx::cdp {
namespace {

using namespace std::chrono_literals;
using fakecdp::Peer;

std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

std::unique_ptr<Client> connect(const Peer& peer, Options opts = {}) {
  auto conn = DialWS(Context().withTimeout(10s), peer.url());
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return nullptr;
  }
  return New(std::move(*conn), opts);
}

// n commands "M.i" with params {"i": i}.
std::vector<Command> numbered(size_t n) {
  std::vector<Command> cmds;
  for (size_t i = 0; i < n; ++i) cmds.push_back({"M." + std::to_string(i), Json{{"i", i}}});
  return cmds;
}

std::future<std::vector<Result<std::string>>> batchAsync(Client& c, std::vector<Command> cmds,
                                                         Context ctx = {}) {
  return std::async(std::launch::async,
                    [&c, cmds = std::move(cmds), ctx] { return c.CallBatch(ctx, cmds, "S1"); });
}

// The batch's answers, or an empty list (and a failure) when it is still running after 10 s.
std::vector<Result<std::string>> finished(std::future<std::vector<Result<std::string>>>& f) {
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "batch still waiting";
    return {};
  }
  return f.get();
}

// Holds every command until all n have arrived, then answers them last first, each with its own
// params: the batch must send everything without waiting and match each answer to its command.
TEST(BatchTest, SendsEverythingBeforeAnyAnswerAndKeepsTheCommandsOrder) {
  Peer peer;
  constexpr size_t kN = 20;
  std::vector<fakecdp::Command> held;
  peer.onCommand([&](Peer& p, const fakecdp::Command& c) {
    held.push_back(c);  // the peer's one I/O thread runs the handler
    if (held.size() < kN) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) p.reply(it->id, it->params);
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto f = batchAsync(*client, numbered(kN));
  auto out = finished(f);
  ASSERT_EQ(out.size(), kN);
  for (size_t i = 0; i < kN; ++i) EXPECT_EQ(text(out[i]), "{\"i\":" + std::to_string(i) + "}");
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), kN);
  for (size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(cmds[i].method, "M." + std::to_string(i));
    EXPECT_EQ(cmds[i].sessionID, "S1");
    EXPECT_EQ(cmds[i].id, static_cast<int64_t>(i + 1));
  }
}

TEST(BatchTest, OneFailingCommandDoesNotStopTheOthers) {
  Peer peer;
  peer.onCommand([](Peer& p, const fakecdp::Command& c) {
    if (c.method == "M.2") {
      p.replyError(c.id, -32000, "No node with given id found");
    } else if (c.method == "M.3") {
      p.send("{\"id\":" + std::to_string(c.id) + "}");  // no result member
    } else {
      p.reply(c.id, c.params.empty() ? "{}" : c.params);
    }
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto cmds = numbered(5);
  cmds[4].params = nullptr;
  auto out = client->CallBatch({}, cmds, "");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(text(out[0]), "{\"i\":0}");
  EXPECT_EQ(text(out[1]), "{\"i\":1}");
  EXPECT_EQ(text(out[2]), "error: cdp: No node with given id found (code -32000)");
  ASSERT_FALSE(out[2]);
  ASSERT_NE(out[2].error().as<ProtocolError>(), nullptr);
  EXPECT_EQ(out[2].error().as<ProtocolError>()->code, -32000);
  EXPECT_EQ(text(out[3]), "");
  EXPECT_EQ(text(out[4]), "{}");
  EXPECT_EQ(peer.commands().at(4).params, "") << "null params are not sent";
  EXPECT_TRUE(client->CallBatch({}, {}, "").empty());
}

// More commands than the pending table holds: the batch keeps at most its window in flight and
// sends the next ones as answers come in.
TEST(BatchTest, BatchLargerThanThePendingLimitIsSentInWindows) {
  Peer peer;
  peer.onCommand([](Peer& p, const fakecdp::Command& c) { p.reply(c.id, c.params); });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  constexpr size_t kN = 1200;  // more than twice the default limit of 512
  auto out = client->CallBatch({}, numbered(kN), "");
  ASSERT_EQ(out.size(), kN);
  for (size_t i = 0; i < kN; ++i) ASSERT_EQ(text(out[i]), "{\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(peer.commands().size(), kN);
}

// With a small pending limit, a peer that holds its answers until a full window has arrived (or,
// so that the batch never stalls on answers it has not yet taken, until a tick of its own) shows
// that the batch fills its window and never goes beyond it.
TEST(BatchTest, NeverHasMoreThanThePendingLimitInFlight) {
  Peer peer;
  constexpr size_t kLimit = 8, kN = 200;
  std::mutex mu;  // guards held and most
  std::vector<int64_t> held;
  size_t most = 0;
  auto answerHeld = [&](Peer& p) {
    for (int64_t id : held) p.reply(id);
    held.clear();
  };
  peer.onCommand([&](Peer& p, const fakecdp::Command& c) {
    std::lock_guard lock(mu);
    held.push_back(c.id);
    most = std::max(most, held.size());
    if (held.size() == kLimit) answerHeld(p);
  });
  auto client = connect(peer, {.pendingLimit = kLimit});
  ASSERT_TRUE(client);
  auto f = batchAsync(*client, numbered(kN));
  while (f.wait_for(10ms) != std::future_status::ready) {
    std::lock_guard lock(mu);
    answerHeld(peer);
  }
  auto out = finished(f);
  ASSERT_EQ(out.size(), kN);
  for (const auto& r : out) EXPECT_EQ(text(r), "{}");
  EXPECT_EQ(peer.commands().size(), kN);
  std::lock_guard lock(mu);
  EXPECT_EQ(most, kLimit);
}

// Other callers hold the whole pending table: each command of the batch is refused as Call would
// refuse it, and nothing is sent.
TEST(BatchTest, FullPendingTableRefusesEachCommandAndSendsNothing) {
  Peer peer;
  peer.onCommand([](Peer&, const fakecdp::Command&) {});
  auto client = connect(peer, {.pendingLimit = 2});
  ASSERT_TRUE(client);
  std::vector<std::future<Status>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(
        std::launch::async, [&] { return client->Call({}, "Held.method", nullptr, "", nullptr); }));
  }
  ASSERT_TRUE(peer.waitForCommands(2));
  auto out = client->CallBatch({}, numbered(3), "");
  ASSERT_EQ(out.size(), 3u);
  for (const auto& r : out) {
    EXPECT_EQ(text(r),
              "error: cdp: 2 commands already in flight (limit 2); refusing to queue more");
  }
  EXPECT_EQ(peer.commands().size(), 2u);
  peer.dropConnection();
  for (auto& f : held) f.wait();
}

// Ended mid-batch by cancellation or by its deadline: the batch returns at once, every command
// not answered by then carries the context's error, answers already in are kept, and nothing
// more is sent.
TEST(BatchTest, EndedContextStopsSendingAndReturnsPromptly) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    Peer peer;
    peer.onCommand([](Peer& p, const fakecdp::Command& c) {
      if (c.method == "M.0") p.reply(c.id, c.params);  // the rest is held
    });
    auto client = connect(peer);
    ASSERT_TRUE(client);
    Context ctx = cancel ? Context().withCancel() : Context().withTimeout(300ms);
    const size_t n = 3 * kBatchWindow;
    auto f = batchAsync(*client, numbered(n), ctx);
    ASSERT_TRUE(peer.waitForCommands(kBatchWindow));
    if (cancel) ctx.cancel();
    auto t0 = SteadyClock::now();
    auto out = finished(f);
    if (cancel) {
      EXPECT_LT(SteadyClock::now() - t0, 1s);
    }
    ASSERT_EQ(out.size(), n);
    EXPECT_EQ(text(out[0]), "{\"i\":0}");
    const Error& want = cancel ? ErrCanceled : ErrDeadlineExceeded;
    for (size_t i = 1; i < n; ++i) {
      ASSERT_FALSE(out[i]) << i;
      EXPECT_TRUE(out[i].error().is(want)) << i << ": " << out[i].error().message();
    }
    // The one answer made room for one more command; nothing went out after the end.
    const size_t sent = peer.commands().size();
    EXPECT_LE(sent, kBatchWindow + 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.commands().size(), sent);
  }
}

TEST(BatchTest, BatchWhoseContextHasEndedSendsNothing) {
  Peer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  Context cancelled = Context().withCancel();
  cancelled.cancel();
  auto out = client->CallBatch(cancelled, numbered(3), "");
  ASSERT_EQ(out.size(), 3u);
  for (const auto& r : out) EXPECT_EQ(text(r), "error: context canceled");
  EXPECT_EQ(text(client->CallBatch({}, numbered(1), "")[0]), "{}");
  EXPECT_EQ(peer.commands().size(), 1u);
}

TEST(BatchTest, CommandTimeoutBoundsTheWholeBatch) {
  Peer peer;
  peer.onCommand([](Peer& p, const fakecdp::Command& c) {
    if (c.method == "M.1") p.reply(c.id, c.params);
  });
  auto client = connect(peer, {.commandTimeout = 200ms});
  ASSERT_TRUE(client);
  auto out = client->CallBatch({}, numbered(3), "");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(text(out[0]), "error: cdp: M.0 timed out after 200ms");
  EXPECT_EQ(text(out[1]), "{\"i\":1}");
  EXPECT_EQ(text(out[2]), "error: cdp: M.2 timed out after 200ms");
  EXPECT_FALSE(client->Closed());
}

TEST(BatchTest, LostConnectionEndsTheAwaitedCommandsAndRefusesTheRest) {
  Peer peer;
  peer.onCommand([](Peer& p, const fakecdp::Command& c) {
    if (c.method == "M.0") p.reply(c.id, c.params);
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  const size_t n = 2 * kBatchWindow;
  auto f = batchAsync(*client, numbered(n));
  ASSERT_TRUE(peer.waitForCommands(kBatchWindow));
  peer.dropConnection();
  auto out = finished(f);
  ASSERT_EQ(out.size(), n);
  EXPECT_EQ(text(out[0]), "{\"i\":0}");
  size_t awaited = 0, refused = 0;
  for (size_t i = 1; i < n; ++i) {
    const std::string t = text(out[i]);
    if (t == "error: cdp: connection closed while awaiting M." + std::to_string(i)) {
      ++awaited;
      EXPECT_EQ(refused, 0u) << "the commands sent come first";
    } else {
      EXPECT_EQ(t, "error: cdp: client is closed") << i;
      ++refused;
    }
  }
  EXPECT_GE(awaited, kBatchWindow - 1);
  EXPECT_GT(refused, 0u);
  EXPECT_TRUE(client->Closed());
}

}  // namespace
}  // namespace yx::cdp
