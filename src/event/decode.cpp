/*
 * Turns one line of the event log's JSON form back into an Event. EventDecoder forwards each call
 * to Impl. Impl parses the line with a simdjson DOM parser first and hands any text that parser
 * rejects to the core parser (checkJSONSlow, scanObject, setFromRaw). The DOM tree fills the fixed
 * members. A second, lazy on-demand pass then recovers the payload's exact source text, because
 * the tree keeps none. Both parsers are allocated on the first call and reused afterwards, and
 * decode copies its input into a scratch buffer so that simdjson has the padding it reads past the
 * end.
 */
#include <simdjson.h>

#include <charconv>
#include <cstring>

#include "core/json.h"
#include "event/event.h"
#include "event/json_text.h"

namespace yx::event {

// The padding callers promise must cover what simdjson reads beyond the text, or a padded decode
// would read past readable memory.
static_assert(EventDecoder::kPadding >= simdjson::SIMDJSON_PADDING);

namespace {

Error typeError(std::string_view key, std::string_view want) {
  return Error(std::string(key) + ": expected " + std::string(want));
}

// Members of the JSON form, decoded from raw member texts (the slow path's representation).
Status setFromRaw(Event& ev, std::string_view key, std::string_view raw) {
  auto integer = [&](auto& field, std::string_view want) -> Status {
    if (raw == "null") return {};
    // from_chars must consume the whole raw text: "12x" or "1.5" stops early and fails, and an
    // out-of-range value sets ec and fails too; null keeps the field's default.
    auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), field);
    if (ec != std::errc() || ptr != raw.data() + raw.size()) return fail(typeError(key, want));
    return {};
  };
  auto text = [&](std::string& field) -> Status {
    if (raw == "null") return {};
    // Only a quoted token is accepted; the core parser then unescapes it into the field.
    if (raw.empty() || raw.front() != '"') return fail(typeError(key, "a string"));
    auto v = parseJSON(raw);
    if (!v) return fail(v.error());
    field = v->get<std::string>();
    return {};
  };
  if (key == "ts_mono") return integer(ev.tsMono, "a signed 64-bit integer");
  if (key == "ts_wall") return integer(ev.tsWall, "a signed 64-bit integer");
  if (key == "seq") return integer(ev.seq, "an unsigned 64-bit integer");
  if (key == "session_id") return text(ev.sessionID);
  if (key == "run_id") return text(ev.runID);
  if (key == "tenant_id") return text(ev.tenantID);
  if (key == "track") return text(ev.track);
  if (key == "type") return text(ev.type);
  // The payload keeps its raw member text whatever its JSON type; keys not listed here fall
  // through and are ignored.
  if (key == "payload") ev.payload = std::string(raw);
  return {};
}

}  // namespace

struct EventDecoder::Impl {
  simdjson::dom::parser dom;
  simdjson::ondemand::parser ondemand;
  std::string scratch;  // decode() copies its text here to give it padding
  // Set once both parsers hold their buffers; a failed allocation leaves it false, so the next
  // call tries again.
  bool ready = false;

  Status init() {
    if (ready) return {};
    // Both parsers get 65536 bytes and kMaxJSONDepth up front; a nonzero error code from either is
    // reported as out of memory.
    if (dom.allocate(1 << 16, kMaxJSONDepth) || ondemand.allocate(1 << 16, kMaxJSONDepth)) {
      return fail("event: decoder: out of memory");
    }
    ready = true;
    return {};
  }

  // Text that simdjson refuses (huge numbers among others) gets a second opinion from the core
  // parser, so that everything Marshal can write reads back.
  Result<Event> slow(std::string_view text) {
    // The whole text is validated first, so the slow path also rejects a line that is not entirely
    // JSON; members are then applied one by one, and for a key that appears twice, the one applied
    // last wins.
    if (auto ok = checkJSONSlow(text); !ok) return fail(ok.error());
    auto obj = scanObject(text);
    if (!obj) return fail(obj.error());
    // A fresh Event: this path does not reuse the caller's storage, which fast then move-assigns
    // over.
    Event ev;
    for (const auto& [key, raw] : obj->members) {
      if (auto ok = setFromRaw(ev, key, raw); !ok) return fail(ok.error());
    }
    return ev;
  }

