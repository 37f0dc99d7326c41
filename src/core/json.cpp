/*
 * Writes and reads JSON. The writers (appendJSONString, appendJSONNumber, appendJSON and
 * ObjectWriter) append to a caller's string, escaping HTML-sensitive characters and U+2028/U+2029.
 * parseJSON builds an nlohmann value through a depth-counting SAX wrapper, and validateJSON only
 * checks syntax and depth with Boost.JSON. scanObject validates first and then, relying on that,
 * splits a top-level object into keys and raw value text with plain index scans.
 */
#include "core/json.h"

// Boost.JSON is used header-only; its sources are compiled into this file, once for the program.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace yx {

namespace {

// Which bytes need more than a copy inside a string: controls, '"', '\\', the HTML-sensitive
// characters and every non-ASCII byte (checked for valid UTF-8 and for U+2028/U+2029).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  // Every byte from 0x00 to 0x1f and from 0x80 to 0xff is marked; DEL (0x7f) is not.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
    // Bytes not in the table are copied as one run instead of one at a time.
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.append(esc, 6);
        }
      }
      ++p;
      continue;
    }
    auto [rune, len] = decodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (len == 0) {
      out.append("\\ufffd");
      ++p;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      p += len;
    } else {
      out.append(p, len);
      p += len;
    }
  }
  out.push_back('"');
}

std::string quoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendJSONString(out, s);
  return out;
}

void appendJSONNumber(std::string& out, double v) {
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Fixed notation for magnitudes in [1e-6, 1e21) and scientific outside; to_chars without a
  // precision gives the shortest digits that read back as v.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof(buf), v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // A one-digit negative exponent loses its leading zero: 2.5e-07 becomes 2.5e-7. Positive
  // exponents and three-digit ones are left as they are.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // e-07 -> e-7
    --n;
  }
  out.append(buf, n);
}

