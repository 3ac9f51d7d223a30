// Picking and scrolling: the node and the band under a point, where a node
// is drawn, the wheel over the area and the view commands' moves.
#include <algorithm>
#include <cmath>

#include "internal/input/input.h"
#include "internal/lens/flow/lens.h"

namespace vantrel::flow {

// Finds the node or band under a screen point, gives back where a node is drawn, and scrolls the
// picture vertically. Adding geom_.top turns a screen y into the layout's y, and ScreenOf
// subtracts it to go the other way; x needs no shift. The wheel and Pan both change geom_.top,
// then call clampTop.
bool Lens::pickable() const { return geom_.valid && placed_ && !g_.choice.Zero(); }

std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  if (!pickable() || !geom_.area.Contains(p)) return std::nullopt;
  float y = p.Y + geom_.top;
  int64_t best = -1;
  float bestD = 0;
  for (size_t i = 0; i < lay_.Nodes.size(); i++) {
    if (!lay_.Nodes[i].Shown) continue;
    const double* n = NodeAt(i);
    float x = float(n[0]), top = float(n[1]), h = float(n[2]);
    if (p.X < x - 8 || p.X > x + 16) continue;
    float d = std::abs(y - (top + h / 2));
    // A node shorter than 6 is picked as if it were 6 tall: with h 2, a point up to 3 from its
    // centre still counts.
    if (d > std::max(h, 6.0f) / 2) continue;
    if (best < 0 || d < bestD) best = int64_t(i), bestD = d;
  }
  if (best < 0) return std::nullopt;
  return g_.refs[size_t(best)];
}

std::optional<lens::Flow> Lens::FlowAt(draw::Point p) {
  if (!pickable() || !geom_.area.Contains(p)) return std::nullopt;
  float y = p.Y + geom_.top;
  // Hot bands are tried first, so one wins even where a band that is not hot comes later in
  // order_.
  for (int pass = 0; pass < 2; pass++) {
    bool hot = pass == 0;
    for (size_t k = order_.size(); k-- > 0;) {
      size_t j = size_t(order_[k]);
      if (Hot(j) != hot) continue;
      const double* b = BandAt(j);
      float x0 = float(b[0]), y0 = float(b[1]), x1 = float(b[2]), y1 = float(b[3]), w = float(b[4]);
      // Equal ends would divide by zero below; min and max also admit bands that run leftward.
      if (x0 == x1 || p.X < std::min(x0, x1) || p.X > std::max(x0, x1)) continue;
      float t = (p.X - x0) / (x1 - x0), dy = y1 - y0;
      // The slope of the centre curve at t. A tilted band covers more height than its width w, by
      // the factor sqrt(1 + m * m): with m 1 and w 10 it reaches about 7.1 above and below the
      // centre.
      float m = 6 * dy * t * (1 - t) / (x1 - x0);
      float yc = y0 + w / 2 + dy * (3 - 2 * t) * t * t;
      if (std::abs(y - yc) > std::sqrt(1 + m * m) * std::max(w, 6.0f) / 2) continue;
      const sankey::Link& l = links_[j];
      return lens::Flow{g_.refs[size_t(l.From)], g_.refs[size_t(l.To)], {l.Rate, g_.choice.Unit}, lay_.Bands[j].Thin};
    }
  }
  return std::nullopt;
}

std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  if (!placed_ || ref.empty()) return std::nullopt;
  auto it = g_.index.find(face(ref));
  if (it == g_.index.end()) return std::nullopt;
  size_t i = size_t(it->second);
  if (i >= lay_.Nodes.size() || !lay_.Nodes[i].Shown) return std::nullopt;
  const double* n = NodeAt(i);
  draw::Point at{float(n[0]) + 4, float(n[1] + n[2] / 2) - geom_.top};
  if (!geom_.area.Contains(at)) return std::nullopt;
  return at;
}

bool Lens::Handle(const input::Event& ev) {
  if (ev.Kind != input::Kind::Wheel || !pickable() || !geom_.area.Contains({ev.Pos.X, ev.Pos.Y})) return false;
  geom_.top -= 40 * ev.Delta.Y;
  clampTop();
  return true;
}

void Lens::Pan(draw::Point d, bool far) {
  geom_.top += d.Y * (far ? 300 : 60);
  clampTop();
}

}  // namespace vantrel::flow
