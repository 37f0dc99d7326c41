// The base of the suites that drive the tool layer against the real browser: every call goes
// through the real request frame (the dispatcher) into a tool host whose sessions come from a
// real context pool of Debian's chromium, launched once per suite as the unprivileged user
// running the tests. Fixture pages are served on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cdp/cdp.h"
#include "core/json.h"
#include "fixture/chromium.h"
#include "fixture/fixture_server.h"
#include "rpc/rpc.h"
#include "tools/tools.h"
#include "vault/vault.h"

namespace yx::tools::hosttest {

class PoolCaller final : public session::Caller {
 public:
  explicit PoolCaller(std::shared_ptr<cdp::Client> c) : c_(std::move(c)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    return c_->Call(ctx, method, params, sessionID, result);
  }
  bool Closed() const override { return c_->Closed(); }

 private:
  std::shared_ptr<cdp::Client> c_;
};

// One tool call's outcome as the agent sees it.
struct Reply {
  bool isError = false;
  Json content;
  std::string text;  // the first item's text
  Json doc;          // that text read as JSON, when it is
  std::string line;  // the whole response record
};

inline const std::string kHead = "<!doctype html><meta charset=\"utf-8\"><title>t</title><body>";

class HostChromiumTest : public ::testing::Test {
 protected:
  // For the suite's SetUpTestSuite: starts the browser and the fixture server, false when the
  // tests run as root (they skip) or the browser cannot start (they fail with the reason).
  static bool startSuite() {
    if (::geteuid() == 0) return false;
    auto started = fixture::Chromium::start();
    if (!started) {
      setupError() = started.error().message();
      return false;
    }
    browser_ = started->release();
    server_ = new fixture::FixtureServer();
    return true;
  }
  static void stopSuite() {
    delete server_;
    server_ = nullptr;
    delete browser_;
    browser_ = nullptr;
  }

  // Runs on the new host before it receives events; the suites register credentials here.
  virtual void configure(Host&) {}

  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the browser refuses to run as root";
    ASSERT_NE(browser_, nullptr) << setupError();
    host_ = std::make_unique<Host>();
    host_->cdp = browser_->shared();
    session::Config cfg;
    cfg.TenantID = "t_test";
    host_->pool = session::NewPool(std::make_shared<PoolCaller>(browser_->shared()), nullptr, cfg);
    host_->vault = vault::NewStore();
    configure(*host_);
    browser_->client().OnEvent([h = host_.get()](std::string_view m, std::string_view s,
                                                 std::string_view p) { h->routeEvent(m, s, p); });
    dispatcher_ = std::make_unique<rpc::Dispatcher>(*host_, "{}");
  }
  void TearDown() override {
    if (!host_) return;
    browser_->client().OnEvent(nullptr);
    host_->shutdown();
    (void)host_->pool->Close(Context());
    dispatcher_.reset();
    host_.reset();
  }

  Reply call(std::string_view name, const Json& args = Json::object()) {
    rpc::RPCRequest req;
    req.jsonrpc = "2.0";
    req.id = std::to_string(++seq_);
    req.method = "tools/call";
    req.params = toJSON(Json{{"name", name}, {"arguments", args}});
    rpc::CaptureWriter w;
    dispatcher_->handleToolCall(req, w);
    Reply r;
    r.line = w.response().value_or("");
    auto parsed = parseJSON(r.line);
    if (!parsed) return r;
    const Json& result = (*parsed)["result"];
    r.isError = result.value("isError", false);
    r.content = result["content"];
    if (r.content.is_array() && !r.content.empty() && r.content[0].contains("text")) {
      r.text = r.content[0]["text"].get<std::string>();
      if (auto d = parseJSON(r.text)) r.doc = *d;
    }
    return r;
  }
  // Opens a session and returns its id.
  std::string open() {
    Reply r = call("yx_new_session");
    EXPECT_FALSE(r.isError) << r.text;
    std::string id = r.text.substr(std::string("session ").size());
    return id.substr(0, id.find(' '));
  }
  std::string url(std::string_view path) { return server_->url(path); }
  // Polls (50 ms) until pred holds; false after 10 s.
  static bool eventually(const std::function<bool()>& pred) {
    using namespace std::chrono_literals;
    for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until;) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred();
  }

  static std::string& setupError() {
    static std::string text;
    return text;
  }
  static inline fixture::Chromium* browser_ = nullptr;
  static inline fixture::FixtureServer* server_ = nullptr;
  std::unique_ptr<Host> host_;
  std::unique_ptr<rpc::Dispatcher> dispatcher_;
  std::atomic<int> seq_{0};
};

}  // namespace yx::tools::hosttest
