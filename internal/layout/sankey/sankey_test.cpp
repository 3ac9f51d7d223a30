/*
 * Checks the layout in two ways: on small graphs whose columns, scales and band ends can be worked
 * out by hand, and on seeded random graphs whose results are compared with one another. Links go
 * in through placed, which reports an error as a test failure yet still returns the layout. Many
 * expected numbers rest on the area, gap and minimum band that opts sets, so changing those can
 * upset the fixed limits. Several tests call one Layout repeatedly, to show that earlier input
 * leaves no trace and that a failed call changes nothing.
 */
#include "internal/layout/sankey/sankey.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/pcg.h"
#include "base/testing/alloc_counter.h"

namespace vantrel::sankey {
namespace {

Options opts() {
  Options o;
  // The origin is not zero, so a rectangle that was placed can be told from one left at zero.
  o.Area = {10, 20, 600, 400};
  o.NodeWidth = 12;
  o.Gap = 8;
  o.MinBand = 1;
  return o;
}

Layout placed(int n, const std::vector<Link>& links, Options o = opts()) {
  Layout l;
  base::Error err = l.Place(n, links, o);
  EXPECT_FALSE(err) << err.Text();
  return l;
}

// A layered graph with some links pointing back or staying in a layer.
std::vector<Link> layered(base::PCG& rng, int layers, int per, int m) {
  std::vector<Link> links;
  for (int i = 0; i < m; i++) {
    int a = rng.IntN(layers * per);
    // Nodes are numbered layer by layer: with per at 8, node 19 is in layer 2.
    int la = a / per;
    int b;
    if (i % 20 == 0) {
      // The range covers layers 0 to la, so the target may also be the source itself.
      b = rng.IntN((la + 1) * per);  // back or sideways
    } else {
      // A source in layer 1 of 5 gets a target layer from 2 to 4. For layer 4, max keeps the
      // argument at 1, the sum is 5 and the clamp brings it back to 4, so such links stay in their
      // layer and can close cycles too.
      int lb = la + 1 + rng.IntN(std::max(1, layers - la - 1));
      if (lb >= layers) lb = layers - 1;
      b = lb * per + rng.IntN(per);
    }
    links.push_back({a, b, 1 + rng.Float64() * 99});
  }
  return links;
}

// Compares rectangles and band positions by their bytes, so not even a rounding difference passes,
// and 0 and -0 count as different.
bool same(const Layout& a, const Layout& b) {
  auto eqr = [](const draw::Rect& x, const draw::Rect& y) { return std::memcmp(&x, &y, sizeof x) == 0; };
  if (a.Nodes.size() != b.Nodes.size() || a.Bands.size() != b.Bands.size()) return false;
  for (size_t i = 0; i < a.Nodes.size(); i++)
    if (!eqr(a.Nodes[i].Rect, b.Nodes[i].Rect) || a.Nodes[i].Column != b.Nodes[i].Column ||
        a.Nodes[i].Shown != b.Nodes[i].Shown)
      return false;
  for (size_t i = 0; i < a.Bands.size(); i++) {
    const Band &x = a.Bands[i], &y = b.Bands[i];
    // X0 to Width are five floats in a row. The flags are compared on their own, which keeps any
    // padding after them out of the result.
    if (std::memcmp(&x.X0, &y.X0, 5 * sizeof(float)) != 0 || x.Thin != y.Thin || x.Back != y.Back) return false;
  }
  return a.Columns == b.Columns && a.Scale == b.Scale && a.Height == b.Height;
}

TEST(Place, BreaksCyclesAtTheWeakestLink) {
  Layout self = placed(2, {{0, 0, 3}});
  // A self link is set back, yet it still makes its node shown and gives it a column.
  EXPECT_TRUE(self.Bands[0].Back);
  EXPECT_TRUE(self.Nodes[0].Shown);
  EXPECT_FALSE(self.Nodes[1].Shown);
  EXPECT_EQ(self.Columns, 1);

  Layout ab = placed(2, {{0, 1, 5}, {1, 0, 1}});
  EXPECT_FALSE(ab.Bands[0].Back);
  EXPECT_TRUE(ab.Bands[1].Back);
  EXPECT_EQ(ab.Nodes[0].Column, 0);
  EXPECT_EQ(ab.Nodes[1].Column, 1);

  // The same cycle with the node numbers exchanged: the columns must follow the stronger link, not
  // the lower number.
  Layout ba = placed(2, {{1, 0, 5}, {0, 1, 1}});
  EXPECT_TRUE(ba.Bands[1].Back);
  EXPECT_EQ(ba.Nodes[1].Column, 0);

  Layout equal = placed(2, {{0, 1, 2}, {1, 0, 2}});
  EXPECT_FALSE(equal.Bands[0].Back);
  EXPECT_TRUE(equal.Bands[1].Back) << "on equal rates the higher link index";

  // A three-cycle loses only its weakest link.
  Layout tri = placed(3, {{0, 1, 4}, {1, 2, 2}, {2, 0, 3}});
  EXPECT_FALSE(tri.Bands[0].Back);
  EXPECT_TRUE(tri.Bands[1].Back);
  EXPECT_FALSE(tri.Bands[2].Back);
  // With 1 → 2 set back, 2 → 0 → 1 is left, which gives these nodes columns 0, 1 and 2.
  EXPECT_EQ(tri.Nodes[2].Column, 0);
  EXPECT_EQ(tri.Nodes[0].Column, 1);
  EXPECT_EQ(tri.Nodes[1].Column, 2);
}

TEST(Place, NodesWithoutLinksAreNotShown) {
  Layout l = placed(4, {{0, 2, 1}});
  EXPECT_EQ(l.Columns, 2);
  for (int v : {1, 3}) {
    EXPECT_FALSE(l.Nodes[v].Shown);
    EXPECT_EQ(l.Nodes[v].Rect.W, 0);
    EXPECT_EQ(l.Nodes[v].Rect.H, 0);
    EXPECT_EQ(l.Nodes[v].Rect.X, 0);
    EXPECT_EQ(l.Nodes[v].Column, 0);
  }
  Layout none = placed(3, {});
  EXPECT_EQ(none.Columns, 0);
  EXPECT_EQ(none.Height, 0);
}

TEST(Place, ColumnsSpanTheArea) {
  Options o = opts();
  Layout one = placed(1, {{0, 0, 1}}, o);
  EXPECT_EQ(one.Nodes[0].Rect.X, o.Area.X);

  Layout chain = placed(4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}}, o);
  EXPECT_EQ(chain.Nodes[0].Rect.X, o.Area.X);
  EXPECT_FLOAT_EQ(chain.Nodes[3].Rect.X + chain.Nodes[3].Rect.W, o.Area.X + o.Area.W);
  // One node per column, each fitted to the area's height and centred.
  EXPECT_FLOAT_EQ(chain.Nodes[1].Rect.H, o.Area.H);
  EXPECT_FLOAT_EQ(chain.Nodes[1].Rect.Y, o.Area.Y);
  // Each column holds a rate of 1 and no gap, so the scale is 400 / 1.
  EXPECT_FLOAT_EQ(chain.Scale, o.Area.H);
}

