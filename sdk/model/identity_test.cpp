/*
 * Drives the identity index through the store: each test applies change sets and reads the same_as
 * edges of the snapshot that comes back. The first tests state the expected edges by hand, for
 * linking, for values that come and go, and for edges sent by modules. The last two feed long
 * pseudo-random streams and compare every snapshot with a plain pairwise linker that keeps no
 * state. A key or link left behind by an earlier commit therefore shows up as a difference in some
 * later round.
 */
#include "sdk/model/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "sdk/model/store.h"

namespace vantrel::model {
namespace {

// Builds the ref from the same source and kind as the fields. The index relies on this for the
// source: rekey returns early on equal keys without updating the source stored in members_.
// Another kind with the same id is a different entity.
Entity host(const std::string& src, const std::string& id, const std::string& name, const char* kind = "host") {
  Entity e;
  e.Ref = src + "/" + kind + "/" + id;
  e.Kind = kind;
  e.Source = src;
  e.Name = name;
  return e;
}

// Gives each edge as "From To" in a sorted set, so the order in which the snapshot visits edges
// does not matter. The source filter tells links made by the index from edges a module sent.
std::set<std::string> sameAs(const Snapshot& s, const char* source = "identity") {
  std::set<std::string> out;
  s.Edges([&](const Edge& e) {
    if (e.Rel == "same_as" && e.Source == source) out.insert(e.From.String() + " " + e.To.String());
  });
  return out;
}

std::shared_ptr<Store> identityStore() { return NewStore(StoreOptions{.Identity = DefaultIdentityRules()}); }

using Pairs = std::set<std::string>;

TEST(IdentityLinks, RulesDecideWhoLinks) {
  struct Case {
    const char* name;
    std::vector<Entity> ents;
    Pairs want;
  };
  // Takes and returns the entity by value, so that calls can be nested inside the table.
  auto with = [](Entity e, const char* k, Value v) {
    e.Attrs[k] = std::move(v);
    return e;
  };
  const Case cases[] = {
      {"host names in any spelling",
       {host("q", "x", "DB-07.corp.example.com."), host("p", "y", "db-07")},
       {"p/host/y q/host/x"}},
      {"one module instance never links itself", {host("p", "x", "db-07"), host("p", "y", "DB-07")}, {}},
      {"address with port meets ip under the ip rule",
       {with(host("p", "a", "alpha"), "address", String("10.0.0.5:9100")),
        with(host("q", "b", "beta", "node"), "ip", String("10.0.0.5"))},
       {"p/host/a q/node/b"}},
      {"same text under two rules does not link",
       {with(host("p", "a", "alpha"), "cloud.instance_id", String("db-07")), host("q", "b", "db-07")},
       {}},
      {"excluded addresses and localhost give no keys",
       {with(host("p", "a", "localhost:80"), "ip", String("127.0.0.1")),
        with(host("q", "b", "localhost"), "ip", String("127.0.0.1"))},
       {}},
      {"pods get no host values", {host("p", "a", "db-07", "pod"), host("q", "b", "db-07", "pod")}, {}},
      {"three instances give three edges",
       {host("p", "a", "db-07"), host("q", "b", "db-07"), host("r", "c", "db-07")},
       {"p/host/a q/host/b", "p/host/a r/host/c", "q/host/b r/host/c"}},
  };
  for (const Case& c : cases) {
    // A new store for each case, since several cases reuse the same refs.
    auto st = identityStore();
    auto [snap, err] = st->Apply(ChangeSet{.Upserts = c.ents});
    EXPECT_TRUE(err.ok()) << c.name;
    EXPECT_EQ(sameAs(*snap), c.want) << c.name;
    const Edge* e = nullptr;
    if (!c.want.empty()) {
      std::string first = *c.want.begin();
      size_t sp = first.find(' ');
      // The ends are passed in reverse on purpose: the key must be the same whichever end asks.
      e = snap->Edge(sameAsKey(EntityRef(first.substr(sp + 1)), EntityRef(first.substr(0, sp))));
      ASSERT_NE(e, nullptr) << c.name;
      // link fills in only the ends, the relation and the source; the rest stays at its defaults.
      EXPECT_EQ(e->Weight, 0);
      EXPECT_TRUE(e->Attrs.empty());
      EXPECT_FALSE(e->Traffic.Known());
      // The group counts the entity itself: two for a single edge, three when three entities share
      // a value.
      EXPECT_EQ(snap->SameAs(e->From).size(), std::min<size_t>(c.ents.size(), 3)) << c.name;
    }
  }
}

TEST(IdentityLinks, LinksFollowTheValues) {
  auto st = identityStore();
  Entity a = host("p", "a", "alpha"), b = host("q", "b", "beta"), c = host("r", "c", "gamma");
  a.Attrs["ip"] = List(ValueList{String("10.0.0.5"), String("10.0.0.6")});
  b.Attrs["address"] = String("10.0.0.6");
  st->Apply(ChangeSet{.Upserts = {a}});
  // Only b is touched here; its turn in reconcile finds a through the index and links both ends.
  auto [s1, e1] = st->Apply(ChangeSet{.Upserts = {b}});
  EXPECT_EQ(sameAs(*s1), Pairs{"p/host/a q/host/b"});

  // An unchanged resend touches nothing and keeps the edge.
  auto [s2, e2] = st->Apply(ChangeSet{.Upserts = {a, b}});
  EXPECT_EQ(sameAs(*s2), Pairs{"p/host/a q/host/b"});
  EXPECT_TRUE(s2->Diff().EdgesAdded.empty() && s2->Diff().EdgesRemoved.empty());

  // The shared value goes: the edge goes in the same commit.
  b.Attrs["address"] = String("10.0.0.7");
  auto [s3, e3] = st->Apply(ChangeSet{.Upserts = {b}});
  EXPECT_TRUE(sameAs(*s3).empty());
  EXPECT_EQ(s3->Diff().EdgesRemoved.size(), 1u);

  // Back again, then one end removed.
  b.Attrs["address"] = String("10.0.0.5");
  c.Attrs["address"] = String("10.0.0.5");
  auto [s4, e4] = st->Apply(ChangeSet{.Upserts = {b, c}});
  EXPECT_EQ(sameAs(*s4), (Pairs{"p/host/a q/host/b", "p/host/a r/host/c", "q/host/b r/host/c"}));
  // A removed entity has no record, so it wants no peers and loses every link it had, while the
  // link between b and c stays.
  auto [s5, e5] = st->Apply(ChangeSet{.Removes = {a.Ref}});
  EXPECT_EQ(sameAs(*s5), Pairs{"q/host/b r/host/c"});
  auto [s6, e6] = st->Apply(ChangeSet{.Removes = {c.Ref}});
  EXPECT_TRUE(sameAs(*s6).empty());
  EXPECT_EQ(s6->EdgeLen(), 0);
}

// Changes that leave an entity's identity values alone: its links stay,
// also when the entity leaves and comes back in one set (which drops its
// edges) and when an unlinked entity gains a peer through the other end.
TEST(IdentityLinks, UnchangedValuesKeepTheirLinks) {
  auto st = identityStore();
  Entity a = host("p", "a", "db-07"), b = host("q", "b", "db-07"), c = host("r", "c", "web");
  st->Apply(ChangeSet{.Upserts = {a, b, c}});

  // No rule reads cpu, so a keeps its keys without being re-keyed.
  a.Attrs["cpu"] = Number(0.5);
  auto [s1, e1] = st->Apply(ChangeSet{.Upserts = {a}});
  EXPECT_EQ(sameAs(*s1), Pairs{"p/host/a q/host/b"});

  // The keys stay the same, but the edge is gone from the next state. As linked_ still names b,
  // reconcile does not skip a, and link adds the edge again.
  auto [s2, e2] = st->Apply(ChangeSet{.Removes = {a.Ref}, .Upserts = {a}});
  EXPECT_EQ(sameAs(*s2), Pairs{"p/host/a q/host/b"});
  EXPECT_EQ(s2->EdgeLen(), 1);

  // c gets the shared name while b changes only cpu and a is not in the set at all, so c's turn
  // has to make both new links.
  c.Name = "db-07";
  b.Attrs["cpu"] = Number(0.7);
  auto [s3, e3] = st->Apply(ChangeSet{.Upserts = {b, c}});
  EXPECT_EQ(sameAs(*s3), (Pairs{"p/host/a q/host/b", "p/host/a r/host/c", "q/host/b r/host/c"}));
}

TEST(IdentityLinks, ModuleEdgeUnderTheSameKeyIsKept) {
  auto st = identityStore();
  Entity a = host("p", "a", "db-07"), b = host("q", "b", "db-07");
  // Takes the very key the index would use for this pair. link finds an edge there and adds none,
  // which is why the edge count below stays at one.
  Edge own{.From = a.Ref, .To = b.Ref, .Rel = "same_as", .Weight = 2, .Source = "p"};
  auto [s1, e1] = st->Apply(ChangeSet{.Upserts = {a, b}, .Edges = {own}});
  EXPECT_TRUE(e1.ok());
  EXPECT_TRUE(sameAs(*s1).empty());
  EXPECT_EQ(sameAs(*s1, "p"), Pairs{"p/host/a q/host/b"});
  EXPECT_EQ(s1->EdgeLen(), 1);

  // The names part, but unlink removes an edge only when its source is the identity index, so the
  // module's edge survives.
  b.Name = "db-08";
  auto [s2, e2] = st->Apply(ChangeSet{.Upserts = {b}});
  EXPECT_EQ(sameAs(*s2, "p"), Pairs{"p/host/a q/host/b"});
  EXPECT_EQ(s2->EdgeLen(), 1);
}

TEST(IdentityLinks, NoRulesNoLinksButModuleEdgesStillGroup) {
  auto st = NewStore();
  Entity a = host("p", "a", "db-07"), b = host("q", "b", "db-07");
  auto [s1, e1] = st->Apply(ChangeSet{.Upserts = {a, b}});
  EXPECT_EQ(s1->EdgeLen(), 0);
  auto [s2, e2] = st->Apply(ChangeSet{.Edges = {Edge{.From = b.Ref, .To = a.Ref, .Rel = "same_as", .Source = "q"}}});
  // The edge was sent from b to a, and a's group still holds both.
  EXPECT_EQ(s2->SameAs(a.Ref).size(), 2u);
}

// The links a full pairwise comparison gives for a snapshot.
Pairs naiveLinks(const Snapshot& s, const std::vector<IdentityRule>& rules) {
  std::vector<const Entity*> all;
  std::vector<std::vector<std::vector<std::string>>> vals;
  s.Entities([&](const Entity& e) {
    // vals runs parallel to all: vals[i][r] holds the values of entity i under rule r.
    all.push_back(&e);
    vals.emplace_back();
    for (const IdentityRule& r : rules) vals.back().push_back(r.values(e));
  });
  Pairs out;
  for (size_t i = 0; i < all.size(); i++) {
    for (size_t j = i + 1; j < all.size(); j++) {
      const Entity& a = *all[i];
      const Entity& b = *all[j];
      if (a.Source == b.Source) continue;
      bool shared = false;
      // Compares values only under the same rule, as the rule index in idKey does.
      for (size_t r = 0; r < rules.size(); r++) {
        for (const auto& v : vals[i][r]) {
          shared = shared || std::count(vals[j][r].begin(), vals[j][r].end(), v) > 0;
        }
      }
      if (!shared) continue;
      // Using the same key function gives the same order of ends as the store, whatever order the
      // entities were visited in.
      EdgeKey k = sameAsKey(a.Ref, b.Ref);
      out.insert(k.From.String() + " " + k.To.String());
    }
  }
  return out;
}

TEST(IdentityLinks, MatchesNaiveLinkerOverRandomStream) {
  const auto rules = DefaultIdentityRules();
  auto st = NewStore(StoreOptions{.Identity = rules});
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* srcs[] = {"p", "q", "r"};
  const char* kinds[] = {"host", "node", "pod"};
  const char* names[] = {"db-07", "DB-07.example.com", "web", "localhost", "10.0.0.5", "web.:80"};
  const char* addrs[] = {"10.0.0.5", "10.0.0.5:22", "10.0.0.6", "::ffff:10.0.0.6", "127.0.0.1", "web"};
  const char* attrKeys[] = {"address", "ip", "hostname", "cloud.instance_id", "local.pid"};
  size_t linked = 0;
  for (int round = 0; round < 300; round++) {
    ChangeSet cs;
    int n = 1 + static_cast<int>(pick(4));
    for (int k = 0; k < n; k++) {
      std::string src = srcs[pick(3)];
      // Three sources, three kinds and six ids make 54 refs, few enough that later rounds often
      // replace or remove an entity sent before.
      std::string id = std::to_string(pick(6));
      const char* kind = kinds[pick(3)];
      if (pick(5) == 0) {
        // The ref may be one the store does not hold; the set must still apply without error.
        cs.Removes.push_back(EntityRef(src + "/" + kind + "/" + id));
        continue;
      }
      Entity e = host(src, id, names[pick(6)], kind);
      int attrs = static_cast<int>(pick(3));
      for (int a = 0; a < attrs; a++) {
        const char* key = attrKeys[pick(5)];
        if (pick(3) == 0) {
          e.Attrs[key] = List(ValueList{String(addrs[pick(6)]), String(addrs[pick(6)])});
        } else if (pick(4) == 0) {
          e.Attrs[key] = Number(static_cast<double>(pick(3)));
        } else {
          e.Attrs[key] = String(addrs[pick(6)]);
        }
      }
      cs.Upserts.push_back(std::move(e));
    }
    auto [snap, err] = st->Apply(std::move(cs));
    ASSERT_TRUE(err.ok()) << err.Text();
    ASSERT_EQ(sameAs(*snap), naiveLinks(*snap, rules)) << "round " << round;
    // No edges are sent in this stream, so every edge in the snapshot must be an identity link.
    ASSERT_EQ(sameAs(*snap).size(), static_cast<size_t>(snap->EdgeLen())) << "round " << round;
    linked += snap->Diff().EdgesAdded.size();
  }
  EXPECT_GT(linked, 50u);  // the stream does exercise linking
}

// Records that change one field at a time, often one no rule reads: the
// links must follow every change of a field a rule does read.
TEST(IdentityLinks, MatchesNaiveLinkerWhenRecordsChangeOneField) {
  const auto rules = DefaultIdentityRules();
  auto st = NewStore(StoreOptions{.Identity = rules});
  std::mt19937 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* srcs[] = {"p", "q", "r"};
  const char* kinds[] = {"host", "node", "pod"};
  const char* names[] = {"db-07", "DB-07", "web", "10.0.0.5"};
  const char* texts[] = {"10.0.0.5", "10.0.0.6:22", "db-07", "i-1"};
  const char* keys[] = {"address", "ip", "hostname", "instance", "cloud.instance_id", "local.pid", "cpu", "zone"};
  // Mirrors the last record sent for each ref, so that the next upsert can start from it and
  // differ in one field.
  std::map<std::string, Entity> live;
  size_t linked = 0;
  for (int round = 0; round < 400; round++) {
    ChangeSet cs;
    int n = 1 + static_cast<int>(pick(3));
    for (int k = 0; k < n; k++) {
      Entity e = host(srcs[pick(3)], std::to_string(pick(3)), names[0], kinds[pick(3)]);
      // The new entity serves only to form the ref when a live record exists.
      if (auto it = live.find(e.Ref.String()); it != live.end()) e = it->second;
      switch (pick(8)) {
        case 0:
          cs.Removes.push_back(e.Ref);
          live.erase(e.Ref.String());
          // Goes on with the outer loop, skipping the upsert after the switch.
          continue;
        case 1:
          e.Name = names[pick(4)];
          break;
        case 2:
          // The key may be absent; the record is then sent again unchanged, which must keep its
          // links.
          e.Attrs.erase(keys[pick(8)]);
          break;
        case 3:
          e.Attrs[keys[pick(8)]] = Number(static_cast<double>(pick(2)));
          break;
        default:
          // Mostly a field no rule reads, as modules send them.
          e.Attrs[pick(2) ? "cpu" : keys[pick(8)]] = pick(2) ? Number(double(round)) : String(texts[pick(4)]);
      }
      // Copied before the move below empties e.
      live[e.Ref.String()] = e;
      cs.Upserts.push_back(std::move(e));
    }
    auto [snap, err] = st->Apply(std::move(cs));
    ASSERT_TRUE(err.ok()) << err.Text();
    ASSERT_EQ(sameAs(*snap), naiveLinks(*snap, rules)) << "round " << round;
    linked += snap->Diff().EdgesAdded.size() + snap->Diff().EdgesRemoved.size();
  }
  // Guards against a stream that hardly ever links, where both sides would agree on empty sets.
  EXPECT_GT(linked, 50u);
}

}  // namespace
}  // namespace vantrel::model
