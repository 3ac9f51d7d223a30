#pragma once
// The flow lens: the traffic that edges carry, drawn as a sankey of one
// choice at a time (one source in one unit, or every source summed in one
// unit; units are never mixed). With a focus, only the bands within two hops
// of it. Bands take their target's status colour and are hot when they
// touch the selection; node bars carry their name and rate where there is
// room. A new placement springs from the last; the diagram fits the width
// and scrolls vertically.
//
// `graph` holds the flows of one world for a wanted choice: which edges are
// flows, the choices present with their counts, the resolved choice and its
// joined links. The lens keeps one; the shell builds one to count choices.
//
// Threads: the main thread only; the snapshot, groups and filter held are
// immutable and shared.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/draw/geom.h"
#include "internal/layout/sankey/sankey.h"
#include "internal/lens/flow/flow.h"
#include "internal/lens/lens.h"
#include "internal/text/text.h"
#include "sdk/data/filter.h"
#include "sdk/model/groups.h"
#include "sdk/model/record.h"

namespace vantrel::text {
class System;
}

namespace vantrel::flow {

class graph {
 public:
  // Fills everything from the world, merged by groups (absent for none)
  // and passed through filter (null for none), resolving want.
  void build(const model::Snapshot& world, const model::Groups& groups, const data::Filter* filter,
             const flow::Choice& want);

  flow::Choice choice;  // the resolved choice; zero when nothing carries traffic
  std::vector<ChoiceCount> choices;
  std::vector<model::EntityRef> refs;  // sorted, without repeats
  std::vector<sankey::Link> links;     // of the resolved choice, joined per pair of ends
  std::vector<int32_t> joins;          // per link, the flows joined into it
  std::unordered_map<model::EntityRef, int32_t> index;

  // Takes a flow's new rate into its link, the flow being the same edge
  // between the same faces in the same source and unit: its link's index,
  // or -1 when the flow is not one of the resolved choice's, or -2 when
  // the link cannot take it (not found, held at the largest rate): then
  // the graph must be built again.
  int32_t rerate(const model::EntityRef& from, const model::EntityRef& to, const model::ModuleID& source,
                 model::TrafficUnit unit, double was, double now);

 private:
  struct item {
    model::EntityRef from, to;
    double rate = 0;
    const model::ModuleID* source = nullptr;  // the edge's, in the world built from
    model::TrafficUnit unit = model::TrafficUnit::None;
  };
  bool passes(const model::EntityRef& ref, const data::Filter& f) const;
  bool bandPasses(const model::Edge& e, const model::EntityRef& from, const model::EntityRef& to) const;
  void count(const model::ModuleID& source, model::TrafficUnit unit);
  void combine();
  void resolve(const flow::Choice& want);

  std::vector<item> flows_;
  // The pass test of one build.
  const model::Snapshot* world_ = nullptr;
  const model::Groups* groups_ = nullptr;
  const data::Filter* whole_ = nullptr;
  data::Filter edgeTerms_, rest_;
  mutable model::Entity edgeEntity_;
  std::vector<ChoiceCount> sorted_;
};

class Lens final : public lens::Lens, public lens::Mover, public lens::Locator, public lens::FlowPicker {
 public:
  // txt must outlive the lens.
  explicit Lens(text::System* txt);

  void SetReduceMotion(bool on) { reduce_ = on; }
  // The wanted choice; rebuilds at once when open on a world.
  void Choose(const flow::Choice& c);
  // Steps the wanted choice through the world's choices, wrapping.
  void Next(int step);
  // The resolved choice and its unit.
  const flow::Choice& Choice() const { return g_.choice; }
  model::TrafficUnit Unit() const { return g_.choice.Unit; }
  const flow::Choice& Wanted() const { return want_; }

  // lens::Lens
  void Open(const lens::View& v, draw::Point from) override;
  void Close() override { open_ = false; }
  bool Update(const lens::View& v) override;
  void Step(base::Duration dt, const theme::Theme& th) override;
  bool Settled() override;
  void Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) override;
  std::optional<model::EntityRef> Hit(draw::Point p) override;
  bool Handle(const input::Event& ev) override;
  // lens::FlowPicker
  std::optional<lens::Flow> FlowAt(draw::Point p) override;
  // lens::Locator: the middle of the node's bar, when inside the area.
  std::optional<draw::Point> ScreenOf(const model::EntityRef& ref) override;
  // lens::Mover: vertical scrolling only.
  void Home() override { geom_.top = 0; }
  void Pan(draw::Point d, bool far) override;
  void ZoomStep(int) override {}

  // Read-outs for the shell and tests.
  const std::vector<ChoiceCount>& Choices() const { return g_.choices; }
  const std::vector<model::EntityRef>& Refs() const { return g_.refs; }
  // The bands drawn: the kept links, their indices into the graph's links.
  const std::vector<sankey::Link>& Bands() const { return links_; }
  const std::vector<int32_t>& Kept() const { return kept_; }
  bool Hot(size_t band) const { return band < hot_.size() && hot_[band]; }
  int32_t Around() const { return around_; }
  std::string_view Title() const { return title_; }
  std::string_view Description() const { return desc_; }
  struct NodeView {
    std::string_view name, value;
    model::StatusLevel status;
    bool labelled, isShort;
  };
  NodeView Node(size_t i) const {
    const node& n = nodes_[i];
    return {n.name, n.value, n.status, n.labelled, n.isShort};
  }
  const sankey::Layout& Layout() const { return lay_; }
  draw::Rect Area() const { return geom_.area; }
  float Top() const { return geom_.top; }
  bool Placed() const { return placed_; }
  // The animated bar (x, y, h) of node i and band j's (X0, Y0, X1, Y1, W).
  const double* NodeAt(size_t i) const { return &mot_.pos[3 * i]; }
  const double* BandAt(size_t j) const { return &mot_.pos[3 * lay_.Nodes.size() + 5 * j]; }
  // How many rebuilds of the graph there were, for tests.
  int64_t Builds() const { return builds_; }