TEST(Place, ScaleFitsTheTallestColumn) {
  Options o = opts();
  // 0 feeds 1, 2 and 3: column 1 has three nodes and two gaps.
  Layout l = placed(4, {{0, 1, 1}, {0, 2, 2}, {0, 3, 1}}, o);
  EXPECT_FLOAT_EQ(l.Height, o.Area.H);
  // Column 1 carries 1 + 2 + 1 = 4 units and two gaps of 8, so the scale is (400 − 16) / 4 = 96.
  EXPECT_FLOAT_EQ(l.Scale, (o.Area.H - 2 * o.Gap) / 4);
  // Bands leave the source stacked from its top in the order of their targets.
  float y = l.Nodes[0].Rect.Y;
  // Link i ends at node i + 1. The order within the column is the layout's choice, so it is read
  // from the rectangles instead of being assumed.
  std::vector<int> byTarget = {0, 1, 2};
  std::sort(byTarget.begin(), byTarget.end(),
            [&](int a, int b) { return l.Nodes[a + 1].Rect.Y < l.Nodes[b + 1].Rect.Y; });
  for (int i : byTarget) {
    EXPECT_FLOAT_EQ(l.Bands[i].Y0, y);
    EXPECT_FLOAT_EQ(l.Bands[i].X0, l.Nodes[0].Rect.X + o.NodeWidth);
    EXPECT_FLOAT_EQ(l.Bands[i].Y1, l.Nodes[i + 1].Rect.Y);
    EXPECT_FLOAT_EQ(l.Bands[i].X1, l.Nodes[i + 1].Rect.X);
    y += l.Bands[i].Width;
  }
  // The widths 96, 192 and 96 add up to the source's full height of 384.
  EXPECT_FLOAT_EQ(y, l.Nodes[0].Rect.Y + l.Nodes[0].Rect.H);
}

