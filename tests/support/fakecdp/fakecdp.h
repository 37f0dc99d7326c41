// A scriptable DevTools peer for tests and benchmarks: a WebSocket server on 127.0.0.1 (port 0)
// that plays the browser's side of a CDP connection and shows the faults a real browser cannot be
// made to show (answers withheld or late, protocol errors, floods of events, undecodable frames,
// a connection that vanishes, a refused handshake, a peer that stops reading, WebSocket ping and
// close frames at chosen moments).
//
// It serves one connection at a time, a new connection replacing the previous one, except when
// echoing: then every connection is served.
//
// THREAD-SAFETY: the peer's own I/O thread does all socket work and runs the command handler;
// every public method may be called from any thread, including from inside the handler. `mu_`
// guards the recorded commands and the connection's state as the tests see it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace yx::fakecdp {

// A command as the peer received it.
struct Command {
  int64_t id = 0;
  std::string method;
  std::string sessionID;
  std::string params;  // raw JSON; empty when the command had none
  std::string text;    // the whole frame
};

struct PeerOptions {
  // 101 accepts the WebSocket upgrade; any other status refuses it with that HTTP status.
  unsigned handshakeStatus = 101;
  // Sends every frame back unchanged, on the connection it came from, instead of handling it as a
  // command.
  bool echo = false;
  // Never reads after the handshake, so the client's writes eventually block.
  bool neverRead = false;
};

class Peer {
 public:
  // Runs on the peer's I/O thread for each command received.
  using Handler = std::function<void(Peer&, const Command&)>;

  explicit Peer(PeerOptions opts = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // "ws://127.0.0.1:<port>/devtools/browser/fake"
  std::string url() const;
  // Replaces the command handler. The default answers every command with an empty result.
  void onCommand(Handler handler);

  // Queues one text frame to the client; frames go out in the order they were queued.
  void send(std::string text);
  void sendRepeated(std::string text, size_t count);
  // {"id":id,"result":result}
  void reply(int64_t id, std::string_view resultJSON = "{}");
  // {"id":id,"error":{"code":code,"message":message[,"data":data]}}
  void replyError(int64_t id, int64_t code, std::string_view message, std::string_view data = {});
  // Closes the TCP connection at once, without a closing handshake.
  void dropConnection();
  // Queues a WebSocket ping (payload up to 125 bytes) or a close frame (code 1000), in order with
  // the messages.
  void sendPing(std::string_view payload);
  void sendClose();

  // Stops reading once `bytes` more bytes of message payload have arrived, so that the client's
  // writes block in the middle of a message; resumeReading reads on.
  void pauseReadingAfter(size_t bytes);
  void resumeReading();
  // Message payload received over all connections, whole messages or not.
  size_t receivedBytes() const;
  bool waitForReceivedBytes(size_t n, Duration timeout = std::chrono::seconds(10)) const;
  // The payloads of the pongs received, in order.
  std::vector<std::string> pongs() const;
  bool waitForPongs(size_t n, Duration timeout = std::chrono::seconds(10)) const;

  // Waits until at least n commands have arrived; false on timeout.
  bool waitForCommands(size_t n, Duration timeout = std::chrono::seconds(10)) const;
  std::vector<Command> commands() const;
  // Waits until the current connection has ended; false on timeout.
  bool waitForDisconnect(Duration timeout = std::chrono::seconds(10)) const;
  // Whether the client ended the last connection with a WebSocket close frame.
  bool sawCloseFrame() const;
  // The "Origin" header of the last handshake.
  std::string origin() const;

  struct Impl;

 private:
  friend struct Impl;
  void received(Command c);
  void disconnected(bool closeFrame);
  void handshake(std::string origin);
  void receivedPayload(size_t n);
  void ponged(std::string payload);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<Command> commands_;
  bool connected_ = false;
  bool closeFrame_ = false;
  std::string origin_;
  size_t receivedBytes_ = 0;
  std::vector<std::string> pongs_;
};

}  // namespace yx::fakecdp
