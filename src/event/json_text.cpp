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

namespace {

bool isLineSeparator(const char* p, const char* end) {  // U+2028 or U+2029 at p
  return end - p >= 3 && p[0] == '\xe2' && p[1] == '\x80' && (p[2] == '\xa8' || p[2] == '\xa9');
}

// Appends the compact form of text (valid JSON from some point on, inside a string or not).
void appendCompact(std::string& out, std::string_view text, bool inString) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    const auto& stop = inString ? kInside : kOutside;
    while (p < end && !stop[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    char c = *p;
    if (!inString) {
      if (c == '"') {
        out.push_back('"');
        inString = true;
      }
      ++p;  // white space is dropped
      continue;
    }
    if (c == '"') {
      out.push_back(c);
      inString = false;
      ++p;
    } else if (c == '\\') {  // an escape stays as written; the text is valid, so a byte follows
      out.append(p, 2);
      p += 2;
    } else if (c == '\xe2') {
      if (isLineSeparator(p, end)) {
        out.append(p[2] == '\xa8' ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        out.push_back(c);
        ++p;
      }
    } else {  // '<', '>', '&'
      const char esc[6] = {'\\', 'u', '0', '0', kHex[(c >> 4) & 15], kHex[c & 15]};
      out.append(esc, 6);
      ++p;
    }
  }
}

}  // namespace

Result<std::string> compactJSON(std::string text) {
  if (!fastValid(text)) {
    if (auto ok = checkJSONSlow(text); !ok) return fail(ok.error());
  }
  // Usually the text is compact already, or only loses white space: that is done in place.
  // The first character that needs an escape (the text grows) moves the rest to a new string.
  char* d = text.data();
  const char* end = d + text.size();
  size_t r = 0, w = 0, n = text.size();
  bool inString = false;
  while (r < n) {
    size_t run = r;
    const auto& stop = inString ? kInside : kOutside;
    while (r < n && !stop[static_cast<unsigned char>(d[r])]) ++r;
    if (w != run) std::memmove(d + w, d + run, r - run);
    w += r - run;
    if (r == n) break;
    char c = d[r];
    if (!inString) {
      if (c == '"') {
        d[w++] = '"';
        inString = true;
      }
      ++r;
      continue;
    }
    if (c == '"') {
      d[w++] = c;
      inString = false;
      ++r;
    } else if (c == '\\') {
      d[w++] = d[r++];
      d[w++] = d[r++];
    } else if (c == '\xe2' && !isLineSeparator(d + r, end)) {
      d[w++] = c;
      ++r;
    } else {
      std::string out;
      out.reserve(n + 32);
      out.append(d, w);
      appendCompact(out, std::string_view(d + r, n - r), true);
      return out;
    }
  }
  text.resize(w);
  return text;
}

}  // namespace yx::event