 private:
  struct node {
    std::string name, value;
    model::StatusLevel status = model::StatusLevel::Unknown;
    double in = 0, out = 0;
    int64_t links = 0;
    bool labelled = false, isShort = false;
    float nameW = 0, valueW = 0;  // measured at label placement
    bool measured = false;        // nameW and valueW fit name and value
  };
  struct geometry {
    draw::Rect head, area;
    float scale = 1;
    float lineH = 0;
    float top = 0;
    bool valid = false;
  };
  struct springs {
    std::vector<double> pos, vel, to;
  };
  struct pairHash {
    size_t operator()(const std::pair<model::EntityRef, model::EntityRef>& p) const {
      return p.first.hash() * 1000003u ^ p.second.hash();
    }
  };
  struct motionKeys {
    std::unordered_map<model::EntityRef, size_t> nodes;
    std::unordered_map<std::pair<model::EntityRef, model::EntityRef>, size_t, pairHash> bands;
    std::vector<double> pos, vel;
  };

  // record (lens.cpp)
  void build();
  // Node i's name and status from the world; true when its label's
  // width may have changed.
  bool fill(size_t i);
  // The nodes of entities the world's diff names.
  void refresh(const model::Diff& d);
  // The new rates of the edges now's diff changed since was, taken in place
  // when every changed edge kept its source and unit, and no filter is
  // held: false when the graph must be built again.
  bool rerate(const model::Snapshot& was, const model::Snapshot& now);
  void narrow();
  void rates();
  void heat();
  void describe();
  const model::EntityRef& face(const model::EntityRef& ref) const { return groups_.FaceOf(ref); }
  // A status whose label carries a mark.
  static bool marked(model::StatusLevel s) {
    return s == model::StatusLevel::Warn || s == model::StatusLevel::Crit || s == model::StatusLevel::Down;
  }
  // placement and drawing (draw.cpp)
  void layout(const theme::Theme& th, const lens::Frame& f);
  void place(const theme::Theme& th);
  void carry();
  void remember();
  // The shown bars by column and tallest first, and the grid's extent.
  void labelOrder();
  void label(const theme::Theme& th);
  bool clear(const draw::Rect& box) const;
  void sortBands();
  void clampTop();
  void drawHead(draw::List& list, const theme::Theme& th, const lens::Frame& f);
  void drawEmpty(draw::List& list, const theme::Theme& th);
  void drawBand(draw::List& list, const theme::Theme& th, size_t j);
  void drawNode(draw::List& list, const theme::Theme& th, size_t i);
  void drawLabel(draw::List& list, const theme::Theme& th, size_t i);
  float snap(float v) const;
  draw::Rect snapRect(draw::Rect r) const;
  // picking (pick.cpp)
  bool pickable() const;

  text::System* txt_;
  bool open_ = false;
  bool reduce_ = false;
  model::SnapshotPtr world_;
  model::Groups groups_;
  std::shared_ptr<const data::Filter> filter_;
  model::EntityRef focus_;
  std::vector<model::EntityRef> selected_;
  flow::Choice want_;
  graph g_;
  std::vector<int32_t> kept_;
  std::vector<sankey::Link> links_;
  int32_t around_ = -1;
  std::vector<node> nodes_;
  std::vector<uint8_t> hot_;
  std::vector<uint8_t> chosen_;  // per node: a selected entity (merged)
  sankey::Layout lay_;
  geometry geom_;
  bool placed_ = false;
  // The graph's nodes and the kept links are those of the last placement,
  // in the same order (only rates may have changed since).
  bool samePlaces_ = false;
  springs mot_;
  motionKeys keys_;
  std::vector<int32_t> order_, count_, cols_, colAt_;
  std::vector<draw::Rect> boxes_;
  // The placed label boxes by grid cell, so that a box is tested against
  // its neighbours only: a list per cell through entry indices.
  struct boxGrid {
    float x = 0, y = 0;    // the grid's corner
    float cw = 1, ch = 1;  // a cell's size
    int cols = 0, rows = 0;
    std::vector<int32_t> head;     // per cell: its newest entry, -1 for none
    std::vector<int32_t> box, next;  // per entry: the box and the cell's entry before
    void reset(const draw::Rect& area);
    void add(const draw::Rect& r, int32_t index);
    // The cells a box covers, clamped to the grid.
    void cells(const draw::Rect& r, int& c0, int& r0, int& c1, int& r1) const;
  };
  boxGrid grid_;
  std::vector<int32_t> tall_;  // shown nodes, the tallest bar first
  draw::Rect extent_;
  bool relabel_ = false;  // labels to place again at the next draw
  text::Style nameStyle_, valueStyle_;  // of the measured widths
  std::string namePrev_;
  std::string title_, desc_;
  int64_t builds_ = 0;
};

}  // namespace vantrel::flow
