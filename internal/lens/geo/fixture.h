#pragma once
// Test fixtures of the geo lens: worlds committed through a real store with
// a gazetteer, entities placed at latitude and longitude, the real text
// system and the list as text. Test-only; main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/golden.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/lens/geo/geo.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/gazetteer.h"
#include "sdk/model/store.h"

namespace vantrel::geolens::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// An entity of the source "t" named by its native id, placed when on.
inline model::Entity placed(const std::string& ref, double lat, double lon, bool on = true,
                            model::StatusLevel s = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = ref;
  e.Kind = e.Ref.Kind();
  e.Source = e.Ref.Module();
  e.Name = e.Ref.Native();
  e.Status.Level = s;
  if (on) e.Place = model::Place{float(lat), float(lon), true, model::PlaceSource::Module};
  return e;
}

// The test module's host of that native name.
inline std::string host(const std::string& native) { return "t/host/" + native; }

inline model::Edge edge(const std::string& a, const std::string& b, std::string_view rel) {
  return model::Edge{.From = a, .To = b, .Rel = rel, .Source = model::EntityRef(a).Module()};
}

// The demo's three cities.
inline std::shared_ptr<const model::Gazetteer> demoPlaces() {
  return model::NewGazetteer({}, {{"Amsterdam", {52.37f, 4.9f, true, model::PlaceSource::Named}},
                                  {"Ashburn", {39.04f, -77.49f, true, model::PlaceSource::Named}},
                                  {"Singapore", {1.35f, 103.82f, true, model::PlaceSource::Named}}});
}

struct Geo : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>(model::StoreOptions{.Places = demoPlaces()});
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  Lens lens{&textSystem(), &th.Motion};
  draw::List list;
  lens::View view;
  lens::Frame frame;

  Geo() {
    frame.Content = {0, 0, 800, 500};
    frame.Full = frame.Content;
  }
  void commit(model::ChangeSet cs) {
    auto [s, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
    view.Merge = model::GroupsOf(snap);
  }
  void open() { lens.Open(view, {}); }
  std::string draw() {
    list.Reset();
    lens.Draw(list, th, frame);
    return texttest::Dump(list);
  }
  // Steps a frame at a time until everything rests.
  void settle(int most = 400) {
    for (int i = 0; i < most && !lens.Settled(); i++) {
      draw();
      lens.Step(16 * base::Millisecond, th);
    }
    draw();
  }
  // Flies to (lat, lon), as geo.show does, and settles there.
  void at(double lat, double lon) {
    lens.ShowPlace({float(lat), float(lon), true});
    settle();
  }
  size_t indexOf(const model::EntityRef& ref) const {
    for (size_t i = 0; i < size_t(lens.Live()); i++)
      for (const auto& m : lens.Members(lens.Items()[i]))
        if (m == ref) return i;
    return size_t(-1);
  }
  void golden(const std::string& got, const std::string& name) {
    base::Error err = base::MatchGoldenText(got, std::string(VANTREL_TESTDATA) + "/" + name);
    EXPECT_FALSE(err) << err.Text();
  }
};

// The demo estate placed through the gazetteer: clusters by their city,
// hosts and what is member of them by membership.
struct Demo : Geo {
  Demo() {
    commit(demo::World(1, 1));
    open();
  }
};

}  // namespace vantrel::geolens::testing
