// The neighbour ring: nodes on a circle grouped by relation, the geometry of
// ring and panel, and the label placer that keeps labels apart.
#include <cmath>
#include <numbers>

#include "base/strconv.h"
#include "internal/draw/list.h"
#include "internal/lens/detail/styles.h"
#include "internal/lens/topology/topology.h"
#include "internal/scene/nodes.h"

namespace vantrel::detail {

namespace {

constexpr size_t kNameCap = 24;

// Y grows downwards, so -pi/2 is the top and growing angles run clockwise.
draw::Point polar(float cx, float cy, float r, double angle) {
  return {cx + static_cast<float>(std::cos(angle)) * r, cy + static_cast<float>(std::sin(angle)) * r};
}

draw::Point unit(draw::Point a, draw::Point b) {
  float dx = b.X - a.X, dy = b.Y - a.Y, l = std::hypot(dx, dy);
  // Points that coincide have no direction; the zero vector avoids a division by zero and leaves
  // line ends untrimmed.
  if (l == 0) return {0, 0};
  return {dx / l, dy / l};
}

void groupLabel(std::string& out, std::string_view label, int64_t total) {
  out.assign(label);
  out.append(" \u00b7 ");
  base::AppendInt(out, total);
}

}  // namespace

// Rebuilds the styles and their metrics only when the typography differs from the copy kept from
// last time. Drawing code reads the cached metrics, so this has to run before it.
void Lens::setStyles(const theme::Theme& th) {
  styles& s = *st_;
  if (s.of && s.type == th.Type) return;
  const theme::Typography& ty = th.Type;
  s.type = ty;
  // Points at the copy held here, not at the theme, so it can't dangle when the theme goes away.
  s.of = &s.type;
  s.title = {ty.UIFamily, theme::Weight::SemiBold, ty.Title};
  s.body = {ty.UIFamily, theme::Weight::Regular, ty.Body};
  s.caption = {ty.UIFamily, theme::Weight::Regular, ty.Caption};
  s.value = {ty.ValueFamily, theme::Weight::Regular, ty.Caption};
  s.heading = {ty.UIFamily, theme::Weight::SemiBold, ty.Caption};
  s.titleM = txt_->Metrics(s.title);
  s.bodyM = txt_->Metrics(s.body);
  s.captionM = txt_->Metrics(s.caption);
  s.valueM = txt_->Metrics(s.value);
  s.headingM = txt_->Metrics(s.heading);
}

// Gives each group one slot per member plus an empty one as a gap. Groups of 3 and 1 make 6 slots
// of 60 degrees: members at -90, -30 and 30, a gap at 90, then a member at 150. Only angles are
// set here; layout() turns them into positions, and it returns early while geom_.valid is set and
// the content is unchanged, so a rebuild needs that flag cleared.
void Lens::buildRing() {
  nodes_.clear();
  arcs_.clear();
  int64_t slots = 0;
  for (const Group& g : groups_) slots += static_cast<int64_t>(g.Members.size()) + 1;
  // Keeps the step finite when there are no groups.
  slots = std::max<int64_t>(slots, 1);
  double step = 2 * std::numbers::pi / static_cast<double>(slots);
  double a = -std::numbers::pi / 2;
  for (const Group& g : groups_) {
    double first = a;
    for (const model::EntityRef& m : g.Members) {
      nodes_.push_back(newNode(m, a));
      a += step;
    }
    arc ar;
    groupLabel(ar.label, g.Label, g.Total);
    // The middle between first and last member; a is already one step past the last. In the
    // example above, (-90 + 90 - 60) / 2 = -30.
    ar.angle = (first + a - step) / 2;
    arcs_.push_back(std::move(ar));
    a += step;
  }
}

// Without a world, or when the entity is not in it, the node falls back to the kind and native
// name in its reference and keeps its default level.
Lens::node Lens::newNode(const model::EntityRef& ref, double angle) const {
  node n;
  n.ref = ref;
  n.angle = angle;
  n.glyph = scene::GlyphOf(ref.Kind().view());
  // Held in a local because name may view into it until AppendShort has run.
  std::string native = ref.Native();
  std::string_view name = native;
  if (const model::Entity* e = world_ ? world_->Entity(ref) : nullptr) {
    n.glyph = scene::GlyphOf(e->Kind.view());
    n.level = levelOf(*world_, merge_, ref);
    if (!e->Name.empty()) name = e->Name;
  }
  lens::AppendShort(n.name, name, kNameCap);
  return n;
}

void Lens::layout(const theme::Spacing& spacing, const draw::Rect& content) {
  if (geom_.valid && geom_.content.X == content.X && geom_.content.Y == content.Y &&
      geom_.content.W == content.W && geom_.content.H == content.H)
    return;
  float L = spacing.L, XL = spacing.XL;
  // 36% of the width, kept within 300 to 440: a width of 1000 gives 360, one of 700 gives 300.
  float pw = std::min(std::max(0.36f * content.W, 300.0f), 440.0f);
  geom_.panel = {content.X + content.W - pw - L, content.Y + L, pw, content.H - 2 * L};
  geom_.ring = {content.X + L, content.Y + L, geom_.panel.X - content.X - 2 * L, content.H - 2 * L};
  geom_.centre = {geom_.ring.X + geom_.ring.W / 2, geom_.ring.Y + geom_.ring.H / 2};
  // Leaves 140 on either side for labels, so a ring area 700 wide allows a radius of 210. The
  // floor of 80 wins in small windows, even if nodes then leave the area.
  geom_.radius = std::min(std::max(std::min(geom_.ring.W / 2 - 140, geom_.ring.H / 2 - 2 * XL), 80.0f), 280.0f);
  for (node& n : nodes_) n.at = polar(geom_.centre.X, geom_.centre.Y, geom_.radius, n.angle);
  geom_.content = content;
  geom_.valid = true;
}

// Draws back to front: edges, labels and nodes, then the centre glyph on top. While opening, nodes
// spread from the final centre and the centre glyph travels there from from_. placed_ starts empty
// each frame, and labels drawn earlier win the space.
void Lens::drawRing(draw::List& list, const theme::Theme& th, float e) {
  placed_.clear();
  draw::Point ctr = geom_.centre;
  draw::Point c{from_.X + (ctr.X - from_.X) * e, from_.Y + (ctr.Y - from_.Y) * e};
  draw::Color edge = colour(th.Colours.Edge);
  for (const node& n : nodes_) {
    draw::Point p{ctr.X + (n.at.X - ctr.X) * e, ctr.Y + (n.at.Y - ctr.Y) * e};
    draw::Point u = unit(ctr, n.at);
    draw::Color col = n.level == model::StatusLevel::Unknown || n.level == model::StatusLevel::OK
                          ? fade(edge, e)
                          : fade(statusColour(th, n.level), 0.45f * e);
    // Both ends are trimmed to stay clear of the glyphs, which are drawn at size 22 in the centre
    // when open and 9 at the nodes.
    list.Line({c.X + 26 * u.X, c.Y + 26 * u.Y}, {p.X - 13 * u.X, p.Y - 13 * u.Y}, col, 1);
  }
  // Comes before the other labels so that its space is taken when they look for theirs.
  drawCentreLabel(list, th, c.X, c.Y, e);
  draw::Color muted = fade(colour(th.Colours.TextMuted), e);
  for (const arc& a : arcs_) {
    draw::Point at = polar(ctr.X, ctr.Y, geom_.radius * 0.58f * e, a.angle);
    label(list, a.label, st_->caption, false, at.X, at.Y, 0.5f, 0.5f, muted);
  }
  for (const node& n : nodes_) {
    draw::Point p{ctr.X + (n.at.X - ctr.X) * e, ctr.Y + (n.at.Y - ctr.Y) * e};
    topology::DrawGlyph(list, th, n.glyph, n.level, false, false, p.X, p.Y, 9, e);
    nodeLabel(list, th, n, p.X, p.Y, e);
  }
  // Passes 1 where the nodes pass e: the centre glyph does not fade in, it only grows from 10 to
  // 22.
  topology::DrawGlyph(list, th, scene::GlyphOf(entity_->Kind.view()), status_.Level, false, true, c.X, c.Y,
                      10 + 12 * e, 1);
}

void Lens::drawCentreLabel(draw::List& list, const theme::Theme& th, float x, float y, float e) {
  float h1 = st_->titleM.Height();
  float top = y + 22 + 6.5f + 6;
  label(list, nameBytes(), st_->title, true, x, top + h1 / 2, 0.5f, 0.5f, fade(colour(th.Colours.Text), e));
  if (!status_.Reason.empty() && status_.Level != model::StatusLevel::OK) {
    float h2 = st_->captionM.Height();
    buf_.clear();
    lens::AppendShort(buf_, status_.Reason, 512);
    label(list, buf_, st_->caption, true, x, top + h1 + h2 / 2, 0.5f, 0.5f,
          fade(statusColour(th, status_.Level), e));
  }
}

// Puts the label on the outer side of its node. Right of the centre its left edge is anchored,
// left of it the right edge; near the top its bottom edge, near the bottom its top edge.
void Lens::nodeLabel(draw::List& list, const theme::Theme& th, const node& n, float x, float y, float e) {
  float c = static_cast<float>(std::cos(n.angle)), s = static_cast<float>(std::sin(n.angle));
  float ax = 0.5f, ay = s < 0 ? 1.0f : 0.0f;
  if (c > 0.3f) ax = 0, ay = 0.5f;
  else if (c < -0.3f) ax = 1, ay = 0.5f;
  label(list, n.name, st_->caption, false, x + 15 * c, y + 15 * s, ax, ay, fade(colour(th.Colours.Text), e));
}

// ax and ay say which part of the label sits on the point: with ax 0.5, a label 80 wide at x = 100
// starts at 60. A label that would overlap one already placed is dropped; a fixed one is drawn
// regardless but still blocks later ones.
void Lens::label(draw::List& list, std::string_view text, const text::Style& st, bool fixed, float x, float y,
                 float ax, float ay, draw::Color col) {
  draw::RunID id = txt_->ShapeBytes(text, st);
  const text::Run* run = txt_->Run(id);
  if (!run) return;
  // Styles are compared by address, so only the members of st_ themselves use the cached metrics.
  const text::LineMetrics m =
      &st == &st_->title ? st_->titleM : (&st == &st_->caption ? st_->captionM : txt_->Metrics(st));
  float w = run->Advance, h = m.Height();
  float top = y - ay * h;
  float left = x - ax * w;
  const draw::Rect& ring = geom_.ring;
  // Shifted into the ring area before the overlap test, which must see the final place. The left
  // edge wins when the label is wider than the area.
  left = std::max(std::min(left, ring.X + ring.W - w), ring.X);
  if (!fixed)
    for (const draw::Rect& b : placed_)
      if (left < b.X + b.W && left + w > b.X && top < b.Y + b.H && top + h > b.Y) return;
  placed_.push_back({left, top, w, h});
  // A translucent plate keeps text readable over edges and fades along with it. It reads th_,
  // which must be set before drawing.
  draw::Color bg = colour(th_->Colours.Background);
  bg.A *= 0.7f * col.A;
  list.FillRect({left - 2, top, w + 4, h}, bg, 2);
  list.Text(id, {left, top + m.Ascent}, col);
}

std::string_view Lens::nameBytes() { return name_; }

}  // namespace vantrel::detail
