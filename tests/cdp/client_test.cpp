/*
 * Drives Client against the scripted fakecdp Peer. The Peer answers commands through onCommand,
 * records what arrived, and can stop reading so that the client's writes block. Helpers open
 * connections, run calls on other threads, and poll conditions, each bounded at about 10s so that
 * a hang becomes a failure rather than a stuck run. The tests cover the wire format and id
 * numbering, protocol errors, the pending-command limit, timeouts and cancellation, writes blocked
 * mid-frame, connection loss, and races in Close. They also cover the event queue's limits by
 * count and by bytes. Every test builds its own Peer and Client.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "cdp/cdp.h"
#include "fakecdp/fakecdp.h"

namespace yx::cdp {
namespace {

using namespace std::chrono_literals;
using fakecdp::Command;
using fakecdp::Peer;

// Turns a Status into "ok" or its message, so that a failing EXPECT_EQ prints the error text.
std::string text(const Status& s) { return s ? "ok" : s.error().message(); }

// Polls cond until it holds or the timeout passes.
template <class F>
bool eventually(F cond, Duration timeout = 10s) {
  // The condition is checked before the clock, so a condition that already holds returns true even
  // with a zero timeout. Otherwise it polls every 1ms.
  auto until = SteadyClock::now() + timeout;
  while (!cond()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<Client> connect(const Peer& peer, Options opts = {}) {
  // On failure this records the error and returns null. Callers ASSERT_TRUE on the result.
  auto conn = DialWS(Context().withTimeout(10s), peer.url());
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    return nullptr;
  }
  return New(std::move(*conn), opts);
}

std::future<Status> callAsync(Client& c, std::string method, Context ctx = {}) {
  // The client is captured by reference, so the future must finish before the client is destroyed.
  // A future from std::async blocks in its destructor until the task ends.
  return std::async(std::launch::async,
                    [&c, method, ctx] { return c.Call(ctx, method, nullptr, "", nullptr); });
}

Status finished(std::future<Status>& f) {
  // The wait is bounded: a call still blocked after 10s becomes a failed Status instead of hanging
  // the test.
  if (f.wait_for(10s) != std::future_status::ready) return fail("call still waiting");
  return f.get();
}

// Answers nothing; the test answers or drops the connection itself.
void holdAll(Peer&, const Command&) {}

struct Seen {
  std::string method, session, params;
  // The defaulted equality lets a test compare a whole recorded sequence against the expected one.
  bool operator==(const Seen&) const = default;
};

// Records events and lets a test wait for a count.
struct Recorder {
  std::mutex mu;
  std::vector<Seen> seen;
  EventHandler handler() {
    // The handler captures this, so the Recorder must outlive the client's use of it.
    return [this](std::string_view m, std::string_view s, std::string_view p) {
      std::lock_guard lock(mu);
      seen.push_back({std::string(m), std::string(s), std::string(p)});
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// Waits until ctx has ended (its deadline passed); bounded by that deadline.
void waitEnded(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so the wait ends only when ctx's stop token is requested. That
  // happens at its deadline or on cancellation.
  cv.wait(lock, ctx.token(), [] { return false; });
}

// Larger than the socket buffers of both ends together: its write blocks while the peer does not
// read.
const Json& hugeParams() {
  // The string is 32 MiB, built once and shared by every call that sends it.
  static const Json params = {{"data", std::string(32 << 20, 'x')}};
  return params;
}
// {"data":" is 9 bytes and "} is 2, so the encoded params are the string plus 11.
constexpr size_t kHugeParamsBytes = (32u << 20) + 11;  // {"data":"…"}
// The peer stops reading after 1 MiB, leaving most of the huge frame stuck in the client's write.
constexpr size_t kPauseAfter = 1 << 20;
// Time to encode hugeParams, for the deadlines of calls that send them.
constexpr auto kHugeDeadline = 2s;

std::future<Status> callHugeAsync(Client& c, Context ctx = {}) {
  return std::async(std::launch::async,
                    [&c, ctx] { return c.Call(ctx, "Huge.method", hugeParams(), "", nullptr); });
}

// Ids start at 1. Params keys go out sorted, with flatten before targetId. The sessionId appears
// only when it is non-empty. The result is handed back byte for byte, keeping its spacing and its
// key order, z before a.
TEST(ClientTest, SendsCommandsWithIdsFromOneAndReturnsRawResults) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) {
    if (c.method == "Target.attachToTarget")
      p.reply(c.id, R"({"sessionId":"S9","z":[1, 2],"a":0})");
    else
      p.reply(c.id, R"({"product":"Fake/1.0"})");
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);

  std::string result = "untouched";
  ASSERT_EQ(text(client->Call({}, "Target.attachToTarget", {{"targetId", "T1"}, {"flatten", true}},
                              "S1", &result)),
            "ok");
  EXPECT_EQ(result, R"({"sessionId":"S9","z":[1, 2],"a":0})");
  ASSERT_EQ(text(client->Call({}, "Browser.getVersion", nullptr, "", nullptr)), "ok");

  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(
      cmds[0].text,
      R"({"id":1,"method":"Target.attachToTarget","params":{"flatten":true,"targetId":"T1"},"sessionId":"S1"})");
  EXPECT_EQ(cmds[1].text, R"({"id":2,"method":"Browser.getVersion"})");
}

TEST(ClientTest, ResponseWithoutResultLeavesResultAlone) {
  Peer peer;
  peer.onCommand(
      [](Peer& p, const Command& c) { p.send("{\"id\":" + std::to_string(c.id) + "}"); });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  std::string result = "untouched";
  ASSERT_EQ(text(client->Call({}, "Page.enable", nullptr, "S", &result)), "ok");
  // Call succeeds but leaves the output untouched.
  EXPECT_EQ(result, "untouched");
}

TEST(ClientTest, ReturnsProtocolErrors) {
  struct Case {
    const char* method;
    int64_t code;
    const char* message;
    const char* data;
    const char* want;
  };
  // The message has the form "cdp: <message> (code N)", with ": <data>" appended only when data is
  // non-empty.
  Case cases[] = {
      {"Nope.x", -32601, "'Nope.x' wasn't found", "", "cdp: 'Nope.x' wasn't found (code -32601)"},
      {"Page.navigate", -32602, "Invalid parameters", "Failed to deserialize params.url",
       "cdp: Invalid parameters (code -32602): Failed to deserialize params.url"},
  };
  Peer peer;
  peer.onCommand([&](Peer& p, const Command& c) {
    for (const auto& k : cases) {
      if (c.method == k.method) p.replyError(c.id, k.code, k.message, k.data);
    }
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  for (const auto& k : cases) {
    std::string result = "untouched";
    auto st = client->Call({}, k.method, nullptr, "", &result);
    ASSERT_FALSE(st) << k.method;
    EXPECT_EQ(st.error().message(), k.want);
    const ProtocolError* pe = st.error().as<ProtocolError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->code, k.code);
    EXPECT_EQ(pe->message, k.message);
    EXPECT_EQ(pe->data, k.data);
    EXPECT_EQ(result, "untouched");
  }
  // Protocol errors answer a single call and leave the connection open.
  EXPECT_FALSE(client->Closed());
}

TEST(ClientTest, RefusesCallBeyondPendingLimitAndSendsNothing) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) {
    if (c.method == "Sentinel.method") p.reply(c.id);
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);

  std::vector<std::future<Status>> held;
  // 512 calls, unanswered, fill the pending limit.
  for (int i = 0; i < 512; ++i) held.push_back(callAsync(*client, "Held.method"));
  ASSERT_TRUE(peer.waitForCommands(512));

  // The 513th call is refused at once and sends nothing.
  EXPECT_EQ(text(client->Call({}, "Refused.method", nullptr, "", nullptr)),
            "cdp: 512 commands already in flight (limit 512); refusing to queue more");

  // Free one slot; a command sent now arrives after anything the refused call could have sent.
  peer.reply(1);
  auto answered = held.end();
  // The held threads did not necessarily send in the order they were started, so the answered
  // future is found by polling.
  ASSERT_TRUE(eventually([&] {
    answered = std::find_if(held.begin(), held.end(),
                            [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
    return answered != held.end();
  }));
  EXPECT_EQ(text(answered->get()), "ok");
  held.erase(answered);
  ASSERT_EQ(text(client->Call({}, "Sentinel.method", nullptr, "", nullptr)), "ok");
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 513u);
  for (const auto& c : cmds) EXPECT_NE(c.method, "Refused.method");
  // 512 held commands plus the sentinel make 513. The sentinel carries id 514 because the refused
  // call consumed 513.
  EXPECT_EQ(cmds.back().id, 514) << "the refused call used up id 513";

  peer.dropConnection();
  for (auto& f : held) {
    // Dropping the connection ends the remaining 511 held calls with this message.
    EXPECT_EQ(text(finished(f)), "cdp: connection closed while awaiting Held.method");
  }
}

TEST(ClientTest, TimedOutCallIgnoresItsLateResponse) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) {
    if (c.method != "Slow.method") p.reply(c.id, R"({"answer":")" + c.method + "\"}");
  });
  // The limit of one means the late reply's slot must be freed by the timeout. Otherwise
  // Fast.method would be refused, or would receive the late answer.
  auto client = connect(peer, {.pendingLimit = 1, .commandTimeout = 100ms});
  ASSERT_TRUE(client);

  EXPECT_EQ(text(client->Call({}, "Slow.method", nullptr, "", nullptr)),
            "cdp: Slow.method timed out after 100ms");
  // Sends the answer to id 1, the Slow.method call that already timed out.
  peer.reply(1, R"({"answer":"late"})");
  std::string result;
  ASSERT_EQ(text(client->Call({}, "Fast.method", nullptr, "", &result)), "ok");
  EXPECT_EQ(result, R"({"answer":"Fast.method"})");
  EXPECT_FALSE(client->Closed());
}

TEST(ClientTest, CallerContextEndsTheWait) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) {
    if (c.method == "Next.method") p.reply(c.id);
  });
  // With room for one command, a call that left an entry behind would block the next one.
  auto client = connect(peer, {.pendingLimit = 1});
  ASSERT_TRUE(client);

  Context cancelled = Context().withCancel();
  auto f = callAsync(*client, "Held.method", cancelled);
  ASSERT_TRUE(peer.waitForCommands(1));
  cancelled.cancel();
  auto st = finished(f);
  // Cancellation and an expired deadline each produce their own message and their own sentinel
  // error.
  EXPECT_EQ(text(st), "context canceled");
  EXPECT_TRUE(!st && st.error().is(ErrCanceled));

  // This call gets id 2, which the peer also holds, so only the 100ms deadline ends it.
  st = client->Call(Context().withTimeout(100ms), "Held.method", nullptr, "", nullptr);
  EXPECT_EQ(text(st), "context deadline exceeded");
  EXPECT_TRUE(!st && st.error().is(ErrDeadlineExceeded));

  // Next.method succeeding proves that both ended calls released their single slot.
  EXPECT_EQ(text(client->Call({}, "Next.method", nullptr, "", nullptr)), "ok");
}

TEST(ClientTest, CallWhoseContextHasEndedSendsNothing) {
  Peer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  Context cancelled = Context().withCancel();
  cancelled.cancel();
  struct Case {
    Context ctx;
    const Error& want;
  };
  // withTimeout(-1s) yields a deadline that has already passed.
  Case cases[] = {{cancelled, ErrCanceled}, {Context().withTimeout(-1s), ErrDeadlineExceeded}};
  for (const auto& c : cases) {
    auto st =
        client->Call(c.ctx, "Input.dispatchMouseEvent", {{"type", "mousePressed"}}, "S1", nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(c.want)) << st.error().message();
  }
  ASSERT_EQ(text(client->Call({}, "Next.method", nullptr, "", nullptr)), "ok");
  auto cmds = peer.commands();
  // Neither ended call reached the peer; only Next.method did.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].method, "Next.method");
}

TEST(ClientTest, CommandTimeoutCoversTheWaitToSend) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) {
    if (c.method != "Huge.method") p.reply(c.id);
  });
  auto client = connect(peer, {.commandTimeout = kHugeDeadline});
  ASSERT_TRUE(client);
  peer.pauseReadingAfter(kPauseAfter);
  auto huge = callHugeAsync(*client);
  // The huge frame is now partly written and blocked, holding the connection's writer.
  ASSERT_TRUE(peer.waitForReceivedBytes(kPauseAfter));

  // Behind a frame that cannot leave while the peer does not read.
  EXPECT_EQ(text(client->Call({}, "Behind.method", nullptr, "", nullptr)),
            "cdp: Behind.method timed out after 2s");
  EXPECT_NE(huge.wait_for(0s), std::future_status::ready);

  peer.resumeReading();
  // The huge frame completes once the peer reads again, but no reply comes, so it too times out
  // after 2s.
  EXPECT_EQ(text(finished(huge)), "cdp: Huge.method timed out after 2s");
  EXPECT_EQ(text(client->Call({}, "Later.method", nullptr, "", nullptr)), "ok");
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 2u);
  // The peer received the huge params whole: cmds[0] is complete and was not cut short.
  EXPECT_EQ(cmds[0].params.size(), kHugeParamsBytes);
  EXPECT_EQ(cmds[1].method, "Later.method") << "the call that timed out waiting sent nothing";
  EXPECT_FALSE(client->Closed());
}

TEST(ClientTest, DeadlineInTheMiddleOfAFrameKeepsTheConnection) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) {
    if (c.method != "Huge.method") p.reply(c.id);
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  Recorder events;
  client->OnEvent(events.handler());
  peer.pauseReadingAfter(kPauseAfter);
  Context ctx = Context().withTimeout(kHugeDeadline);
  auto huge = callHugeAsync(*client, ctx);
  ASSERT_TRUE(peer.waitForReceivedBytes(kPauseAfter));
  // An event sent while the client is stuck writing, to show that reading goes on.
  peer.send(R"({"method":"During.write","params":{}})");
  ASSERT_TRUE(eventually([&] { return events.size() == 1; })) << "reading goes on";
  // The browser pings while the message is half sent; the pong goes out between its fragments.
  peer.sendPing("still there?");
  // Blocks until the huge call's deadline has passed while its frame is still half written.
  waitEnded(ctx);
  EXPECT_NE(huge.wait_for(0s), std::future_status::ready) << "the frame is not cut";

  peer.resumeReading();
  auto st = finished(huge);
  // Only after the frame finishes does the call report that the deadline was exceeded.
  EXPECT_TRUE(!st && st.error().is(ErrDeadlineExceeded)) << text(st);
  ASSERT_TRUE(peer.waitForPongs(1));
  // The pong went out between fragments of the huge message, without corrupting it.
  EXPECT_EQ(peer.pongs(), std::vector<std::string>{"still there?"});
  EXPECT_EQ(text(client->Call({}, "Later.method", nullptr, "", nullptr)), "ok");
  auto cmds = peer.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].params.size(), kHugeParamsBytes);
  EXPECT_FALSE(client->Closed());
}

TEST(ClientTest, CloseFrameDuringAWriteEndsTheClient) {
  Peer peer;
  peer.onCommand(holdAll);
  auto client = connect(peer);
  ASSERT_TRUE(client);
  std::promise<std::string> lost;
  // Records the reason the connection was lost, so the test can check that a report arrived.
  client->OnConnectionLost([&](const Error& why) { lost.set_value(why.message()); });
  peer.pauseReadingAfter(kPauseAfter);
  auto huge = callHugeAsync(*client);
  ASSERT_TRUE(peer.waitForReceivedBytes(kPauseAfter));
  // The close frame arrives while the client is mid-frame, and reading resumes right after.
  peer.sendClose();
  peer.resumeReading();

  // The client answers the close between two fragments of its message, which ends the message.
  EXPECT_EQ(text(finished(huge)), "cdp: writing Huge.method: use of closed network connection");
  auto reason = lost.get_future();
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reason.get().empty());
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(text(client->Call({}, "Later.method", nullptr, "", nullptr)), "cdp: client is closed");
  ASSERT_TRUE(peer.waitForDisconnect());
  EXPECT_TRUE(peer.sawCloseFrame());
  // The huge message was cut off, so the peer never saw a complete command.
  EXPECT_TRUE(peer.commands().empty());
}

TEST(ClientTest, PeerVanishingEndsWaitingCallsAndClosesTheClient) {
  Peer peer;
  peer.onCommand(holdAll);
  auto client = connect(peer);
  ASSERT_TRUE(client);

  auto f = callAsync(*client, "Page.navigate");
  ASSERT_TRUE(peer.waitForCommands(1));
  peer.dropConnection();
  EXPECT_EQ(text(finished(f)), "cdp: connection closed while awaiting Page.navigate");
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(text(client->Call({}, "Page.reload", nullptr, "", nullptr)), "cdp: client is closed");
}

TEST(ClientTest, ConnectionLostIsReportedOnceWithTheReadError) {
  struct Case {
    const char* name;
    std::function<void(Peer&)> end;
    std::string want;
  };
  Case cases[] = {
      {"peer drops the connection", [](Peer& p) { p.dropConnection(); }, "End of file"},
      {"undecodable frame", [](Peer& p) { p.send("this is not JSON"); },
       "cdp: decoding frame (16 bytes): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto client = connect(peer);
    ASSERT_TRUE(client);
    std::mutex mu;
    std::vector<std::string> reasons;
    client->OnConnectionLost([&](const Error& why) {
      std::lock_guard lock(mu);
      reasons.push_back(why.message());
    });
    c.end(peer);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return !reasons.empty();
    }));
    // Close succeeds after a loss. The handler stays at one report because the reading thread has
    // already ended.
    EXPECT_EQ(text(client->Close()), "ok");  // the reading thread has ended: no second report
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind(c.want, 0), 0u) << reasons[0];
  }
}

TEST(ClientTest, CloseIsNotAConnectionLoss) {
  Peer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  std::atomic<int> lost = 0;
  client->OnConnectionLost([&](const Error&) { ++lost; });
  EXPECT_EQ(text(client->Close()), "ok");  // joins the reading thread
  EXPECT_EQ(lost.load(), 0);
}

TEST(ClientTest, HandlerMayCloseWhileAnotherThreadCloses) {
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<Client>&)> close;
  };
  Case cases[] = {
      {"Close", [](std::unique_ptr<Client>& c) { (void)c->Close(); }},
      {"destructor", [](std::unique_ptr<Client>& c) { c.reset(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer;
    auto client = connect(peer);
    ASSERT_TRUE(client);
    // A plain pointer is kept because client is moved away below. The handler reaches the client
    // through it.
    Client* raw = client.get();
    std::promise<void> entered;
    // Shared ownership lets the promise outlive this loop iteration if the handler is still
    // running.
    auto handlerClosed = std::make_shared<std::promise<std::string>>();
    client->OnEvent([&, raw, handlerClosed](std::string_view, std::string_view, std::string_view) {
      entered.set_value();
      // Closes once the other thread's Close is under way (it marks the client closed first).
      bool seen = eventually([&] { return raw->Closed(); });
      // If the other Close never marks the client closed within 10s, the handler reports that
      // instead of closing.
      handlerClosed->set_value(seen ? text(raw->Close()) : "the other Close never began");
    });
    peer.send(R"({"method":"Close.please","params":{}})");
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

    // A deadlock would leave these threads stuck: they are left behind rather than joined.
    auto closing = std::make_shared<std::promise<void>>();
    auto closed = closing->get_future();
    // The owner lives on the heap, so a detached thread stuck in a deadlock never touches a
    // destroyed local. It is deleted only after closed is ready.
    auto* owner = new std::unique_ptr<Client>(std::move(client));
    std::thread([owner, closing, close = k.close] {
      close(*owner);
      closing->set_value();
    }).detach();
    auto inHandler = handlerClosed->get_future();
    ASSERT_EQ(inHandler.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(inHandler.get(), "ok");
    ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "Close deadlocked";
    delete owner;
  }
}

TEST(ClientTest, UndecodableFrameEndsTheClient) {
  Peer peer;
  // Every command gets an undecodable reply, which ends the client while the call is still
  // waiting.
  peer.onCommand([](Peer& p, const Command&) { p.send("this is not JSON"); });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  EXPECT_EQ(text(client->Call({}, "Runtime.enable", nullptr, "", nullptr)),
            "cdp: connection closed while awaiting Runtime.enable");
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(text(client->Call({}, "Runtime.enable", nullptr, "", nullptr)),
            "cdp: client is closed");
}

TEST(ClientTest, CloseEndsWaitingCallsWithoutClosingHandshake) {
  Peer peer;
  peer.onCommand(holdAll);
  auto client = connect(peer);
  ASSERT_TRUE(client);

  auto f = callAsync(*client, "Held.method");
  ASSERT_TRUE(peer.waitForCommands(1));
  EXPECT_EQ(text(client->Close()), "ok");
  EXPECT_EQ(text(finished(f)), "cdp: connection closed while awaiting Held.method");
  EXPECT_TRUE(client->Closed());
  EXPECT_EQ(text(client->Call({}, "Later.method", nullptr, "", nullptr)), "cdp: client is closed");
  ASSERT_TRUE(peer.waitForDisconnect());
  // Close drops the socket without sending a close frame.
  EXPECT_FALSE(peer.sawCloseFrame());
  // A second Close on an already closed client still returns ok.
  EXPECT_EQ(text(client->Close()), "ok");
}

TEST(ClientTest, DeliversEventsInOrderToTheCurrentHandler) {
  Peer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  Recorder a, b;
  client->OnEvent(a.handler());

  std::vector<Seen> want;
  for (int i = 0; i < 2000; ++i) {
    // Odd i gets session "S" + i%5 and even i gets none. For example, i=7 gives method
    // Test.event1, session S2, params {"i":7}.
    Seen s{"Test.event" + std::to_string(i % 3), i % 2 ? "S" + std::to_string(i % 5) : "",
           R"({"i":)" + std::to_string(i) + "}"};
    std::string frame = R"({"method":")" + s.method + R"(","params":)" + s.params +
                        (s.session.empty() ? "" : R"(,"sessionId":")" + s.session + "\"") + "}";
    peer.send(frame);
    want.push_back(s);
  }
  ASSERT_TRUE(eventually([&] { return a.size() == want.size(); }));
  EXPECT_TRUE(a.seen == want);

  client->OnEvent(b.handler());
  peer.send(R"({"method":"After.swap","params":{}})");
  ASSERT_TRUE(eventually([&] { return b.size() == 1; }));
  // After the swap, the old handler receives nothing more.
  EXPECT_EQ(a.size(), want.size());
  EXPECT_EQ(client->DroppedEvents(), 0u);
}

TEST(ClientTest, HandlerMayCallTheBrowser) {
  Peer peer;
  peer.onCommand([](Peer& p, const Command& c) { p.reply(c.id, R"({"ok":true})"); });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  std::promise<std::string> got;
  client->OnEvent([&](std::string_view, std::string_view session, std::string_view) {
    std::string result;
    // The reply must be read while this handler waits inside Call, so a running handler does not
    // stop responses from being delivered.
    auto st = client->Call({}, "Runtime.runIfWaitingForDebugger", nullptr, session, &result);
    got.set_value(st ? result : st.error().message());
  });
  peer.send(R"({"method":"Target.attachedToTarget","params":{},"sessionId":"S1"})");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), R"({"ok":true})");
}

// An event handler that holds the first event it gets until released, so that the queue fills.
struct StuckHandler {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;  // guarded by mu

  explicit StuckHandler(Client& client) {
    client.OnEvent([this](std::string_view, std::string_view, std::string_view) {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // The handler is held for at most 30s, so a test that never releases it does not hang
      // forever.
      cv.wait_for(lock, 30s, [&] { return released; });  // ended by release() or the limit
    });
  }
  bool waitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(ClientTest, StuckHandlerDropsEventsBeyondTheQueueAndCountsThemPerSession) {
  Peer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);

  StuckHandler stuck(*client);
  Recorder after;
  peer.send(R"({"method":"First","params":{}})");
  ASSERT_TRUE(stuck.waitEntered());
  // The handler holds the first event; these fill the 4096 places of the queue exactly.
  peer.sendRepeated(R"({"method":"Fill","params":{},"sessionId":"S1"})", 4096);
  peer.send(R"({"method":"Over","params":{},"sessionId":"S2"})");
  ASSERT_TRUE(eventually([&] { return client->DroppedEvents() >= 1; }));
  EXPECT_EQ(client->DroppedEvents(), 1u);
  // The single dropped event is counted under its own session, S2.
  EXPECT_EQ(client->DroppedEventsForSession("S2"), 1u);
  EXPECT_EQ(client->DroppedEventsForSession("S1"), 0u);
  EXPECT_EQ(client->DroppedEventsForSession(""), 0u);

  // Responses still get through while events are being dropped.
  EXPECT_EQ(text(client->Call({}, "Still.works", nullptr, "", nullptr)), "ok");

  std::vector<SessionID> sessions{"S2"};
  // The tracker watches S2 only. It reports 2, which includes the drop from before it was created,
  // and it excludes the unsessioned drop.
  auto tracker = NewDropTracker(client.get(), sessions);
  peer.send(R"({"method":"Over","params":{},"sessionId":"S2"})");
  peer.send(R"({"method":"Over","params":{}})");
  ASSERT_TRUE(eventually([&] { return client->DroppedEvents() == 3; }));
  EXPECT_EQ(client->DroppedEventsForSession("S2"), 2u);
  // The empty session id counts events that carry no sessionId.
  EXPECT_EQ(client->DroppedEventsForSession(""), 1u);
  EXPECT_EQ(tracker->DroppedEvents(), 2u);

  // Once the handler returns, delivery resumes.
  client->OnEvent(after.handler());
  stuck.release();
  // Once released, the 4096 queued Fill events reach the new handler. First went to the stuck one.
  ASSERT_TRUE(eventually([&] { return after.size() == 4096; }));
  peer.send(R"({"method":"Marker","params":{}})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(after.mu);
    return !after.seen.empty() && after.seen.back().method == "Marker";
  }));
  EXPECT_EQ(after.size(), 4097u);
}

TEST(ClientTest, EventsBeyondTheByteBudgetAreDroppedAndCounted) {
  // Each event queues method, session id and params: 5 + 2 + 93 = 100 bytes.
  const std::string params = R"({"text":")" + std::string(82, 'x') + "\"}";
  ASSERT_EQ(params.size(), 93u);
  Peer peer;
  // The budget is 1000 bytes, exactly ten of these 100-byte events: 5 for Log.e, 2 for S1 and 93
  // for params.
  auto client = connect(peer, {.eventBufferBytes = 1000});
  ASSERT_TRUE(client);

  StuckHandler stuck(*client);
  Recorder after;
  peer.send(R"({"method":"First","params":{}})");
  ASSERT_TRUE(stuck.waitEntered());
  // Ten fill the budget exactly; the eleventh is dropped, and counted under its session.
  for (int i = 0; i < 11; ++i) {
    peer.send(R"({"method":"Log.e","params":)" + params + R"(,"sessionId":")" +
              (i < 10 ? "S1" : "S2") + "\"}");
  }
  ASSERT_TRUE(eventually([&] { return client->DroppedEvents() >= 1; }));
  // The budget is spent to the byte: even the smallest event is dropped now.
  peer.send(R"({"method":"M","params":{}})");
  ASSERT_TRUE(eventually([&] { return client->DroppedEvents() >= 2; }));
  EXPECT_EQ(client->DroppedEvents(), 2u);
  EXPECT_EQ(client->DroppedEventsForSession("S2"), 1u);
  EXPECT_EQ(client->DroppedEventsForSession(""), 1u);
  EXPECT_EQ(client->DroppedEventsForSession("S1"), 0u);

  client->OnEvent(after.handler());
  stuck.release();
  ASSERT_TRUE(eventually([&] { return after.size() == 10; }));
  // Delivered events free their bytes.
  peer.send(R"({"method":"Log.e","params":)" + params + R"(,"sessionId":"S1"})");
  ASSERT_TRUE(eventually([&] { return after.size() == 11; }));
  EXPECT_EQ(client->DroppedEvents(), 2u);
}

TEST(ClientTest, CarriesMessagesLargerThanItsBuffers) {
  Peer peer;
  // 3 MiB goes in each direction, larger than the client's buffers.
  std::string big(3 << 20, 'x');
  peer.onCommand([&](Peer& p, const Command& c) {
    p.reply(c.id, R"({"echo":)" + std::to_string(c.params.size()) + R"(,"data":")" + big + "\"}");
  });
  auto client = connect(peer);
  ASSERT_TRUE(client);
  // The second round checks that the buffers still work after one oversized message.
  for (int i = 0; i < 2; ++i) {
    std::string result;
    ASSERT_EQ(text(client->Call({}, "Big.method", {{"data", big}}, "", &result)), "ok");
    // 3145739 is 3 << 20 plus 11, the size of the encoded {"data":"..."} params.
    std::string head = R"({"echo":3145739,"data":")";
    // The result is the head, the data, and the closing "}, which is 2 bytes.
    EXPECT_EQ(result.size(), head.size() + big.size() + 2);
    EXPECT_EQ(result.rfind(head, 0), 0u);
  }
}

}  // namespace
}  // namespace yx::cdp