TEST(Place, ZeroRatesAndCrowdedMinimums) {
  Options o = opts();
  Layout zero = placed(3, {{0, 1, 0}, {1, 2, 0}}, o);
  EXPECT_EQ(zero.Scale, 0);
  for (const Band& b : zero.Bands) {
    EXPECT_EQ(b.Width, o.MinBand);
    EXPECT_TRUE(b.Thin);
  }

  // 300 zero-rate links into one node at minimum width 1 need 300 px, more
  // than half of 400: the diagram is fitted to 600 and starts at the top.
  std::vector<Link> links;
  // One link carries a rate, so that a scale above 0 can be expected.
  for (int i = 1; i <= 300; i++) links.push_back({i, 0, i == 1 ? 50.0 : 0.0});
  Layout crowded = placed(301, links, o);
  EXPECT_GT(crowded.Height, o.Area.H);
  // The source column needs 300 bands of 1 and 299 gaps of 8, which is 2692 pixels; the expected
  // height is twice that, 5384.
  EXPECT_NEAR(crowded.Height, 2 * (300 + 299 * o.Gap), 1e-3 * crowded.Height);
  EXPECT_GT(crowded.Scale, 0);
  float top = 1e9;
  for (int i = 1; i <= 300; i++) top = std::min(top, crowded.Nodes[i].Rect.Y);
  EXPECT_EQ(top, o.Area.Y);
}

TEST(Place, BadLinksLeaveThePreviousLayout) {
  Layout l = placed(2, {{0, 1, 1}});
  Layout before = l;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  // One list per rule: a negative, an infinite and a not-a-number rate, then a target equal to n
  // and a source below 0.
  std::vector<std::vector<Link>> bad = {
      {{0, 1, -1}}, {{0, 1, inf}}, {{0, 1, nan}}, {{0, 2, 1}}, {{-1, 1, 1}},
  };
  for (const auto& links : bad) {
    base::Error err = l.Place(2, links, opts());
    EXPECT_EQ(err.Text(), "sankey: every link must join two nodes with a finite rate of 0 or more");
    EXPECT_TRUE(same(l, before));
  }
}

TEST(Place, SweepsBelowOneMeanSix) {
  base::PCG rng(7, 11);
  auto links = layered(rng, 5, 8, 80);
  Options o = opts();
  o.Sweeps = 6;
  Layout six = placed(40, links, o);
  o.Sweeps = 1;
  Layout one = placed(40, links, o);
  ASSERT_FALSE(same(six, one)) << "the graph must tell the sweep counts apart";
  for (int s : {0, -3}) {
    o.Sweeps = s;
    EXPECT_TRUE(same(placed(40, links, o), six)) << s;
  }
}

TEST(Place, DeterministicOnAReusedLayout) {
  base::PCG rng(1, 2);
  auto links = layered(rng, 8, 25, 1000);
  auto bigger = layered(rng, 10, 50, 4000);
  auto smaller = layered(rng, 3, 4, 20);
  Layout fresh = placed(200, links);

  // The larger graph grows the lists beyond what the last one needs, and the smaller one leaves
  // other contents in them, so a stale entry that was still read could show in the comparison.
  Layout reused;
  ASSERT_FALSE(reused.Place(500, bigger, opts()));
  ASSERT_FALSE(reused.Place(12, smaller, opts()));
  ASSERT_FALSE(reused.Place(200, links, opts()));
  EXPECT_TRUE(same(reused, fresh));

  // No rectangles overlap within a column, and nothing allocates once warm.
  base::AllocCounter allocs;
  // The same input was laid out just before, so the storage already has its size.
  ASSERT_FALSE(reused.Place(200, links, opts()));
  if (base::AllocCounter::Supported()) {
    EXPECT_EQ(allocs.Count(), 0u);
  }
  for (size_t a = 0; a < fresh.Nodes.size(); a++)
    for (size_t b = a + 1; b < fresh.Nodes.size(); b++) {
      const auto &x = fresh.Nodes[a], &y = fresh.Nodes[b];
      if (!x.Shown || !y.Shown || x.Column != y.Column) continue;
      EXPECT_TRUE(x.Rect.Y + x.Rect.H <= y.Rect.Y || y.Rect.Y + y.Rect.H <= x.Rect.Y) << a << " " << b;
    }
  // Acyclic after breaking: every link that is not back goes rightwards.
  for (size_t i = 0; i < links.size(); i++)
    if (!fresh.Bands[i].Back) {
      EXPECT_LT(fresh.Nodes[links[i].From].Column, fresh.Nodes[links[i].To].Column);
    }
}

