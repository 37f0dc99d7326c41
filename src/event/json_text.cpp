#include "event/json_text.h"

#include <simdjson.h>

#include <array>
#include <cstring>

#include "core/json.h"

namespace yx::event {

namespace {

// A thread's parser is kept between calls; after a document this large it is given back, so
// that one huge payload does not pin its buffers for the life of the thread.
constexpr size_t kKeepParserCapacity = 1 << 20;

struct ThreadParser {
  simdjson::dom::parser parser;
  std::string padded;  // the text with simdjson's padding behind it
  bool ready = false;
};

bool fastValid(std::string_view text) {
  thread_local ThreadParser tp;
  if (!tp.ready) {
    if (tp.parser.allocate(4096, kMaxJSONDepth) != simdjson::SUCCESS) return false;
    tp.ready = true;
  }
  tp.padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  tp.padded.assign(text);
  bool ok = !tp.parser.parse(tp.padded.data(), text.size(), false).error();
  if (tp.parser.capacity() > kKeepParserCapacity) {
    tp.parser = simdjson::dom::parser();
    tp.padded = std::string();
    tp.ready = false;
  }
  return ok;
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes that end a plain run: outside strings white space and the opening quote; inside them
// the closing quote, escapes, the HTML-sensitive characters and the lead byte of U+2028/U+2029.
constexpr std::array<bool, 256> kOutside = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = t['"'] = true;
  return t;
}();
constexpr std::array<bool, 256> kInside = [] {
  std::array<bool, 256> t{};
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = t[0xe2] = true;
  return t;
}();

}  // namespace

Status checkJSONSlow(std::string_view text) {
  if (text.starts_with("\xef\xbb\xbf")) return fail("invalid character: byte-order mark");
  return validateJSON(text);
}

Result<std::string> compactJSON(std::string_view text) {
  if (!fastValid(text)) {
    if (auto ok = checkJSONSlow(text); !ok) return fail(ok.error());
  }
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    if (!inString) {
      while (p < end && !kOutside[static_cast<unsigned char>(*p)]) ++p;
      out.append(run, p);
      if (p == end) break;
      if (*p == '"') {
        out.push_back('"');
        inString = true;
      }
      ++p;  // white space is dropped
      continue;
    }
    while (p < end && !kInside[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, p);
    if (p == end) break;
    char c = *p;
    switch (c) {
      case '"':
        inString = false;
        out.push_back(c);
        ++p;
        break;
      case '\\':  // an escape stays as written; the text is valid, so a byte follows
        out.append(p, 2);
        p += 2;
        break;
      case '\xe2':  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9
        if (end - p >= 3 && p[1] == '\x80' && (p[2] == '\xa8' || p[2] == '\xa9')) {
          out.append(p[2] == '\xa8' ? "\\u2028" : "\\u2029");
          p += 3;
        } else {
          out.push_back(c);
          ++p;
        }
        break;
      default: {  // '<', '>', '&'
        const char esc[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 15], kHex[c & 15]};
        out.append(esc, 6);
        ++p;
      }
    }
  }
  return out;
}

}  // namespace yx::event
