#pragma once
// Test fixtures of the topology lens, shared by its test binaries: small
// worlds committed through a real store and laid out by a real layout
// service, a lens over an 800 × 600 camera, and the golden scene (mixed
// statuses, a merge group, a stale source, a ghost, a focus and a selection
// mid-fade). Test-only; main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/format.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/topology.h"
#include "internal/scene/camera.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace vantrel::topology {

struct lensProbe {
  static void fresh(Lens& l) { l.binsStale_ = l.regionsStale_ = false; }
  static int budget(const Lens& l) { return l.budget_; }
  // Draws the given discs over the given bins and regions as the far view does.
  static void discs(Lens& l, draw::List& list, const theme::Theme& th, std::vector<farDisc> d, std::vector<bin> b,
                    std::vector<region> r, float weight) {
    l.th_ = &th;
    l.pal_ = newPalette(th);
    l.setStyles(th);
    l.discs_ = std::move(d);
    l.bins_.bins = std::move(b);
    l.regions_.list = std::move(r);
    l.regions_.names.assign(l.regions_.list.size(), "");
    l.drawDiscs(list, colour(th.Colours.Text), weight);
    l.labelRegions(list, weight);
  }
  // The region disc flags chosen for the regions at a zoom and viewport side.
  static std::vector<uint8_t> choose(Lens& l, std::vector<region> r, double zoom, double m) {
    l.regions_.list = std::move(r);
    l.chooseRegions(zoom, m);
    return l.regions_.disc;
  }
};

namespace testing {

// The real text system, one per test binary.
inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// The list as text, runs by their text.
inline std::string dump(const draw::List& list) { return texttest::Dump(list); }

using namespace std::chrono_literals;
using model::StatusLevel;
const base::Duration kTick(16000000);

inline model::Entity entity(std::string_view kind, const std::string& id, StatusLevel s, std::string_view src = "csv") {
  model::Entity e;
  // An empty id makes no ref: the caller sets one of its own.
  if (auto ref = model::NewEntityRef(src, kind, id)) e.Ref = *ref;
  e.Kind = model::Kind(kind);
  e.Name = id;
  e.Source = model::ModuleID(src);
  e.Status.Level = s;
  return e;
}

inline model::Edge edge(const model::Entity& a, const model::Entity& b, std::string_view rel = "depends_on") {
  model::Edge e;
  e.From = a.Ref;
  e.To = b.Ref;
  e.Rel = model::Relation(rel);
  e.Source = a.Source;
  return e;
}

// A store laid out by a layout service on its own thread, and a lens over
// an 800 × 600 camera centred on the world at zoom 1.
struct Fixture : ::testing::Test {
  model::Store store;
  std::unique_ptr<layout::Service> svc = layout::NewService(layout::ByGroup);
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  scene::Camera cam = scene::NewCamera({});
  theme::Theme th = theme::Default();
  Lens lens;
  draw::List list;
  model::SnapshotPtr snap;
  layout::PlacementPtr placed;

  model::Entity h1 = entity("host", "h1", StatusLevel::OK), h2 = entity("host", "h2", StatusLevel::Warn),
                h3 = entity("host", "h3", StatusLevel::Crit), h4 = entity("host", "h4", StatusLevel::Down, "old"),
                s1 = entity("service", "s1", StatusLevel::OK), s2 = entity("service", "s2", StatusLevel::Unknown),
                d1 = entity("database", "d1", StatusLevel::OK), d2 = entity("database", "d2", StatusLevel::Warn),
                w1 = entity("host", "w1", StatusLevel::Warn, "old");

  Fixture() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    thread = std::thread([this] { svc->Run(ctx); });
    cam.SetViewport(800, 600);
    lens.SetCamera(&cam);
  }
  ~Fixture() override {
    cancel();
    thread.join();
  }

