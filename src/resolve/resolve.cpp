#include "resolve/resolve.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/format.h"
#include "core/log.h"
#include "core/utf8.h"

namespace yx::resolve {
namespace {

// Bytes that are not valid UTF-8 decode to values above the Unicode range, one per byte, so that
// they compare as themselves and never as a letter or as white space.
constexpr char32_t kInvalidByte = 0x110000;

std::pair<char32_t, size_t> nextRune(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  auto [r, n] = decodeRune(s);
  if (n == 0) return {kInvalidByte + c, 1};
  return {r, n};
}

// The White_Space property of Unicode.
bool isSpace(char32_t r) {
  if (r <= 0x20) return r == 0x20 || (r >= 0x09 && r <= 0x0d);
  if (r < 0x85) return false;
  if (r <= 0xa0) return r == 0x85 || r == 0xa0;
  if (r < 0x1680) return false;
  if (r <= 0x3000) {
    return r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 ||
           r == 0x202f || r == 0x205f || r == 0x3000;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = nextRune(s);
    if (!isSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Every white-space character is at most three bytes long; step back to the start of the
    // last sequence and check that it spans exactly to the end.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80)
      --start;
    auto [r, n] = nextRune(s.substr(start));
    if (start + n != s.size() || !isSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

// glibc's C.UTF-8 locale carries the simple lower-case mapping of all of Unicode; it is
// obtained once and never freed. Without it only ASCII letters are lowered.
locale_t utf8Locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (l == locale_t{}) {
      logf("resolve: locale C.UTF-8 is not available, letter case is ignored for ASCII only");
    }
    return l;
  }();
  return loc;
}

char32_t lower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  if (r >= kInvalidByte) return r;
  locale_t loc = utf8Locale();
  if (loc == locale_t{}) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// Where simple case folding differs from lower-casing: characters whose lower-case form is not
// their folded form (mostly Greek symbol variants, the final sigma, the long s and the
// Cyrillic variants of U+1C80..U+1C88), and U+0130 (capital I with dot), which lowers to "i" but
// folds only to itself. Mapped to the lower-case form of their fold. Sorted by code point.
constexpr std::pair<char32_t, char32_t> kFoldExceptions[] = {
    {0x00b5, 0x03bc}, {0x0130, 0x0130}, {0x017f, 0x0073}, {0x0345, 0x03b9}, {0x03c2, 0x03c3},
    {0x03d0, 0x03b2}, {0x03d1, 0x03b8}, {0x03d5, 0x03c6}, {0x03d6, 0x03c0}, {0x03f0, 0x03ba},
    {0x03f1, 0x03c1}, {0x03f5, 0x03b5}, {0x1c80, 0x0432}, {0x1c81, 0x0434}, {0x1c82, 0x043e},
    {0x1c83, 0x0441}, {0x1c84, 0x0442}, {0x1c85, 0x0442}, {0x1c86, 0x044a}, {0x1c87, 0x0463},
    {0x1c88, 0xa64b}, {0x1e9b, 0x1e61}, {0x1fbe, 0x03b9},
};

// A representative of r's simple case-folding class.
char32_t fold(char32_t r) {
  if (r >= 0x80) {
    auto it =
        std::ranges::lower_bound(kFoldExceptions, r, {}, &std::pair<char32_t, char32_t>::first);
    if (it != std::end(kFoldExceptions) && it->first == r) return it->second;
  }
  return lower(r);
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = nextRune(a);
    auto [rb, nb] = nextRune(b);
    if (ra != rb && fold(ra) != fold(rb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

void appendRune(std::string& out, char32_t r) {
  if (r >= kInvalidByte) {
    out.push_back(static_cast<char>(r - kInvalidByte));
  } else if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

std::string lowerString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = nextRune(s);
    appendRune(out, lower(r));
    s.remove_prefix(n);
  }
  return out;
}

std::string fixed2(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// One row of the scoring table. Weights are in thousandths so that sums stay exact integers;
// a partial match earns 0.4 of the weight, which is whole for every partial row.
struct Row {
  std::string_view label;
  std::string Signals::*field;
  int weight;
  bool partial;
};

constexpr Row kRows[] = {
    {"testid", &Signals::testID, 340, false},
    {"id", &Signals::id, 280, false},
    {"role", &Signals::role, 120, false},
    {"name", &Signals::name, 220, true},
    {"text", &Signals::text, 140, true},
    {"name_attr", &Signals::nameAttr, 100, false},
    {"type", &Signals::type, 50, false},
    {"href", &Signals::href, 100, false},
    {"placeholder", &Signals::placeholder, 60, true},
    {"tag", &Signals::tag, 40, false},
};

constexpr int partialCredit(int weight) { return weight * 2 / 5; }
static_assert(std::ranges::all_of(kRows, [](const Row& r) {
  return !r.partial || partialCredit(r.weight) * 5 == r.weight * 2;
}));

double thousandths(int v) { return v / 1000.0; }

std::string normalizedFrame(std::string_view url) {
  url = trim(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Scores that are equal on paper may miss the threshold or best - margin by a rounding error of
// the decimal fractions involved; distinct scores differ by at least 1/1450².
constexpr double kTolerance = 1e-9;

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string format(const Signals& s) {
  std::string out = "{";
  auto field = [&](std::string_view label, const std::string& value) {
    if (out.size() > 1) out += ' ';
    out += label;
    out += ':';
    out += value;
  };
  field("Role", s.role);
  field("Name", s.name);
  field("Text", s.text);
  field("Tag", s.tag);
  field("ID", s.id);
  field("TestID", s.testID);
  field("NameAttr", s.nameAttr);
  field("Type", s.type);
  field("Href", s.href);
  field("Placeholder", s.placeholder);
  field("FrameURL", s.frameURL);
  out += '}';
  return out;
}

ScoreResult Score(const Signals& target, const Candidate& candidate) {
  const Signals& cand = candidate.signals;
  if (!trim(target.frameURL).empty() && !trim(cand.frameURL).empty() &&
      normalizedFrame(target.frameURL) != normalizedFrame(cand.frameURL)) {
    return {0,
            {"frame/page mismatch: target=" + quote(target.frameURL) +
             " candidate=" + quote(cand.frameURL) + " (disqualified)"}};
  }

  ScoreResult out;
  int sum = 0;
  int total = 0;
  for (const Row& row : kRows) {
    const std::string& want = target.*row.field;
    const std::string& have = cand.*row.field;
    std::string_view t = trim(want);
    if (t.empty()) continue;
    total += row.weight;
    std::string_view c = trim(have);
    if (!c.empty() && equalFold(t, c)) {
      sum += row.weight;
      out.why.push_back(std::string(row.label) + " exact match (+" +
                        fixed2(thousandths(row.weight)) + ")");
    } else if (row.partial && lowerString(c).find(lowerString(t)) != std::string::npos) {
      int credit = partialCredit(row.weight);
      sum += credit;
      out.why.push_back(std::string(row.label) + " partial match (+" + fixed2(thousandths(credit)) +
                        ")");
    } else {
      out.why.push_back(std::string(row.label) + " no match (target=" + quote(want) +
                        " candidate=" + quote(have) + ")");
    }
  }
  if (total == 0) return {0, {"target descriptor supplied no scoreable signals"}};
  out.score = static_cast<double>(sum) / static_cast<double>(total);
  return out;
}

yx::Result<Candidate> Resolve(const Signals& target, const std::vector<Candidate>& candidates,
                              const Options& options) {
  // Written so that NaN also takes the default.
  const double threshold = options.threshold > 0 ? options.threshold : kDefaultThreshold;
  const double margin =
      options.ambiguityMargin > 0 ? options.ambiguityMargin : kDefaultAmbiguityMargin;

  if (candidates.empty()) {
    return fail(Error::withKind(
        LowConfidenceError{
            .target = target, .best = {}, .threshold = threshold, .noCandidates = true},
        "resolve: no candidate elements found on the page for target " + format(target)));
  }

  std::vector<Candidate> scored = candidates;
  for (Candidate& c : scored) {
    auto [score, why] = Score(target, c);
    c.score = score;
    c.why = std::move(why);
  }
  std::ranges::stable_sort(scored, std::ranges::greater{}, &Candidate::score);

  const Candidate& best = scored.front();
  if (best.score < threshold - kTolerance) {
    std::string text = "resolve: best match " + quote(best.selector) + " scored " +
                       fixed2(best.score) + ", below the " + fixed2(threshold) +
                       " confidence threshold, refusing to guess (" + joined(best.why, "; ") + ")";
    return fail(
        Error::withKind(LowConfidenceError{.target = target, .best = best, .threshold = threshold},
                        std::move(text)));
  }

  // Sorted, so the tied candidates are a prefix.
  size_t tied = 1;
  while (tied < scored.size() && scored[tied].score >= best.score - margin - kTolerance) ++tied;
  if (tied >= 2) {
    scored.resize(tied);
    std::vector<std::string> listed;
    for (const Candidate& c : scored) {
      listed.push_back(quote(c.selector) + " (score " + fixed2(c.score) + ")");
    }
    std::string text = "resolve: " + std::to_string(tied) +
                       " candidates are equally plausible matches within margin " + fixed2(margin) +
                       ", refusing to guess: " + joined(listed, ", ");
    return fail(Error::withKind(AmbiguousError{.target = target,
                                               .candidates = std::move(scored),
                                               .threshold = threshold,
                                               .margin = margin},
                                std::move(text)));
  }
  return std::move(scored.front());
}

}  // namespace yx::resolve
