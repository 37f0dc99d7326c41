// The server object and the life of the process: the command line, the one server object every
// request shares, the browser-exit watcher and the order of shutdown.
//
// THREAD-SAFETY: McpServer is shared by every thread that serves a request. `outMu` serialises
// writes to standard output; the session tables belong to the tool layer it extends.
// The browser-exit fields are set once during assembly and only read afterwards.
#pragma once

#include <csignal>
#include <functional>
#include <stop_token>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cdp/cdp.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "http/http.h"
#include "rpc/rpc.h"
#include "session/pool.h"
#include "tools/tools.h"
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

class McpServer : public tools::Host {
 public:
  std::mutex outMu;  // serialises writes to standard output

  // The browser's exit and the loss of its connection, watched while serving.
  BrowserLife browser;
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

// What the HTTP probes report: the browser is alive until its process exits or its connection is
// lost; another session can be opened while the pool is open and below its limit. The answers
// hold their own references, so they outlive nothing they read.
http::Health healthOf(const McpServer& srv);

// SIGTERM, SIGINT and SIGHUP end the server as the end of input does, browser and profile
// included, then the process with status 0. blockTerminationSignals must run before any thread
// starts; terminateOnSignal waits for one of them until `stop` is requested.
inline constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
void blockTerminationSignals();
void terminateOnSignal(std::stop_token stop, const std::function<void()>& cleanup);

// The whole server life: assemble, serve until input ends (or the HTTP listener fails), then
// shut down in order.
Status run(const NewServerFn& assemble, int inFd, int outFd);

// The value of an environment variable; unset and empty are the same.
std::string envOrEmpty(const char* name);

// The program: returns the exit status.
int serverMain(const std::vector<std::string>& args);

}  // namespace yx::server
