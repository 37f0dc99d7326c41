#include <algorithm>

#include "core/format.h"
#include "event/event.h"

namespace yx::event {

const Error ErrDuplicateSubscriberID("event: subscriber ID already registered");

namespace {
constexpr size_t kDefaultBuffer = 1024;
}  // namespace

std::shared_ptr<Subscriber> NewSubscriber(std::string id, Filter filter, int64_t buffer) {
  size_t capacity = buffer < 1 ? kDefaultBuffer : static_cast<size_t>(buffer);
  return std::make_shared<Subscriber>(std::move(id), std::move(filter), capacity);
}

Subscriber::Subscriber(std::string id, Filter filter, size_t buffer)
    : id_(std::move(id)),
      filter_(std::move(filter)),
      capacity_(buffer < 1 ? kDefaultBuffer : buffer) {}

void Subscriber::pushLocked(const Event& ev) {
  size_t at = head_ + count_;
  if (at < slots_.size()) {
    slots_[at] = ev;  // reuses the slot's text storage
  } else {
    slots_.push_back(ev);
  }
  ++count_;
}

Event Subscriber::popLocked() {
  Event ev = std::move(slots_[head_++]);
  --count_;
  if (count_ == 0) {
    head_ = 0;
  } else if (head_ >= capacity_) {
    compactLocked();
  }
  return ev;
}

// A consumer that never empties the queue must not let taken slots pile up in front of it.
void Subscriber::compactLocked() {
  std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(head_), slots_.end());
  head_ = 0;
}

void EventBatch::clear() {
  // Slots keep their storage for later events, within bounds: once a burst is over (batches
  // far smaller than the slots) the spare slots are given back, and large payloads always, so
  // that what stays between bursts is a few megabytes at most. Under sustained load nothing is
  // trimmed, which would only make both threads allocate it all again.
  constexpr size_t kKeepSlots = 4096;
  constexpr size_t kKeepPayload = 4096;
  if (slots_.size() > kKeepSlots && n_ < slots_.size() / 8) {
    slots_.resize(std::max(kKeepSlots, 2 * n_));
    slots_.shrink_to_fit();
  }
  for (size_t i = 0; i < std::min(n_, slots_.size()); ++i) {
    auto& payload = slots_[i].payload;
    if (payload && payload->capacity() > kKeepPayload) payload.reset();
  }
  n_ = 0;
}

bool Subscriber::offer(const Event& ev) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (paused_) return true;  // discarded on purpose: not a loss
  if (count_ < capacity_) {
    pushLocked(ev);
    if (receiversWaiting_ > 0 && count_ >= wakeAt_) ready_.notify_one();
    return true;
  }
  if (dropped_ == 0) dropFrom_ = ev.seq;
  dropTo_ = ev.seq;
  ++dropped_;
  ++totalDropped_;
  return false;
}

Status Subscriber::offerRequired(const Context& ctx, const Event& ev) {
  std::unique_lock lock(mu_);
  if (!closed_ && count_ >= capacity_) {
    // The consumer makes room without any bus lock; a Close (the log giving up after a write
    // failure) or the end of ctx ends the wait too.
    ++requiredWaiting_;
    room_.wait(lock, ctx.token(), [&] { return closed_ || count_ < capacity_; });
    --requiredWaiting_;
  }
  if (closed_) return fail("event: required subscriber is closed");
  if (count_ >= capacity_) return fail(ctx.err().value_or(ErrCanceled));
  pushLocked(ev);
  if (receiversWaiting_ > 0) ready_.notify_one();
  return {};
}

void Subscriber::pause() {
  std::lock_guard lock(mu_);
  if (!closed_) paused_ = true;
}

void Subscriber::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ready_.notify_all();
  room_.notify_all();
}

bool Subscriber::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t Subscriber::TotalDropped() const {
  std::lock_guard lock(mu_);
  return totalDropped_;
}

Subscriber::LossRun Subscriber::lossRun() const {
  std::lock_guard lock(mu_);
  return {dropped_, dropFrom_, dropTo_};
}

std::optional<Event> Subscriber::Receiver::Recv(const Context& ctx) {
  std::unique_lock lock(s_.mu_);
  if (s_.count_ == 0 && !s_.closed_) {
    ++s_.receiversWaiting_;
    s_.ready_.wait(lock, ctx.token(), [&] { return s_.count_ > 0 || s_.closed_; });
    --s_.receiversWaiting_;
  }
  if (s_.count_ == 0) return std::nullopt;
  Event ev = s_.popLocked();
  if (s_.requiredWaiting_ > 0) s_.room_.notify_all();
  return ev;
}

std::optional<Event> Subscriber::Receiver::TryRecv() {
  std::lock_guard lock(s_.mu_);
  if (s_.count_ == 0) return std::nullopt;
  Event ev = s_.popLocked();
  if (s_.requiredWaiting_ > 0) s_.room_.notify_all();
  return ev;
}

