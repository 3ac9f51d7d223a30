#include "sdk/module/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantrel::module {
namespace {

model::Entity host(std::string native, std::string name = "") {
  model::Entity e;
  e.Ref = *model::NewEntityRef("web", "host", native);
  e.Kind = "host";
  e.Name = name.empty() ? native : name;
  e.Source = "web";
  return e;
}

model::Edge edge(const std::string& from, const std::string& to, std::string rel, double rate = 0) {
  model::Edge g;
  g.From = *model::NewEntityRef("web", "host", from);
  g.To = *model::NewEntityRef("web", "host", to);
  g.Rel = rel;
  g.Source = "web";
  if (rate > 0) g.Traffic = {rate, model::TrafficUnit::Bytes};
  return g;
}

struct View {
  EntityMap entities;
  EdgeMap edges;
  void add(model::Entity e) { entities[e.Ref] = std::move(e); }
  void add(model::Edge g) { edges[g.Key()] = std::move(g); }
};

std::vector<std::string> refs(const model::ChangeSet& cs) {
  std::vector<std::string> out;
  for (const auto& e : cs.Upserts) out.push_back(e.Ref.String());
  return out;
}

const model::TimePoint t1{std::chrono::seconds(100)};
const model::TimePoint t2{std::chrono::seconds(200)};

TEST(Tracker, FirstCallSendsEverythingSorted) {
  View v;
  v.add(host("c"));
  v.add(host("a"));
  v.add(host("b"));
  v.add(edge("a", "c", "talks_to"));
  v.add(edge("a", "b", "talks_to"));
  v.add(edge("a", "b", "depends_on"));
  Tracker t;
  model::ChangeSet cs = t.Changes(v.entities, v.edges, t1);
  EXPECT_EQ(refs(cs), (std::vector<std::string>{"web/host/a", "web/host/b", "web/host/c"}));
  for (const auto& e : cs.Upserts) EXPECT_EQ(e.Seen, t1);
  ASSERT_EQ(cs.Edges.size(), 3u);
  EXPECT_EQ(cs.Edges[0].To.String() + " " + cs.Edges[0].Rel.String(), "web/host/b depends_on");
  EXPECT_EQ(cs.Edges[1].To.String() + " " + cs.Edges[1].Rel.String(), "web/host/b talks_to");
  EXPECT_EQ(cs.Edges[2].To.str(), "web/host/c");
  EXPECT_TRUE(cs.Removes.empty());
  EXPECT_TRUE(t.Changes(v.entities, v.edges, t2).Empty());
}

TEST(Tracker, WhatCountsAsAChange) {
  struct Case {
    const char* name;
    void (*change)(model::Entity&);
    bool sent;
  } cases[] = {
      {"attribute unit", [](model::Entity& e) { e.Attrs["cpu"] = model::Number(5).In("ratio"); }, true},
      {"attribute value", [](model::Entity& e) { e.Attrs["cpu"] = model::Number(6).In("percent"); }, true},
      {"list element", [](model::Entity& e) { e.Attrs["ips"] = model::List({model::String("a,b")}); }, true},
      {"name", [](model::Entity& e) { e.Name = "other"; }, true},
      {"status", [](model::Entity& e) { e.Status.Level = model::StatusLevel::Crit; }, true},
      {"reason", [](model::Entity& e) { e.Status.Reason = "why"; }, true},
      {"tag order", [](model::Entity& e) { e.Tags = {"y", "x"}; }, true},
      {"known place", [](model::Entity& e) { e.Place = {1, 2, true}; }, true},
      {"seen", [](model::Entity& e) { e.Seen = t2; }, false},
      {"kind", [](model::Entity& e) { e.Kind = "service"; }, false},
      {"source", [](model::Entity& e) { e.Source = "other"; }, false},
      {"unknown place moves", [](model::Entity& e) { e.Place = {5, 6, false}; }, false},
      {"place source", [](model::Entity& e) { e.Place.From = model::PlaceSource::Named; }, false},
  };
  for (const auto& tc : cases) {
    model::Entity e = host("a");
    e.Attrs["cpu"] = model::Number(5).In("percent");
    e.Attrs["ips"] = model::List({model::String("a"), model::String("b")});
    e.Tags = {"x", "y"};
    View v;
    v.add(e);
    Tracker t;
    t.Changes(v.entities, v.edges, t1);
    tc.change(v.entities.begin()->second);
    model::ChangeSet cs = t.Changes(v.entities, v.edges, t2);
    EXPECT_EQ(cs.Upserts.size(), tc.sent ? 1u : 0u) << tc.name;
  }
}

TEST(Tracker, AttributeOrderDoesNotMatter) {
  // Two maps with the same attributes built in opposite orders.
  model::Entity a = host("a"), b = host("a");
  for (int i = 0; i < 20; i++) a.Attrs["k" + std::to_string(i)] = model::Number(i);
  for (int i = 19; i >= 0; i--) b.Attrs["k" + std::to_string(i)] = model::Number(i);
  View v;
  v.add(a);
  Tracker t;
  t.Changes(v.entities, v.edges, t1);
  v.add(b);
  EXPECT_TRUE(t.Changes(v.entities, v.edges, t2).Empty());
}

TEST(Tracker, EdgesRemovalsAndReset) {
  View v;
  v.add(host("a"));
  v.add(host("b"));
  v.add(edge("a", "b", "talks_to", 10));
  Tracker t;
  t.Changes(v.entities, v.edges, t1);

  v.edges.begin()->second.Weight = 3;  // weight alone is not sent
  EXPECT_TRUE(t.Changes(v.entities, v.edges, t2).Empty());
  v.edges.begin()->second.Traffic.Rate = 11;
  EXPECT_EQ(t.Changes(v.entities, v.edges, t2).Edges.size(), 1u);

  model::Entity b = v.entities.at(host("b").Ref);
  v.entities.erase(b.Ref);
  v.edges.clear();
  model::ChangeSet gone = t.Changes(v.entities, v.edges, t2);
  EXPECT_EQ(gone.Removes, std::vector<model::EntityRef>{b.Ref});
  ASSERT_EQ(gone.RemoveEdges.size(), 1u);
  EXPECT_TRUE(t.Changes(v.entities, v.edges, t2).Empty());  // removed exactly once
  v.add(b);
  EXPECT_EQ(refs(t.Changes(v.entities, v.edges, t2)), std::vector<std::string>{"web/host/b"});

  t.Reset();
  View fresh;
  fresh.add(host("z"));
  model::ChangeSet again = t.Changes(fresh.entities, fresh.edges, t2);
  EXPECT_EQ(refs(again), std::vector<std::string>{"web/host/z"});
  EXPECT_TRUE(again.Removes.empty());
}

TEST(Tracker, PointerMaps) {
  model::Entity a = host("a");
  model::Edge g = edge("a", "a", "owns");
  Tracker t;
  model::ChangeSet cs = t.ChangesOf({{a.Ref, &a}}, {{g.Key(), &g}}, t1);
  EXPECT_EQ(refs(cs), std::vector<std::string>{"web/host/a"});
  EXPECT_EQ(cs.Edges.size(), 1u);
  EXPECT_TRUE(t.ChangesOf({{a.Ref, &a}}, {{g.Key(), &g}}, t2).Empty());
}

// Over pointers with the renewed set: an entity at its old address and not
// renewed is skipped without a digest; a renewed one is digested even at its
// old address (a freed entity's address reused), and a new address always.
TEST(Tracker, RenewedEntitiesAloneAreDigested) {
  model::Entity a = host("a"), b = host("b"), b2 = host("b", "bee");
  const std::unordered_set<const model::Entity*> none;
  Tracker t;
  EXPECT_EQ(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b}}, {}, t1, none).Upserts.size(), 2u);
  EXPECT_EQ(t.Digests(), 2u);

  EXPECT_TRUE(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b}}, {}, t2, none).Empty());
  EXPECT_EQ(t.Digests(), 2u);

  // Same address, rebuilt with other content.
  b.Name = "bravo";
  EXPECT_EQ(refs(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b}}, {}, t2, {&b})), std::vector<std::string>{"web/host/b"});
  EXPECT_EQ(t.Digests(), 3u);

  // Moved to another address: digested without being named renewed.
  EXPECT_EQ(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b2}}, {}, t2, none).Upserts[0].Name, "bee");
  // The same content at yet another address is no change.
  model::Entity b3 = b2;
  EXPECT_TRUE(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b3}}, {}, t2, none).Empty());
  EXPECT_EQ(t.Digests(), 5u);

  // Gone and back at the same address is sent again.
  EXPECT_EQ(t.ChangesOf({{b.Ref, &b3}}, {}, t2, none).Removes.size(), 1u);
  EXPECT_EQ(refs(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b3}}, {}, t2, none)), std::vector<std::string>{"web/host/a"});

  // After a reset everything is digested and sent.
  t.Reset();
  EXPECT_EQ(t.ChangesOf({{a.Ref, &a}, {b.Ref, &b3}}, {}, t2, none).Upserts.size(), 2u);
}

