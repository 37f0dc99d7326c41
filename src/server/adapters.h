// How the server hands the CDP client and the event bus to the modules that use them: each module
// declares the small interface it needs, and these adapters implement it.
#pragma once

#include <memory>
#include <string_view>

#include "cdp/cdp.h"
#include "event/event.h"
#include "session/pool.h"

namespace yx::server {

// The pool's view of the CDP client.
class PoolCaller final : public session::Caller {
 public:
  explicit PoolCaller(std::shared_ptr<cdp::Client> client) : client_(std::move(client)) {}
  Status Call(const Context& ctx, std::string_view method, const Json& params,
              std::string_view sessionID, std::string* result) override {
    return client_->Call(ctx, method, params, sessionID, result);
  }
  bool Closed() const override { return client_->Closed(); }

 private:
  std::shared_ptr<cdp::Client> client_;
};

// The pool's view of its event bus.
class BusPublisher final : public session::EventPublisher {
 public:
  explicit BusPublisher(std::shared_ptr<event::Bus> bus) : bus_(std::move(bus)) {}
  Status Publish(std::string_view track, std::string_view type, const Json& payload) override {
    auto published = bus_->Publish(track, type, payload);
    if (!published) return fail(published.error());
    return {};
  }

 private:
  std::shared_ptr<event::Bus> bus_;
};

}  // namespace yx::server
