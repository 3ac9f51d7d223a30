#pragma once
// Test-only: a finder that answers what the test gives it, key and text
// events, and a world of hosts of the module "m" with same-as links, for the
// palette's tests and pictures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ui/palette/palette.h"
#include "sdk/model/store.h"

namespace vantrel::palette::fixture {

using input::Event;

// A finder answering only what the test gives it.
struct fakeFinder : Finder {
  std::vector<std::string> asked;
  uint64_t version = 1;
  std::optional<search::Answer> ready;
  void Find(std::string_view q) override { asked.emplace_back(q); }
  bool Found(search::Answer& dst) override {
    if (!ready) return false;
    dst = std::move(*ready);
    ready.reset();
    return true;
  }
  uint64_t Version() override { return version; }
};

inline Event key(input::Key k, input::Mod mods = 0) {
  Event ev;
  ev.Kind = input::Kind::KeyPress;
  ev.Key = k;
  ev.Mods = mods;
  return ev;
}

inline Event text(std::string s) {
  Event ev;
  ev.Kind = input::Kind::TextInput;
  ev.Text = std::move(s);
  return ev;
}

inline model::Entity entity(std::string native, std::string name, model::StatusLevel level = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = *model::NewEntityRef("m", "host", native);
  e.Kind = model::Kind("host");
  e.Name = std::move(name);
  e.Source = model::ModuleID("m");
  e.Status.Level = level;
  return e;
}

struct world {
  model::Store store;
  model::SnapshotPtr snap;
  void apply(std::vector<model::Entity> es, std::vector<std::pair<std::string, std::string>> sameAs = {}) {
    model::ChangeSet cs;
    cs.Upserts = std::move(es);
    for (auto& [a, b] : sameAs) {
      model::Edge e;
      e.From = *model::NewEntityRef("m", "host", a);
      e.To = *model::NewEntityRef("m", "host", b);
      e.Rel = model::Relation(model::kSameAs);
      e.Source = model::ModuleID("m");
      cs.Edges.push_back(e);
    }
    auto [s, err] = store.Apply(std::move(cs));
    EXPECT_FALSE(err) << err.Text();
    snap = s;
  }
};

inline search::Result result(std::string native, std::string txt, int64_t score) {
  return {*model::NewEntityRef("m", "host", native), std::move(txt), score};
}

}  // namespace vantrel::palette::fixture
