// The server object and the life of the process: the command line, the one server object every
// request shares, the browser-exit watcher and the order of shutdown.
//
// THREAD-SAFETY: McpServer is shared by every thread that serves a request. `outMu` serialises
// writes to standard output; the session tables (added with the tool layer) are guarded by `mu`.
// The browser-exit fields are set once during assembly and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cdp/cdp.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "rpc/rpc.h"
#include "session/pool.h"
#include "vault/vault.h"

namespace yx::server {

using rpc::Dispatcher;
using rpc::SessionState;
using rpc::ToolHost;

inline constexpr std::chrono::milliseconds kBrowserExitGraceWindow{200};

// The ways the browser can stop serving us, as the watcher sees them. Set once by the assembly.
struct BrowserLife {
  // Fires when the browser process has exited; null when the server runs without a browser.
  std::shared_ptr<const Signal> exited{};
  // The error of waiting for the browser process; nothing for an ordinary exit.
  std::function<std::optional<Error>()> exitErr{};
  // Fires when the DevTools connection has ended while the client was open; null: not watched.
  std::shared_ptr<const Signal> connectionLost{};
  // Why the connection ended; read only after connectionLost has fired.
  std::function<Error()> connectionLostErr{};
};

class McpServer : public ToolHost {
 public:
  // Set once by the assembly, before any request is served; null in a server without a browser.
  std::shared_ptr<cdp::Client> client;
  std::shared_ptr<session::Pool> pool;
  std::shared_ptr<vault::Store> vault;

  std::mutex mu;     // guards the session tables
  std::mutex outMu;  // serialises writes to standard output

  // The browser's exit and the loss of its connection, watched while serving.
  BrowserLife browser;

  Result<Json> callTool(const Context& ctx, std::string_view name,
                        std::string_view rawArgs) override;
  std::string toolVaultSession(std::string_view name, std::string_view rawArgs) override;
  Json redactContent(std::string_view sessionID, Json content) override;
  std::optional<std::string> redact(std::string_view sessionID, std::string_view text) override;
  bool toolIsCancelableAction(std::string_view name) override;
  std::shared_ptr<SessionState> actionStateForArgs(std::string_view rawArgs) override;
  std::string beginAction(const std::shared_ptr<SessionState>& state,
                          std::function<void()> cancel) override;
  void endAction(const std::shared_ptr<SessionState>& state, std::string_view actionID) override;

  // The one handler of every CDP event of the browser; runs on the CDP client's dispatching
  // thread and must not block.
  void routeEvent(std::string_view method, std::string_view sessionID, std::string_view params);
};

// What the server assembly hands to run: the server object and the one cleanup operation that
// takes everything down again.
struct Assembly {
  std::shared_ptr<McpServer> server;
  std::function<void()> cleanup;
};
using NewServerFn = std::function<Result<Assembly>(const Context& ctx, const std::string& display)>;

// The assembly used by the program: launches the browser, connects the CDP client, creates the
// context pool and the credential store, and returns them with the cleanup that takes them down
// in order (pool, client, browser, profile directory).
Result<Assembly> newServer(const Context& ctx, const std::string& display);

// Decides what the command line asks for: no arguments → not handled (serve); exactly
// "--version" → the version line is written to outFd; anything else → the usage error.
Result<bool> handleMetadataCommand(const std::vector<std::string>& args, int outFd);

// Ends the process with status 1 when the browser exits, or its connection is lost, while serving
// (a server without its browser can do nothing, and the MCP client restarts a server that exits);
// returns once shutting down fires. `exitProcess` is how the process ends (tests replace it).
void watchBrowserExit(BrowserLife browser, std::shared_ptr<const Signal> shuttingDown,
                      std::function<void(int)> exitProcess);

// The whole server life: assemble, serve until input ends (or the HTTP listener fails), then
// shut down in order.
Status run(const NewServerFn& assemble, int inFd, int outFd);

// The value of an environment variable; unset and empty are the same.
std::string envOrEmpty(const char* name);

// The program: returns the exit status.
int serverMain(const std::vector<std::string>& args);

}  // namespace yx::server
