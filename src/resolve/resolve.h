// Target resolution by signals: scoring the page's candidate elements against what the agent
// knows about the element it wants, and choosing one only when the choice is clear.
//
// A description (Signals) is scored against each candidate with fixed weights per signal; the
// best candidate wins when it reaches the confidence threshold and no other candidate scores
// within the ambiguity margin of it. Otherwise resolution refuses with LowConfidenceError or
// AmbiguousError, whose texts carry the scores, selectors and reasons an agent needs to refine
// its description. It never guesses.
//
// The candidates come from the page collector of the command executor (ResolveTarget), which
// gathers every plausibly interactive element of the page's main document with the same kinds of
// facts and a CSS selector for each.
//
// Text rules shared by every comparison:
// - Trimming removes Unicode white space (the White_Space property: U+0009..U+000D, U+0020,
//   U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both
//   ends. A value that is empty after trimming is blank, and a blank target signal is not given.
// - Exact matches compare the trimmed values under Unicode simple case folding (CaseFolding.txt
//   status C and S): "SAVE" equals "save", "ΟΔΟΣ" equals "οδος" and "οδοσ", "K" (Kelvin sign)
//   equals "k". Full foldings that change the length are not applied, so "STRASSE" does not
//   equal "straße" (although "STRAẞE" with the capital sharp s does), and "İ" equals only itself.
// - Partial matches compare lower-cased values (simple lower-case mapping, no folding).
// - The lower-case mapping is glibc's (locale C.UTF-8, Unicode 14 in Debian 12); with the
//   fold exceptions of resolve.cpp it gives exactly the simple case-folding classes of Unicode.
// - Bytes that are not valid UTF-8 compare as themselves.
//
// THREAD-SAFETY: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace yx::resolve {

// What is known about an element. Every member is text; a blank member is not given (as a
// target) or absent (on a candidate).
struct Signals {
  std::string role{};         // ARIA role, else the lower-case tag name
  std::string name{};         // accessible name
  std::string text{};         // visible text
  std::string tag{};          // lower-case tag name
  std::string id{};           // id attribute
  std::string testID{};       // value of the first present test-id attribute
  std::string nameAttr{};     // form field name attribute
  std::string type{};         // type attribute
  std::string href{};         // href attribute as written
  std::string placeholder{};  // placeholder attribute
  std::string frameURL{};     // address of the page or frame holding the element
};

// The target as the error texts show it: "{Role:button Name:Save Text: ... FrameURL:}", every
// field in declaration order with its value as it is (not quoted), empty values as nothing.
std::string format(const Signals& s);

struct Candidate {
  Signals signals;
  std::string selector{};          // CSS selector that finds the element
  double score = 0;                // 0 to 1, filled in by Resolve
  std::vector<std::string> why{};  // how the score came about, filled in by Resolve
};

inline constexpr double kDefaultThreshold = 0.55;
inline constexpr double kDefaultAmbiguityMargin = 0.08;

// A value <= 0 takes the default.
struct Options {
  double threshold = 0;
  double ambiguityMargin = 0;
};

// The best candidate scored below the threshold, or there were no candidates at all.
struct LowConfidenceError {
  Signals target{};
  Candidate best{};  // empty when noCandidates
  double threshold = 0;
  bool noCandidates = false;
};

// Several candidates scored within the margin of the best one.
struct AmbiguousError {
  Signals target{};
  std::vector<Candidate> candidates{};  // the tied ones, best first
  double threshold = 0;
  double margin = 0;
};

struct ScoreResult {
  double score = 0;
  std::vector<std::string> why{};
};

// How well `candidate` matches `target`, from 0 to 1, with one line per given signal (or one line
// explaining why nothing was scored). A candidate on a different page or frame than the target's
// scores 0.
//
// Scores are exact quotients of integer sums (weights in thousandths), so candidates that match
// alike score the same double, bit for bit.
ScoreResult Score(const Signals& target, const Candidate& candidate);

// The single clear winner among `candidates` (in document order), with its score and why lines.
// Errors (found with as<>()): LowConfidenceError, AmbiguousError.
//
// Comparisons against the threshold and against best score - margin allow 1e-9, so that a score
// that reaches them on paper is not lost to the binary rounding of decimal fractions. Two
// different scores always differ by far more (at least 1/1450², about 4.8e-7), so the tolerance
// never makes different scores equal.
yx::Result<Candidate> Resolve(const Signals& target, const std::vector<Candidate>& candidates,
                              const Options& options = {});

}  // namespace yx::resolve
