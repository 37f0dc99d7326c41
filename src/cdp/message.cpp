#include <charconv>
#include <cstring>

#include "cdp/cdp.h"
#include "core/format.h"

namespace yx::cdp {

std::string ProtocolError::text() const {
  std::string s = "cdp: " + message + " (code " + std::to_string(code) + ")";
  if (!data.empty()) s += ": " + data;
  return s;
}

Error ProtocolError::toError() const { return Error::withKind<ProtocolError>(*this, text()); }

Result<std::string> encodeMessage(const Message& m) {
  for (const std::string* raw : {&m.params, &m.result}) {
    if (raw->empty()) continue;
    if (auto ok = validateJSON(*raw); !ok) return fail(ok.error());
  }
  ObjectWriter w;
  if (m.id != 0) w.num("id", m.id);
  if (!m.method.empty()) w.str("method", m.method);
  if (!m.params.empty()) w.raw("params", m.params);
  if (!m.result.empty()) w.raw("result", m.result);
  if (m.error) {
    ObjectWriter e;
    e.num("code", m.error->code).str("message", m.error->message);
    if (!m.error->data.empty()) e.str("data", m.error->data);
    w.raw("error", std::move(e).finish());
  }
  if (!m.sessionID.empty()) w.str("sessionId", m.sessionID);
  return std::move(w).finish();
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at s[i], or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The browser writes JavaScript strings as UTF-16 escapes, so text taken from a page can carry a
// surrogate escape without its partner. The JSON parser refuses those, and one such string in an
// event would end the connection; each is replaced, in place, by "\ufffd" (the replacement
// character a JSON decoder substitutes for it), which keeps the frame's length.
void replaceLoneSurrogates(std::string& s) {
  size_t i = 0;
  while ((i = s.find('\\', i)) != std::string::npos) {
    int unit = escapedUnit(s, i);
    if (unit < 0) {
      i += 2;  // any other escape, including "\\"
      continue;
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      int next = escapedUnit(s, i + 6);
      if (next >= 0xdc00 && next <= 0xdfff) {
        i += 12;
        continue;
      }
    } else if (unit < 0xdc00 || unit > 0xdfff) {
      i += 6;
      continue;
    }
    std::memcpy(&s[i + 2], "fffd", 4);
    i += 6;
  }
}

bool mayHoldSurrogateEscape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

bool isNull(std::optional<std::string_view> raw) { return !raw || *raw == "null"; }

Result<int64_t> rawInt64(const RawObject& obj, std::string_view name) {
  auto raw = obj.find(name);
  if (isNull(raw)) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    return fail("cannot read " + std::string(*raw) + " as the 64-bit integer \"" +
                std::string(name) + "\"");
  }
  return v;
}

Result<std::optional<ProtocolError>> rawProtocolError(const RawObject& obj) {
  auto raw = obj.find("error");
  if (isNull(raw)) return std::nullopt;
  auto members = scanObject(*raw);
  if (!members) return fail("\"error\": expected an object");
  ProtocolError pe;
  auto code = rawInt64(*members, "code");
  if (!code) return fail("\"error\": " + code.error().message());
  pe.code = *code;
  auto message = rawString(*members, "message");
  if (!message) return fail("\"error\": " + message.error().message());
  pe.message = std::move(*message);
  auto data = rawString(*members, "data");
  if (!data) return fail("\"error\": " + data.error().message());
  pe.data = std::move(*data);
  return pe;
}

std::string rawMember(const RawObject& obj, std::string_view name) {
  auto raw = obj.find(name);
  return isNull(raw) ? std::string() : std::string(*raw);
}

}  // namespace

Result<Message> decodeMessage(std::string_view frame) {
  std::string repaired;
  if (mayHoldSurrogateEscape(frame)) {
    repaired.assign(frame);
    replaceLoneSurrogates(repaired);
    frame = repaired;
  }
  Message m;
  if (trimSpace(frame) == "null") return m;  // an empty message, as a JSON decoder reads it
  auto obj = scanObject(frame);
  if (!obj) return fail(obj.error());
  auto id = rawInt64(*obj, "id");
  if (!id) return fail(id.error());
  m.id = *id;
  auto method = rawString(*obj, "method");
  if (!method) return fail(method.error());
  m.method = std::move(*method);
  m.params = rawMember(*obj, "params");
  m.result = rawMember(*obj, "result");
  auto pe = rawProtocolError(*obj);
  if (!pe) return fail(pe.error());
  m.error = std::move(*pe);
  auto session = rawString(*obj, "sessionId");
  if (!session) return fail(session.error());
  m.sessionID = std::move(*session);
  return m;
}

Result<Json> decodeResult(std::string_view method, std::string_view raw) {
  // A response without a result (the Caller leaves the text empty) has nothing to decode: every
  // member reads as absent, as in a result that has none of them.
  if (raw.empty() || trimSpace(raw) == "null") return Json::object();
  auto parsed = parseJSON(raw);
  if (!parsed) {
    return fail(
        Error("cdp: unmarshalling " + std::string(method) + " result: " + parsed.error().message(),
              parsed.error()));
  }
  return parsed;
}

}  // namespace yx::cdp
