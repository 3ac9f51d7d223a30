/*
 * Makes the entities, series and events that the tests feed to a Lens, and gives access to what it
 * works out from them. A test commits a world through Compare, sets a pair, then calls open and
 * draw. Each commit puts the new snapshot in view, but the lens sees it only when view is handed
 * over again, as open does. Entities and refs share the source "demo", so equal kind and id name
 * the same entity.
 */
#pragma once
// Test fixtures of the compare lens: worlds committed through a real store,
// series made here, the real text system and the list as text. Test-only;
// main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/lens/compare/compare.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace vantrel::compare {

// Reads Lens members directly. The results are references into the lens, so later calls can change
// what they show, and rects carry meaning only after a layout.
struct lensProbe {
  static const draw::Rect& body(const Lens& l) { return l.geom_.body; }
  static const draw::Rect& head(const Lens& l, int i) { return l.geom_.heads[i]; }
  static const std::string& when(const Lens& l, int i) { return l.heads_[i].when; }
  static const std::string& name(const Lens& l, int i) { return l.heads_[i].name; }
  static const std::string& source(const Lens& l, int i) { return l.heads_[i].source; }
  static const std::string& statusText(const Lens& l, int i) { return l.heads_[i].statusText; }
  static const std::vector<row>& rows(const Lens& l) { return l.rows_; }
  static float tall(const Lens& l) { return l.geom_.tall; }
};

}  // namespace vantrel::compare

namespace vantrel::compare::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// Dereferences the result unchecked, so kind and id must form a valid ref; a malformed one is
// built directly from EntityRef.
inline model::EntityRef ref(std::string_view kind, std::string_view id) { return *model::NewEntityRef("demo", kind, id); }

inline model::Entity entity(std::string_view kind, std::string_view id, std::string_view name = "") {
  model::Entity e;
  e.Ref = ref(kind, id);
  e.Kind = model::Kind(kind);
  e.Name = std::string(name);
  e.Source = model::ModuleID("demo");
  // Healthy unless a test says otherwise, so any worse status seen was set on purpose.
  e.Status.Level = model::StatusLevel::OK;
  return e;
}

inline model::Edge sameAs(const model::EntityRef& from, const model::EntityRef& to) {
  model::Edge e;
  e.From = from;
  e.To = to;
  // The relation by which GroupsOf joins two entities into one group.
  e.Rel = model::Relation("same_as");
  e.Source = model::ModuleID("demo");
  return e;
}

// Times are int64 nanoseconds. kNoon is about 1.77e18, well under the limit of about 9.22e18.
constexpr int64_t kSec = 1'000'000'000;
// 2026-03-05 12:00:00 UTC.
constexpr int64_t kNoon = 1772712000LL * kSec;

inline model::TimePoint at(int64_t ns) { return model::TimePoint(std::chrono::nanoseconds(ns)); }

// A series of the points (t in ns, value).
inline SeriesPtr series(const model::EntityRef& on, std::string metric, std::string unit,
                        std::vector<data::Point> pts) {
  auto s = std::make_shared<data::Series>();
  s->Ref = {on, std::move(metric)};
  s->Unit = model::Unit(unit);
  // Points keep the order given; nothing sorts them here.
  s->Points = std::move(pts);
  return s;
}

// n points spread over [from, to) of a wave about base.
inline SeriesPtr wave(const model::EntityRef& on, std::string metric, std::string unit, int64_t from, int64_t to,
                      int n, double base, double amp, double phase = 0) {
  std::vector<data::Point> pts;
  for (int i = 0; i < n; i++) {
    // Multiplying before dividing avoids a rounded step. Nine points over an hour lie 400 s apart,
    // the last at 3200 s, so none falls on to.
    int64_t t = from + (to - from) * i / n;
    double x = i / 9.0 + phase;
    pts.push_back({t, base + amp * std::sin(x) + amp * 0.3 * std::cos(x * 4.1)});
  }
  return series(on, std::move(metric), std::move(unit), std::move(pts));
}

inline Pair pairOf(const model::EntityRef& a, const model::EntityRef& b, int64_t from, int64_t to) {
  // Both sides get the same window, so such a pair differs by entity only.
  return {{a, {at(from), at(to)}}, {b, {at(from), at(to)}}};
}

struct Compare : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>();
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  Lens lens{&textSystem()};
  draw::List list;
  lens::View view;
  lens::Frame frame;

  Compare() {
    frame.Content = {0, 0, 960, 600};
    frame.Full = frame.Content;
    // Without motion a single short Step opens or closes the lens.
    lens.SetReduceMotion(true);
  }
  void commit(model::ChangeSet cs) {
    auto [s, err] = store->Apply(std::move(cs));
    // A failed assertion leaves only this function, and snap and view then keep the previous
    // world.
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
  }
  void open() {
    lens.Open(view, {});
    lens.Step(base::Millisecond, th);
  }
  std::string draw() {
    // Starts from an empty list, so the dump holds this frame alone.
    list.Reset();
    lens.Draw(list, th, frame);
    return texttest::Dump(list);
  }
  input::Event wheel(draw::Point at, float dy) {
    input::Event ev;
    ev.Kind = input::Kind::Wheel;
    ev.Pos = {at.X, at.Y};
    // A negative dy scrolls down, a positive one up.
    ev.Delta = {0, dy};
    return ev;
  }
};

inline bool has(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace vantrel::compare::testing