// Over named entries only: what is named is added, changed, kept or removed
// as a whole comparison would; what is not named is not looked at. A tracker
// that remembers nothing looks at everything.
TEST(Tracker, ChangesInLooksOnlyAtTheNamedEntries) {
  model::Entity a = host("a"), b = host("b"), c = host("c");
  model::Edge ab = edge("a", "b", "r", 1), bc = edge("b", "c", "r", 1);
  EntityPtrMap ents{{a.Ref, &a}, {b.Ref, &b}};
  EdgePtrMap edges{{ab.Key(), &ab}, {bc.Key(), &bc}};
  Tracker t;
  model::ChangeSet first = t.ChangesIn(ents, edges, t1, {}, {});
  EXPECT_EQ(refs(first), (std::vector<std::string>{"web/host/a", "web/host/b"}));
  EXPECT_EQ(first.Edges.size(), 2u);

  // a changes, b is gone, c is new, ab's rate changes and bc is gone; b is
  // named twice over (removed once).
  a.Name = "alpha";
  ents.erase(b.Ref);
  ents[c.Ref] = &c;
  ab.Traffic.Rate = 2;
  edges.erase(bc.Key());
  model::ChangeSet cs = t.ChangesIn(ents, edges, t2, {a.Ref, b.Ref, c.Ref}, {ab.Key(), bc.Key()});
  EXPECT_EQ(refs(cs), (std::vector<std::string>{"web/host/a", "web/host/c"}));
  for (const auto& e : cs.Upserts) EXPECT_EQ(e.Seen, t2);
  EXPECT_EQ(cs.Removes, std::vector<model::EntityRef>{b.Ref});
  ASSERT_EQ(cs.Edges.size(), 1u);
  EXPECT_EQ(cs.Edges[0].Traffic.Rate, 2);
  EXPECT_EQ(cs.RemoveEdges, std::vector<model::EdgeKey>{bc.Key()});
  // Named again unchanged, or not named at all: nothing.
  EXPECT_TRUE(t.ChangesIn(ents, edges, t2, {a.Ref, b.Ref, c.Ref}, {ab.Key(), bc.Key()}).Empty());
  c.Name = "charlie";
  EXPECT_TRUE(t.ChangesIn(ents, edges, t2, {a.Ref}, {}).Empty());
  EXPECT_EQ(refs(t.ChangesIn(ents, edges, t2, {c.Ref}, {})), std::vector<std::string>{"web/host/c"});

  t.Reset();
  EXPECT_EQ(t.ChangesIn(ents, edges, t2, {}, {}).Upserts.size(), 2u);
}