Subscriber::Receiver::Outcome Subscriber::Receiver::RecvBatch(EventBatch& out, size_t max,
                                                              TimePoint deadline,
                                                              const Context& ctx, size_t wakeAt) {
  out.clear();
  std::unique_lock lock(s_.mu_);
  wakeAt = std::clamp<size_t>(wakeAt, 1, s_.capacity_);
  if (s_.count_ < wakeAt && !s_.closed_) {
    ++s_.receiversWaiting_;
    s_.wakeAt_ = wakeAt;
    s_.ready_.wait_until(lock, ctx.token(), deadline,
                         [&] { return s_.count_ >= wakeAt || s_.closed_; });
    s_.wakeAt_ = 1;
    --s_.receiversWaiting_;
  }
  if (s_.count_ == 0) {
    if (s_.closed_) return Outcome::kClosed;
    return ctx.done() ? Outcome::kCanceled : Outcome::kTimeout;
  }
  if (s_.count_ > max) {
    for (size_t n = 0; n < max; ++n) {
      if (out.n_ < out.slots_.size()) {
        std::swap(out.slots_[out.n_], s_.slots_[s_.head_]);
      } else {
        out.slots_.push_back(std::move(s_.slots_[s_.head_]));
      }
      ++out.n_;
      ++s_.head_;
      --s_.count_;
    }
    if (s_.head_ >= s_.capacity_) s_.compactLocked();
  } else {
    // Everything at once: the queue takes the batch's slots in exchange, so neither side holds
    // the lock for longer than a swap.
    if (s_.head_ > 0) s_.compactLocked();
    std::swap(s_.slots_, out.slots_);
    out.n_ = s_.count_;
    s_.count_ = 0;
  }
  if (s_.requiredWaiting_ > 0) s_.room_.notify_all();
  return Outcome::kEvents;
}

size_t Subscriber::Receiver::size() const {
  std::lock_guard lock(s_.mu_);
  return s_.count_;
}

Bus::Bus(std::shared_ptr<Emitter> emitter) : emitter_(std::move(emitter)) {}

std::shared_ptr<Bus> NewBus(std::shared_ptr<Emitter> emitter) {
  return std::make_shared<Bus>(std::move(emitter));
}

Status Bus::Subscribe(std::shared_ptr<Subscriber> s) {
  if (!s) return fail("event: subscriber is required");
  if (s->ID().empty()) return fail("event: subscriber ID is required");
  std::unique_lock lock(mu_);
  if (subs_.contains(s->ID())) {
    return fail(Error(ErrDuplicateSubscriberID.message() + ": " + quote(s->ID()),
                      ErrDuplicateSubscriberID));
  }
  std::string id = s->ID();
  subs_.emplace(std::move(id), std::move(s));
  return {};
}

void Bus::Unsubscribe(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  it->second->Close();
  subs_.erase(it);
}

Result<uint64_t> Bus::PauseSubscriber(std::string_view id) {
  std::lock_guard publishing(publishMu_);
  std::shared_lock lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return fail("event: subscriber " + quote(id) + " is not registered");
  it->second->pause();
  // Publishing is locked out, so every event up to this number has been offered already.
  return emitter_->seq();
}

Result<Event> Bus::Publish(std::string_view track, std::string_view type, PayloadValue payload) {
  std::lock_guard publishing(publishMu_);
  auto ev = emitter_->Next(track, type, std::move(payload));
  if (!ev) return ev;
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : subs_) {
    if (s->filter().Match(*ev)) s->offer(*ev);
  }
  return ev;
}

Result<Event> Bus::publishRequired(const Context& ctx, std::string_view subscriberID,
                                   std::string_view track, std::string_view type,
                                   PayloadValue payload, bool unsubscribe) {
  std::lock_guard publishing(publishMu_);
  auto ev = emitter_->Next(track, type, std::move(payload));
  if (!ev) return ev;
  // The write side keeps Subscribe and Unsubscribe out until the terminal event is queued and,
  // with unsubscribe, its subscriber gone.
  std::unique_lock lock(mu_);
  auto it = subs_.find(subscriberID);
  if (it == subs_.end()) {
    return fail("event: required subscriber " + quote(subscriberID) + " is not registered");
  }
  const std::shared_ptr<Subscriber>& required = it->second;
  if (!required->filter().Match(*ev)) {
    return fail("event: required subscriber " + quote(subscriberID) + " filters terminal event");
  }
  if (auto ok = required->offerRequired(ctx, *ev); !ok) {
    return fail(Error(
        "event: deliver required subscriber " + quote(subscriberID) + ": " + ok.error().message(),
        ok.error()));
  }
  for (const auto& [id, s] : subs_) {
    if (s != required && s->filter().Match(*ev)) s->offer(*ev);
  }
  if (unsubscribe) {
    required->Close();
    subs_.erase(it);
  }
  return ev;
}

Status Bus::PublishRequiredAndUnsubscribe(const Context& ctx, std::string_view subscriberID,
                                          std::string_view track, std::string_view type,
                                          PayloadValue payload) {
  auto ev = publishRequired(ctx, subscriberID, track, type, std::move(payload), true);
  if (!ev) return fail(ev.error());
  return {};
}

}  // namespace yx::event
