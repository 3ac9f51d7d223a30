#pragma once
// The topology lens: the world as status-styled glyphs at the positions of
// the live force layout, in three zoom bands (far, nodes, nodes with
// labels) that cross-fade with hysteresis. Halos glow around worrying
// statuses and breathe while a warning lasts, stale sources are drawn
// desaturated, departed nodes linger as fading ghosts, and a focus,
// selection or filter dims what it leaves out onto the far layer. Links
// show by the link mode; labels are placed greedily under a budget of new
// text shapings per frame; far out, region discs and cell blobs stand for
// the nodes; fresh warnings ripple out of their nodes. The lens also says
// where the camera should look and what lies under a screen point.
//
// The lens embeds the scene nodes and keeps every per-frame list itself, so
// a warm frame allocates nothing. Each frame the caller runs Update (when
// the view or the world may have changed), Step with the elapsed time and
// Draw. Pane (pane.h) wraps it with the background field into the pane's
// lens value.
//
// Threads: the main thread only. The scene nodes may build a large world on
// a task of their own; the lens sees it only through Update.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <optional>
#include <string>
#include <utility>

#include "base/duration.h"
#include "internal/draw/geom.h"
#include "internal/lens/topology/pieces.h"
#include "internal/scene/nodes.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::draw {
class List;
}
namespace vantrel::theme {
struct Theme;
}
namespace vantrel::text {
class Source;
class System;
struct Style;
}

namespace vantrel::topology {

// Draws one glyph centred at (x, y) with screen radius r, in the style of
// the status level (5 or more: unknown), desaturated when stale, with its
// halo when glowing. Glyphs above 16 draw as glyph 0.
void DrawGlyph(draw::List& list, const theme::Theme& th, uint8_t glyph, model::StatusLevel level, bool stale,
               bool glowing, float x, float y, float r, float alpha);

class Lens {
 public:
  Lens(const Lens&) = delete;
  Lens& operator=(const Lens&) = delete;

  Lens();
  ~Lens();

  // Set by the pane before the first frame; both must outlive the lens.
  // Labels, counts and region names need a shaping text system: with any
  // other source, or none, they are left out.
  void SetCamera(scene::Camera* cam) { cam_ = cam; }
  void SetText(text::Source* txt);

  // A new world; true when the drawable nodes changed. Any may be null.
  bool Update(model::SnapshotPtr world, layout::PlacementPtr placement, const model::Groups& groups);
  void Step(base::Duration dt, const theme::Theme& th);
  // Appends the frame to the list.
  void Draw(draw::List& list, const theme::Theme& th);
  bool Settled() const;
  // A breathing halo was drawn by the last Draw.
  bool Breathing() const { return breathing_; }
  // The factor breathing halos are drawn with at the clock now (the pulse of
  // the list the last Draw filled).
  float Pulse() const;

  void SetFocus(const model::EntityRef& focus, std::span<const model::EntityRef> selected);
  void SetHover(const model::EntityRef& ref) { emph_.hover = ref; }
  void SetFilter(std::shared_ptr<const data::Filter> filter);
  void SetLinks(LinkMode m) { links_ = m; }
  LinkMode Links() const { return links_; }
  // The zoom below which the far band shows; 0 or less: never.
  void SetBlobsBelow(double zoom);
  topology::Band Band() const;
  void SetReduceMotion(bool on);
  // Replaces the stale sources when the list differs.
  void SetStale(std::span<const model::ModuleID> sources);
  // The clock (Unix nanoseconds) that dates event ripples.
  void SetClock(std::function<int64_t()> now) { now_ = std::move(now); }

  // The entity of the node under a screen point; none in the far band.
  std::pair<model::EntityRef, bool> Hit(draw::Point p) const;
  std::pair<draw::Point, bool> ScreenOf(const model::EntityRef& ref) const;
  std::pair<scene::Vec, bool> PosOf(const model::EntityRef& ref) const;
  // Camera places: framing the nodes that pass the filter (all for null),
  // framing the refs' nodes, centred on one node, framing a node and its
  // linked neighbours. Not found when nothing is framed or the frame has no
  // area.
  std::pair<scene::Place, bool> FitPlace(const data::Filter* filter) const;
  std::pair<scene::Place, bool> FitRefs(std::span<const model::EntityRef> refs) const;
  std::pair<scene::Place, bool> FocusPlace(const model::EntityRef& ref) const;
  std::pair<scene::Place, bool> NeighbourhoodPlace(const model::EntityRef& ref) const;
  // Appends the refs of the k nodes nearest to p, nearest first.
  void Nearest(scene::Vec p, std::vector<model::EntityRef>& out, size_t k) const;

