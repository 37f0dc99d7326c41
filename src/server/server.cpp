#include "server/server.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "core/sys.h"
#include "http/http.h"
#include "rpc/catalogue.h"

namespace yx::server {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Result<bool> handleMetadataCommand(const std::vector<std::string>& args, int outFd) {
  if (args.empty()) return false;
  if (args.size() != 1 || args[0] != "--version") return fail("usage: yx-mcp [--version]");
  std::string line = "yx-mcp " + std::string(rpc::kServerVersion) + "\n";
  if (auto written = writeAll(outFd, line); !written) {
    return fail(Error::wrap("write version", written.error()));
  }
  return true;
}

void watchBrowserExit(BrowserLife browser, std::shared_ptr<const Signal> shuttingDown,
                      std::function<void(int)> exitProcess) {
  if (!browser.exited) return;
  // Ended by whichever fires first: the browser's exit, the connection's loss or shutting down.
  // Each relay ends when `any` does; the jthreads join them on the way out.
  Context any = Context().withCancel();
  auto relay = [&any](std::shared_ptr<const Signal> signal) {
    return std::jthread([&any, signal] {
      signal->wait(any);
      any.cancel();
    });
  };
  std::jthread shutdownRelay = relay(shuttingDown);
  std::jthread lostRelay;
  if (browser.connectionLost) lostRelay = relay(browser.connectionLost);
  browser.exited->wait(any);
  any.cancel();
  if (shuttingDown->fired()) return;
  // A browser that dies also drops its connection: the grace window lets its exit be seen too,
  // and the exit is what gets reported then.
  if (shuttingDown->waitFor(kBrowserExitGraceWindow)) return;
  if (browser.exited->fired()) {
    std::optional<Error> err = browser.exitErr ? browser.exitErr() : std::nullopt;
    logf("browser process exited unexpectedly (" + (err ? err->message() : std::string("<nil>")) +
         ") \u2014 exiting so the MCP client can restart this server");
  } else {
    std::string why =
        browser.connectionLostErr ? browser.connectionLostErr().message() : std::string("<nil>");
    logf("browser connection lost (" + why +
         ") \u2014 exiting so the MCP client can restart this server");
  }
  exitProcess(1);
}

http::Health healthOf(const McpServer& srv) {
  http::Health h;
  h.browserAlive = [exited = srv.browser.exited, lost = srv.browser.connectionLost] {
    return !(exited && exited->fired()) && !(lost && lost->fired());
  };
  h.canOpenSession = [pool = srv.pool] {
    if (!pool) return false;
    session::PoolStats s = pool->stats();
    return !s.closed && !s.closing && (s.limit == 0 || s.capacityCount < s.limit);
  };
  return h;
}

void blockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void terminateOnSignal(std::stop_token stop, const std::function<void()>& cleanup) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTerminationSignals) sigaddset(&set, sig);
  const timespec tick{0, 200'000'000};
  while (!stop.stop_requested()) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig <= 0) continue;
    logf(std::string("received ") + sigabbrev_np(sig) + ": shutting down");
    // The browser, its profile and the sessions go first; replies in flight are abandoned.
    cleanup();
    std::_Exit(0);
  }
}

Status run(const NewServerFn& assemble, int inFd, int outFd) {
  std::string httpAddr = envOrEmpty("YX_MCP_HTTP_ADDR");
  std::optional<http::Config> httpConfig;
  if (!httpAddr.empty()) {
    // Checked before the browser starts: a configuration that cannot be served fails at once.
    auto config = http::configFromEnv(
        httpAddr, splitNonEmpty(envOrEmpty("YX_MCP_ALLOWED_ORIGINS"), ','),
        [](const char* name) { return envOrEmpty(name); },
        [](std::string_view line) { logf(line); });
    if (!config) return fail(config.error());
    httpConfig = std::move(*config);
  }

  auto assembly = assemble(Context(), envOrEmpty("YX_DISPLAY"));
  if (!assembly) return fail(assembly.error());
  McpServer& srv = *assembly->server;
  auto shuttingDown = std::make_shared<Signal>();
  // Run once, by whichever comes first: the end of serving or a termination signal. Shutting down
  // is announced first, so that the watcher takes the browser's end for what it is.
  std::once_flag cleaned;
  auto cleanup = [&] {
    shuttingDown->fire();
    std::call_once(cleaned, assembly->cleanup);
  };
  std::jthread terminator;
  try {
    terminator = std::jthread([&cleanup](std::stop_token stop) { terminateOnSignal(stop, cleanup); });
  } catch (const std::system_error& e) {
    cleanup();
    return fail(std::string("starting the signal handler: ") + e.what());
  }

  // Returns once shutting down fires (below), or ends the process.
  std::jthread watcher;
  try {
    watcher = std::jthread(watchBrowserExit, srv.browser, shuttingDown,
                           [](int status) { std::_Exit(status); });
  } catch (const std::system_error& e) {
    cleanup();
    return fail(std::string("starting the browser watcher: ") + e.what());
  }

  Status result;
  if (auto catalogue = rpc::Catalogue::get(); !catalogue) {
    result = fail(catalogue.error());
  } else {
    Dispatcher dispatcher(srv, (*catalogue)->listResult());
    if (httpConfig) {
      httpConfig->health = healthOf(srv);
      result = http::runHTTP(dispatcher, std::move(*httpConfig));
    } else {
      result = rpc::serve(inFd, outFd, srv.outMu, dispatcher);
    }
  }
  shuttingDown->fire();
  watcher.join();
  cleanup();
  return result;
}

int serverMain(const std::vector<std::string>& args) {
  // Credentials and tokens live in our memory: no core dump, and no process of the same user
  // attaching to us or reading our environment. The browser, started afresh, is not affected.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  raiseOpenFileLimit();  // each HTTP connection and each browser session holds descriptors
  // A client that closes its end must not kill us with SIGPIPE mid-reply.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread inherits the mask and only the server's own
  // handler sees these signals.
  blockTerminationSignals();
  if (auto catalogue = rpc::Catalogue::get(); !catalogue) {
    (void)writeAll(STDERR_FILENO, catalogue.error().message() + "\n");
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
