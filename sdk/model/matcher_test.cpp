/*
 * Checks lookups against small in-memory stores: first a table of texts run through one matcher,
 * with exclusion by predicate, then a matcher that outlives a change to its store. Expected refs
 * are compared as strings and failures by error identity.
 */
#include "sdk/model/matcher.h"

#include <gtest/gtest.h>

#include "sdk/model/store.h"

namespace vantrel::model {
namespace {

// Kind and source are derived from the ref text, so "q/host/x" and "r/host/y" share a kind but
// differ in module.
Entity matcherEnt(const std::string& ref, const std::string& name, AttrMap attrs = {}) {
  Entity e;
  e.Ref = ref;
  e.Kind = EntityRef(ref).Kind();
  e.Source = EntityRef(ref).Module();
  e.Name = name;
  e.Attrs = std::move(attrs);
  return e;
}

TEST(Matcher, FindsTheOneEntityATextNames) {
  auto st = NewStore(StoreOptions{.Identity = DefaultIdentityRules()});
  auto [snap, err] = st->Apply(ChangeSet{.Upserts = {
      matcherEnt("p/host/h1", "DB-07"),
      matcherEnt("p/host/i-42", "web"),
      matcherEnt("p/host/h3", "alpha", {{"address", String("10.0.0.5:9100")}, {"tag", String("")}}),
      matcherEnt("q/host/x", "shared"),
      matcherEnt("r/host/y", "shared"),
      matcherEnt("p/host/t1", "twin"),
      matcherEnt("p/host/t2", "twin"),
      matcherEnt("q/node/n1", "DB-07"),
      matcherEnt("p/pod/p1", "lonely", {{"pin", String("7")}}),
      matcherEnt("p/host/lo", "box", {{"ip", String("127.0.0.1")}}),
  }});
  ASSERT_TRUE(err.ok()) << err.Text();
  auto rules = DefaultIdentityRules();
  // Added for hosts, while the entity carrying a pin is a pod: asking for pod "7" must therefore
  // find nothing.
  rules.push_back(IdentityRule{"pins", "attribute", {"host"}, {"pin"}});
  Matcher m = NewMatcher(snap, rules);
  struct Case {
    const char* kind;
    const char* text;
    const char* want;  // empty: want err
    const base::Error* err;
  };
  // "shared" is held by modules q and r and resolves to the smaller ref, whereas both "twin" hosts
  // come from module p and stay ambiguous. Address h3 is stored with port 9100 yet is found by the
  // bare address and by its padded IPv6-mapped form.
  const Case cases[] = {
      {"host", "db-07.corp.example.com:22", "p/host/h1", nullptr},
      {"host", "DB-07", "p/host/h1", nullptr},
      {"host", "i-42", "p/host/i-42", nullptr},
      {"host", "10.0.0.5", "p/host/h3", nullptr},
      {"host", " ::ffff:10.0.0.5 ", "p/host/h3", nullptr},
      {"host", "127.0.0.1", "", &ErrNoEntity},
      {"host", "shared", "q/host/x", nullptr},
      {"host", "twin", "", &ErrNotSame},
      {"node", "db-07", "q/node/n1", nullptr},
      {"node", "alpha", "", &ErrNoEntity},
      {"host", "", "", &ErrNoEntity},
      {"service", "db-07", "", &ErrNoEntity},
      {"pod", "7", "", &ErrNoEntity},
      {"pod", "lonely", "p/pod/p1", nullptr},
  };
  for (const Case& c : cases) {
    auto r = m.Match(Kind(c.kind), c.text);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.kind << " " << c.text;
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << c.kind << " " << c.text << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r.has_value()) << c.kind << " " << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->str(), c.want) << c.kind << " " << c.text;
    }
  }
  // Without q/host/x the answer moves to the other holder of the name.
  auto skipX = [](const EntityRef& r) { return r == EntityRef("q/host/x"); };
  EXPECT_EQ(m.MatchExcept(Kind("host"), "shared", skipX)->str(), "r/host/y");
  auto skipAll = [](const EntityRef&) { return true; };
  EXPECT_TRUE(base::Is(m.MatchExcept(Kind("host"), "DB-07", skipAll).error(), ErrNoEntity));
  EXPECT_EQ(ErrNoEntity.Text(), "no entity in the world");
  EXPECT_EQ(ErrNotSame.Text(), "several entities that are not the same");
  // The extra rule went into the local list, so the store still reports its own four.
  EXPECT_EQ(st->IdentityRules().size(), 4u);
}

TEST(Matcher, AnswersForItsOwnSnapshot) {
  auto st = NewStore();
  auto [s1, e1] = st->Apply(ChangeSet{.Upserts = {matcherEnt("p/host/a", "one")}});
  Matcher m(s1, {});
  // This miss also builds the host index, before the second entity exists.
  EXPECT_TRUE(base::Is(m.Match(Kind("host"), "two").error(), ErrNoEntity));
  st->Apply(ChangeSet{.Upserts = {matcherEnt("p/host/b", "two")}});
  // The matcher still holds s1, so the later commit stays invisible; a new matcher on the current
  // snapshot sees it.
  EXPECT_TRUE(base::Is(m.Match(Kind("host"), "two").error(), ErrNoEntity));
  EXPECT_EQ(Matcher(st->Current(), {}).Match(Kind("host"), "two")->str(), "p/host/b");
  EXPECT_TRUE(st->IdentityRules().empty());
}

}  // namespace
}  // namespace vantrel::model