  const model::SnapshotPtr& World() const { return world_; }
  scene::Nodes& Nodes() { return nodes_; }
  const scene::Nodes& Nodes() const { return nodes_; }
  // Nodes in the last padded view.
  int64_t Visible() const { return static_cast<int64_t>(visible_.size()); }

  // The node of a ref (through its group's face); false when none.
  std::pair<size_t, bool> index(const model::EntityRef& ref) const;
  // The emphasis alpha of node i.
  float alpha(size_t i) const;
  // Node i is dimmed by the focus.
  bool far(size_t i) const { return emph_.level > 0 && !emph_.isLit(i); }
  // 0 the focused node, 1 lit, 2 other; plus 3 outside the filter.
  int rank(size_t i) const;
  // 2 the focused node, 1 selected, 0 other.
  int markWidth(size_t i) const;
  style styleOf(size_t i) const;
  float screenRadius(size_t i) const;
  draw::Point screenOf(size_t i) const { return proj_.WorldToScreen(nodes_.Pos[i]); }
  double logZoom() const;

  // Stale marks the far view's bins and summaries carry until it rebuilds.
  bool binsStale() const { return binsStale_; }
  bool regionsStale() const { return regionsStale_; }
  const emphasis& emph() const { return emph_; }
  const fader& fade() const { return fade_; }
  const topology::ripples& rippling() const { return ripples_; }
  // Labels or region names waited for shaping budget in the last Draw.
  bool pending() const { return pending_; }
  // New text shapings the last Draw took from its budget.
  int shapings() const;
  // The far discs of the last Draw, regions first.
  const std::vector<farDisc>& discs() const { return discs_; }
  const std::vector<region>& regionList() const { return regions_.list; }
  const std::vector<bin>& bins() const { return bins_.bins; }
  // The label boxes placed by the last Draw.
  struct placedLabel {
    draw::Rect box;
    bool urgent = false;
  };
  const std::vector<placedLabel>& placed() const { return placed_; }
  // The label priority key of node i, smaller first.
  uint64_t priority(size_t i) const;

 private:
  friend struct lensProbe;  // tests: clears the far view's stale marks

  // A node in view as Draw worked it out this frame.
  // Its style is the kept one of its rank (lookStyle).
  struct nodeLook {
    draw::Point at;
    float r = 0, a = 0;
    uint8_t glyph = 0;
    bool far = false;
  };
  struct metrics {
    float ascent = 0, descent = 0, gap = 0;
    float height() const { return ascent + descent + gap; }
  };
  struct labelLine {
    draw::RunID id = 0;
    const text::Style* st = nullptr;
    draw::Color col;
    float w = 0;
    metrics m;
  };
  struct shownRegion {
    int32_t g = -1;
    draw::Point c;
    float rad = 0;
  };
  struct regionSet {
    std::vector<region> list;
    std::vector<uint8_t> disc;
    std::vector<int32_t> order;
    std::vector<std::string> names;  // layout group names by index
    std::vector<draw::Rect> boxes;   // name boxes placed this frame
    std::vector<shownRegion> shown;
    bool built = false;
  };
  struct binning {
    double cell = 0;
    cellIndex index;
    std::vector<bin> bins;
    std::vector<uint8_t> discs;
  };