  // Commits and waits (up to 10 s) for the settled placement; of this
  // snapshot when the graph changed.
  void commit(model::ChangeSet cs, bool relayout = true) {
    auto [s, err] = store.Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    svc->Update(snap);
    for (int i = 0; i < 10000; i++) {
      placed = svc->Placement();
      if (svc->Idle() && placed && (!relayout || placed->World == snap->Version())) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "layout did not settle";
  }

  void world() {
    model::ChangeSet cs;
    cs.Upserts = {h1, h2, h3, h4, s1, s2, d1, d2, w1};
    cs.Edges = {edge(h1, s1), edge(s1, d1), edge(d1, d2, "same_as"), edge(h2, s2)};
    commit(std::move(cs));
  }

  // Updates the lens with the world and its groups, centring the camera.
  bool update() {
    bool changed = lens.Update(snap, placed, model::GroupsOf(snap));
    scene::Box all{1e300, 1e300, -1e300, -1e300};
    for (size_t i = 0; i < lens.Nodes().Len(); i++) all = i == 0 ? lens.Nodes().Box(i) : all.Union(lens.Nodes().Box(i));
    cam.JumpTo({{(all.MinX + all.MaxX) / 2, (all.MinY + all.MaxY) / 2}, 0});
    return changed;
  }

  void frame(base::Duration dt = kTick) {
    lens.Step(dt, th);
    list.Reset();
    lens.Draw(list, th);
  }

  size_t node(const model::Entity& e) {
    auto [i, ok] = lens.index(e.Ref);
    EXPECT_TRUE(ok);
    return i;
  }
};

struct Scene : Fixture {
  void SetUp() override {
    world();
    update();
    lens.SetStale(std::vector<model::ModuleID>{model::ModuleID("old")});
    for (int i = 0; i < 40; i++) frame();
    model::ChangeSet rm;
    rm.Removes = {s2.Ref};
    auto [s, err] = store.Apply(std::move(rm));
    ASSERT_FALSE(err);
    snap = s;  // the old placement stays: the ghost fades where s2 was
    ASSERT_TRUE(lens.Update(snap, placed, model::GroupsOf(snap)));
    lens.SetFocus(h1.Ref, std::vector<model::EntityRef>{h3.Ref});
    frame(base::Duration(0));
    frame(base::Duration(100000000));
    ASSERT_EQ(lens.Nodes().Ghosts.size(), 1u);
    ASSERT_GT(lens.emph().level, 0);
    ASSERT_LT(lens.emph().level, 1);
  }
};

// A world of n hosts in one group, each named after its number, laid out.
// Tests that count shapings use names and values of their own: the text
// system's cache lives as long as the test binary.
struct Crowd : Fixture {
  void hosts(int n, StatusLevel s = StatusLevel::OK, const std::string& prefix = "n", const std::string& os = "linux") {
    model::ChangeSet cs;
    for (int i = 0; i < n; i++) {
      model::Entity e = entity("host", base::Sprintf("%s%03d", prefix, i), s);
      e.Attrs["os"] = model::String(os);
      cs.Upserts.push_back(e);
    }
    commit(std::move(cs));
  }
};

// The demo world framed whole in the far band: region discs, cell blobs,
// names and counts, with nothing truncated.
struct Demo : Fixture {
  void SetUp() override {
    auto [s, err] = store.Apply(demo::World(1, 5));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    svc->Update(snap);
    for (int i = 0; i < 60000; i++) {
      placed = svc->Placement();
      if (svc->Idle() && placed && placed->Settled && placed->World == snap->Version()) break;
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(placed);
    lens.SetText(&textSystem());
    lens.SetBlobsBelow(0.03);
    lens.SetReduceMotion(true);
    update();
    auto [all, ok] = lens.FitPlace(nullptr);
    ASSERT_TRUE(ok);
    cam.JumpTo({all.Center, std::min(all.LogZoom, std::log(0.02))});
    for (int i = 0; i < 3; i++) frame();
    for (int i = 0; i < 30 && !lens.Settled(); i++) frame();
  }
};

}  // namespace testing
}  // namespace vantrel::topology
