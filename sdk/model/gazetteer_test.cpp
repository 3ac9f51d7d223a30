/*
 * Tests the gazetteer alone first, then through a store that uses it to place entities. The first
 * test covers attribute order, case folding and the reverse lookup by coordinates. The second
 * follows one set of entities through successive commits, so each step depends on the edges and
 * attributes left by the steps before it. It checks which source of a place wins and what happens
 * to members when their group's place changes.
 */
#include "sdk/model/gazetteer.h"

#include <gtest/gtest.h>

#include "sdk/model/store.h"

namespace vantrel::model {
namespace {

// Marked as a module's place. The gazetteer replaces that source with Named, which the lookup test
// checks.
Place at(float lat, float lon) { return Place{lat, lon, true, PlaceSource::Module}; }

// Frankfurt and fra share one point on purpose, to test which name NameAt returns.
std::shared_ptr<const Gazetteer> gz(std::vector<std::string> attrs = {}) {
  return NewGazetteer(std::move(attrs), {{"eu-west-1", at(53.3f, -6.2f)},
                                         {"Frankfurt", at(50.1f, 8.7f)},
                                         {"fra", at(50.1f, 8.7f)},
                                         {"ǆungla", at(1, 2)}});
}

// Kind, source and name are all taken from the ref; the place stays unset unless a test fills it
// in.
Entity gazEnt(const std::string& ref, AttrMap attrs = {}) {
  Entity e;
  e.Ref = ref;
  e.Kind = EntityRef(ref).Kind();
  e.Source = EntityRef(ref).Module();
  e.Name = EntityRef(ref).Native();
  e.Attrs = std::move(attrs);
  return e;
}

TEST(Gazetteer, LookupByAttribute) {
  auto g = gz();
  auto zr = gz({"zone", "region"});
  struct Case {
    const char* name;
    const Gazetteer* g;
    AttrMap attrs;
    float lat;  // 0: not placed
  };
  const Case cases[] = {
      {"case ignored", g.get(), {{"region", String("EU-West-1")}}, 53.3f},
      {"trailing space", g.get(), {{"region", String("eu-west-1 ")}}, 0},
      {"title-case letter lowered", g.get(), {{"region", String("ǅungla")}}, 1},
      {"zone after region by default", g.get(), {{"zone", String("fra")}, {"region", String("eu-west-1")}}, 53.3f},
      {"zone first when configured", zr.get(), {{"zone", String("fra")}, {"region", String("eu-west-1")}}, 50.1f},
      {"zone misses, region hits", zr.get(), {{"zone", String("nowhere")}, {"region", String("eu-west-1")}}, 53.3f},
      {"a list is not a name", g.get(), {{"region", List(ValueList{String("eu-west-1")})}}, 0},
      {"a number is not a name", g.get(), {{"city", Number(5)}}, 0},
  };
  for (const Case& c : cases) {
    auto [p, ok] = c.g->Lookup(gazEnt("p/host/a", c.attrs));
    // Zero can stand for "not placed" because no configured place has latitude 0.
    EXPECT_EQ(ok, c.lat != 0) << c.name;
    EXPECT_EQ(p.Lat, c.lat) << c.name;
    if (ok) {
      EXPECT_EQ(p.From, PlaceSource::Named) << c.name;
    }
  }
  auto [f, found] = g->Find("EU-WEST-1");
  EXPECT_TRUE(found);
  EXPECT_EQ(f.Name, "eu-west-1");
  EXPECT_EQ(g->Find("frankfurt").first.Name, "Frankfurt");
  EXPECT_FALSE(g->Find("paris").second);
  EXPECT_EQ(g->NameAt(at(50.1f, 8.7f)).first, "Frankfurt");  // the smaller spelling by bytes
  EXPECT_FALSE(g->NameAt(Place{}).second);
  // The entry already in out stays in front although it would sort after the others. In the sorted
  // part, upper case precedes lower case and the multi-byte letter comes last.
  EXPECT_EQ(g->Names({"zz"}), (std::vector<std::string>{"zz", "Frankfurt", "eu-west-1", "fra", "ǆungla"}));
  EXPECT_EQ(gz()->Attrs(), (std::vector<std::string>{"region", "zone", "city"}));
}

TEST(Places, StorePlacesByOwnNameAndMembership) {
  auto st = NewStore(StoreOptions{.Places = gz()});
  Entity mod = gazEnt("p/host/m", {{"region", String("fra")}});
  mod.Place = at(10, 20);
  Entity faked = gazEnt("p/host/f", {{"region", String("fra")}});
  // A place that arrives marked as Membership is not kept as the entity's own, so this one is
  // expected to be placed by its region instead.
  faked.Place = Place{1, 1, true, PlaceSource::Membership};
  Entity node = gazEnt("p/node/n", {{"region", String("eu-west-1")}});
  Entity group2 = gazEnt("p/node/g", {{"region", String("fra")}});
  Entity pod = gazEnt("p/pod/x");
  Entity sub = gazEnt("p/pod/y");
  // The pod belongs to two groups with different places, and sub belongs to the pod, which has
  // only a membership place itself.
  auto [s1, e1] = st->Apply(ChangeSet{
      .Upserts = {mod, faked, node, group2, pod, sub},
      .Edges = {Edge{.From = pod.Ref, .To = node.Ref, .Rel = "member_of", .Source = "p"},
                Edge{.From = pod.Ref, .To = group2.Ref, .Rel = "member_of", .Source = "p"},
                Edge{.From = sub.Ref, .To = pod.Ref, .Rel = "member_of", .Source = "p"}}});
  ASSERT_TRUE(e1.ok()) << e1.Text();
  EXPECT_EQ(s1->Entity(mod.Ref)->Place.Lat, 10);
  EXPECT_EQ(s1->Entity(faked.Ref)->Place.Lat, 50.1f);
  EXPECT_EQ(s1->Entity(faked.Ref)->Place.From, PlaceSource::Named);
  const Place& pp = s1->Entity(pod.Ref)->Place;
  EXPECT_TRUE(pp.Known);
  EXPECT_EQ(pp.Lat, 53.3f);  // the first member_of edge wins
  EXPECT_EQ(pp.From, PlaceSource::Membership);
  EXPECT_FALSE(s1->Entity(sub.Ref)->Place.Known);  // membership does not chain

  // Sent again without a place: the membership place stays, nothing written.
  auto [s2, e2] = st->Apply(ChangeSet{.Upserts = {pod}});
  EXPECT_EQ(s2->Entity(pod.Ref)->Place.Lat, 53.3f);
  EXPECT_TRUE(s2->Diff().Changed.empty());

  // The group moves: its member moves in the same commit.
  node.Attrs["region"] = String("ǆungla");
  auto [s3, e3] = st->Apply(ChangeSet{.Upserts = {node}});
  EXPECT_EQ(s3->Entity(pod.Ref)->Place.Lat, 1);
  // The pod is listed as changed although only the node was sent, because its place came from the
  // node.
  EXPECT_EQ(s3->Diff().Changed, (std::vector<EntityRef>{node.Ref, pod.Ref}));

  // The first membership goes: the next one places it.
  auto [s4, e4] = st->Apply(ChangeSet{.RemoveEdges = {EdgeKey{pod.Ref, node.Ref, Relation("member_of")}}});
  EXPECT_EQ(s4->Entity(pod.Ref)->Place.Lat, 50.1f);

  // A gazetteer without fra: named places and the membership go, module places stay.
  auto s5 = st->SetPlaces(NewGazetteer({}, {{"eu-west-1", at(53.3f, -6.2f)}}));
  EXPECT_EQ(s5, st->Current());
  // Replacing the gazetteer is a commit of its own: the version goes up by one and the result is
  // the current snapshot.
  EXPECT_EQ(s5->Version(), s4->Version() + 1);
  EXPECT_FALSE(s5->Entity(group2.Ref)->Place.Known);
  EXPECT_FALSE(s5->Entity(pod.Ref)->Place.Known);
  EXPECT_FALSE(s5->Entity(faked.Ref)->Place.Known);
  EXPECT_EQ(s5->Entity(mod.Ref)->Place.Lat, 10);
  // The new gazetteer knows eu-west-1, but the node's region was changed to another name above, so
  // it is no longer placed.
  EXPECT_FALSE(s5->Entity(node.Ref)->Place.Known);

  auto s6 = st->SetPlaces(gz());
  // The edge to the node was removed earlier, so the pod gets its place from the second group,
  // whose region is known again.
  EXPECT_EQ(s6->Entity(pod.Ref)->Place.Lat, 50.1f);
  auto s7 = st->SetPlaces(nullptr);
  // Without a gazetteer the groups have no place to pass on; only the module's own place survives.
  EXPECT_FALSE(s7->Entity(pod.Ref)->Place.Known);
  EXPECT_FALSE(s7->Entity(node.Ref)->Place.Known);
  EXPECT_EQ(s7->Entity(mod.Ref)->Place.Lat, 10);
}

}  // namespace
}  // namespace vantrel::model
