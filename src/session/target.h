// The Target-domain calls the pool makes, each one decoded into what the pool needs.
//
// Every call is browser-level (empty CDP session id). Results are decoded with the CDP client's
// decoder, so a reply that is not JSON reads "cdp: unmarshalling <method> result: <cause>"; a
// reply that lacks the member the pool needs reads "malformed <method> result: missing <member>".
//
// THREAD-SAFETY: holds nothing but the caller, which is shared between threads; safe to use from
// any thread.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "session/pool.h"

namespace yx::session {

// Browser context ids, as the browser lists them.
using IDSet = std::set<std::string, std::less<>>;

class TargetCalls {
 public:
  explicit TargetCalls(std::shared_ptr<Caller> client) : client_(std::move(client)) {}

  // "Target.getBrowserContexts": the listed ids (empty ids skipped), or nothing when the reply
  // carries no list.
  Result<std::optional<IDSet>> listContexts(const Context& ctx) const;
  // The same, where a reply without the list is an error.
  Result<IDSet> browserContexts(const Context& ctx) const;
  // "Target.createBrowserContext", disposed of when detached; with a proxy server when one is
  // given. Every error leaves it unknown whether the browser created a context.
  Result<std::string> createBrowserContext(const Context& ctx, std::string_view proxyServer) const;
  // "Target.createTarget": the id of a page at `url` in context `cid`.
  Result<std::string> createTarget(const Context& ctx, std::string_view url,
                                   const std::string& cid) const;
  // "Target.attachToTarget" in flat mode: the CDP session id.
  Result<std::string> attachToTarget(const Context& ctx, const std::string& targetID) const;
  // "Target.disposeBrowserContext". Success means the context is gone: disposed now, absent from
  // the browser's list after a failed call, or gone with a browser whose connection has closed.
  Status disposeBrowserContext(const Context& ctx, const std::string& cid) const;

 private:
  Status confirmAbsent(const Context& ctx, const std::string& cid, const Error& disposeErr) const;

  std::shared_ptr<Caller> client_;
};

}  // namespace yx::session