namespace {

void appendInt(std::string& out, auto v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

}  // namespace

void appendJSON(std::string& out, const Json& v) {
  switch (v.type()) {
    // Members follow the order items() yields, and each key goes through the same string escaping
    // as values.
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONString(out, k);
        out.push_back(':');
        appendJSON(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        appendJSON(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    // Integers are printed exactly with to_chars, never through double.
    case Json::value_t::number_integer:
      appendInt(out, v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInt(out, v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      appendJSONNumber(out, v.get<double>());
      return;
    default:  // null, discarded, binary
      out.append("null");
      return;
  }
}

std::string toJSON(const Json& v) {
  std::string out;
  appendJSON(out, v);
  return out;
}

namespace {

// A SAX handler that counts nesting and refuses documents deeper than the limit, forwarding every
// event to an inner handler (the DOM builder, or nothing when only validating).
template <class Inner>
class DepthLimited {
 public:
  // inner may be null; then every event is accepted and nothing is built.
  DepthLimited(Inner* inner, size_t maxDepth) : inner_(inner), maxDepth_(maxDepth) {}

  bool null() { return !inner_ || inner_->null(); }
  bool boolean(bool v) { return !inner_ || inner_->boolean(v); }
  bool number_integer(Json::number_integer_t v) { return !inner_ || inner_->number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return !inner_ || inner_->number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return !inner_ || inner_->number_float(v, s);
  }
  bool string(std::string& v) { return !inner_ || inner_->string(v); }
  bool binary(Json::binary_t& v) { return !inner_ || inner_->binary(v); }
  bool start_object(size_t n) { return enter() && (!inner_ || inner_->start_object(n)); }
  bool key(std::string& k) { return !inner_ || inner_->key(k); }
  bool end_object() {
    // Each closing event undoes one enter(); the count is checked only on the way in.
    --depth_;
    return !inner_ || inner_->end_object();
  }
  bool start_array(size_t n) { return enter() && (!inner_ || inner_->start_array(n)); }
  bool end_array() {
    --depth_;
    return !inner_ || inner_->end_array();
  }
  // Keeps the library's message and stops parsing.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  std::optional<std::string> error() const { return error_; }

 private:
  bool enter() {
    // Depth counts open containers: with maxDepth 2, [[1]] passes and [[[1]]] fails at the third
    // '['.
    if (++depth_ > maxDepth_) {
      error_ = "exceeded max depth of " + std::to_string(maxDepth_);
      return false;
    }
    return true;
  }
  Inner* inner_;
  size_t maxDepth_;
  size_t depth_ = 0;
  std::optional<std::string> error_;
};

// nlohmann's messages begin with "[json.exception.parse_error.101] "; keep the readable rest.
std::string cleanMessage(std::string msg) {
  // rfind with position 0 is a prefix test; if no "] " follows, the message is kept whole.
  if (msg.rfind("[json.exception.", 0) == 0) {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

}  // namespace

Result<Json> parseJSON(std::string_view text, size_t maxDepth) {
  Json result;
  // false makes the DOM builder report errors through the handler instead of throwing.
  DomParser dom(result, false);
  DepthLimited<DomParser> sax(&dom, maxDepth);
  // Strict mode: any bytes after the document make the parse fail.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            true);
  // When the handler stopped the parse, its depth or syntax message is reported; "invalid JSON"
  // covers a stop with no message recorded.
  if (!ok) return fail(cleanMessage(sax.error().value_or("invalid JSON")));
  return result;
}

namespace {

// Checking a document needs none of its values: Boost.JSON's parser with a handler that keeps
// nothing checks a CDP event an order of magnitude faster than building nlohmann tokens, which
// matters on the path of every message from the browser.
struct DiscardingHandler {
  // Boost.JSON's basic_parser reads these limits from the handler; the largest size_t puts no cap
  // on sizes, leaving max_depth as the only bound set here.
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(size_t, ec&) { return true; }
  bool on_key_part(sv, size_t, ec&) { return true; }
  bool on_key(sv, size_t, ec&) { return true; }
  bool on_string_part(sv, size_t, ec&) { return true; }
  bool on_string(sv, size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(int64_t, sv, ec&) { return true; }
  bool on_uint64(uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

}  // namespace

Status validateJSON(std::string_view text, size_t maxDepth) {
  boost::json::parse_options opts;
  opts.max_depth = maxDepth;
  boost::json::basic_parser<DiscardingHandler> parser(opts);
  boost::json::error_code ec;
  // false tells the parser the text is the whole input; used is the number of bytes it consumed.
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // Mapped to the same message parseJSON gives for a document that is too deep.
  if (ec == boost::json::error::too_deep) {
    return fail("exceeded max depth of " + std::to_string(maxDepth));
  }
  if (ec) return fail(ec.message() + " at offset " + std::to_string(used));
  // A complete document followed by more bytes leaves used short of the end.
  if (used != text.size()) {
    return fail("unexpected data after the document at offset " + std::to_string(used));
  }
  return {};
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string literal that starts at s[i] (a '"'). s is valid JSON.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // A backslash skips the following character, so an escaped quote does not end the string.
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the value that starts at s[i]. s is valid JSON, so brackets balance.
size_t skipValue(std::string_view s, size_t i) {
  // A value is a string, a bracketed container, or a scalar that runs until white space, a comma
  // or a closing bracket.
  char c = s[i];
  if (c == '"') return skipString(s, i);
  // Both bracket kinds share one counter; in valid JSON they nest properly, so the matching close
  // brings depth back to 0.
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      // Strings are skipped whole, so brackets inside them are not counted.
      if (d == '"') {
        i = skipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> RawObject::find(std::string_view name) const {
  // Searches from the back, so with a repeated key the last value wins: {"a":1,"a":2} gives 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

Result<RawObject> scanObject(std::string_view text, size_t maxDepth) {
  // Validation comes first because the scan below steps over white space, ':' and ',' by position
  // and depends on the text being valid JSON.
  if (auto ok = validateJSON(text, maxDepth); !ok) return fail(ok.error());
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  // Any other top-level value, such as an array or a number, is refused here.
  if (i == text.size() || text[i] != '{') return fail("expected a JSON object");
  RawObject obj;
  ++i;
  for (;;) {
    while (isSpace(text[i])) ++i;
    // After a member comes ',' or '}'; a comma is stepped over and the next key is read.
    if (text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    size_t keyEnd = skipString(text, i);
    std::string_view rawKey = text.substr(i, keyEnd - i);
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key.assign(rawKey.substr(1, rawKey.size() - 2));
    } else {
      key = Json::parse(rawKey).get<std::string>();  // valid by the check above
    }
    i = keyEnd;
    while (isSpace(text[i])) ++i;
    ++i;  // ':'
    while (isSpace(text[i])) ++i;
    // The value is kept as raw text, e.g. for {"x":[1,2]} the member x holds [1,2].
    size_t valueEnd = skipValue(text, i);
    obj.members.emplace_back(std::move(key), text.substr(i, valueEnd - i));
    i = valueEnd;
  }
  return obj;
}

Result<std::string> rawString(const RawObject& obj, std::string_view name) {
  auto raw = obj.find(name);
  // A missing member and a null both give an empty string; any value that does not start with a
  // quote is an error.
  if (!raw || *raw == "null") return std::string();
  if (raw->front() != '"') return fail(std::string(name) + ": expected a string");
  if (raw->find('\\') == std::string_view::npos) return std::string(raw->substr(1, raw->size() - 2));
  // Escaped strings are decoded by nlohmann; plain ones are cut between their quotes.
  return Json::parse(*raw).get<std::string>();
}

void ObjectWriter::key(std::string_view k) {
  // A comma goes before every key except the first, tracked by first_.
  if (!first_) out_.push_back(',');
  first_ = false;
  appendJSONString(out_, k);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
  key(k);
  // The text is appended unchecked, so it must already be one valid JSON value.
  out_.append(json);
  return *this;
}

ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view value) {
  key(k);
  appendJSONString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::num(std::string_view k, int64_t value) {
  key(k);
  appendInt(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_.append(value ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::json(std::string_view k, const Json& value) {
  key(k);
  appendJSON(out_, value);
  return *this;
}

std::string ObjectWriter::finish() {
  // out_ is left moved-from, so finish must be the last call on the writer.
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace yx