  // Decodes into ev, reusing its text storage; every member is reset first.
  Status fast(std::string_view text, Event& ev) {
    if (auto ok = init(); !ok) return fail(ok.error());
    simdjson::dom::element root;
    // The false argument keeps simdjson from copying the text, which is why the caller's padding
    // must already be there; a parse error sends the line to the slow path.
    if (dom.parse(text.data(), text.size(), false).get(root)) {
      auto decoded = slow(text);
      if (!decoded) return fail(decoded.error());
      ev = std::move(*decoded);
      return {};
    }
    simdjson::dom::object obj;
    // Valid JSON whose root is not an object fails here without a second opinion.
    if (root.get_object().get(obj)) return fail("expected a JSON object");
    // Every member is reset first so that an Event reused from the previous line carries nothing
    // over when a key is absent or null; clear keeps each string's capacity.
    ev.tsMono = ev.tsWall = 0;
    ev.seq = 0;
    ev.sessionID.clear();
    ev.runID.clear();
    ev.tenantID.clear();
    ev.track.clear();
    ev.type.clear();
    bool hasPayload = false;
    for (auto [key, value] : obj) {
      if (key == "payload") {
        hasPayload = true;
        continue;
      }
      auto integer = [&](auto& field, std::string_view want) -> Status {
        if (value.is_null()) return {};
        // get picks int64 or uint64 from the field's type, so "-1" for seq or a fraction for
        // ts_mono fails; a key matching none of the branches leaves ok as success.
        if (value.get(field)) return fail(typeError(key, want));
        return {};
      };
      auto str = [&](std::string& field) -> Status {
        if (value.is_null()) return {};
        std::string_view s;
        if (value.get_string().get(s)) return fail(typeError(key, "a string"));
        field.assign(s);
        return {};
      };
      Status ok;
      if (key == "ts_mono") {
        ok = integer(ev.tsMono, "a signed 64-bit integer");
      } else if (key == "ts_wall") {
        ok = integer(ev.tsWall, "a signed 64-bit integer");
      } else if (key == "seq") {
        ok = integer(ev.seq, "an unsigned 64-bit integer");
      } else if (key == "session_id") {
        ok = str(ev.sessionID);
      } else if (key == "run_id") {
        ok = str(ev.runID);
      } else if (key == "tenant_id") {
        ok = str(ev.tenantID);
      } else if (key == "track") {
        ok = str(ev.track);
      } else if (key == "type") {
        ok = str(ev.type);
      }
      if (!ok) return fail(ok.error());
    }
    if (hasPayload) {
      // The tree keeps no source text, so the payload's exact text comes from a second, lazy
      // pass that only skips over the other members.
      auto raw = rawPayload(text);
      if (!raw) return fail(raw.error());
      // assign reuses the existing payload string's buffer instead of allocating a new one.
      if (ev.payload) {
        ev.payload->assign(*raw);
      } else {
        ev.payload.emplace(*raw);
      }
    } else {
      ev.payload.reset();
    }
    return {};
  }

  Result<std::string_view> rawPayload(std::string_view text) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::object obj;
    // The third argument tells the on-demand parser that padding bytes past text.size() are
    // readable.
    if (ondemand.iterate(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING)
            .get(doc) ||
        doc.get_object().get(obj)) {
      return fail("expected a JSON object");
    }
    std::string_view found;
    for (auto field : obj) {
      std::string_view key;
      simdjson::ondemand::value value;
      // A key or value error stops the scan with whatever was found so far; the DOM pass has
      // already accepted the text.
      if (field.unescaped_key().get(key) || field.value().get(value)) break;
      if (key != "payload") continue;  // a repeated member keeps its last value
      simdjson::ondemand::json_type type;
      if (value.type().get(type)) break;
      simdjson::error_code err;
      // For objects and arrays raw_json consumes the whole value so iteration can go on; for
      // scalars the token is taken as it stands, e.g. `"payload": 5 }` yields "5 ", trimmed to
      // "5".
      if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object o;
        err = value.get_object().get(o);
        if (!err) err = o.raw_json().get(found);
      } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array a;
        err = value.get_array().get(a);
        if (!err) err = a.raw_json().get(found);
      } else {
        found = value.raw_json_token();
        err = simdjson::SUCCESS;
      }
      if (err) return fail(simdjson::error_message(err));
    }
    // simdjson's raw text of a value runs up to the next token, blanks included.
    return trimSpaceRight(found);
  }

  // Only the four JSON whitespace characters are removed.
  static std::string_view trimSpaceRight(std::string_view s) {
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    return s;
  }

  // Same two-path scheme as fast, but only "seq" is read, and the last "seq" wins; the DOM parse
  // still makes invalid text fail, and an absent or null seq gives 0.
  Result<uint64_t> seq(std::string_view text) {
    if (auto ok = init(); !ok) return fail(ok.error());
    simdjson::dom::element root;
    if (dom.parse(text.data(), text.size(), false).get(root)) {
      auto ev = slow(text);
      if (!ev) return fail(ev.error());
      return ev->seq;
    }
    simdjson::dom::object obj;
    if (root.get_object().get(obj)) return fail("expected a JSON object");
    uint64_t seq = 0;
    for (auto [key, value] : obj) {
      if (key != "seq" || value.is_null()) continue;
      if (value.get(seq)) return fail(typeError(key, "an unsigned 64-bit integer"));
    }
    return seq;
  }
};

EventDecoder::EventDecoder() : impl_(std::make_unique<Impl>()) {}
EventDecoder::~EventDecoder() = default;

Result<Event> EventDecoder::decode(std::string_view text) {
  // Reserving text.size()+kPadding keeps the bytes after the copied text inside the string's own
  // buffer; the view passed on uses text.size(), not the buffer's length.
  impl_->scratch.reserve(text.size() + kPadding);
  impl_->scratch.assign(text);
  return decodePadded(std::string_view(impl_->scratch.data(), text.size()));
}

Result<Event> EventDecoder::decodePadded(std::string_view text) {
  Event ev;
  // A fresh Event per call; decodePaddedInto instead lets a scanner keep one Event whose strings
  // retain their capacity.
  if (auto ok = impl_->fast(text, ev); !ok) return fail(ok.error());
  return ev;
}

Status EventDecoder::decodePaddedInto(std::string_view text, Event& ev) {
  return impl_->fast(text, ev);
}

Result<uint64_t> EventDecoder::decodeSeqPadded(std::string_view text) { return impl_->seq(text); }

}  // namespace yx::event
