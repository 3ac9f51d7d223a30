// A deterministic mutation loop over the fixtures: every mutant must read
// without a crash, and every record seen must lie on a line of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/pcg.h"
#include "modules/file/record.h"
#include "modules/file/testutil.h"

namespace vantrel::file {
namespace {

std::string slurpFuzz(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Bytes that matter to the two grammars.
constexpr std::string_view kSpecial = "\",;\t\n\r#{}[]:.\\ 0e-\xEF\xBB\xBF\xC2\xA7";

// Makes one to four edits, each an insertion, a removal, a replacement or a repeated slice. About
// two in three new bytes are drawn from kSpecial, the rest from all 256 values.
std::string mutate(base::PCG& g, std::string s) {
  const int edits = 1 + g.IntN(4);
  for (int i = 0; i < edits; i++) {
    const size_t pos = s.empty() ? 0 : g.Uint64N(s.size());
    const char c = g.IntN(3) == 0 ? static_cast<char>(g.IntN(256)) : kSpecial[g.Uint64N(kSpecial.size())];
    switch (g.IntN(4)) {
      case 0: s.insert(pos, 1, c); break;
      case 1:
        if (!s.empty()) s.erase(pos, 1 + g.Uint64N(8));
        break;
      case 2:
        if (!s.empty()) s[pos] = c;
        break;
      default: {  // repeat a slice
        // On an empty string pos is 0 and the slice has no length, so nothing is inserted.
        const size_t len = std::min<size_t>(1 + g.Uint64N(32), s.size() - pos);
        s.insert(pos, s.substr(pos, len));
      }
    }
  }
  return s;
}

// One more than the line feeds, so it bounds the line numbers even when the last line has no line
// feed.
int lineCount(std::string_view s) { return 1 + static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Calls the accessors with plain, dotted and empty column names. Their results are ignored, since
// mutated data may give any answer; what counts is that the calls return.
void touch(const record& r, int lines) {
  EXPECT_GE(r.line, 1);
  EXPECT_LE(r.line, lines);
  model::Value v;
  std::vector<std::string> items;
  double f = 0;
  bool present = false;
  for (std::string_view col : {"id", "name", "note", "tags", "meta.owner", "n", ""}) {
    (void)r.str(col);
    (void)r.attr(col, v);
    (void)r.list(col, items);
    (void)r.number(col, f, present);
  }
}

TEST(Fuzz, ReadersSurviveMutants) {
  const std::vector<std::string> csv = {slurpFuzz(VANTREL_TESTDATA "/hosts.csv"), slurpFuzz(VANTREL_TESTDATA "/hosts.tsv")};
  const std::string json = slurpFuzz(VANTREL_TESTDATA "/records.json");
  // Fixed seeds make the same mutants on each run, so a failure can be repeated; one more draw
  // from g changes those after it.
  base::PCG g(24, 25);
  for (int i = 0; i < 20000; i++) {
    // Even rounds take the comma file and odd rounds the tab file, matching the delimiter chosen
    // below.
    const std::string& seed = csv[i % csv.size()];
    const std::string m = mutate(g, seed);
    const int lines = lineCount(m);
    testing::stringReader in(m, 1 + g.Uint64N(64));
    readResult res = readCSV(in, i % 2 ? U'\t' : U',', nullptr, [&](const record& r) { touch(r, lines); });
    for (const problem& p : res.probs) EXPECT_LE(p.line, lines) << p.msg;

    const std::string j = mutate(g, json);
    const int jlines = lineCount(j);
    for (std::string_view path : {"data.items", "", "data"}) {
      res = readJSON(j, path, [&](const record& r) { touch(r, jlines); });
      for (const problem& p : res.probs) EXPECT_LE(p.line, jlines);
    }
  }
  // Deep nesting fails cleanly instead of exhausting the stack.
  std::string deep = "[" + std::string(100000, '[') + std::string(100000, ']') + "]";
  readResult res = readJSON(deep, "", [](const record&) {});
  EXPECT_EQ(res.err.Text(), "line 1: exceeded max depth of 1000");
}

}  // namespace
}  // namespace vantrel::file
