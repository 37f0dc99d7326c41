// Wire encoder throughput on a 1 MB tool reply (the frame encodes content twice per reply: as
// "content" and inside "structuredContent"; this measures one encoding of the content list).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/json.h"

int main() {
  using Clock = std::chrono::steady_clock;
  // A page outline-like text: mostly ASCII, some markup characters and some non-ASCII text.
  std::string text;
  const std::string line =
      "  [e12] link \"Pricing & plans <new>\" → /pricing?plan=pro&period=year — Übersicht 概要\n";
  while (text.size() < (1 << 20)) text += line;
  yx::Json reply = yx::Json::array({{{"type", "text"}, {"text", text}}});

  std::string out;
  out.reserve(2 << 20);
  std::vector<double> rates;
  for (int round = 0; round < 15; ++round) {
    const int iterations = 20;
    auto start = Clock::now();
    size_t bytes = 0;
    for (int i = 0; i < iterations; ++i) {
      out.clear();
      yx::appendJSON(out, reply);
      bytes += out.size();
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    rates.push_back(static_cast<double>(bytes) / secs / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("wire encoder, 1 MB tool reply: %.0f MB/s median of %zu rounds (target >= 500 MB/s)\n",
              rates[rates.size() / 2], rates.size());
  return 0;
}
