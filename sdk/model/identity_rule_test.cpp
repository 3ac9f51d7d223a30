/*
 * Checks the identity rules by calling them directly on hand-built texts and entities, without a
 * store. The tests go from a rule's own validity, through the normal form of one text, to the
 * values a whole entity gives. The last one covers the comparison that lets reconcile skip
 * re-keying: a wrong "same" there would leave old keys in the index, while a needless "different"
 * only costs computing them again.
 */
#include "sdk/model/identity_rule.h"

#include <gtest/gtest.h>

#include <functional>

#include "sdk/model/record.h"

namespace vantrel::model {
namespace {

TEST(IdentityRule, DefaultsAreValidAndFresh) {
  auto rules = DefaultIdentityRules();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Name, "hostname");
  EXPECT_EQ(rules[1].Keys, (std::vector<std::string>{"name", "ip", "instance", "address"}));
  EXPECT_TRUE(rules[2].Kinds.empty());
  EXPECT_EQ(rules[3].Keys, std::vector<std::string>{"local.pid"});
  for (const auto& r : rules) EXPECT_TRUE(r.Validate().ok()) << r.Name;
  // The list comes back by value, so a change to one copy must not show in the next call's.
  rules[0].Name = "changed";
  EXPECT_EQ(DefaultIdentityRules()[0].Name, "hostname");
}

TEST(IdentityRule, ValidateGathersEveryProblemInOrder) {
  // Breaks all four checks at once; "host" is a valid kind and adds no line of its own.
  IdentityRule bad{"", "mac", {"host", "Bad"}, {}};
  base::Error err = bad.Validate();
  // Validate checks name, match, keys and then kinds, and joins what it gathers, so this text pins
  // the order too.
  EXPECT_EQ(err.Text(),
            "identity rule needs a name\n"
            "identity rule \"\": match \"mac\" (want hostname, ip or attribute)\n"
            "identity rule \"\" needs keys\n"
            "invalid vocabulary term: kind \"Bad\" (want lowercase letters, digits, '-', '_')");
  EXPECT_TRUE(base::Is(err, ErrInvalidTerm));

  IdentityRule empty{"x", "", {}, {"k"}};
  EXPECT_EQ(empty.Validate().Text(), "identity rule \"x\": match \"\" (want hostname, ip or attribute)");
  // Match is compared exactly, in appendNormal as well, where "IP" would select no branch and give
  // no values.
  IdentityRule caseMatters{"x", "IP", {}, {"k"}};
  EXPECT_FALSE(caseMatters.Validate().ok());
}

TEST(IdentityRule, NormalForms) {
  struct Case {
    const char* in;
    const char* host;
    const char* ip;
  };
  const Case cases[] = {
      {"db-07", "db-07", ""},
      {"DB-07.corp.example.com.", "db-07", ""},
      {"DB-07:8080", "db-07", ""},
      {"  db-07.  ", "db-07", ""},
      {"db-07..", "db-07", ""},
      {"[db-07]", "db-07", ""},
      {"localhost", "", ""},
      {"localhost:9090", "", ""},
      {"LOCALHOST.localdomain", "", ""},
      {"10.0.0.5", "", "10.0.0.5"},
      {"10.0.0.5:9100", "", "10.0.0.5"},
      {" 10.0.0.5 ", "", "10.0.0.5"},
      {"::ffff:10.0.0.5", "", "10.0.0.5"},
      {"2001:DB8:0:0:0:0:0:1", "", "2001:db8::1"},
      {"[2001:db8::1]:443", "", "2001:db8::1"},
      {"2001:db8::1%eth0", "", "2001:db8::1"},
      {"127.0.0.1", "", ""},
      {"::1", "", ""},
      {"0.0.0.0", "", ""},
      {"::", "", ""},
      {"169.254.1.1", "", ""},
      {"fe80::1%eth0", "", ""},
      {"239.1.1.1", "", ""},
      {"ff02::1", "", ""},
      {"10.0.0.256", "10", ""},
      {"", "", ""},
      {"   ", "", ""},
      {"ÉCLAIR.example", "éclair", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalHostname(c.in), c.host) << c.in;
    EXPECT_EQ(normalIP(c.in), c.ip) << c.in;
  }
}

TEST(IdentityRule, ValuesFlattenAttributesAndFilterKinds) {
  auto rules = DefaultIdentityRules();
  Entity e;
  e.Ref = "p/host/a";
  e.Kind = "host";
  e.Name = "DB-07.example.com";
  e.Attrs["address"] = String("10.0.0.5:9100");
  e.Attrs["ip"] = List(ValueList{String("10.0.0.6"), String("10.0.0.5"), String(""),
                                 List(ValueList{String("10.0.0.7")})});
  e.Attrs["local.pid"] = Number(4242);
  e.Attrs["cloud.instance_id"] = List(ValueList{Number(7), Bool(true), String("i-0A")});
  EXPECT_EQ(rules[0].values(e), std::vector<std::string>{"db-07"});
  EXPECT_EQ(rules[1].values(e), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  // Attribute values keep their case, and the order is by bytes: "7", "i-0A", "true".
  EXPECT_EQ(rules[2].values(e), (std::vector<std::string>{"7", "i-0A", "true"}));
  EXPECT_EQ(rules[3].values(e), std::vector<std::string>{"4242"});

  e.Kind = "pod";
  EXPECT_TRUE(rules[0].values(e).empty());
  EXPECT_TRUE(rules[1].values(e).empty());
  EXPECT_EQ(rules[3].values(e), std::vector<std::string>{"4242"});
  EXPECT_TRUE(rules[0].appliesTo(Kind("node")));
  EXPECT_FALSE(rules[0].appliesTo(Kind("Host")));
  EXPECT_TRUE(rules[2].appliesTo(Kind("anything")));
}

// identityReads::same may say "same" only when every rule gives the same
// values; each case changes one thing the default rules read, or none.
TEST(IdentityReads, SameOnlyWhenNothingReadChanged) {
  const auto rules = DefaultIdentityRules();
  const identityReads reads(rules);
  Entity base;
  base.Ref = "p/host/a";
  base.Kind = "host";
  base.Source = "p";
  base.Name = "db-07";
  base.Attrs["address"] = String("10.0.0.5");
  base.Attrs["cpu"] = Number(0.5).In("ratio");
  // Zero, so that a later case can change nothing but its sign.
  base.Attrs["instance"] = Number(0);
  base.Attrs["ip"] = List(ValueList{String("10.0.0.6"), Number(0)});
  struct Case {
    const char* name;
    std::function<void(Entity&)> change;
    bool same;
  };
  // False is allowed where the values would in fact agree: "DB-07" normalises to "db-07", yet the
  // names differ as stored. The unit may change because sameText looks only at a number's bits,
  // and those are what tell 0 from -0.
  const Case cases[] = {
      {"nothing", [](Entity&) {}, true},
      {"an attribute no rule reads", [](Entity& e) { e.Attrs["cpu"] = Number(0.9); }, true},
      {"a new attribute no rule reads", [](Entity& e) { e.Attrs["zone"] = String("b"); }, true},
      {"the unit of a read number", [](Entity& e) { e.Attrs["instance"] = Number(0).In("bytes"); }, true},
      {"the name", [](Entity& e) { e.Name = "db-08"; }, false},
      {"the name's case only", [](Entity& e) { e.Name = "DB-07"; }, false},
      {"the kind", [](Entity& e) { e.Kind = "node"; }, false},
      {"the source", [](Entity& e) { e.Source = "q"; }, false},
      {"a read value", [](Entity& e) { e.Attrs["address"] = String("10.0.0.7"); }, false},
      {"a read value's type", [](Entity& e) { e.Attrs["address"] = Bool(true); }, false},
      {"a read number's sign of zero", [](Entity& e) { e.Attrs["instance"] = Number(-0.0); }, false},
      {"a list element", [](Entity& e) { e.Attrs["ip"] = List(ValueList{String("10.0.0.6"), Number(1)}); }, false},
      {"a list's length", [](Entity& e) { e.Attrs["ip"] = List(ValueList{String("10.0.0.6")}); }, false},
      {"a read attribute gone", [](Entity& e) { e.Attrs.erase("address"); }, false},
      {"a read attribute added", [](Entity& e) { e.Attrs["cloud.instance_id"] = String("i-1"); }, false},
      {"a read attribute added last", [](Entity& e) { e.Attrs["local.pid"] = Number(7); }, false},
      {"every attribute gone", [](Entity& e) { e.Attrs.clear(); }, false},
  };
  for (const Case& c : cases) {
    Entity next = base;
    c.change(next);
    EXPECT_EQ(reads.same(base, next), c.same) << c.name;
    // Swapping the records turns an added attribute into a missing one, so both the held list and
    // the walk over the new record meet each gap.
    EXPECT_EQ(reads.same(next, base), c.same) << c.name << ", the other way";
  }

  // Many pairs at once give the answers one pair gets.
  std::vector<Entity> nexts;
  for (const Case& c : cases) {
    nexts.push_back(base);
    c.change(nexts.back());
  }
  std::vector<heldAttr> held;
  reads.held(base, held);
  // address, instance and ip; cpu is read by no rule.
  EXPECT_EQ(held.size(), 3u);
  std::vector<identityReads::pair> pairs;
  // The pointers are taken only once nexts is full, since its growth would move the entities. The
  // 17 pairs exceed the group of 16 in same, so the last one is answered in a second group.
  for (const Entity& n : nexts) pairs.push_back({&base, &held, &n});
  reads.same(pairs);
  for (size_t i = 0; i < pairs.size(); i++) EXPECT_EQ(pairs[i].same, cases[i].same) << cases[i].name;

  // Rules that read no attribute still compare the name and the kind.
  const identityReads namesOnly({{"n", "hostname", {}, {"name"}}});
  Entity renamed = base;
  // With no attribute to read, the walk is skipped and dropping them all changes nothing.
  renamed.Attrs.clear();
  EXPECT_TRUE(namesOnly.same(base, renamed));
  renamed.Name = "web";
  EXPECT_FALSE(namesOnly.same(base, renamed));
}

}  // namespace
}  // namespace vantrel::model
