/*
 * A test commits a change set, which leaves the new snapshot in the view, then opens the lens on
 * that view and compares tile names or dumps. The view belongs to the fixture, so later changes to
 * it reach the lens when the test passes it on through open or Update. Tile places exist after a
 * draw, so tests that ask for positions draw first. The demo fixture goes through these steps in
 * its constructor and starts with the zoom of opening still pending.
 */
#pragma once
// Test fixtures of the treemap lens: worlds committed through a real store,
// the demo's hosts and disks nested by parent_of, the real text system and
// the list as text. Test-only; main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/golden.h"
#include "base/readfile.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/lens/treemap/fixture.h"
#include "internal/lens/treemap/probe.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"


namespace vantrel::treemap::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// Both values are in bytes, which lets the lens pair them: size_bytes sizes the tile and
// used_bytes fills it.
inline model::AttrMap disk(double size, double used) {
  return {{"size_bytes", model::Number(size).In("bytes")}, {"used_bytes", model::Number(used).In("bytes")}};
}

inline model::Edge edge(const std::string& a, const std::string& b, std::string_view rel = model::kParentOf) {
  return model::Edge{.From = a, .To = b, .Rel = rel, .Source = model::EntityRef(a).Module()};
}

struct Treemap : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>();
  model::SnapshotPtr snap;
  theme::Theme th = theme::Default();
  Lens lens{&textSystem()};
  draw::List list;
  lens::View view;
  lens::Frame frame;

  Treemap() {
    frame.Content = {0, 0, 800, 500};
    frame.Full = frame.Content;
  }
  // A failed assertion returns from this helper alone, so the test goes on with the previous
  // snapshot and view.
  void commit(model::ChangeSet cs) {
    auto [s, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
  }
  void open(draw::Point from = {}) { lens.Open(view, from); }
  // The list is reset first, so the dump holds a single frame.
  std::string draw() {
    list.Reset();
    lens.Draw(list, th, frame);
    return texttest::Dump(list);
  }
  // Draws until the transition settles.
  void settle() {
    // Draw comes before Step because a pending transition does not advance until a layout has
    // started it. The limit of 100 ends the loop if the lens does not settle, and the draw
    // afterwards shows the state at rest.
    for (int i = 0; i < 100 && !lens.Settled(); i++) {
      draw();
      lens.Step(th.Motion.Normal, th);
    }
    draw();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < lens.Tiles(); i++) out.emplace_back(lens.TileName(i));
    return out;
  }
  void golden(const std::string& got, const std::string& name) {
    base::Error err = base::MatchGoldenText(got, std::string(VANTREL_TESTDATA) + "/" + name);
    EXPECT_FALSE(err) << err.Text();
  }
};

// The demo's first six hosts with their disks, each disk under its host by
// parent_of; a focus and a selection.
struct Demo : Treemap {
  std::vector<model::EntityRef> hosts, disks;
  // Sorting before the cut makes the choice of hosts independent of the order in the demo world.
  // Focus and selection take fixed places in the sorted disks, so at least four disks are needed.
  Demo() {
    model::ChangeSet all = demo::World(1, 1);
    model::ChangeSet cs;
    for (auto& e : all.Upserts)
      if (e.Kind == "host") hosts.push_back(e.Ref);
    std::sort(hosts.begin(), hosts.end());
    hosts.resize(std::min<size_t>(hosts.size(), 6));
    for (auto& ed : all.Edges) {
      if (ed.Rel != model::kMemberOf || ed.From.Kind() != "disk") continue;
      if (std::find(hosts.begin(), hosts.end(), ed.To) == hosts.end()) continue;
      disks.push_back(ed.From);
      // The demo links a disk to its host by member_of; the edge is turned round here, since
      // parent_of runs from the host to the disk.
      cs.Edges.push_back(edge(ed.To.String(), ed.From.String()));
    }
    std::sort(disks.begin(), disks.end());
    for (auto& e : all.Upserts) {
      bool keep = std::find(hosts.begin(), hosts.end(), e.Ref) != hosts.end() ||
                  std::find(disks.begin(), disks.end(), e.Ref) != disks.end();
      if (keep) cs.Upserts.push_back(e);
    }
    commit(std::move(cs));
    view.Focus = disks[1];
    view.Selected = {disks[3]};
    open({400, 250});
    lens.Choose("size_bytes");
  }
};

}  // namespace vantrel::treemap::testing
