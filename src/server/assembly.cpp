/*
 * Builds the running server: it launches the browser, connects a CDP client to its DevTools
 * address, then creates the event bus, the context pool, the credential store and the McpServer
 * that ties them together. The client's events go to the server's routeEvent, and its
 * connection-loss report is kept in a ConnectionLoss for the exit watcher. The returned cleanup
 * holds strong references and takes things down in order: server, pool, client, browser, profile
 * directory.
 */
#include "browser/browser.h"
#include "core/format.h"
#include "core/log.h"
#include "event/event.h"
#include "server/adapters.h"
#include "server/server.h"

namespace yx::server {

namespace {

// The CDP client's report of a lost connection, kept for the watcher.
// THREAD-SAFETY: `mu` guards `why`, written once before the signal fires.
struct ConnectionLoss {
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::mutex mu;
  std::optional<Error> why;

  void record(const Error& e) {
    {
      std::lock_guard lock(mu);
      // Set before the signal fires, so a reader woken by it finds the reason.
      why = e;
    }
    signal->fire();
  }
  Error reason() {
    std::lock_guard lock(mu);
    // Gives "<nil>" when no loss was recorded.
    return why.value_or(Error("<nil>"));
  }
};

}  // namespace

Result<Assembly> newServer(const Context& ctx, const std::string& display) {
  logf("launching browser (display=" + quote(display) + ")...");
  browser::LaunchConfig cfg;
  cfg.Display = display;
  cfg.Profile = browser::Desktop();
  auto launched = browser::Launch(ctx, cfg);
  if (!launched) return fail(Error::wrap("launch browser", launched.error()));
  std::shared_ptr<browser::Instance> instance = std::move(*launched);

  auto conn = cdp::DialWS(ctx, instance->WSURL());
  // The browser is already running, so a failed dial closes it and removes its profile before
  // returning.
  if (!conn) {
    (void)instance->Close();
    (void)instance->RemoveDataDir();
    return fail(Error::wrap("dial cdp", conn.error()));
  }
  std::shared_ptr<cdp::Client> client = cdp::New(std::move(*conn));
  auto lost = std::make_shared<ConnectionLoss>();
  client->OnConnectionLost([lost](const Error& why) { lost->record(why); });

  // Neither step can fail with these fixed arguments.
  auto emitter = event::NewEmitter("s_mcp_pool", "t_local", event::NewClock());
  auto bus = event::NewBus(*emitter);
  session::Config poolCfg;
  poolCfg.WarmContexts = 1;
  poolCfg.MaxActive = 0;
  poolCfg.TenantID = "t_local";
  auto pool = session::NewPool(std::make_shared<PoolCaller>(client),
                               std::make_shared<BusPublisher>(bus), poolCfg);

  std::shared_ptr<vault::Store> store = vault::NewStore();
  std::string secretsPath;
  if (std::string secrets = envOrEmpty("YX_SECRETS"); !secrets.empty()) {
    // A file that fails to load is only logged; the empty store stays and secretsPath is left
    // empty.
    if (auto loaded = vault::LoadFile(secrets); !loaded) {
      logf("warning: YX_SECRETS: " + loaded.error().message());
    } else {
      store = std::move(*loaded);
      secretsPath = secrets;
      logf("loaded " + std::to_string(store->Names().size()) + " secret(s)");
    }
  }

  auto srv = std::make_shared<McpServer>();
  srv->cdp = client;
  srv->pool = pool;
  srv->vault = store;
  srv->secretsPath = secretsPath;
  // The exit signal lives in the instance, which the cleanup keeps alive as long as the server.
  srv->browser.exited = std::shared_ptr<const Signal>(instance, &instance->Exited());
  srv->browser.exitErr = [instance] { return instance->ExitErr(); };
  srv->browser.connectionLost = lost->signal;
  srv->browser.connectionLostErr = [lost] { return lost->reason(); };

  // srv holds the client, so a strong reference in the client's handler would form a cycle; events
  // arriving after the server is gone are dropped.
  std::weak_ptr<McpServer> weak = srv;
  client->OnEvent(
      [weak](std::string_view method, std::string_view sessionID, std::string_view params) {
        if (auto s = weak.lock()) s->routeEvent(method, sessionID, params);
      });
  logf("ready: " + instance->WSURL());

  Assembly a;
  a.server = srv;
  a.cleanup = [srv, pool, client, instance] {
    srv->shutdown();
    (void)pool->Close(Context());
    (void)client->Close();
    (void)instance->Close();
    (void)instance->RemoveDataDir();
  };
  return a;
}

}  // namespace yx::server
