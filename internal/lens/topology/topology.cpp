/*
 * Keeps the lens's state and draws one frame of nodes, halos, ghosts, marks, links and labels.
 * Update takes in a new world, Step moves the fades and blends on by a time, and Draw culls the
 * nodes, works out a look for each visible one and paints from those looks. Work is put off by
 * marks: setters and updates flag lights, bins or styles as outdated, and Draw refreshes lights
 * and styles before use. Nodes are known both by index and by rank in the grid's order, and slot_
 * leads from an index to its place among the visible nodes during a frame.
 */
#include "internal/lens/topology/topology.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/data/filter.h"

namespace vantrel::topology {

namespace {

// e^−1.7: the zoom at which nodes reach their least drawn radius of 2.
const double kFarZoom = std::exp(-1.7);

constexpr double kSpring = 12;
// Screen pixels; Draw divides it by the zoom to get world units, so at zoom 0.5 the view grows by
// 17 on each side.
constexpr double kViewPad = 8.5;

// kFarZoom is about 0.183. At that zoom or above the least radius is 2, at half of it 1, and from
// a quarter of it downwards 0.5.
float leastRadius(double zoom) { return static_cast<float>(std::clamp(2 * zoom / kFarZoom, 0.5, 2.0)); }

draw::Color lerp(draw::Color a, draw::Color b, float s) {
  return {a.R + (b.R - a.R) * s, a.G + (b.G - a.G) * s, a.B + (b.B - a.B) * s, a.A + (b.A - a.A) * s};
}

}  // namespace

float linkFade(double zoom) { return static_cast<float>(std::clamp(zoom / kFarZoom, 0.25, 1.0)); }

Lens::Lens()
    : labelStyle_(std::make_unique<text::Style>()),
      valueStyle_(std::make_unique<text::Style>()),
      regionStyle_(std::make_unique<text::Style>()) {}

// Defined here, where text.h is included, because deleting the unique_ptr members needs the
// complete text::Style.
Lens::~Lens() = default;

void Lens::SetText(text::Source* txt) {
  txt_ = txt;
  // Null when the source is some other kind of text::Source, or when txt itself is null.
  sys_ = dynamic_cast<text::System*>(txt);
}

bool Lens::Update(model::SnapshotPtr world, layout::PlacementPtr placement, const model::Groups& groups) {
  // Must run before world_ is replaced, so that readEvents still finds the previous snapshot
  // there; the same snapshot handed in again is not read twice.
  if (world && world != world_) readEvents(*world);
  world_ = world;
  // Groups decide which face a ref maps to, so the count moves on even when the nodes turn out
  // unchanged below.
  if (!groups_.Is(groups)) indexed_++;
  groups_ = groups;
  // world is moved from here, so world_ has to be set above. Returning false keeps the styles,
  // bins and lights as they are.
  if (!nodes_.Update(std::move(world), std::move(placement), groups)) return false;
  indexed_++;
  restyle();
  binsStale_ = regionsStale_ = true;
  emph_.stale = true;
  return true;
}

void Lens::Step(base::Duration dt, const theme::Theme& th) {
  const int64_t ns = dt.Nanoseconds();
  fade_.step(ns, th.Motion.LOD.Nanoseconds(), logZoom());
  // Asked before nodes_.Step: the step that settles the nodes still moves them, and a check
  // afterwards would miss that last change.
  if (!nodes_.Settled()) {
    binsStale_ = regionsStale_ = true;
    restyle();  // the step moves status blends on
  }
  if (reduce_) {
    nodes_.Step(ns, 0, 0);
  } else {
    nodes_.Step(ns, th.Motion.Normal.Nanoseconds(), kSpring);
  }
  emph_.step(ns, th.Motion.Normal.Nanoseconds(), reduce_);
  ripples_.step(ns, th.Motion.Slow.Nanoseconds());
  const int64_t period = th.Motion.Pulse.Nanoseconds();
  // The second modulo keeps the clock in 0 to period − 1 even for a negative dt: with a period of
  // 1000, 100 − 300 gives −200, then 800.
  if (period > 0) clock_ = ((clock_ + ns) % period + period) % period;
}

// Changes the list and layer_ together, so layer_ stays a true copy of the list's layer; Draw
// seeds it from CurrentLayer.
void Lens::setLayer(draw::List& list, draw::Layer l) {
  list.SetLayer(l);
  layer_ = l;
}

void Lens::Draw(draw::List& list, const theme::Theme& th) {
  // The pointer is kept after the call and Pulse reads through it, so the theme has to outlive
  // later use of the lens.
  th_ = &th;
  budget_ = kShapings;
  pending_ = false;
  breathing_ = false;
  layer_ = list.CurrentLayer();
  toLayer(list, draw::LayerBase);
  list.SetDepth(std::clamp(smoothstep(emph_.level) * th.Depth, 0.0f, 1.0f));
  // Covers a Draw that comes before the first Step: without the snap the fade would have no band
  // yet.
  if (!fade_.started) fade_.snap(logZoom());
  // Cleared before the early return, so an empty world or a missing camera leaves no nodes of an
  // earlier frame behind.
  visible_.clear();
  if (nodes_.Len() == 0 || cam_ == nullptr) return;
  proj_ = cam_->Projection();

  const double pad = kViewPad / proj_.Zoom();
  scene::Box view = cam_->View();
  view = {view.MinX - pad, view.MinY - pad, view.MaxX + pad, view.MaxY + pad};
  ranks_.clear();
  nodes_.CullRanks(view, ranks_);
  if (slot_.size() < nodes_.Len()) slot_.resize(nodes_.Len());
  const std::vector<uint32_t>& order = nodes_.Order();
  visible_.resize(ranks_.size());
  for (size_t k = 0; k < ranks_.size(); k++) {
    const uint32_t i = order[ranks_[k]];
    visible_[k] = i;
    // Stored as k + 1 so that 0 can mean not visible: the first visible node gets 1, and drawMark
    // subtracts the 1 again.
    slot_[i] = static_cast<uint32_t>(k + 1);
  }

  // Lights, palette and cull all have to be ready before look, which reads all three. pal_ is
  // replaced before that call because styleOf takes its colours from it.
  if (emph_.stale) relight();
  const palette pal = newPalette(th);
  if (!pal.same(pal_)) restyle();
  pal_ = pal;
  setStyles(th);
  look();
  const lod& w = fade_.now;
  const draw::Color bg = colour(th.Colours.Background);

  // Painting goes from back to front: blobs, halos, edges, ghosts, bodies, marks, labels, then
  // ripples. During a cross-fade both blobs and nodes have a weight and both are drawn.
  if (w.blobs() > 0) drawBlobs(list, w.blobs());
  if (w.nodes() > 0) {
    drawHalos(list, breath(clock_, th.Motion.Pulse.Nanoseconds(), reduce_, th.Motion.PulseDepth), w.nodes());
    draw::Color edge = colour(th.Colours.Edge);
    edge.A *= w.nodes();
    drawEdges(list, view, edge, w.nodes());
    toLayer(list, draw::LayerBase);
    drawGhosts(list, view, bg, w.nodes());
    // Taken once: the appends store bytes, which may alias any member.
    const nodeLook* looks = looks_.data();
    const uint32_t* ranks = ranks_.data();
    const style* sty = sty_.data();
    const float weight = w.nodes();
    for (size_t j = 0, n = looks_.size(); j < n; j++) {
      const nodeLook& k = looks[j];
      float a = k.a * weight;
      // Written as a negation so that a NaN alpha is skipped along with zero and negative ones.
      if (!(a > 0)) continue;
      toLayer(list, k.far ? draw::LayerFar : draw::LayerBase);
      drawShape(list, shapeOf(k.glyph), sty[ranks[j]], k.at, k.r, bg, a);
    }
    toLayer(list, draw::LayerBase);
    drawMarks(list, colour(th.Colours.Focus), w.nodes());
  }
  if (w.labels() > 0) {
    drawLabels(list, w.labels());
    toLayer(list, draw::LayerBase);
  }
  drawRipples(list, th);
  // Every slot set above has to be 0 again before the next cull, or a node that left the view
  // would still seem visible. This comes last because drawMark looks nodes up through slot_.
  if (dense()) {
    std::fill(slot_.begin(), slot_.begin() + static_cast<ptrdiff_t>(nodes_.Len()), 0);
  } else {
    for (uint32_t i : visible_) slot_[i] = 0;
  }
}

// Gives the factor for the present clock, so a list already drawn can be pulsed anew; it is 1
// until Draw has seen a theme.
float Lens::Pulse() const {
  if (th_ == nullptr) return 1;
  return breath(clock_, th_->Motion.Pulse.Nanoseconds(), reduce_, th_->Motion.PulseDepth);
}

// Breathing does not count: a warning halo may go on pulsing while the lens reports itself
// settled.
bool Lens::Settled() const {
  if (!fade_.settled()) return false;
  if (!emph_.settled()) return false;
  return nodes_.Settled() && !pending_ && ripples_.n == 0;
}

void Lens::SetFocus(const model::EntityRef& focus, std::span<const model::EntityRef> selected) {
  emph_.selected.assign(selected.begin(), selected.end());
  emph_.focus = focus;
  emph_.on = !focus.empty();
  // Clearing the focus leaves the lights alone, so the old neighbourhood stays lit while the level
  // eases back to 0. SetFilter does the same with its passes.
  if (emph_.on) emph_.stale = true;
}

void Lens::SetFilter(std::shared_ptr<const data::Filter> filter) {
  emph_.filter = std::move(filter);
  if (emph_.filter) emph_.stale = true;
}

void Lens::SetBlobsBelow(double zoom) {
  // Solves −1.7 − lower = ln(zoom) for lower: 0.03 gives about 1.81. Zero or less gives infinity,
  // which the zoom can never get below, so the far band is switched off.
  fade_.lower = zoom <= 0 ? std::numeric_limits<double>::infinity() : -1.7 - std::log(zoom);
}

// Before the first Step or Draw the fader has no band, so one is worked out from the zoom without
// being stored.
topology::Band Lens::Band() const { return fade_.started ? fade_.band : fade_.bandAt(logZoom()); }

void Lens::SetReduceMotion(bool on) {
  reduce_ = on;
  fade_.reduce = on;
}

void Lens::SetStale(std::span<const model::ModuleID> sources) {
  // Compares in order, so the same sources in another order count as a change and cost a restyle,
  // nothing worse.
  if (std::equal(sources.begin(), sources.end(), stale_.begin(), stale_.end())) return;
  stale_.assign(sources.begin(), sources.end());
  binsStale_ = true;
  restyle();
}

// Without a camera the result is 0, the logarithm of zoom 1.
double Lens::logZoom() const { return cam_ ? std::log(cam_->Zoom()) : 0; }

const model::EntityRef& Lens::faceOf(const model::EntityRef& ref) const { return groups_.FaceOf(ref); }

std::pair<size_t, bool> Lens::index(const model::EntityRef& ref) const {
  if (ref.empty()) return {0, false};
  const model::EntityRef& face = faceOf(ref);
  auto it = std::lower_bound(nodes_.Refs.begin(), nodes_.Refs.end(), face);
  if (it == nodes_.Refs.end() || *it != face) return {0, false};
  return {static_cast<size_t>(it - nodes_.Refs.begin()), true};
}

bool Lens::staleSource(const model::ModuleID& m) const {
  return std::find(stale_.begin(), stale_.end(), m) != stale_.end();
}

float Lens::screenRadius(size_t i) const { return radiusAt(i, proj_.Zoom(), leastRadius(proj_.Zoom())); }

// A node grows from half to full size as its presence rises, then is held at the least radius.
// look repeats this sum from its arrays by rank; keep the two alike.
float Lens::radiusAt(size_t i, double zoom, float least) const {
  float grown = static_cast<float>((0.5 + 0.5 * smoothstep(nodes_.Presence(i))) * zoom * nodes_.Radius[i]);
  return std::max(grown, least);
}

style Lens::styleOf(size_t i) const {
  const bool stale = staleSource(nodes_.Source[i]);
  style st = pal_.of(stale, static_cast<uint8_t>(nodes_.Status[i]));
  auto [was, m] = nodes_.Mix(i);
  // Only colour and glow blend from the old status; hollow, rings, slash and the flags switch at
  // once.
  if (m < 1) {
    float s = smoothstep(m);
    const style& prev = pal_.of(stale, static_cast<uint8_t>(was));
    st.col = lerp(prev.col, st.col, s);
    st.glow = prev.glow + (st.glow - prev.glow) * s;
  }
  return st;
}

// How many nodes ahead look asks for the lines of a node's end and flags.
constexpr size_t kEndsAhead = 32;

void Lens::look() {
  const size_t n = nodes_.Len();
  // New entries of styleAt_ are 0, a count restyle never leaves in styles_, so a node without a
  // style gets one when first seen.
  if (sty_.size() < n) {
    sty_.resize(n);
    styleAt_.resize(n);
  }
  if (ends_.size() < n) {
    ends_.resize(n);
    tint_.resize(n);
  }
  if (nodes_.Ordered() != ordered_) {  // kept styles and lights are by rank
    ordered_ = nodes_.Ordered();
    restyle();
    litStale_ = true;
  }
  if (litStale_) {
    litStale_ = false;
    const std::vector<uint32_t>& order = nodes_.Order();
    litR_.resize(order.size());
    for (size_t r = 0; r < order.size(); r++) {
      const uint32_t i = order[r];
      // Bit 1 says lit by the focus, bit 2 says passes the filter; the loop below tests the same
      // bits.
      litR_[r] = static_cast<uint8_t>((emph_.isLit(i) ? 1 : 0) | (emph_.passes(i) ? 2 : 0));
    }
  }
  looks_.resize(visible_.size());
  const double zoom = proj_.Zoom();
  const float least = leastRadius(zoom), dimFocus = dimOf(emph_.level), dimFilter = dimOf(emph_.flevel);
  // The nodes come in the grid's order, and so lie their copies by rank:
  // the looks read and write in sequence. Only the ends by node index for
  // the links are written out of order. The arrays are taken once: a byte
  // stored may alias anything, so members would be read again each node.
  const bool focusDims = emph_.level > 0, filterDims = emph_.flevel > 0;
  const scene::Vec* pos = nodes_.RankPositions().data();
  const double* radius = nodes_.RankRadii().data();
  const float* presence = nodes_.RankPresences().data();
  const scene::Glyph* glyph = nodes_.RankGlyphs().data();
  const uint32_t* visible = visible_.data();
  const uint32_t* ranks = ranks_.data();
  const uint8_t* lit = litR_.data();
  const style* sty = sty_.data();
  const uint32_t* styleAt = styleAt_.data();
  nodeLook* looks = looks_.data();
  nodeEnd* ends = ends_.data();
  uint8_t* tint = tint_.data();
  const scene::Projection proj = proj_;
  const uint32_t styles = styles_;
  const size_t seen = visible_.size();
  for (size_t k = 0; k < seen; k++) {
    const uint32_t i = visible[k], r = ranks[k];
    // The ends and flags by node index are the writes out of order: their
    // lines are asked for ahead, so the stores do not wait on the misses.
    if (k + kEndsAhead < seen) {
      const uint32_t ahead = visible[k + kEndsAhead];
      __builtin_prefetch(&ends[ahead], 1);
      __builtin_prefetch(&tint[ahead], 1);
    }
    // Styles are made only for visible nodes; one off screen keeps its old count and catches up
    // when it comes into view. Writing through sty_ is seen through sty because nothing resizes
    // the vector in this loop.
    if (styleAt[r] != styles) {
      sty_[r] = styleOf(i);
      styleAt_[r] = styles;
    }
    const float p = presence[r];
    const float grown = static_cast<float>((0.5 + 0.5 * smoothstep(p)) * zoom * radius[r]);
    // As alphaAt and far, from the lights by rank.
    const uint8_t lights = lit[r];
    const bool dim = focusDims && !(lights & 1);
    float a = dim ? dimFocus : 1;
    // The smaller of the two is taken, not the product, so a node both unlit and filtered out is
    // not dimmed twice: 0.3 and 0.2 give 0.2, not 0.06.
    if (filterDims && !(lights & 2)) a = std::min(a, dimFilter);
    a *= smoothstep(p);
    // Field by field: a whole temporary copied in goes through the stack,
    // and reading it back stalls on the smaller stores it was built from.
    nodeLook& l = looks[k];
    const draw::Point at = proj.WorldToScreen(pos[r]);
    const float rad = std::max(grown, least);
    l.at = at;
    l.r = rad;
    l.a = a;
    l.glyph = glyph[r];
    l.far = dim;
    ends[i] = {at.X, at.Y, rad, a};
    tint[i] = static_cast<uint8_t>((sty[r].tint ? kTints : 0) | (dim ? kDims : 0));
  }
}

// Outdates every kept style at once by moving the count on, without touching the nodes.
void Lens::restyle() {
  if (++styles_ == 0) {  // wrapped: no node may keep a count from before
    std::fill(styleAt_.begin(), styleAt_.end(), 0);
    styles_ = 1;
  }
}

void Lens::drawHalos(draw::List& list, float b, float weight) {
  for (size_t j = 0; j < looks_.size(); j++) {
    const nodeLook& n = looks_[j];
    const style& st = lookStyle(j);
    if (st.glow == 0) continue;
    float k = st.glow * weight * n.a;
    if (k == 0) continue;
    // A breathing halo is drawn pulsed, at the pulse the list carries, so
    // that a later breath can be drawn from the same list.
    const bool pulsed = st.breathe && !reduce_;
    if (st.breathe) breathing_ = !reduce_;
    // Under reduced motion the halo is not marked as pulsed, so the steady factor has to go into
    // its alpha here.
    if (st.breathe && reduce_) k *= b;
    toLayer(list, n.far ? draw::LayerFar : draw::LayerBase);
    list.SetPulsed(pulsed);
    glow(list, n.at, 6 + 1.8f * n.r, st.col, k);
    list.SetPulsed(false);
  }
  if (breathing_) list.SetPulse(b);
  toLayer(list, draw::LayerBase);
}

void Lens::drawGhosts(draw::List& list, const scene::Box& view, draw::Color markCol, float weight) {
  float m = weight;
  if (emph_.level > 0) m *= dimOf(emph_.level);
  const double zoom = proj_.Zoom();
  for (const scene::Ghost& g : nodes_.Ghosts) {
    // Ghosts are no longer nodes and miss the grid's cull, so each is tested against the padded
    // view. Having no index, they also cannot be lit, and dim whenever a focus does.
    scene::Box box{g.Pos.X - g.Radius, g.Pos.Y - g.Radius, g.Pos.X + g.Radius, g.Pos.Y + g.Radius};
    if (!box.Overlaps(view)) continue;
    float f = smoothstep(g.Fade);
    // Runs the growth of radiusAt backwards: as Fade falls to 0 the ghost shrinks to half its
    // radius, though not below the least one.
    float r = std::max(static_cast<float>((0.5 + 0.5 * f) * g.Radius * zoom), leastRadius(zoom));
    const style& st = pal_.of(staleSource(g.Source), static_cast<uint8_t>(g.Status));
    drawShape(list, shapeOf(g.Glyph), st, proj_.WorldToScreen(g.Pos), r, markCol, f * m);
  }
}

float Lens::alpha(size_t i) const { return alphaAt(i, dimOf(emph_.level), dimOf(emph_.flevel)); }

float Lens::alphaAt(size_t i, float dimFocus, float dimFilter) const {
  return alphaAt(i, nodes_.Presence(i), dimFocus, dimFilter);
}

// The single-node form of the alpha that look computes in bulk from the lights by rank; a change
// to one belongs in the other.
float Lens::alphaAt(size_t i, float presence, float dimFocus, float dimFilter) const {
  float a = 1;
  if (emph_.level > 0 && !emph_.isLit(i)) a = dimFocus;
  if (emph_.flevel > 0 && !emph_.passes(i)) a = std::min(a, dimFilter);
  return a * smoothstep(presence);
}

// Focus gives 0, lit 1 and the others 2, and failing the filter adds 3, so a lit node that fails
// gets 4 and comes after each one that passes. With no focus only 0 and 3 occur.
int Lens::rank(size_t i) const {
  int r = emph_.filter && !emph_.passes(i) ? 3 : 0;
  if (!emph_.on) return r;
  if (emph_.isLit(i) && nodes_.Refs[i] == faceOf(emph_.focus)) return r;
  return r + (emph_.isLit(i) ? 1 : 2);
}

int Lens::markWidth(size_t i) const {
  const model::EntityRef& ref = nodes_.Refs[i];
  // Faces are compared, so a focus on a merged member marks the node that stands for its group.
  // Focus wins over selection.
  if (!emph_.focus.empty() && ref == faceOf(emph_.focus)) return 2;
  for (const model::EntityRef& s : emph_.selected) {
    if (faceOf(s) == ref) return 1;
  }
  return 0;
}

void Lens::relight() {
  emph_.stale = false;
  // Makes look rebuild its lights by rank from the lists by index filled below.
  litStale_ = true;
  const size_t n = nodes_.Len();
  if (emph_.filter) {
    emph_.pass.assign(n, 0);
    for (size_t i = 0; i < n; i++) emph_.pass[i] = matches(nodes_.Refs[i]);
  }
  // With the focus off the old lights are kept for the fade-out.
  if (!emph_.on) return;
  emph_.lit.assign(n, 0);
  auto [f, found] = index(emph_.focus);
  // A focus that is not among the nodes lights nothing, its selection included, so the whole
  // picture dims.
  if (!found) return;
  emph_.lit[f] = 1;
  const auto fi = static_cast<int32_t>(f);
  for (const scene::Link& l : nodes_.Links) {
    // Lights both ends of each link at the focus, and so its direct neighbours only.
    if (l.Touches(fi)) emph_.lit[static_cast<size_t>(l.A)] = emph_.lit[static_cast<size_t>(l.B)] = 1;
  }
  for (const model::EntityRef& s : emph_.selected) {
    auto [j, ok] = index(s);
    if (ok) emph_.lit[j] = 1;
  }
}

// No filter lets everything through. A group passes as soon as one member does, so a face stays
// bright for a match hidden behind it.
bool Lens::matches(const data::Filter* filter, const model::EntityRef& ref) const {
  if (!filter) return true;
  if (!groups_.Absent()) {
    const std::vector<model::EntityRef>& members = groups_.Members(groups_.FaceOf(ref));
    if (!members.empty()) {
      return std::any_of(members.begin(), members.end(),
                         [&](const model::EntityRef& m) { return matchesEntity(filter, m); });
    }
  }
  return matchesEntity(filter, ref);
}

// A ref missing from the world fails the filter. The filter itself must not be null; matches has
// dealt with that case.
bool Lens::matchesEntity(const data::Filter* filter, const model::EntityRef& ref) const {
  if (!world_) return false;
  const model::Entity* e = world_->Entity(ref);
  return e != nullptr && filter->Match(*e);
}

void Lens::drawMarks(draw::List& list, draw::Color col, float weight) {
  auto [f, found] = index(emph_.focus);
  if (found) drawMark(list, f, col, weight);
  const model::EntityRef& focusFace = faceOf(emph_.focus);
  for (const model::EntityRef& s : emph_.selected) {
    auto [j, ok] = index(s);
    if (!ok) continue;
    // A selected entity merged with the focus shares its node, which already has the wider mark.
    if (!emph_.focus.empty() && faceOf(s) == focusFace) continue;
    drawMark(list, j, col, weight);
  }
}

void Lens::drawMark(draw::List& list, size_t i, draw::Color col, float weight) {
  // Off-screen nodes have slot 0, and the slot_[i] − 1 below would wrap, so this test has to come
  // first.
  if (!shown(i)) return;
  const nodeLook& k = lookAt(i);
  const float width = static_cast<float>(markWidth(i));
  const float r = k.r;
  const shape& sh = shapeOf(k.glyph);
  const style& st = lookStyle(slot_[i] - 1);
  // The gap clears the rings: 3, plus ringsPad for each ring, plus half the stroke. The same P is
  // added to the corner radius, so the mark runs parallel to the body's outline.
  const float P = 3 + ringsPad * static_cast<float>(st.rings) + 0.5f * width;
  const float W = 2 * sh.w * r, H = 2 * sh.h * r;
  const draw::Point c = k.at;
  col.A *= weight;
  list.StrokeRect({c.X - W / 2 - P, c.Y - H / 2 - P, W + 2 * P, H + 2 * P}, col, sh.curve * std::min(W, H) * 0.5f + P,
                  width);
}

}  // namespace vantrel::topology
