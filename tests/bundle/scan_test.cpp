// The streaming canary scan: needles at and across chunk boundaries, needles longer than a chunk,
// the no-needle and missing-file cases, and a randomized comparison with a plain search.
#include <gtest/gtest.h>

#include <random>

#include "bundle/bundle.h"
#include "bundle_test_support.h"

namespace yx::bundle {
namespace {

using namespace yx::bundle::testing;

TEST(ScanTest, FindsANeedleWhereverItLies) {
  TempDir tmp;
  const std::string big(kScanChunk + 4464, 'Q');  // longer than a whole chunk
  struct Case {
    const char* name;
    std::string needle;
    size_t at;
  };
  const size_t C = kScanChunk;
  for (const Case& c : {
           Case{"start", "pw", 0},
           Case{"last bytes of the first chunk", "secret", C - 6},
           Case{"across the first boundary, one byte before", "secret", C - 1},
           Case{"across the first boundary, one byte after", "secret", C - 5},
           Case{"first byte of the second chunk", "secret", C},
           Case{"across the second boundary", "secret", 2 * C - 3},
           Case{"two bytes across a boundary", "pw", C - 1},
           Case{"one byte at a boundary", "#", C},
           Case{"end of the file", "secret", 3 * C + 100 - 6},
           Case{"needle longer than a chunk, across two boundaries", big, C - 10},
       }) {
    SCOPED_TRACE(c.name);
    std::string content = filler(3 * C + 100);
    content.replace(c.at, c.needle.size(), c.needle);
    std::string path = tmp.write("f", content);
    auto hit = fileContainsAny(path, {"absent-one", c.needle, ""});
    ASSERT_TRUE(hit) << hit.error().message();
    EXPECT_TRUE(*hit);
    // One byte of the needle changed: nowhere to be found.
    content[c.at + c.needle.size() / 2] = 'a';
    tmp.write("f", content);
    EXPECT_FALSE(fileContainsAny(path, {"absent-one", c.needle}).value());
  }
}

TEST(ScanTest, NoNeedleMeansNoHitWithoutOpeningTheFile) {
  TempDir tmp;
  EXPECT_FALSE(fileContainsAny(tmp / "missing", {}).value());
  EXPECT_FALSE(fileContainsAny(tmp / "missing", {"", ""}).value());
  auto err = fileContainsAny(tmp / "missing", {"x"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "bundle: scan " + (tmp / "missing") + ": no such file or directory");
  EXPECT_FALSE(fileContainsAny(tmp.write("empty", ""), {"x"}).value());
}

// Many needles over a small alphabet, so that partial matches and shared prefixes abound, and
// files of sizes around the chunk: the answer must equal a plain search of the whole content.
TEST(ScanTest, AgreesWithAPlainSearch) {
  TempDir tmp;
  std::mt19937 rng(20240611);
  auto randomText = [&](size_t n, char top) {
    std::string s(n, 'a');
    std::uniform_int_distribution<int> d('a', top);
    for (char& ch : s) ch = static_cast<char>(d(rng));
    return s;
  };
  int hits = 0;
  for (int round = 0; round < 150; ++round) {
    std::uniform_int_distribution<size_t> size(0, 3 * kScanChunk);
    std::string content = randomText(size(rng), 'h');
    std::vector<std::string> needles;
    // Long enough that an unplanted needle turns up only now and then.
    std::uniform_int_distribution<size_t> len(7, 12);
    for (int i = 0; i < 12; ++i) needles.push_back(randomText(len(rng), 'h'));
    // Half the rounds plant a needle across the first boundary.
    if (round % 2 == 0 && content.size() > kScanChunk + 10) {
      const std::string& n = needles[round % needles.size()];
      content.replace(kScanChunk - n.size() / 2, n.size(), n);
    }
    bool want = false;
    for (const auto& n : needles) want = want || content.find(n) != std::string::npos;
    hits += want;
    std::string path = tmp.write("f", content);
    EXPECT_EQ(fileContainsAny(path, needles).value(), want) << "round " << round;
  }
  EXPECT_GT(hits, 10);
  EXPECT_LT(hits, 150);
}

}  // namespace
}  // namespace yx::bundle
