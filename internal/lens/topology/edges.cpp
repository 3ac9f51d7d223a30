// Links drawn rim to rim as the link mode says, and event ripples.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "internal/draw/list.h"
#include "internal/lens/topology/topology.h"
#include "internal/mark/mark.h"
#include "internal/theme/theme.h"

namespace vantrel::topology {

namespace {

// A ref that is not found becomes -1, which matches no node index.
int32_t nodeOr(std::pair<size_t, bool> found) { return found.second ? static_cast<int32_t>(found.first) : -1; }

}  // namespace

// Draws links with both ends in view from the values look stored per node, and hands the rest to
// drawLink. A slot of 0 means the node is out of view; otherwise slot − 1 is its index for
// lookStyle.
void Lens::drawEdges(draw::List& list, const scene::Box& view, draw::Color col, float weight) {
  const int32_t h = nodeOr(index(emph_.hover)), f = nodeOr(index(emph_.focus));
  const float fade = linkFade(proj_.Zoom());
  const bool all = links_ >= 2;
  // Taken once: the appends store bytes, which may alias any member.
  const uint32_t* slot = slot_.data();
  const nodeEnd* ends = ends_.data();
  const uint8_t* flags = tint_.data();
  for (const scene::Link& l : nodes_.Links) {
    if (!all && !linkShown(links_, l.A, l.B, l.Quiet, h, f)) continue;
    const auto A = static_cast<size_t>(l.A), B = static_cast<size_t>(l.B);
    const uint32_t sa = slot[A], sb = slot[B];
    if (sa == 0 || sb == 0) {
      drawLink(list, view, l, col, weight, fade);
      continue;
    }
    // Both ends in view: what look worked out for them.
    const nodeEnd& ea = ends[A];
    const nodeEnd& eb = ends[B];
    const uint8_t fa = flags[A], fb = flags[B];
    const float ax = ea.x, ay = ea.y, ra = ea.r, bx = eb.x, by = eb.y, rb = eb.r;
    const float dx = bx - ax, dy = by - ay;
    const float d = std::sqrt(dx * dx + dy * dy);
    // Skips nodes whose rims touch or overlap, and NaN distances too, which d <= ra + rb would let
    // through. It also keeps d above zero for the division below.
    if (!(ra + rb < d)) continue;
    draw::Color c = col;
    if ((fa | fb) & kTints) {
      // A's tint wins when both ends have one.
      const style& t = lookStyle((fa & kTints ? sa : sb) - 1);
      c = {t.col.R, t.col.G, t.col.B, t.col.A * 0.45f * weight};
    }
    // A link is no more opaque than its fainter end.
    c.A *= std::min(ea.a, eb.a) * fade;
    if (!(c.A > 0)) continue;
    // Dimmed at both ends: neither is lit while a focus shows.
    toLayer(list, fa & fb & kDims ? draw::LayerFar : draw::LayerBase);
    const float ux = dx / d, uy = dy / d;
    // With A at x = 0 and radius 10, B at x = 100 and radius 20, the line runs from 10 to 80.
    list.Line({ax + ux * ra, ay + uy * ra}, {bx - ux * rb, by - uy * rb}, c, 1);
  }
}

// Follows the same rules as drawEdges for colour, opacity and layer. A change to one belongs in
// the other, or a link would change its look as an end leaves the view.
void Lens::drawLink(draw::List& list, const scene::Box& view, const scene::Link& l, draw::Color col, float weight,
                    float fade) {
  const auto A = static_cast<size_t>(l.A), B = static_cast<size_t>(l.B);
  const uint32_t sa = slot_[A], sb = slot_[B];
  // A node in view has a box overlapping the view, and so has the union.
  if (sa == 0 && sb == 0 && !nodes_.Box(A).Union(nodes_.Box(B)).Overlaps(view)) return;
  // The end of a link out of view, worked out here.
  auto away = [&](size_t i, nodeEnd& e, style& st) {
    st = styleOf(i);
    const draw::Point p = screenOf(i);
    e = {p.X, p.Y, screenRadius(i), alpha(i)};
  };
  nodeEnd ea, eb;
  // Declared out here because ta and tb may point to them until the colour is chosen.
  style spareA, spareB;
  const style *ta = nullptr, *tb = nullptr;
  if (sa != 0) {
    ea = ends_[A];
    if (tint_[A] & kTints) ta = &lookStyle(sa - 1);
  } else {
    away(A, ea, spareA);
    if (spareA.tint) ta = &spareA;
  }
  if (sb != 0) {
    eb = ends_[B];
    if (tint_[B] & kTints) tb = &lookStyle(sb - 1);
  } else {
    away(B, eb, spareB);
    if (spareB.tint) tb = &spareB;
  }
  const float dx = eb.x - ea.x, dy = eb.y - ea.y;
  const float d = std::sqrt(dx * dx + dy * dy);
  const float ra = ea.r, rb = eb.r;
  if (!(ra + rb < d)) return;
  draw::Color c = col;
  if (const style* t = ta ? ta : tb) c = {t->col.R, t->col.G, t->col.B, t->col.A * 0.45f * weight};
  c.A *= std::min(ea.a, eb.a) * fade;
  if (!(c.A > 0)) return;
  toLayer(list, emph_.level > 0 && !emph_.isLit(A) && !emph_.isLit(B) ? draw::LayerFar : draw::LayerBase);
  const float ux = dx / d, uy = dy / d;
  list.Line({ea.x + ux * ra, ea.y + uy * ra}, {eb.x - ux * rb, eb.y - uy * rb}, c, 1);
}

void ripples::start(const model::EntityRef& ref, model::Severity sev) {
  for (int i = 0; i < n; i++) {
    ripple& r = live[static_cast<size_t>(i)];
    // Age 0 means started since the last step that moved time on: events for one entity in that
    // span share a ripple, which takes the worst severity.
    if (r.age == 0 && r.ref == ref) {
      r.sev = std::max(r.sev, sev);
      return;
    }
  }
  // Ripples are kept oldest first, so a full array gives up its front one.
  if (n == kMax) {
    std::move(live.begin() + 1, live.end(), live.begin());
    n--;
  }
  live[static_cast<size_t>(n++)] = {ref, sev, 0};
}

// As ages never rise along the array, the expired ripples are a prefix. With a duration of 100 and
// a step of 20, ages 90, 40, 10 become 110, 60, 30 and the first goes.
void ripples::step(int64_t dt, int64_t duration) {
  int expired = 0;
  for (int i = 0; i < n; i++) {
    ripple& r = live[static_cast<size_t>(i)];
    r.age += std::max<int64_t>(dt, 0);
    if (r.age >= duration) expired = i + 1;
  }
  if (expired == 0) return;
  std::move(live.begin() + expired, live.begin() + n, live.begin());
  for (int i = n - expired; i < n; i++) live[static_cast<size_t>(i)] = {};
  n -= expired;
}

void Lens::readEvents(const model::Snapshot& snap) {
  auto [lo, hi] = snap.EventRange();
  // The first snapshot only sets the starting point, so events already logged do not all ripple at
  // once. Later arrivals stamped at or before that time are passed over as well.
  if (!ripples_.primed) {
    ripples_.primed = true;
    ripples_.seen = hi;
    if (now_) ripples_.since = now_();
    return;
  }
  // Starts at lo when the log no longer reaches back to the last event seen.
  for (uint64_t s = std::max(ripples_.seen, lo); s < hi; s++) {
    const model::Event* e = snap.EventAt(s);
    if (e == nullptr || e->Entity.empty() || e->At.time_since_epoch().count() <= ripples_.since) continue;
    bool qualifies = e->Severity >= model::Severity::Warn;
    if (!qualifies && e->Severity == model::Severity::Info) {
      qualifies = e->Entity == emph_.focus ||
                  std::find(emph_.selected.begin(), emph_.selected.end(), e->Entity) != emph_.selected.end();
    }
    if (qualifies) ripples_.start(e->Entity, e->Severity);
  }
  // Never moves back, so an older snapshot cannot make events ripple twice.
  ripples_.seen = std::max(ripples_.seen, hi);
}

void Lens::drawRipples(draw::List& list, const theme::Theme& th) {
  const int64_t duration = th.Motion.Slow.Nanoseconds();
  if (ripples_.n == 0 || duration <= 0) return;
  list.SetLayer(draw::LayerEmissive);
  for (int k = 0; k < ripples_.n; k++) {
    ripple& rp = ripples_.live[static_cast<size_t>(k)];
    if (rp.foundAt != indexed_) {  // a search through every ref: kept until the nodes change
      std::tie(rp.node, rp.found) = index(rp.ref);
      rp.foundAt = indexed_;
    }
    const size_t i = rp.node;
    if (!rp.found || !shown(i)) continue;
    const float t = std::min(static_cast<float>(rp.age) / static_cast<float>(duration), 1.0f);
    const float l = 1 - t;
    const float r = screenRadius(i);
    // For a node of radius 10 the ring starts at 18.5 and is at 48.25 halfway: 18.5 + (1 − 0.125)
    // × 34. With reduced motion it stays at 18.5 and only fades.
    float R = r + 8.5f;
    if (!reduce_) R += (1 - l * l * l) * (24 + r);
    const theme::Colour col = mark::OfSeverity(th, rp.sev).second;
    const draw::Point c = screenOf(i);
    list.StrokeRect({c.X - R, c.Y - R, 2 * R, 2 * R}, {col.R, col.G, col.B, col.A * alpha(i) * 0.9f * l}, R, 2);
  }
  list.SetLayer(draw::LayerBase);
}

}  // namespace vantrel::topology
