#pragma once
// The topology lens: the world as status-styled glyphs at the positions of
// the live force layout, in three zoom bands (far, nodes, nodes with
// labels) that cross-fade with hysteresis. Halos glow around worrying
// statuses and breathe while a warning lasts, stale sources are drawn
// desaturated, departed nodes linger as fading ghosts, and a focus,
// selection or filter dims what it leaves out onto the far layer.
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
}

namespace vantrel::topology {

// Which edges show: 0 within groups, 1 of the focus, 2 all.
using LinkMode = uint8_t;

// Draws one glyph centred at (x, y) with screen radius r, in the style of
// the status level (5 or more: unknown), desaturated when stale, with its
// halo when glowing. Glyphs above 16 draw as glyph 0.
void DrawGlyph(draw::List& list, const theme::Theme& th, uint8_t glyph, model::StatusLevel level, bool stale,
               bool glowing, float x, float y, float r, float alpha);

class Lens {
 public:
  Lens() = default;
  Lens(const Lens&) = delete;
  Lens& operator=(const Lens&) = delete;

  // Set by the pane before the first frame; both must outlive the lens.
  void SetCamera(scene::Camera* cam) { cam_ = cam; }
  void SetText(text::Source* txt) { txt_ = txt; }

  // A new world; true when the drawable nodes changed. Any may be null.
  bool Update(model::SnapshotPtr world, layout::PlacementPtr placement, const model::Groups& groups);
  void Step(base::Duration dt, const theme::Theme& th);
  // Appends the frame to the list.
  void Draw(draw::List& list, const theme::Theme& th);
  bool Settled() const;
  // A breathing halo was drawn by the last Draw.
  bool Breathing() const { return breathing_; }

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

 private:
  friend struct lensProbe;  // tests: clears the far view's stale marks

  void toLayer(draw::List& list, draw::Layer l);
  void relight();
  bool matches(const model::EntityRef& ref) const;
  bool matchesEntity(const model::EntityRef& ref) const;
  bool staleSource(const model::ModuleID& m) const;
  void drawNode(draw::List& list, size_t i, const style& st, draw::Color markCol, float alpha);
  void drawHalos(draw::List& list, float breath, float weight);
  void drawGhosts(draw::List& list, const scene::Box& view, draw::Color markCol, float weight);
  void drawMarks(draw::List& list, draw::Color col, float weight);
  void drawMark(draw::List& list, size_t i, draw::Color col, float weight);
  const model::EntityRef& faceOf(const model::EntityRef& ref) const;

  scene::Camera* cam_ = nullptr;
  scene::Projection proj_;
  LinkMode links_ = 0;
  text::Source* txt_ = nullptr;
  const theme::Theme* th_ = nullptr;
  scene::Nodes nodes_;
  model::SnapshotPtr world_;
  model::Groups groups_;
  fader fade_;
  bool binsStale_ = true, regionsStale_ = true;
  std::vector<uint32_t> visible_;
  std::vector<uint8_t> shown_;
  std::vector<model::ModuleID> stale_;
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
