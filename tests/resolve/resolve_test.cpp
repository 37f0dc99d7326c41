/*
 * Tests element resolution. Score compares each signal the target gives with the same signal on a
 * candidate. An exact match earns that signal's weight and a partial match earns 0.4 of it. The
 * sum is divided by the total weight of the signals the target gave, and every row adds a line of
 * explanation. Resolve scores every candidate. It reports low confidence before ambiguity
 * (threshold 0.55, margin 0.08 by default) and otherwise returns the single winner. format renders
 * a target for the no-candidates message. Parameterized suites pin the weight table, simple case
 * folding and Unicode trimming, and the named tests pin tie-breaking, boundaries and error
 * payloads.
 */
#include "resolve/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/format.h"

namespace yx::resolve {
namespace {

using ::testing::ElementsAre;

// Signals comes before selector because C++20 designated initializers must follow the members'
// declaration order, so this order has to match Candidate's.
Candidate candidate(std::string selector, Signals s) {
  return Candidate{.signals = std::move(s), .selector = std::move(selector)};
}

// ---- Score ----

struct ScoreCase {
  // Names the case in test output and is also the generated test name, so it must be a valid
  // identifier with no spaces or punctuation.
  std::string label;
  // The descriptor being searched for; only its non-blank signals count toward the denominator.
  Signals target;
  // The signals of the one candidate scored against target.
  Signals candidate;
  // The expected normalized score, written as a fraction of weights such as 0.12 / 0.34 rather
  // than as a rounded decimal.
  double score;
  // The expected explanation lines in table order (testid, id, role, name, text, name_attr, type,
  // href, placeholder, tag), not in the order the fields are declared.
  std::vector<std::string> why;
};

// Without this overload gtest would dump the struct's bytes in failure messages; printing the
// label keeps reports readable.
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.label; }

class ScoreTest : public ::testing::TestWithParam<ScoreCase> {};

// For example, "OtherName" gives role and name, with weights 0.12 + 0.22 = 0.34. Only role
// matches, so the score is 0.12 / 0.34 ≈ 0.353, and the name line quotes both values.
TEST_P(ScoreTest, ScoresAndExplains) {
  const ScoreCase& c = GetParam();
  // The selector does not appear in any expected value here, so a fixed "#x" serves for every
  // case.
  ScoreResult r = Score(c.target, candidate("#x", c.candidate));
  // EXPECT_DOUBLE_EQ accepts results within four units in the last place, so an expected fraction
  // such as 0.34 / 0.56 matches however Score orders its additions.
  EXPECT_DOUBLE_EQ(r.score, c.score);
  // Compared as a whole vector, so a missing, extra or reordered explanation line fails the case.
  EXPECT_EQ(r.why, c.why);
}

// Scores built from the weights as decimal fractions, as one would on paper.
INSTANTIATE_TEST_SUITE_P(
    Signals, ScoreTest,
    ::testing::Values(ScoreCase{"SameNameAndRole",
                                {.role = "button", .name = "Sign in"},
                                {.role = "button", .name = "Sign in"},
                                1.0,
                                {"role exact match (+0.12)", "name exact match (+0.22)"}},
                      ScoreCase{"OtherName",
                                {.role = "button", .name = "Sign in"},
                                {.role = "button", .name = "Sign up"},
                                0.12 / 0.34,
                                {"role exact match (+0.12)",
                                 R"(name no match (target="Sign in" candidate="Sign up"))"}},
                      ScoreCase{"NameContained",
                                {.name = "Save"},
                                {.name = "Save changes"},
                                0.4,
                                {"name partial match (+0.09)"}},
                      ScoreCase{"PartialIgnoresCase",
                                {.text = "save"},
                                {.text = "SAVE ALL"},
                                0.4,
                                {"text partial match (+0.06)"}},
                      ScoreCase{"PartialPlaceholder",
                                {.placeholder = "mail"},
                                {.placeholder = "E-mail address"},
                                0.4,
                                {"placeholder partial match (+0.02)"}},
                      ScoreCase{"NoPartialForRole",
                                {.role = "butt"},
                                {.role = "button"},
                                0,
                                {R"(role no match (target="butt" candidate="button"))"}},
                      ScoreCase{"TestIDOnly",
                                {.testID = "close"},
                                {.testID = "close"},
                                1.0,
                                {"testid exact match (+0.34)"}},
                      ScoreCase{"TestIDAndWrongName",
                                {.name = "Close", .testID = "close"},
                                {.name = "Dismiss", .testID = "close"},
                                0.34 / 0.56,
                                {"testid exact match (+0.34)",
                                 R"(name no match (target="Close" candidate="Dismiss"))"}},
                      ScoreCase{"EveryRowInTableOrder",
                                {"r", "n", "x", "t", "i", "d", "na", "ty", "h", "p", ""},
                                {"R", "N", "X", "T", "I", "D", "NA", "TY", "H", "P", ""},
                                1.0,
                                {"testid exact match (+0.34)", "id exact match (+0.28)",
                                 "role exact match (+0.12)", "name exact match (+0.22)",
                                 "text exact match (+0.14)", "name_attr exact match (+0.10)",
                                 "type exact match (+0.05)", "href exact match (+0.10)",
                                 "placeholder exact match (+0.06)", "tag exact match (+0.04)"}},
                      ScoreCase{"MissingCandidateValue",
                                {.name = "Save"},
                                {},
                                0,
                                {R"(name no match (target="Save" candidate=""))"}},
                      ScoreCase{"FrameOnlyScoresNothing",
                                {.frameURL = "http://127.0.0.1/x"},
                                {.role = "button", .frameURL = "http://127.0.0.1/x"},
                                0,
                                {"target descriptor supplied no scoreable signals"}},
                      ScoreCase{"NothingGiven",
                                {},
                                {.role = "button"},
                                0,
                                {"target descriptor supplied no scoreable signals"}},
                      ScoreCase{"TrailingSlashesIgnored",
                                {.testID = "t", .frameURL = "http://127.0.0.1/x/"},
                                {.testID = "t", .frameURL = "http://127.0.0.1/x"},
                                1.0,
                                {"testid exact match (+0.34)"}},
                      ScoreCase{"AllTrailingSlashesAndWhiteSpace",
                                {.testID = "t", .frameURL = " http://127.0.0.1/x//\n"},
                                {.testID = "t", .frameURL = "http://127.0.0.1/x"},
                                1.0,
                                {"testid exact match (+0.34)"}},
                      ScoreCase{"QueryMakesAnotherFrame",
                                {.testID = "t", .frameURL = "http://127.0.0.1/x/"},
                                {.testID = "t", .frameURL = "http://127.0.0.1/x?q=1"},
                                0,
                                {R"(frame/page mismatch: target="http://127.0.0.1/x/" )"
                                 R"(candidate="http://127.0.0.1/x?q=1" (disqualified))"}},
                      ScoreCase{"FrameCaseMatters",
                                {.testID = "t", .frameURL = "http://127.0.0.1/X"},
                                {.testID = "t", .frameURL = "http://127.0.0.1/x"},
                                0,
                                {R"(frame/page mismatch: target="http://127.0.0.1/X" )"
                                 R"(candidate="http://127.0.0.1/x" (disqualified))"}},
                      ScoreCase{"BlankFrameNotCompared",
                                {.testID = "t", .frameURL = " \t"},
                                {.testID = "t", .frameURL = "http://127.0.0.1/x"},
                                1.0,
                                {"testid exact match (+0.34)"}}),
    [](const auto& info) { return info.param.label; });

// Exact matches fold case the simple Unicode way; see resolve.h.
INSTANTIATE_TEST_SUITE_P(
    CaseFolding, ScoreTest,
    ::testing::Values(
        ScoreCase{"Ascii", {.id = "SAVE"}, {.id = "save"}, 1.0, {"id exact match (+0.28)"}},
        ScoreCase{
            "GreekFinalSigma", {.id = "ΟΔΟΣ"}, {.id = "οδος"}, 1.0, {"id exact match (+0.28)"}},
        ScoreCase{
            "FinalAndMedialSigma", {.id = "οδος"}, {.id = "οδοσ"}, 1.0, {"id exact match (+0.28)"}},
        ScoreCase{"MicroSignIsMu", {.id = "µ"}, {.id = "Μ"}, 1.0, {"id exact match (+0.28)"}},
        ScoreCase{"KelvinSign", {.id = "\u212a"}, {.id = "k"}, 1.0, {"id exact match (+0.28)"}},
        ScoreCase{
            "CapitalSharpS", {.id = "STRAẞE"}, {.id = "straße"}, 1.0, {"id exact match (+0.28)"}},
        ScoreCase{"SharpSIsNotDoubleS",
                  {.id = "STRASSE"},
                  {.id = "straße"},
                  0,
                  {R"(id no match (target="STRASSE" candidate="straße"))"}},
        ScoreCase{"DottedCapitalIFoldsToItself",
                  {.id = "İ"},
                  {.id = "i"},
                  0,
                  {R"(id no match (target="İ" candidate="i"))"}},
        ScoreCase{"InvalidBytesCompareAsThemselves",
                  {.id = "a\xff"},
                  {.id = "a\xfe"},
                  0,
                  {R"(id no match (target="a\xff" candidate="a\xfe"))"}}),
    [](const auto& info) { return info.param.label; });

// Trimming removes Unicode white space; a white-space-only target signal is not given.
INSTANTIATE_TEST_SUITE_P(
    WhiteSpace, ScoreTest,
    ::testing::Values(ScoreCase{"OnlyWhiteSpaceIsNotGiven",
                                {.role = "button", .name = " \t\u00a0\u3000\n"},
                                {.role = "button", .name = "Save"},
                                1.0,
                                {"role exact match (+0.12)"}},
                      ScoreCase{"TrimmedBeforeExactMatch",
                                {.name = "\u00a0Save\u2003"},
                                {.name = "\tSave\u202f\u0085"},
                                1.0,
                                {"name exact match (+0.22)"}},
                      ScoreCase{
                          "ZeroWidthSpaceIsNotWhiteSpace",
                          {.id = "\u200bsave"},
                          {.id = "save"},
                          0,
                          {"id no match (target=" + quote("\u200bsave") + R"( candidate="save"))"}},
                      ScoreCase{"NoMatchQuotesUntrimmedValues",
                                {.name = " Sign in "},
                                {.name = "Sign up\n"},
                                0,
                                {R"(name no match (target=" Sign in " candidate="Sign up\n"))"}},
                      ScoreCase{"BlankCandidateIsNoExactMatch",
                                {.id = "x"},
                                {.id = "  "},
                                0,
                                {R"(id no match (target="x" candidate="  "))"}}),
    [](const auto& info) { return info.param.label; });

// ---- Resolve ----

TEST(ResolveTest, ReturnsTheClearWinnerWithScoreAndWhy) {
  // Role and name give a denominator of 0.34. "#in" scores 1.0 and "#up" scores 0.12 / 0.34 ≈
  // 0.35, which is above the threshold gap and far outside the 0.08 margin.
  Signals target{.role = "button", .name = "Sign in"};
  auto r = Resolve(target, {candidate("#in", {.role = "button", .name = "Sign in"}),
                            candidate("#up", {.role = "button", .name = "Sign up"})});
  // Printing the error message on failure shows which refusal happened instead of a bare false.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->selector, "#in");
  EXPECT_EQ(r->score, 1.0);
  // Only the winner's explanation is returned; the loser's lines are not merged in.
  EXPECT_THAT(r->why, ElementsAre("role exact match (+0.12)", "name exact match (+0.22)"));
}

TEST(ResolveTest, WinnerNeedNotComeFirst) {
  // With "#up" first, the winner is chosen by score, not by position.
  auto r = Resolve({.name = "Sign in"},
                   {candidate("#up", {.name = "Sign up"}), candidate("#in", {.name = "Sign in"})});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->selector, "#in");
}

TEST(ResolveTest, PartialMatchAloneIsLowConfidence) {
  // Only name is given, so the candidate's role adds nothing and is not part of the denominator.
  // The partial match gives 0.088 / 0.22 = 0.4, which is below 0.55.
  Signals target{.name = "Save"};
  auto r = Resolve(target, {candidate("#save", {.role = "button", .name = "Save changes"})});
  ASSERT_FALSE(r.has_value());
  // The score is printed with two decimals, and the winner's explanation lines follow in
  // parentheses.
  EXPECT_EQ(r.error().message(),
            R"(resolve: best match "#save" scored 0.40, below the 0.55 confidence threshold, )"
            R"(refusing to guess (name partial match (+0.09)))");
  // as<T>() yields a typed pointer into the error, or null when the error is of another kind; the
  // check at the end shows the two kinds are exclusive.
  const auto* low = r.error().as<LowConfidenceError>();
  ASSERT_NE(low, nullptr);
  EXPECT_FALSE(low->noCandidates);
  EXPECT_EQ(low->best.selector, "#save");
  EXPECT_DOUBLE_EQ(low->best.score, 0.4);
  EXPECT_EQ(low->threshold, 0.55);
  EXPECT_EQ(low->target.name, "Save");
  EXPECT_EQ(r.error().as<AmbiguousError>(), nullptr);
}

TEST(ResolveTest, LowConfidenceJoinsWhyLines) {
  // Weights 0.12 + 0.22 + 0.04 = 0.38. Only name matches partially, so 0.088 / 0.38 ≈ 0.2316,
  // printed as 0.23.
  auto r = Resolve({.role = "link", .name = "Save", .tag = "a"},
                   {candidate("#b", {.role = "button", .name = "Save it", .tag = "button"})});
  ASSERT_FALSE(r.has_value());
  // Several explanation lines are joined with "; " inside the parentheses, in table order.
  EXPECT_EQ(r.error().message(),
            R"(resolve: best match "#b" scored 0.23, below the 0.55 confidence threshold, )"
            R"(refusing to guess (role no match (target="link" candidate="button"); )"
            R"(name partial match (+0.09); tag no match (target="a" candidate="button")))");
}

TEST(ResolveTest, IdenticalCandidatesAreAmbiguous) {
  Signals target{.role = "button", .name = "Delete"};
  // The candidates differ only by selector, the typical case of repeated table rows; the extra tag
  // is ignored because the target gives no tag.
  Signals row{.role = "button", .name = "Delete", .tag = "button"};
  auto r = Resolve(target, {candidate("tr:nth-of-type(1) > td > button", row),
                            candidate("tr:nth-of-type(2) > td > button", row)});
  ASSERT_FALSE(r.has_value());
  // Every tied selector is listed in document order with its score to two decimals.
  EXPECT_EQ(r.error().message(),
            "resolve: 2 candidates are equally plausible matches within margin 0.08, refusing to "
            R"(guess: "tr:nth-of-type(1) > td > button" (score 1.00), )"
            R"("tr:nth-of-type(2) > td > button" (score 1.00))");
  const auto* amb = r.error().as<AmbiguousError>();
  ASSERT_NE(amb, nullptr);
  ASSERT_EQ(amb->candidates.size(), 2u);
  EXPECT_EQ(amb->candidates[0].selector, "tr:nth-of-type(1) > td > button");
  EXPECT_EQ(amb->candidates[1].selector, "tr:nth-of-type(2) > td > button");
  EXPECT_EQ(amb->candidates[0].score, 1.0);
  EXPECT_EQ(amb->candidates[1].score, 1.0);
  // The margin and threshold in force are carried in the error so callers can report them.
  EXPECT_EQ(amb->margin, 0.08);
  EXPECT_EQ(amb->threshold, 0.55);
  EXPECT_EQ(r.error().as<LowConfidenceError>(), nullptr);
}

TEST(ResolveTest, TiesKeepDocumentOrderAndLeaveOutTheRest) {
  Signals target{.name = "Delete"};
  // The scores are "#weak" 0.4, "#first" 1.0, "#other" 0 and "#second" 1.0, because case folding
  // makes "delete" an exact match. Only the two at 1.0 lie within 0.08 of the best.
  auto r = Resolve(
      target, {candidate("#weak", {.name = "Delete all"}), candidate("#first", {.name = "Delete"}),
               candidate("#other", {.name = "Remove"}), candidate("#second", {.name = "delete"})});
  ASSERT_FALSE(r.has_value());
  const auto* amb = r.error().as<AmbiguousError>();
  ASSERT_NE(amb, nullptr);
  // The 0.4 and 0 candidates are outside the margin and are left out of the ambiguity list.
  ASSERT_EQ(amb->candidates.size(), 2u);
  EXPECT_EQ(amb->candidates[0].selector, "#first");
  EXPECT_EQ(amb->candidates[1].selector, "#second");
}

TEST(ResolveTest, EqualScoresFromDifferentRowsKeepDocumentOrder) {
  // Target role + text + placeholder (0.12 + 0.14 + 0.06 = 0.32):
  //   "#a": role exact, text and placeholder partial  (0.12 + 0.056 + 0.024) / 0.32 = 0.625
  //   "#b": text and placeholder exact                (0.14 + 0.06) / 0.32 = 0.625
  // Summed as decimal fractions in binary, "#a" comes out one unit lower and would sort last.
  Signals target{.role = "textbox", .text = "Email", .placeholder = "mail"};
  // The two candidates reach 0.625 by different mixes of exact and partial rows, which exercises
  // the ordering when sums could differ only in their last bit.
  auto r = Resolve(
      target,
      {candidate("#a", {.role = "textbox", .text = "Email address", .placeholder = "your mail"}),
       candidate("#b", {.role = "div", .text = "Email", .placeholder = "mail"})});
  ASSERT_FALSE(r.has_value());
  const auto* amb = r.error().as<AmbiguousError>();
  ASSERT_NE(amb, nullptr) << r.error().message();
  ASSERT_EQ(amb->candidates.size(), 2u);
  EXPECT_EQ(amb->candidates[0].selector, "#a");
  EXPECT_EQ(amb->candidates[1].selector, "#b");
  // This comparison is exact, so both rows must yield the identical double, not merely a near one.
  EXPECT_EQ(amb->candidates[0].score, amb->candidates[1].score);
}

TEST(ResolveTest, EqualLowScoresReportTheFirstInDocumentOrder) {
  // Low confidence is decided before ambiguity, so equally weak candidates are not "ambiguous".
  auto r = Resolve({.name = "Save"}, {candidate("#one", {.name = "Save changes"}),
                                      candidate("#two", {.name = "Save draft"})});
  // Both candidates score 0.4, under 0.55, so the low-confidence branch fires first and no
  // AmbiguousError is built.
  ASSERT_FALSE(r.has_value());
  const auto* low = r.error().as<LowConfidenceError>();
  ASSERT_NE(low, nullptr) << r.error().message();
  // Of equal best scores, the earlier candidate is the one reported.
  EXPECT_EQ(low->best.selector, "#one");
}

// Target name + text + tag (weights 0.22 + 0.14 + 0.04 = 0.40):
//   "#best":   name and tag exact            (0.22 + 0.04) / 0.40 = 0.65
//   "#second": name partial, text exact      (0.088 + 0.14) / 0.40 = 0.57 = 0.65 - 0.08
// In binary floating point 0.57 is below 0.65 - 0.08, so an exact comparison would miss the tie.
const Signals kMarginTarget{.name = "Save", .text = "Save", .tag = "button"};
// Shared by the four boundary tests below, which vary only the threshold or the margin. "#best"
// comes first so document order and score order agree.
const std::vector<Candidate> kAtMargin{
    candidate("#best", {.name = "Save", .text = "Other", .tag = "button"}),
    candidate("#second", {.name = "Save draft", .text = "Save", .tag = "div"}),
};

// "#second" is counted as tied even though its binary score is slightly below 0.65 − 0.08, so the
// margin test must allow for rounding rather than compare exactly.
TEST(ResolveTest, ScoreExactlyAtBestMinusMarginIsTied) {
  auto r = Resolve(kMarginTarget, kAtMargin);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "resolve: 2 candidates are equally plausible matches within margin 0.08, refusing to "
            R"(guess: "#best" (score 0.65), "#second" (score 0.57))");
}

TEST(ResolveTest, TiedCandidatesMayBeBelowTheThreshold) {
  auto r = Resolve(kMarginTarget, kAtMargin, {.threshold = 0.6});
  ASSERT_FALSE(r.has_value());
  const auto* amb = r.error().as<AmbiguousError>();
  ASSERT_NE(amb, nullptr) << r.error().message();
  EXPECT_EQ(amb->threshold, 0.6);
  EXPECT_LT(amb->candidates[1].score, 0.6);
}

// With margin 0.07 the cut is 0.65 − 0.07 = 0.58, which is above 0.57, so "#best" stands alone and
// resolves.
TEST(ResolveTest, ScoreJustOutsideTheMarginIsNotTied) {
  auto r = Resolve(kMarginTarget, kAtMargin, {.ambiguityMargin = 0.07});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->selector, "#best");
}

// A lone candidate exactly at the threshold resolves: the comparison is "at least", not "above".
TEST(ResolveTest, ScoreAtTheThresholdIsConfident) {
  auto r = Resolve(kMarginTarget, {kAtMargin[0]}, {.threshold = 0.65});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_DOUBLE_EQ(r->score, 0.65);
}

TEST(ResolveTest, TestIDWithWrongNameStillResolves) {
  // Weights 0.22 + 0.34 = 0.56. The testid match alone gives 0.34 / 0.56 ≈ 0.607, which clears
  // 0.55. "#other" matches neither row and scores 0.
  Signals target{.name = "Close", .testID = "close"};
  auto r = Resolve(target,
                   {candidate(R"([data-testid="close"])", {.name = "Dismiss", .testID = "close"}),
                    candidate("#other", {.name = "Open"})});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->selector, R"([data-testid="close"])");
  EXPECT_NEAR(r->score, 0.61, 0.005);
}

TEST(ResolveTest, FrameOnlyTargetIsLowConfidence) {
  // The frame URL is a gate, not a weighted signal, so this target has a zero denominator and
  // scores 0.
  Signals target{.frameURL = "http://127.0.0.1/"};
  auto r = Resolve(target, {candidate("#a", {.role = "button", .frameURL = "http://127.0.0.1/"})});
  ASSERT_FALSE(r.has_value());
  // A zero score still takes the low-confidence path with a candidate named, unlike the empty-list
  // case.
  EXPECT_EQ(r.error().message(),
            R"(resolve: best match "#a" scored 0.00, below the 0.55 confidence threshold, )"
            "refusing to guess (target descriptor supplied no scoreable signals)");
  EXPECT_NE(r.error().as<LowConfidenceError>(), nullptr);
}

TEST(ResolveTest, OtherFrameCannotWin) {
  // The testid would score 1.0, but the frame mismatch disqualifies the candidate and forces its
  // score to 0.
  Signals target{.testID = "go", .frameURL = "http://127.0.0.1/a"};
  auto r = Resolve(target, {candidate("#go", {.testID = "go", .frameURL = "http://127.0.0.1/b"})});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            R"(resolve: best match "#go" scored 0.00, below the 0.55 confidence threshold, )"
            R"(refusing to guess (frame/page mismatch: target="http://127.0.0.1/a" )"
            R"(candidate="http://127.0.0.1/b" (disqualified)))");
}

TEST(ResolveTest, NoCandidates) {
  // An empty candidate list has no best candidate to report, so the message names the whole target
  // through format instead.
  auto r = Resolve({.role = "button", .name = "Save"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "resolve: no candidate elements found on the page for target {Role:button Name:Save "
            "Text: Tag: ID: TestID: NameAttr: Type: Href: Placeholder: FrameURL:}");
  const auto* low = r.error().as<LowConfidenceError>();
  ASSERT_NE(low, nullptr);
  // noCandidates tells this case apart from the weak-match case, which uses the same error type.
  EXPECT_TRUE(low->noCandidates);
  EXPECT_EQ(low->threshold, 0.55);
}

struct OptionsCase {
  // Names the case; it also becomes the test name.
  std::string label;
  // The options passed to Resolve, possibly with zero or negative fields.
  Options options;
  // The threshold expected to be in force once defaults are applied.
  double threshold;
  // The margin expected to be in force once defaults are applied.
  double margin;
};

// Prints the label so failures name the case instead of dumping bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.label; }

class OptionsTest : public ::testing::TestWithParam<OptionsCase> {};

// Two candidates at 1.0 and 0.4: the threshold decides nothing, the margin decides ambiguity.
TEST_P(OptionsTest, AppliesDefaultsToValuesNotAboveZero) {
  const OptionsCase& c = GetParam();
  // The scores are "#a" 1.0 (exact) and "#b" 0.4 (partial), a gap of 0.6.
  auto r = Resolve({.name = "Save"},
                   {candidate("#a", {.name = "Save"}), candidate("#b", {.name = "Save all"})},
                   c.options);
  // A tie needs the 0.6 gap to fall within the margin, which happens only with "WideMargin". Every
  // other case resolves to "#a".
  if (c.margin >= 0.6) {
    ASSERT_FALSE(r.has_value());
    const auto* amb = r.error().as<AmbiguousError>();
    ASSERT_NE(amb, nullptr) << r.error().message();
    EXPECT_EQ(amb->threshold, c.threshold);
    EXPECT_EQ(amb->margin, c.margin);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The threshold in force shows in the low-confidence error of a weak match.
  auto low = Resolve({.name = "Save"}, {candidate("#b", {.name = "Save all"})}, c.options);
  // The lone 0.4 match resolves only when the threshold in force is at most 0.4, here only
  // "LowThreshold" at 0.3.
  if (c.threshold > 0.4) {
    ASSERT_FALSE(low.has_value());
    ASSERT_NE(low.error().as<LowConfidenceError>(), nullptr) << low.error().message();
    EXPECT_EQ(low.error().as<LowConfidenceError>()->threshold, c.threshold);
  } else {
    EXPECT_TRUE(low.has_value());
  }
}

// "Zero" and "Negative" both fall back to 0.55 and 0.08, so any value not above zero counts as
// unset.
INSTANTIATE_TEST_SUITE_P(
    Resolve, OptionsTest,
    ::testing::Values(OptionsCase{"Zero", {}, 0.55, 0.08},
                      OptionsCase{
                          "Negative", {.threshold = -1, .ambiguityMargin = -0.5}, 0.55, 0.08},
                      OptionsCase{"LowThreshold", {.threshold = 0.3}, 0.3, 0.08},
                      OptionsCase{"WideMargin", {.ambiguityMargin = 0.6}, 0.55, 0.6}),
    [](const auto& info) { return info.param.label; });

// ---- format ----

TEST(FormatTest, PrintsEveryFieldInOrderUnquoted) {
  // The fields are printed in Signals declaration order with fixed labels. Empty values leave the
  // label bare, and quotes and backslashes appear as given, without escaping.
  EXPECT_EQ(format({}),
            "{Role: Name: Text: Tag: ID: TestID: NameAttr: Type: Href: Placeholder: FrameURL:}");
  EXPECT_EQ(format({"r", "n", "x", "t", "i", "d", "na", "ty", "h", "p", "f"}),
            "{Role:r Name:n Text:x Tag:t ID:i TestID:d NameAttr:na Type:ty Href:h Placeholder:p "
            "FrameURL:f}");
  EXPECT_EQ(format({.name = R"(say "hi")", .href = R"(C:\dir)"}),
            R"({Role: Name:say "hi" Text: Tag: ID: TestID: NameAttr: Type: Href:C:\dir )"
            "Placeholder: FrameURL:}");
}

}  // namespace
}  // namespace yx::resolve
