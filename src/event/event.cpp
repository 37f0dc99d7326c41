/*
 * Stamps and encodes events. The file holds the real clock, payload encoding, the Emitter that
 * numbers and timestamps events, filter matching and the JSON writer. Emitter::Next encodes the
 * payload first, then takes a monotonic stamp clamped with a compare-and-swap, the wall time, the
 * run id and the next sequence number; Bus calls it under its publish lock. MarshalTo writes the
 * keys in the fixed order that EventDecoder reads back.
 */
#include "event/event.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include "event/json_text.h"

namespace yx::event {

namespace {

// The process-wide monotonic and wall clocks, with the monotonic origin at creation.
class RealClock final : public Clock {
 public:
  // Measured from start_, the steady clock's reading when this clock was made, so the first
  // readings are near 0.
  int64_t Mono() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start_)
        .count();
  }
  // The system clock can step backwards; only the monotonic stamp is clamped in Next.
  int64_t Wall() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  const TimePoint start_ = SteadyClock::now();
};

}  // namespace

std::shared_ptr<Clock> NewClock() { return std::make_shared<RealClock>(); }

Result<std::optional<std::string>> PayloadValue::encode() const& {
  // The const form copies the value and encodes the copy, so the caller's payload stays intact.
  return PayloadValue(*this).encode();
}

Result<std::optional<std::string>> PayloadValue::encode() && {
  // A Json value goes through toJSON; raw text must pass compactJSON, whose error is returned; the
  // empty alternative yields an empty optional, meaning no "payload" key.
  if (const auto* j = std::get_if<Json>(&v_)) return std::optional<std::string>(toJSON(*j));
  if (auto* raw = std::get_if<RawJSON>(&v_)) {
    auto compact = compactJSON(std::move(raw->text));
    if (!compact) return fail(compact.error());
    return std::optional<std::string>(std::move(*compact));
  }
  return std::optional<std::string>();
}

Emitter::Emitter(SessionID sid, TenantID tid, std::shared_ptr<Clock> clock)
    : sessionID_(std::move(sid)), tenantID_(std::move(tid)), clock_(std::move(clock)) {}

Result<std::shared_ptr<Emitter>> NewEmitter(SessionID sid, TenantID tid,
                                            std::shared_ptr<Clock> clock) {
  // Checked before the session id, so when both are empty the tenant error is reported.
  if (tid.empty()) {
    return fail("event: TenantID is required (INV-E-003); use TenantLocal for self-hosted");
  }
  if (sid.empty()) return fail("event: SessionID is required");
  if (!clock) clock = NewClock();
  return std::make_shared<Emitter>(std::move(sid), std::move(tid), std::move(clock));
}

void Emitter::SetRunID(RunID id) {
  bool has = !id.empty();
  // The pointer is stored before the flag (release); a reader that sees the flag true still checks
  // the pointer for null, which covers a clear that is in progress.
  runID_.store(has ? std::make_shared<const RunID>(std::move(id)) : nullptr);
  hasRunID_.store(has, std::memory_order_release);
}

Result<Event> Emitter::Next(std::string_view track, std::string_view type, PayloadValue payload) {
  // Encoding comes first so that a payload that cannot be encoded uses no number.
  auto encoded = std::move(payload).encode();
  if (!encoded) {
    return fail(Error("event: marshalling " + std::string(track) + "/" + std::string(type) +
                          " payload: " + encoded.error().message(),
                      encoded.error()));
  }

  Event ev;
  // Concurrent callers may read the clock in one order and publish in another; the clamp keeps
  // every stamp at or above the largest one already handed out.
  const int64_t reading = clock_->Mono();
  // On a failed exchange prev is reloaded and mono recomputed: with prev 100 and a reading of 90,
  // mono is 100; with a reading of 120, mono is 120 and lastMono_ becomes 120. Two events may
  // share a stamp.
  int64_t prev = lastMono_.load(std::memory_order_relaxed);
  int64_t mono;
  do {
    mono = reading < prev ? prev : reading;
  } while (!lastMono_.compare_exchange_weak(prev, mono, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
  ev.tsMono = mono;
  if (hasRunID_.load(std::memory_order_acquire)) {
    if (auto run = runID_.load(std::memory_order_acquire)) ev.runID = *run;
  }
  ev.tsWall = clock_->Wall();
  // fetch_add returns the previous count, so the first event gets 1.
  ev.seq = seq_.fetch_add(1, std::memory_order_acq_rel) + 1;
  ev.sessionID = sessionID_;
  ev.tenantID = tenantID_;
  ev.track = track;
  ev.type = type;
  ev.payload = std::move(*encoded);
  return ev;
}

bool Filter::Match(const Event& ev) const {
  // The fromSeq bound is inclusive. With tracks {"dom"} and no types, a "dom" event of any type
  // matches once its seq reaches fromSeq.
  if (ev.seq < fromSeq) return false;
  auto contains = [](const auto& list, const std::string& v) {
    if (list.empty()) return true;
    for (const auto& item : list) {
      if (item == v) return true;
    }
    return false;
  };
  return contains(tracks, ev.track) && contains(types, ev.type);
}

std::string Marshal(const Event& ev) {
  std::string out;
  MarshalTo(out, ev);
  return out;
}

void MarshalTo(std::string& out, const Event& ev) {
  // 24 chars hold the 20 digits of the largest uint64; the digits are written raw because they
  // need no escaping.
  char seq[24];
  auto end = std::to_chars(seq, seq + sizeof(seq), ev.seq).ptr;
  // out's buffer is moved into the writer and back, so its storage is reused.
  ObjectWriter w(std::move(out));
  w.num("ts_mono", ev.tsMono).num("ts_wall", ev.tsWall).raw("seq", std::string_view(seq, end));
  w.str("session_id", ev.sessionID);
  // An empty run id leaves the key out, which the decoder reads back as an empty field.
  if (!ev.runID.empty()) w.str("run_id", ev.runID);
  w.str("tenant_id", ev.tenantID).str("track", ev.track).str("type", ev.type);
  if (ev.payload) w.raw("payload", *ev.payload);
  out = std::move(w).finish();
}

}  // namespace yx::event
