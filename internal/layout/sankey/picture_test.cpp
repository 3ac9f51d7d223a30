// The flow diagram of the demo world's talks_to traffic, drawn to a PNG in
// the build folder, with the checks a person makes when looking at it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "base/testing/canvas.h"
#include "internal/demo/world.h"
#include "internal/layout/sankey/sankey.h"

namespace vantrel::sankey {
namespace {

TEST(Picture, DemoTraffic) {
  model::ChangeSet world = demo::World(1, 1);
  std::map<std::string, int32_t> index;
  std::vector<Link> links;
  auto node = [&](const model::EntityRef& r) {
    auto [it, fresh] = index.try_emplace(std::string(r.String()), static_cast<int32_t>(index.size()));
    return it->second;
  };
  for (const model::Edge& e : world.Edges)
    if (e.Rel.String() == model::kTalksTo) links.push_back({node(e.From), node(e.To), e.Traffic.Rate});
  ASSERT_GT(links.size(), 10u);
  int n = static_cast<int>(index.size());

  Options o{.Area = {20, 20, 1160, 760}, .NodeWidth = 10, .Gap = 6, .MinBand = 1};
  Layout l;
  ASSERT_FALSE(l.Place(n, links, o));
  ASSERT_GE(l.Columns, 2);

  // Columns left to right; no rectangles overlap; bands meet their nodes.
  for (size_t i = 0; i < links.size(); i++) {
    const Band& b = l.Bands[i];
    const draw::Rect &from = l.Nodes[links[i].From].Rect, &to = l.Nodes[links[i].To].Rect;
    if (!b.Back) {
      EXPECT_LT(from.X, to.X);
    }
    EXPECT_EQ(b.X0, from.X + from.W);
    EXPECT_EQ(b.X1, to.X);
    EXPECT_GE(b.Y0, from.Y - 1e-3);
    EXPECT_LE(b.Y0 + b.Width, from.Y + from.H + 1e-3);
    EXPECT_GE(b.Y1, to.Y - 1e-3);
    EXPECT_LE(b.Y1 + b.Width, to.Y + to.H + 1e-3);
  }
  for (int a = 0; a < n; a++)
    for (int b = a + 1; b < n; b++) {
      const draw::Rect &x = l.Nodes[a].Rect, &y = l.Nodes[b].Rect;
      bool apart = x.X + x.W <= y.X || y.X + y.W <= x.X || x.Y + x.H <= y.Y || y.Y + y.H <= x.Y;
      EXPECT_TRUE(apart) << a << " and " << b;
    }

  base::Canvas c(1200, 800, {18, 22, 30, 255});
  for (size_t i = 0; i < links.size(); i++) {
    const Band& b = l.Bands[i];
    base::RGBA colour = b.Back ? base::RGBA{230, 120, 90, 110} : base::RGBA{110, 160, 240, 110};
    if (b.Back) {  // a back link is drawn as a thin straight line
      c.Line(b.X0, b.Y0 + b.Width / 2, b.X1, b.Y1 + b.Width / 2, 1, colour);
      continue;
    }
    std::vector<double> xy;
    const int steps = 24;
    for (int s = 0; s <= steps; s++) {  // top edge, smooth step from source to target
      double t = double(s) / steps, k = t * t * (3 - 2 * t);
      xy.push_back(b.X0 + (b.X1 - b.X0) * t);
      xy.push_back(b.Y0 + (b.Y1 - b.Y0) * k);
    }
    for (int s = steps; s >= 0; s--) {
      double t = double(s) / steps, k = t * t * (3 - 2 * t);
      xy.push_back(b.X0 + (b.X1 - b.X0) * t);
      xy.push_back(b.Y0 + (b.Y1 - b.Y0) * k + b.Width);
    }
    c.Polygon(xy, colour);
  }
  for (const Node& nd : l.Nodes)
    if (nd.Shown) c.FillRect(nd.Rect.X, nd.Rect.Y, nd.Rect.W, nd.Rect.H, {235, 235, 240, 255});
  std::string out = std::string(VANTREL_BINARY_DIR) + "/sankey_demo.png";
  ASSERT_FALSE(c.WritePNG(out));
  std::printf("picture: %s (%d nodes, %zu links, %d columns)\n", out.c_str(), n, links.size(), l.Columns);
}

}  // namespace
}  // namespace vantrel::sankey
