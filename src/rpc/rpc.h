// JSON-RPC 2.0 for MCP: the message records, the three reply sinks, the method dispatcher shared
// by both transports, the frame around a tool call, and the stdio transport.
//
// THREAD-SAFETY: the stdio transport reads on the calling thread and runs every "tools/call" on a
// thread of its own; replies go through StdioWriter, whose lock (the server's output lock) makes
// each reply line atomic. The Dispatcher holds no mutable state of its own; the ToolHost it calls
// must be safe for concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"

namespace yx::rpc {

inline constexpr std::string_view kServerVersion = "0.2.0";
inline constexpr std::string_view kServerName = "quorvantelix";
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-06-18", "2025-03-26",
                                                                  "2024-11-05"};
inline constexpr std::chrono::seconds kToolCallTimeout{180};

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kBadParams = -32602;

// One decoded request. `id` and `params` are raw JSON texts, empty when the member is absent.
struct RPCRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::string params;
};

// Decodes one message. Invalid UTF-8 is read as U+FFFD; anything that is not one JSON object of
// the request's shape is an error.
Result<RPCRequest> decodeRequest(std::string_view text);

// The response line's JSON: {"jsonrpc":"2.0","id":...,"result":...} or with "error".
std::string encodeResult(std::string_view id, std::string_view resultJSON);
std::string encodeError(std::string_view id, int code, std::string_view message);

// Where a reply goes. Neither operation answers a request without an id.
class RPCWriter {
 public:
  virtual ~RPCWriter() = default;
  // resultJSON is the result in wire form (see toJSON).
  virtual void reply(std::string_view id, std::string_view resultJSON) = 0;
  virtual void replyErr(std::string_view id, int code, std::string_view message) = 0;
};

// Writes each reply as one line to a file descriptor under the given lock. Write errors are
// ignored: a client that has gone away cannot be told anything.
//
// Replies made on the thread named by holdRepliesOf() are kept until flush(): the stdio transport
// flushes before every read, so a burst of requests costs one write while a lone request is still
// answered before the transport waits again. Replies from any other thread are written at once,
// after whatever is held, so that lines keep their order.
class StdioWriter : public RPCWriter {
 public:
  StdioWriter(int fd, std::mutex& outMu) : fd_(fd), outMu_(outMu) {}
  void reply(std::string_view id, std::string_view resultJSON) override;
  void replyErr(std::string_view id, int code, std::string_view message) override;
  void holdRepliesOf(std::thread::id reader);
  void flush();

 private:
  void writeLine(std::string line);
  void writeHeldLocked();
  int fd_;
  std::mutex& outMu_;  // serialises whole lines; guards held_ and holder_
  std::string held_;
  std::thread::id holder_;
};

// Keeps the first reply to a request with an id and fires done(); later replies are ignored.
class CaptureWriter : public RPCWriter {
 public:
  void reply(std::string_view id, std::string_view resultJSON) override;
  void replyErr(std::string_view id, int code, std::string_view message) override;
  // The captured response record, once done() has fired.
  std::optional<std::string> response() const;
  const Signal& done() const { return done_; }

 private:
  void store(std::string record);
  mutable std::mutex mu_;  // guards response_
  std::optional<std::string> response_;
  Signal done_;
};

class DiscardWriter : public RPCWriter {
 public:
  void reply(std::string_view, std::string_view) override {}
  void replyErr(std::string_view, int, std::string_view) override {}
};

// The tool layer's per-session state; defined with the tool handlers.
struct SessionState;

// What the tool-call frame needs from the tool layer and the credential store.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // Runs one tool. The content is a JSON array of MCP content items.
  virtual Result<Json> callTool(const Context& ctx, std::string_view name,
                                std::string_view rawArgs) = 0;
  // The session whose credentials must be masked in what this call returns, or empty.
  virtual std::string toolVaultSession(std::string_view name, std::string_view rawArgs) = 0;
  virtual Json redactContent(std::string_view sessionID, Json content) = 0;
  // The credential store's Redact; nothing when the server has no store.
  virtual std::optional<std::string> redact(std::string_view sessionID, std::string_view text) = 0;
  virtual bool toolIsCancelableAction(std::string_view name) = 0;
  virtual std::shared_ptr<SessionState> actionStateForArgs(std::string_view rawArgs) = 0;
  virtual std::string beginAction(const std::shared_ptr<SessionState>& state,
                                  std::function<void()> cancel) = 0;
  virtual void endAction(const std::shared_ptr<SessionState>& state, std::string_view actionID) = 0;
};

// A host without sessions, credentials or cancelable actions: only callTool is left to write.
// Transports' tests, fuzz targets and benchmarks use it.
class PlainToolHost : public ToolHost {
 public:
  std::string toolVaultSession(std::string_view, std::string_view) override { return {}; }
  Json redactContent(std::string_view, Json content) override { return content; }
  std::optional<std::string> redact(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  bool toolIsCancelableAction(std::string_view) override { return false; }
  std::shared_ptr<SessionState> actionStateForArgs(std::string_view) override { return nullptr; }
  std::string beginAction(const std::shared_ptr<SessionState>&, std::function<void()>) override {
    return {};
  }
  void endAction(const std::shared_ptr<SessionState>&, std::string_view) override {}
};

// "protocolVersion" of the params if it is one we speak, otherwise our preferred version.
std::string negotiateProtocolVersion(std::string_view params);

// Routes requests by method name. Shared by the stdio and HTTP transports.
class Dispatcher {
 public:
  // toolsListResult: the "tools/list" result in wire form (the catalogue's).
  Dispatcher(ToolHost& host, std::string toolsListResult)
      : host_(host), toolsList_(std::move(toolsListResult)) {}

  void dispatch(const RPCRequest& req, RPCWriter& w);
  void handleToolCall(const RPCRequest& req, RPCWriter& w);
  // Answers a tool call that could not be run at all, as a failed tool call with this text.
  static void replyToolError(const RPCRequest& req, RPCWriter& w, std::string_view text);

 private:
  ToolHost& host_;
  const std::string toolsList_;
};

// The stdio transport: one request per line on inFd, replies as lines on outFd. Returns at end of
// input after every tool call in flight has written its reply; a read failure is returned as an
// error after the same wait.
Status serve(int inFd, int outFd, std::mutex& outMu, Dispatcher& dispatcher);

}  // namespace yx::rpc
