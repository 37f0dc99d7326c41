#include "server/server.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "server/catalogue.h"

namespace yx::server {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Until the tool handlers are wired in, every tool reports that it cannot run yet.
Result<Json> McpServer::callTool(const Context&, std::string_view name, std::string_view) {
  auto catalogue = Catalogue::get();
  if (!catalogue || !(*catalogue)->annotation(name)) return fail("unknown tool " + quote(name));
  return fail(std::string(name) + ": not available in this build yet");
}

std::string McpServer::toolVaultSession(std::string_view, std::string_view) { return {}; }
Json McpServer::redactContent(std::string_view, Json content) { return content; }
std::optional<std::string> McpServer::redact(std::string_view sessionID, std::string_view text) {
  if (!vault) return std::nullopt;
  return vault->Redact(sessionID, text);
}
bool McpServer::toolIsCancelableAction(std::string_view) { return false; }
std::shared_ptr<SessionState> McpServer::actionStateForArgs(std::string_view) { return nullptr; }
std::string McpServer::beginAction(const std::shared_ptr<SessionState>&, std::function<void()>) {
  return {};
}
void McpServer::endAction(const std::shared_ptr<SessionState>&, std::string_view) {}

// No session receives events until the tool layer exists.
void McpServer::routeEvent(std::string_view, std::string_view, std::string_view) {}

Result<bool> handleMetadataCommand(const std::vector<std::string>& args, int outFd) {
  if (args.empty()) return false;
  if (args.size() != 1 || args[0] != "--version") return fail("usage: yx-mcp [--version]");
  std::string line = "yx-mcp " + std::string(kServerVersion) + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(outFd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("write version: ") + std::strerror(errno));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void watchBrowserExit(std::shared_ptr<const Signal> exited,
                      std::function<std::optional<Error>()> exitErr,
                      std::shared_ptr<const Signal> shuttingDown,
                      std::function<void(int)> exitProcess) {
  if (!exited) return;
  // Woken by whichever fires first: the browser's exit or shutting down.
  Context stop = Context().withCancel();
  std::jthread relay([&](std::stop_token st) {
    std::stop_callback wake(st, [&] { stop.cancel(); });
    shuttingDown->wait(stop);
    stop.cancel();
  });
  bool browserGone = exited->wait(stop);
  if (!browserGone || shuttingDown->fired()) return;
  if (shuttingDown->waitFor(kBrowserExitGraceWindow)) return;
  std::optional<Error> err = exitErr ? exitErr() : std::nullopt;
  logf("browser process exited unexpectedly (" + (err ? err->message() : std::string("<nil>")) +
       ") \u2014 exiting so the MCP client can restart this server");
  exitProcess(1);
}

Status run(const NewServerFn& assemble, int inFd, int outFd) {
  auto assembly = assemble(Context(), envOrEmpty("YX_DISPLAY"));
  if (!assembly) return fail(assembly.error());
  McpServer& srv = *assembly->server;

  auto shuttingDown = std::make_shared<Signal>();
  std::thread watcher(watchBrowserExit, srv.browserExited, srv.browserExitErr, shuttingDown,
                      [](int status) { std::_Exit(status); });
  watcher.detach();

  Status result;
  std::string httpAddr = envOrEmpty("YX_MCP_HTTP_ADDR");
  if (!httpAddr.empty()) {
    result = fail("YX_MCP_HTTP_ADDR: the HTTP transport is not available in this build yet");
  } else {
    auto catalogue = Catalogue::get();
    if (!catalogue) {
      result = fail(catalogue.error());
    } else {
      Dispatcher dispatcher(srv, (*catalogue)->listResult());
      result = serve(inFd, outFd, srv.outMu, dispatcher);
    }
  }
  shuttingDown->fire();
  assembly->cleanup();
  return result;
}

int serverMain(const std::vector<std::string>& args) {
  // A client that closes its end must not kill us with SIGPIPE mid-reply.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto catalogue = Catalogue::get(); !catalogue) {
    std::string line = catalogue.error().message() + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  auto handled = handleMetadataCommand(args, STDOUT_FILENO);
  if (!handled) {
    logf(handled.error().message());
    return 2;
  }
  if (*handled) return 0;
  if (auto status = run(newServer, STDIN_FILENO, STDOUT_FILENO); !status) {
    logf("fatal: " + status.error().message());
    return 1;
  }
  return 0;
}

}  // namespace yx::server
