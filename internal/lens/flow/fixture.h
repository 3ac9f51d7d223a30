#pragma once
// Test fixtures of the flow lens: worlds committed through a real store with
// traffic of a few sources, the real text system and the list as text.
// Test-only; main thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/testing/golden.h"
#include "internal/draw/list.h"
#include "internal/lens/flow/lens.h"
#include "internal/text/text.h"
#include "internal/text/texttest/texttest.h"
#include "internal/theme/theme.h"
#include "sdk/model/groups.h"
#include "sdk/model/store.h"

namespace vantrel::flow::testing {

inline text::System& textSystem() {
  text::System* s = texttest::Shared();
  EXPECT_NE(s, nullptr) << "the text system's faces did not load";
  return *s;
}

// An entity named by its native id unless name is given.
inline model::Entity ent(const std::string& ref, model::StatusLevel s = model::StatusLevel::OK,
                         const std::string& name = "") {
  model::Entity e;
  e.Ref = ref;
  e.Kind = e.Ref.Kind();
  e.Source = e.Ref.Module();
  e.Name = name.empty() ? e.Ref.Native() : name;
  e.Status.Level = s;
  return e;
}

// An edge of source carrying rate in unit; rel tells apart two edges
// between the same ends.
inline model::Edge traffic(const std::string& from, const std::string& to, const std::string& source,
                           model::TrafficUnit unit, double rate, std::string_view rel = "talks_to") {
  return model::Edge{.From = from, .To = to, .Rel = rel, .Source = source, .Traffic = {rate, unit}};
}

constexpr model::TrafficUnit kReq = model::TrafficUnit::Requests;
constexpr model::TrafficUnit kBytes = model::TrafficUnit::Bytes;
constexpr model::TrafficUnit kMsg = model::TrafficUnit::Messages;

struct World : ::testing::Test {
  std::unique_ptr<model::Store> store = std::make_unique<model::Store>(model::StoreOptions{});
  model::SnapshotPtr snap;
  lens::View view;

  void commit(model::ChangeSet cs) {
    auto [s, err] = store->Apply(std::move(cs));
    ASSERT_FALSE(err) << err.Text();
    snap = s;
    view.World = snap;
    view.Merge = model::GroupsOf(snap);
  }
  // Entities for every ref, then the edges.
  void world(const std::vector<std::string>& refs, std::vector<model::Edge> edges) {
    model::ChangeSet cs;
    for (const std::string& r : refs) cs.Upserts.push_back(ent(r));
    cs.Edges = std::move(edges);
    commit(std::move(cs));
  }
};

struct Flow : World {
  theme::Theme th = theme::Default();
  Lens lens{&textSystem()};
  draw::List list;
  lens::Frame frame;

  Flow() {
    frame.Content = {0, 0, 800, 500};
    frame.Full = frame.Content;
    frame.Live = true;
  }
  void open() { lens.Open(view, {}); }
  std::string draw() {
    list.Reset();
    lens.Draw(list, th, frame);
    return texttest::Dump(list);
  }
  void settle(int most = 400) {
    for (int i = 0; i < most && !lens.Settled(); i++) {
      draw();
      lens.Step(16 * base::Millisecond, th);
    }
    draw();
  }
  // The bands as "from>to" of their refs' native ids, in band order.
  std::vector<std::string> bands() const {
    std::vector<std::string> out;
    for (const sankey::Link& l : lens.Bands())
      out.push_back(lens.Refs()[size_t(l.From)].Native() + ">" + lens.Refs()[size_t(l.To)].Native());
    return out;
  }
  size_t nodeOf(const std::string& ref) const {
    const auto& rs = lens.Refs();
    for (size_t i = 0; i < rs.size(); i++)
      if (rs[i] == ref) return i;
    return size_t(-1);
  }
  // The middle of node i's bar on screen.
  draw::Point centreOf(size_t i) const {
    const double* n = lens.NodeAt(i);
    return {float(n[0]) + 4, float(n[1] + n[2] / 2) - lens.Top()};
  }
};

}  // namespace vantrel::flow::testing
