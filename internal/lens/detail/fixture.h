/*
 * Builds entities, edges, events and series from short arguments and drives a detail lens over
 * them without a window. A test commits its world, which goes through the store and leaves the
 * resulting snapshot in snap; openNow hands that snapshot to the lens, and draw returns the frame
 * as text for golden to compare. Committing again does not reach an open lens by itself: the test
 * has to pass the new snap to its Update. Store, clock, lens and draw list belong to the fixture
 * object, while the text system is shared.
 */
#pragma once
// Test fixtures of the detail lens: worlds committed through a real store,
// a fake clock, the real text system and the list as text.
// Test-only; main thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/golden.h"
#include "internal/draw/list.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace vantrel::detail {

// Lens names this struct as a friend, so it must stay in vantrel::detail under this name. Apart
// from sources and from, the accessors return references into the lens, whose contents change when
// it rebuilds or lays out again.
struct lensProbe {
  static const auto& nodes(const Lens& l) { return l.nodes_; }
  static const auto& arcs(const Lens& l) { return l.arcs_; }
  static const auto& geom(const Lens& l) { return l.geom_; }
  static const auto& events(const Lens& l) { return l.events_; }
  static const auto& evTime(const Lens& l) { return l.evTime_; }
  static const auto& attrs(const Lens& l) { return l.attrs_; }
  static const auto& placed(const Lens& l) { return l.placed_; }
  static size_t sources(const Lens& l) { return l.sources_.size(); }
  static draw::Point from(const Lens& l) { return l.from_; }
};

}  // namespace vantrel::detail

namespace vantrel::detail::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

inline std::string dump(const draw::List& list) { return texttest::Dump(list); }

// A rejected ref fails the test but does not stop it; the caller goes on with an empty ref.
inline model::EntityRef ref(std::string_view src, std::string_view kind, std::string_view id) {
  auto r = model::NewEntityRef(src, kind, id);
  EXPECT_TRUE(r.has_value()) << src << "/" << kind << "/" << id;
  return r.value_or(model::EntityRef());
}

inline model::Entity entity(std::string_view src, std::string_view kind, std::string_view id,
                            std::string_view name = "", model::StatusLevel level = model::StatusLevel::OK,
                            std::string reason = "") {
  model::Entity e;
  e.Ref = ref(src, kind, id);
  e.Kind = model::Kind(kind);
  e.Name = std::string(name);
  e.Source = model::ModuleID(src);
  e.Status = {level, std::move(reason)};
  return e;
}

// The edge is credited to the module of its starting entity.
inline model::Edge edge(const model::EntityRef& from, std::string_view rel, const model::EntityRef& to) {
  model::Edge e;
  e.From = from;
  e.To = to;
  e.Rel = model::Relation(rel);
  e.Source = from.Module();
  return e;
}

inline model::TimePoint at(int64_t s) { return model::TimePoint(std::chrono::seconds(s)); }

// The ID comes from the second alone, so two events at the same second share one, whatever their
// entity.
inline model::Event event(const model::EntityRef& r, int64_t s, model::Severity sev, std::string msg) {
  model::Event ev;
  ev.ID = "ev" + std::to_string(s);
  ev.Entity = r;
  ev.At = at(s);
  ev.Severity = sev;
  ev.Message = std::move(msg);
  ev.Source = r.Module();
  return ev;
}

// Points every 10 s from s0 on.
inline std::shared_ptr<const data::Series> series(const model::EntityRef& r, std::string metric,
                                                  std::vector<double> values, std::string unit, int64_t s0) {
  auto s = std::make_shared<data::Series>();
  s->Ref = {r, std::move(metric)};
  s->Unit = model::Unit(unit);
  // Point times are nanoseconds since the epoch: with s0 at 100, three values land at 100, 110 and
  // 120 s.
  for (size_t i = 0; i < values.size(); i++)
    s->Points.push_back({(at(s0) + std::chrono::seconds(10 * i)).time_since_epoch().count(), values[i]});
  return s;
}

// VANTREL_TESTDATA has to be defined by the build as the folder of the golden files.
inline void golden(const std::string& got, const std::string& name) {
  base::Error err = base::MatchGoldenText(got, std::string(VANTREL_TESTDATA) + "/" + name);
  EXPECT_FALSE(err) << err.Text();
}

struct Detail : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>();
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  // Starts at a fixed time, so texts that depend on the current time come out the same on every
  // run. Events meant to look recent need seconds close to this number.
  base::FakeClock clock{base::FakeClock::WallTime(std::chrono::seconds(1'780'000'000))};
  Lens lens{&textSystem()};
  draw::List list;
  // The content starts 26 below the top and ends at 706 of 800, so it differs from the full
  // rectangle in both position and height.
  draw::Rect full{0, 0, 1200, 800}, content{0, 26, 1200, 680};

  Detail() {
    // Reads the clock on each call, so a test that advances it changes what the lens sees. It
    // captures this fixture, which owns both.
    lens.SetClock([this] { return model::TimePoint(clock.Now().time_since_epoch()); });
  }

  void apply(model::ChangeSet cs) {
    // On an error the assertion leaves only this function: snap keeps the previous snapshot and
    // the test body runs on.
    auto [s, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
  }
  void commit(std::vector<model::Entity> es, std::vector<model::Edge> edges = {},
              std::vector<model::Event> events = {}) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    cs.Edges = std::move(edges);
    cs.Events = std::move(events);
    apply(std::move(cs));
  }
  void remove(const model::EntityRef& r) {
    model::ChangeSet cs;
    cs.Removes = {r};
    apply(std::move(cs));
  }
  // Opens fully at once.
  void openNow(const model::EntityRef& r, draw::Point from = {100, 100}) {
    lens.Open(snap, r, from);
    // Reduced motion is on for this one step, so a single millisecond completes the opening. It is
    // switched off again so that later steps animate as usual.
    lens.SetReduceMotion(true);
    lens.Step(base::Millisecond, th);
    lens.SetReduceMotion(false);
  }
  std::string draw() {
    // Without the reset the dump would still contain the commands of earlier frames.
    list.Reset();
    lens.Draw(list, th, full, content);
    return dump(list);
  }
};

}  // namespace vantrel::detail::testing