// Placing again with another gap, band minimum or area keeps the columns
// and their order: the same layout as a Place with those options.
TEST(Place, RespaceIsPlaceWithOtherSpacing) {
  base::PCG rng(3, 4);
  auto links = layered(rng, 6, 20, 600);
  struct Case {
    const char* what;
    float gap, minBand, height;
  } cases[] = {{"a smaller gap", 2, 1, 400}, {"no gap", 0, 1, 400}, {"wider bands", 8, 3, 400},
               {"a shorter area", 8, 1, 90}, {"the same", 8, 1, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o = opts();
    o.Gap = c.gap;
    o.MinBand = c.minBand;
    o.Area.H = c.height;
    // Placed with the default spacing on purpose: only Respace sees o, and the result must equal a
    // layout that had o from the start.
    Layout l = placed(120, links);
    ASSERT_FALSE(l.Respace(120, links, o));
    EXPECT_TRUE(same(l, placed(120, links, o)));
    Layout halves;
    ASSERT_FALSE(halves.Arrange(120, links, opts()));
    ASSERT_FALSE(halves.Respace(120, links, o));
    EXPECT_TRUE(same(halves, l)) << "arranged, then spaced";
  }
  Layout l = placed(120, links);
  auto fewer = links;
  fewer.pop_back();
  EXPECT_TRUE(l.Respace(120, fewer, opts())) << "not what was placed";
  EXPECT_TRUE(l.Respace(121, links, opts()));
  auto bad = links;
  // Both counts match the arranged ones here, so it is the rate that must cause the failure.
  bad[0].Rate = -1;
  EXPECT_TRUE(l.Respace(120, bad, opts()));
}

TEST(Place, LongChain) {
  const int n = 100000;
  std::vector<Link> links;
  for (int i = 0; i + 1 < n; i++) links.push_back({i, i + 1, 1});
  // At 0.5 this link is weaker than the others, so the chain itself stays whole. A search along
  // the path can go 100000 nodes deep, which recursion would turn into as many nested calls.
  links.push_back({n - 1, 0, 0.5});  // closes one long cycle
  Layout l = placed(n, links);
  EXPECT_EQ(l.Columns, n);
  EXPECT_TRUE(l.Bands.back().Back);
  EXPECT_EQ(l.Nodes[n - 1].Column, n - 1);
}

TEST(Narrow, Depths) {
  // 0 → 1 → 2 → 3, 4 → 1, 5 isolated.
  std::vector<Link> links = {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {4, 1, 1}};
  Layout l;
  std::vector<int32_t> out;
  // Links 0 and 3 come in to node 1 and link 1 goes out; 2 → 3 is two steps away and joins at
  // depth 2.
  EXPECT_EQ(l.Narrow(6, links, 1, 1, out), (std::vector<int32_t>{0, 1, 3}));
  out.clear();
  EXPECT_TRUE(l.Narrow(6, links, 1, 0, out).empty());
  EXPECT_EQ(l.Narrow(6, links, 1, 2, out), (std::vector<int32_t>{0, 1, 2, 3}));
  out = {99};
  // Narrow appends, so the 99 stays in front; this is why out is cleared before the calls that
  // expect an exact list.
  EXPECT_EQ(l.Narrow(6, links, 3, 1, out), (std::vector<int32_t>{99, 2}));
  for (int32_t bad : {6, -1}) {
    out = {7};
    EXPECT_EQ(l.Narrow(6, links, bad, 3, out), (std::vector<int32_t>{7}));
  }
  out.clear();
  EXPECT_TRUE(l.Narrow(3, links, 1, 3, out).empty()) << "a link outside the nodes";
  // Narrow leaves the placed result alone.
  ASSERT_FALSE(l.Place(6, links, opts()));
  Layout before = l;
  l.Narrow(6, links, 0, 2, out);
  EXPECT_TRUE(same(l, before));
}

}  // namespace
}  // namespace vantrel::sankey
