/*
 * Formats values as text for messages and records. quote() escapes strings with the UTF-8 decoder
 * and a printable test, formatDuration() fills a stack buffer from its right end through two digit
 * helpers, and the time, number and splitting functions each stand alone. Nothing here keeps state
 * between calls.
 */
#include "core/format.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <tuple>

#include "core/utf8.h"

namespace yx {

namespace {

// Characters shown as they are inside quote(): everything printable. The check is deliberately
// coarse outside ASCII: the C1 controls, the soft hyphen, the line and paragraph separators and
// non-characters are escaped; all other valid characters are shown.
bool printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r < 0xa0) return false;
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  // Catches the last two code points of every plane, e.g. 0x1ffff & 0xfffe == 0xfffe.
  if ((r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  return true;
}

const char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xf]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // DEL and other controls without a short escape become \xNN, e.g. \x7f.
          if (printable(c)) {
            out.push_back(static_cast<char>(c));
          } else {
            appendHexEscape(out, 'x', c, 2);
          }
      }
      ++i;
      continue;
    }
    auto [rune, len] = decodeRune(s.substr(i));
    if (len == 0) {  // invalid byte
      // Only the first byte is escaped and decoding resumes at the next byte, so a bad lead byte
      // does not swallow the bytes after it.
      appendHexEscape(out, 'x', c, 2);
      ++i;
      continue;
    }
    if (printable(rune)) {
      out.append(s.substr(i, len));
    } else if (rune < 0x10000) {
      appendHexEscape(out, 'u', rune, 4);
    } else {
      appendHexEscape(out, 'U', rune, 8);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v / 10^prec's fraction (".125", trailing zeros dropped, nothing when zero) in front of
// position w of buf, and returns the new position and the integer part.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  // Digits are taken from the low end and zeros are skipped until the first non-zero one, which
  // drops trailing zeros. For v = 1500000 and prec = 6, five zeros are skipped, '5' and '.' are
  // written and 1 is returned, giving 1.5ms.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated in unsigned arithmetic so that the most negative count does not overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  // Below one second the unit is ns, µs or ms, and prec is the number of digits after that unit's
  // point.
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, two bytes in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    // Seconds carry over into minutes and hours: 90s gives 30s and then 1m; 7200s gives 0s, 0m and
    // 2h, that is 2h0m0s.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Rounds toward negative infinity: -1ns becomes second -1 with fraction 999999999, so the
  // fraction is never negative.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[80];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    std::snprintf(buf, sizeof(buf), ".%09lld", static_cast<long long>(frac));
    // %09lld keeps the fraction's leading zeros; the loop then drops trailing ones, e.g. 500000000
    // becomes .5.
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff, filled by localtime_r, counts seconds east of UTC; 19800 is written +05:30.
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof(buf), "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string formatG(double v) {
  // The shortest digits that read back as v; exponent form when the decimal exponent is below
  // -4 or at least 6, as %g does with the shortest precision.
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  auto e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped; for 1e+06 the exponent read is 6.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    std::string out(sci.substr(0, e));
    char tail[16];
    // Rebuilt with a sign and at least two exponent digits, so 1e6 prints as 1e+06.
    std::snprintf(tail, sizeof(tail), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + tail;
  }
  // Fixed form with the shortest digits for exponents -4 to 5, e.g. 2.625.
  r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> splitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    auto pos = s.find(sep);
    // substr(0, npos) takes the rest, so the last piece is handled too: " a, ,b ," split on ','
    // gives a and b.
    auto piece = trimSpace(s.substr(0, pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace yx
