/*
 * Builds small worlds, feeds them to a Lens and turns what it draws into text a test can compare.
 * The free helpers make the model objects, Timeline holds the store, lens, view and frame, and
 * Demo fills them with a ready scene. A test commits first, which puts the new snapshot in the
 * view, then opens or updates the lens so that it reads that view, and then draws. Series are
 * handed over after opening, because the lens matches them against the lanes it has by then.
 */
#pragma once
// Test fixtures of the timeline lens: worlds and events committed through a
// real store, the real text system, the list as text, and the demo estate
// with its incident service. Test-only; main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/golden.h"
#include "internal/demo/estate.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/lens/timeline/timeline.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/data/filter.h"
#include "sdk/model/store.h"

namespace vantrel::timeline {

// Exposes the lens's geometry to tests. The rectangles are set by a layout and x() also needs the
// window, so draw before reading them.
struct lensProbe {
  static const draw::Rect& plot(const Lens& l) { return l.geom_.plot; }
  static const draw::Rect& list(const Lens& l) { return l.geom_.list; }
  static float x(const Lens& l, int64_t t) { return l.x(t); }
};

}  // namespace vantrel::timeline

namespace vantrel::timeline::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// The result is dereferenced at once, so kind and id must make a valid ref.
inline model::EntityRef ref(std::string_view kind, std::string_view id) { return *model::NewEntityRef("demo", kind, id); }
inline model::TimePoint at(int64_t s) { return model::TimePoint(std::chrono::seconds(s)); }

inline model::Entity entity(std::string_view kind, std::string_view id,
                            model::StatusLevel level = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = ref(kind, id);
  e.Kind = model::Kind(kind);
  e.Name = std::string(id);
  e.Source = model::ModuleID("demo");
  e.Status.Level = level;
  return e;
}

inline model::Edge edge(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel = "depends_on") {
  model::Edge e;
  e.From = from;
  e.To = to;
  e.Rel = model::Relation(rel);
  e.Source = model::ModuleID("demo");
  return e;
}

inline model::Event event(const model::EntityRef& on, int64_t s, std::string_view kind = "log",
                          model::Severity sev = model::Severity::Info) {
  // The counter runs on through the whole test process, so IDs are unique but depend on which
  // tests ran earlier.
  static int n = 0;
  model::Event e;
  e.ID = "e" + std::to_string(++n);
  e.Entity = on;
  e.At = at(s);
  e.Severity = sev;
  e.Kind = std::string(kind);
  e.Message = "m";
  e.Source = model::ModuleID("demo");
  return e;
}

// The lens derives a level from "active", "failed" and "inactive"; another value of to adds an
// event mark but no status change.
inline model::Event state(const model::EntityRef& on, int64_t s, std::string_view to) {
  model::Event e = event(on, s, "state");
  e.Fields.emplace("to", model::String(std::string(to)));
  return e;
}

// n points from..to of a wave.
inline std::shared_ptr<const data::Series> series(const model::EntityRef& on, std::string metric, std::string unit,
                                                  int64_t from, int64_t to, int n, double base, double amp) {
  auto s = std::make_shared<data::Series>();
  s->Ref = {on, std::move(metric)};
  s->Unit = model::Unit(unit);
  for (int i = 0; i < n; i++) {
    // Spreads the points evenly with both ends included: 0..1000 with n = 5 gives 0, 250, 500,
    // 750, 1000. The max avoids a division by zero for n = 1, which yields one point at from.
    int64_t t = from + (to - from) * i / std::max(1, n - 1);
    // Depends only on i, so drawings repeat exactly; values stay within 1.3 * amp of base.
    s->Points.push_back({t, base + amp * std::sin(i / 9.0) + amp * 0.3 * std::cos(i / 2.3)});
  }
  return s;
}

struct Timeline : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>();
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  Lens lens{&textSystem()};
  draw::List list;
  lens::View view;
  lens::Frame frame;

  Timeline() {
    frame.Content = {0, 0, 1000, 400};
    frame.Full = frame.Content;
    frame.Window = {at(0), at(1000)};
  }
  // A failed Apply ends this method early and leaves snap and view.World as they were. The lens
  // sees the new snapshot only at the next open() or update().
  void commit(model::ChangeSet cs) {
    auto [s, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
  }
  void open() { lens.Open(view, {}); }
  bool update() { return lens.Update(view); }
  std::string draw() {
    list.Reset();
    lens.Draw(list, th, frame);
    return texttest::Dump(list);
  }
  // A plot of exactly w logical units.
  void plotWidth(float w) {
    const auto& sp = th.Spacing;
    // Inverts Lens::layout for a label column at its 240 maximum, which needs an inner width of
    // about 1091 or more. For w = 1000, 22% of the inner width exceeds 240, the column is cut to
    // 240 and the plot gets 1000.
    frame.Content.W = w + 240 + sp.M + 2 * sp.L;
  }
};

// The demo estate with its incident service focused.
struct Demo : Timeline {
  model::EntityRef payments = ref("service", "payments-api");
  Demo() {
    commit(demo::World(1, 1));
    view.Focus = payments;
    frame.Window = {model::TimePoint(std::chrono::nanoseconds(demo::incidentStart - demo::kHour)),
                    model::TimePoint(std::chrono::nanoseconds(demo::incidentEnd + demo::kHour))};
    open();
    std::vector<std::shared_ptr<const data::Series>> s;
    int64_t from = frame.Window.From.time_since_epoch().count(), to = frame.Window.To.time_since_epoch().count();
    for (size_t i = 0; i < lens.Entities().size(); i++) {
      const model::EntityRef& r = lens.Entities()[i];
      if (r.Kind() != "service") continue;
      // The focused service gets a high, strong wave; the others are nearly flat, each raised by
      // its lane index, so lane 3 has base 0.18.
      double base = r == payments ? 0.6 : 0.12 + 0.02 * double(i);
      s.push_back(series(r, "http.latency.p95", "seconds", from, to, 600, base, r == payments ? 0.35 : 0.03));
    }
    lens.SetSeries(s);
  }
};

}  // namespace vantrel::timeline::testing