// Entities given up to the tracker give the same change sets as copied ones.
TEST(Tracker, EntitiesGivenUpAreSentAsCopiesWouldBe) {
  Tracker copied, moved;
  for (const char* name : {"one", "one", "two"}) {
    View v;
    v.add(host("a", name));
    v.add(host("b"));
    v.add(edge("a", "b", "r"));
    model::ChangeSet want = copied.Changes(v.entities, v.edges, t1);
    model::ChangeSet got = moved.Changes(std::move(v.entities), v.edges, t1);
    ASSERT_EQ(refs(got), refs(want));
    for (size_t i = 0; i < got.Upserts.size(); i++) EXPECT_EQ(got.Upserts[i].Name, want.Upserts[i].Name);
    EXPECT_EQ(got.Edges.size(), want.Edges.size());
  }
}

// A stop part-way through a large view, during the walk or the sort that
// follows it: nothing is sent and the tracker forgets what it had sent, so
// the next call lets everything through.
TEST(Tracker, AStopPartWaySendsNothingAndStartsOver) {
  std::vector<model::Entity> hosts;
  for (int i = 0; i < 20000; i++) hosts.push_back(host("h" + std::to_string(i)));
  EntityPtrMap view;
  for (const auto& e : hosts) view[e.Ref] = &e;
  const std::unordered_set<const model::Entity*> none;
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();

  Tracker t;
  EXPECT_TRUE(t.ChangesOf(view, {}, t1, none, ended).Empty());
  model::ChangeSet all = t.ChangesOf(view, {}, t1, none);
  ASSERT_EQ(all.Upserts.size(), hosts.size());
  EXPECT_TRUE(std::is_sorted(all.Upserts.begin(), all.Upserts.end(),
                             [](const auto& a, const auto& b) { return a.Ref.str() < b.Ref.str(); }));
  EXPECT_TRUE(t.ChangesOf(view, {}, t2, none).Empty());

  // Fewer entities than the walk looks at its context after: the sort of
  // what changed sees the stop.
  EntityPtrMap few;
  for (int i = 0; i < 3000; i++) few[hosts[i].Ref] = &hosts[i];
  Tracker u;
  EXPECT_TRUE(u.ChangesOf(few, {}, t1, none, ended).Empty());
  EXPECT_EQ(u.ChangesOf(few, {}, t1, none).Upserts.size(), few.size());

  EXPECT_TRUE(t.ChangesOf(view, {}, t2, none, ended).Empty());
  EXPECT_EQ(t.ChangesOf(view, {}, t2, none).Upserts.size(), hosts.size());
}

TEST(Tracker, CompareEdgeKeys) {
  model::EdgeKey a{"x/h/a", "x/h/b", "r"}, b{"x/h/a", "x/h/b", "s"}, c{"x/h/a", "x/h/c", "a"};
  EXPECT_EQ(CompareEdgeKeys(a, b), -1);
  EXPECT_EQ(CompareEdgeKeys(b, c), -1);
  EXPECT_EQ(CompareEdgeKeys(c, a), 1);
  EXPECT_EQ(CompareEdgeKeys(a, a), 0);
}

}  // namespace
}  // namespace vantrel::module