  // Inline: asked once per link and body, and mostly a layer already set.
  void toLayer(draw::List& list, draw::Layer l) {
    if (l == layer_) return;
    setLayer(list, l);
  }
  void setLayer(draw::List& list, draw::Layer l);
  void relight();
  bool matches(const data::Filter* filter, const model::EntityRef& ref) const;
  bool matches(const model::EntityRef& ref) const { return matches(emph_.filter.get(), ref); }
  bool matchesEntity(const data::Filter* filter, const model::EntityRef& ref) const;
  template <class Pred>
  std::pair<scene::Place, bool> fit(Pred pred) const;
  void readEvents(const model::Snapshot& snap);
  void drawRipples(draw::List& list, const theme::Theme& th);
  void drawEdges(draw::List& list, const scene::Box& view, draw::Color col, float weight);
  // A link with an end out of view.
  void drawLink(draw::List& list, const scene::Box& view, const scene::Link& l, draw::Color col, float weight,
                float fade);
  void setStyles(const theme::Theme& th);
  std::optional<draw::RunID> shaped(std::string_view bytes, const text::Style& st);
  void drawLabels(draw::List& list, float weight);
  void drawLabel(draw::List& list, size_t i, float weight);
  bool labelLines(const model::Entity& e, model::StatusLevel level, std::string_view reason, int sources,
                  const style& st);
  bool line(const text::Style& st, const metrics& m, std::string_view text, draw::Color col);
  void appendPrimary(const model::Entity& e);
  std::optional<std::pair<draw::Rect, float>> fitLabel(size_t i, const style& st, bool urgent, float w, float h);
  bool coversNode(size_t i, const draw::Rect& box);
  bool overlapsPlaced(const draw::Rect& box) const;
  void drawBlobs(draw::List& list, float weight);
  void buildRegions();
  void chooseRegions(double zoom, double m);
  void buildBins(double cell);
  void regionDiscs(double zoom, float vw, float vh);
  void cellDiscs(double zoom, float vw, float vh);
  void drawDiscs(draw::List& list, draw::Color countCol, float weight);
  void drawBlob(draw::List& list, const style& st, draw::Point c, float r, float weight);
  void drawCount(draw::List& list, int64_t n, float x, float y, draw::Color col);
  void labelRegions(draw::List& list, float weight);
  bool nameRegion(draw::List& list, const shownRegion& k, draw::Color col);
  bool staleSource(const model::ModuleID& m) const;
  void drawHalos(draw::List& list, float breath, float weight);
  void drawGhosts(draw::List& list, const scene::Box& view, draw::Color markCol, float weight);
  void drawMarks(draw::List& list, draw::Color col, float weight);
  void drawMark(draw::List& list, size_t i, draw::Color col, float weight);
  const model::EntityRef& faceOf(const model::EntityRef& ref) const;
  void look();
  float radiusAt(size_t i, double zoom, float least) const;
  float alphaAt(size_t i, float dimFocus, float dimFilter) const;
  float alphaAt(size_t i, float presence, float dimFocus, float dimFilter) const;
  void restyle();
  bool shown(size_t i) const { return i < slot_.size() && slot_[i] != 0; }
  const nodeLook& lookAt(size_t i) const { return looks_[slot_[i] - 1]; }
  // The style of looks_[k]: read in sequence as the ranks ascend.
  const style& lookStyle(size_t k) const { return sty_[ranks_[k]]; }
  // Most nodes are in view: clearing every slot beats visiting each.
  bool dense() const { return visible_.size() * 4 >= nodes_.Len(); }

  scene::Camera* cam_ = nullptr;
  scene::Projection proj_;
  LinkMode links_ = 0;
  text::Source* txt_ = nullptr;
  text::System* sys_ = nullptr;
  const theme::Theme* th_ = nullptr;
  std::unique_ptr<text::Style> labelStyle_, valueStyle_, regionStyle_;
  metrics labelM_, valueM_, regionM_;
  mutable std::vector<std::pair<double, uint32_t>> nearest_;
  std::vector<farDisc> discs_;
  regionSet regions_;
  binning bins_;
  std::vector<uint64_t> order_;
  std::vector<placedLabel> placed_;
  std::vector<uint32_t> near_;
  std::vector<labelLine> lines_;
  std::string buf_, tmp_;
  topology::ripples ripples_;
  scene::Nodes nodes_;
  model::SnapshotPtr world_;
  model::Groups groups_;
  fader fade_;
  bool binsStale_ = true, regionsStale_ = true;
  std::vector<uint32_t> visible_;
  // The grid ranks of visible_ (ascending), and the node order they rank.
  std::vector<uint32_t> ranks_;
  uint64_t ordered_ = 0;
  // Lit (1) and passing the filter (2) by grid rank, remade after a relight
  // or a new order.
  std::vector<uint8_t> litR_;
  bool litStale_ = true;
  // What Draw works out once a frame for each node in view, in the order of
  // visible_: screen centre and radius, emphasis alpha, style, glyph and
  // layer. slot_ gives a node's place in it plus one (0: not in view).
  // Halos, links, bodies and marks read them.
  std::vector<nodeLook> looks_;

  // Where each node in view sits this frame, by node index for the links:
  // screen centre, radius and alpha, and whether its style tints links
  // (kTints) and it is dimmed by the focus (kDims).
  struct nodeEnd {
    float x = 0, y = 0, r = 0, a = 0;
  };
  static constexpr uint8_t kTints = 1, kDims = 2;
  std::vector<nodeEnd> ends_;
  std::vector<uint8_t> tint_;

  std::vector<uint32_t> slot_;
  // Styles by grid rank, kept while styleAt_[r] is styles_ (a new world or
  // node order, a step while blends run, the stale sources or the palette
  // start a new count).
  std::vector<style> sty_;
  std::vector<uint32_t> styleAt_;
  uint32_t styles_ = 1;
  std::vector<model::ModuleID> stale_;
  // Counts new nodes or groups, which move what index finds.
  uint64_t indexed_ = 1;
  int64_t clock_ = 0;
  int budget_ = 0;
  bool pending_ = false;
  bool breathing_ = false;
  bool reduce_ = false;
  emphasis emph_;
  palette pal_;
  std::function<int64_t()> now_;
  draw::Layer layer_ = draw::LayerBase;
};

}  // namespace vantrel::topology
