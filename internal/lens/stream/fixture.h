/*
 * Sets up what a stream lens test needs: a store fed with small entities and events, a fake clock
 * that stamps them, and the view and frame handed to the lens. Data goes in through commit, which
 * puts the new snapshot in the view; update then lets the lens read it, and draw returns the drawn
 * list as text. A changed window reaches the lens with the next draw, where the frame is passed,
 * and wheel needs a list already laid out to aim at.
 */
#pragma once
// Test fixtures of the stream lens: worlds and events committed through a
// real store, a fake clock for event times, the real text system and the
// list as text. Test-only; main thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/golden.h"
#include "internal/draw/list.h"
#include "internal/input/input.h"
#include "internal/lens/stream/stream.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/data/filter.h"
#include "sdk/model/store.h"

namespace vantrel::stream {

// Works through the friend declaration in Lens. rows and list return references into the lens, so
// a kept one follows later changes instead of holding the values of the moment.
struct lensProbe {
  static const std::vector<Lens::row>& rows(const Lens& l) { return l.rows_; }
  static int64_t pin(const Lens& l) { return l.pin_; }
  static const draw::Rect& list(const Lens& l) { return l.geom_.list; }
  static float nameX(const Lens& l) { return l.geom_.nameX; }
  static bool hasScope(const Lens& l) { return l.hasScope_; }
  static bool dated(const Lens& l) { return l.geom_.dated; }
};

}  // namespace vantrel::stream

namespace vantrel::stream::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// kind and id must make a valid ref, because the result is dereferenced unchecked.
inline model::EntityRef ref(std::string_view kind, std::string_view id) { return *model::NewEntityRef("demo", kind, id); }

inline model::Entity entity(std::string_view kind, std::string_view id, std::string_view name = "") {
  model::Entity e;
  e.Ref = ref(kind, id);
  e.Kind = model::Kind(kind);
  e.Name = name.empty() ? std::string(id) : std::string(name);
  e.Source = model::ModuleID("demo");
  e.Status.Level = model::StatusLevel::OK;
  return e;
}

inline model::Edge edge(const model::EntityRef& from, const model::EntityRef& to, std::string_view rel = "runs_on") {
  model::Edge e;
  e.From = from;
  e.To = to;
  e.Rel = model::Relation(rel);
  e.Source = model::ModuleID("demo");
  return e;
}

struct Stream : ::testing::Test {
  base::FakeClock clock;
  std::unique_ptr<model::Store> store;
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  Lens lens{&textSystem()};
  draw::List list;
  lens::View view;
  lens::Frame frame;
  int64_t serial = 0;

  explicit Stream(int64_t cap = 0) : store(std::make_unique<model::Store>(model::StoreOptions{.EventCap = cap})) {
    frame.Content = {0, 0, 960, 24 * 10 + 60};
    frame.Full = frame.Content;
    frame.Live = true;
    frame.Window = {now() - std::chrono::hours(1), now()};
  }
  model::TimePoint now() const { return model::TimePoint(clock.Now().time_since_epoch()); }

  model::Event event(const model::EntityRef& on, std::string msg, model::Severity sev = model::Severity::Info,
                     model::TimePoint at = {}) {
    model::Event e;
    // The running number keeps ids apart. Without it a queried event would be taken for a logged
    // one made at the same fake time.
    e.ID = "e" + std::to_string(++serial);
    e.Entity = on;
    // A default time point means now, so an event at exactly that value cannot be asked for.
    e.At = at == model::TimePoint{} ? now() : at;
    e.Severity = sev;
    e.Kind = "log";
    e.Message = std::move(msg);
    e.Source = model::ModuleID("demo");
    return e;
  }
  void commit(model::ChangeSet cs) {
    auto [s, err] = store->Apply(std::move(cs));
    // On a failed Apply this returns from commit, so snap and the view stay on the previous
    // snapshot.
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
  }
  void commitEvents(std::vector<model::Event> evs) {
    model::ChangeSet cs;
    cs.Events = std::move(evs);
    commit(std::move(cs));
  }
  // n info events on e, one second apart, ending now.
  void many(const model::EntityRef& e, int n) {
    std::vector<model::Event> evs;
    // With n = 40, m0 is 39 seconds old and m39 is at now.
    for (int i = 0; i < n; i++) evs.push_back(event(e, "m" + std::to_string(i), model::Severity::Info,
                                                    now() - std::chrono::seconds(n - 1 - i)));
    commitEvents(std::move(evs));
  }
  void open() { lens.Open(view, {}); }
  bool update() { return lens.Update(view); }
  std::string draw() {
    list.Reset();
    lens.Draw(list, th, frame);
    return texttest::Dump(list);
  }
  // The messages from the top.
  std::vector<std::string> messages() const {
    // Len counts the rows on show, so arrivals held back by a pause are missing here.
    std::vector<std::string> out;
    for (int64_t i = 0; i < lens.Len(); i++) out.push_back(lens.Row(i)->Message);
    return out;
  }
  void past(model::TimePoint from, model::TimePoint to) {
    frame.Live = false;
    frame.Window = {from, to};
  }
  input::Event wheel(float dy) {
    input::Event ev;
    ev.Kind = input::Kind::Wheel;
    const draw::Rect& l = lensProbe::list(lens);
    // Ten units inside the list's corner, so Handle accepts it. A dy of -1 scrolls 40 units down.
    ev.Pos = {l.X + 10, l.Y + 10};
    ev.Delta = {0, dy};
    return ev;
  }
};

inline bool has(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace vantrel::stream::testing
