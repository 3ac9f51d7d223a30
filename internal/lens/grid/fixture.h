/*
 * Drives one lens the way its callers do: commit puts entities into a store and hands the new
 * snapshot to view, open shows that view, deliver passes series in, and draw records a frame and
 * returns it as text. A commit changes only view, so the lens learns of it when the test passes
 * view on, as open does. Grid leaves these steps to the test, while Demo runs them in its
 * constructor, so its tests start with an open lens that has data.
 */
#pragma once
// Test fixtures of the grid lens: worlds committed through a real store,
// series made by the test, the real text system and the list as text.
// Test-only; main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/readfile.h"
#include "base/testing/golden.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/lens/grid/grid.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace vantrel::grid {

// Must stay in vantrel::grid: Lens names this type as a friend there, and one of the same name in
// testing would have no access.
struct lensProbe {
  // The current choice is marked empty.
  static bool empty(const Lens& l) {
    // find, because l is const and operator[] would insert; a choice not in the map counts as not
    // empty.
    auto it = l.empty_.find(l.choice_);
    return it != l.empty_.end() && it->second;
  }
  static float snap(Lens& l, float scale, float v) {
    // The scale stays set in the lens after the call.
    l.geom_.scale = scale;
    return l.snap(v);
  }
};

}  // namespace vantrel::grid

namespace vantrel::grid::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// The list as text, runs by their text.
inline std::string dump(const draw::List& list) { return texttest::Dump(list); }

inline model::Entity entity(std::string_view src, std::string_view kind, std::string_view id,
                            std::string_view name = "") {
  model::Entity e;
  // If the parts make no valid reference, the entity keeps the empty one.
  if (auto ref = model::NewEntityRef(src, kind, id)) e.Ref = *ref;
  e.Kind = model::Kind(kind);
  e.Name = name.empty() ? std::string(id) : std::string(name);
  e.Source = model::ModuleID(src);
  return e;
}

inline model::TimePoint at(int64_t ns) { return model::TimePoint(model::TimePoint::duration(ns)); }

// Points at 10, 20, … ns; the test window is [0, 1000).
inline std::shared_ptr<const data::Series> series(const model::EntityRef& ref, std::string metric,
                                                  std::vector<double> values, std::string unit = "") {
  auto s = std::make_shared<data::Series>();
  s->Ref = {ref, std::move(metric)};
  s->Unit = model::Unit(unit);
  // Up to 99 values fit the window; the hundredth would lie at 1000, just past its end.
  for (size_t i = 0; i < values.size(); i++) s->Points.push_back({int64_t(10 * (i + 1)), values[i]});
  return s;
}

// Google Test constructs a new fixture for each test, so store, lens and view carry nothing over.
struct Grid : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>();
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  Lens lens{&textSystem()};
  draw::List list;
  lens::View view;
  lens::Frame frame;

  Grid() {
    frame.Content = {0, 0, 1000, 600};
    frame.Full = frame.Content;
    frame.Window = {at(0), at(1000)};
  }

  void commit(std::vector<model::Entity> es) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    auto [s, err] = store->Apply(std::move(cs));
    // A failed ASSERT leaves only this method: snap and view.World keep the previous world and the
    // test runs on.
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
  }
  // Starts again from an empty world.
  void fresh(std::vector<model::Entity> es) {
    store = std::make_unique<model::Store>();
    commit(std::move(es));
  }
  // n entities of a kind from one source, named k000, k001, ….
  static void add(std::vector<model::Entity>& es, std::string_view src, std::string_view kind, int n) {
    for (int i = 0; i < n; i++) {
      char id[32];
      // The view has no terminating zero, hence the explicit length. Three digits make text order
      // equal number order below 1000, and a kind of up to 28 bytes leaves room for them.
      std::snprintf(id, sizeof id, "%.*s%03d", int(kind.size()), kind.data(), i);
      es.push_back(entity(src, kind, id));
    }
  }
  void open() { lens.Open(view, {}); }
  void deliver(std::vector<std::shared_ptr<const data::Series>> s, Load load = Load::LoadComplete) {
    lens.SetSeries(s, load);
  }
  std::string draw() {
    // Draw appends, so without the reset the text would also hold the frames before.
    list.Reset();
    lens.Draw(list, th, frame);
    return dump(list);
  }
  model::EntityRef ref(std::string_view src, std::string_view kind, std::string_view id) {
    return *model::NewEntityRef(src, kind, id);
  }
};

// The first 40 hosts of the demo estate, all but one with a cpu series, a
// focus and a selection.
struct Demo : Grid {
  std::vector<model::EntityRef> hosts;
  Demo() {
    std::vector<model::Entity> es;
    for (auto& e : demo::World(1, 1).Upserts)
      if (e.Kind == "host") es.push_back(e);
    // Sorted by reference, so that the indices used below name the same hosts whatever order the
    // world lists them in.
    std::sort(es.begin(), es.end(), [](const auto& a, const auto& b) { return a.Ref.str() < b.Ref.str(); });
    es.resize(std::min<size_t>(es.size(), 40));
    for (const auto& e : es) hosts.push_back(e.Ref);
    commit(es);
    lens.SetCatalogue({{"demo", "cpu", "percent", {"host"}, false}});
    // The 30 points of each series lie at 10 to 300 ns, all inside this window.
    frame.Window = {at(5), at(305)};
    // Host 5 is both focused and selected, host 7 only selected and host 3 only hovered, so one
    // picture shows the marks apart and together.
    view.Focus = hosts[5];
    view.Selected = {hosts[7], hosts[5]};
    open();
    std::vector<std::shared_ptr<const data::Series>> s;
    for (size_t i = 1; i < hosts.size(); i++) {
      std::vector<double> v;
      // Repeatable values from 0 to 99: host 1 starts at 37, 48, 59 and ends at (37 + 319) % 100 =
      // 56.
      for (int k = 0; k < 30; k++) v.push_back(double((i * 37 + k * 11) % 100));
      s.push_back(series(hosts[i], "cpu", v, "percent"));
    }
    deliver(s, Load::LoadPartial);
    lens.SetHover(hosts[3]);
  }
  void golden(const std::string& got, const std::string& name) {
    base::Error err = base::MatchGoldenText(got, std::string(VANTREL_TESTDATA) + "/" + name);
    EXPECT_FALSE(err) << err.Text();
  }
  // The inverse of the margins in Lens::layout: L on both sides and below, M above, and the head
  // line with its own M. It has to change together with layout, or the tile area is no longer w ×
  // h.
  draw::Rect contentFor(float w, float h) {
    float headH = textSystem().Metrics({th.Type.UIFamily, theme::Weight::Regular, th.Type.Body}).Height() +
                  th.Spacing.M;
    return {0, 0, w + 2 * th.Spacing.L, h + th.Spacing.M + th.Spacing.L + headH};
  }
};

}  // namespace vantrel::grid::testing
