#include "sdk/model/identity_rule.h"

#include <gtest/gtest.h>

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
  rules[0].Name = "changed";
  EXPECT_EQ(DefaultIdentityRules()[0].Name, "hostname");
}

TEST(IdentityRule, ValidateGathersEveryProblemInOrder) {
  IdentityRule bad{"", "mac", {"host", "Bad"}, {}};
  base::Error err = bad.Validate();
  EXPECT_EQ(err.Text(),
            "identity rule needs a name\n"
            "identity rule \"\": match \"mac\" (want hostname, ip or attribute)\n"
            "identity rule \"\" needs keys\n"
            "invalid vocabulary term: kind \"Bad\" (want lowercase letters, digits, '-', '_')");
  EXPECT_TRUE(base::Is(err, ErrInvalidTerm));

  IdentityRule empty{"x", "", {}, {"k"}};
  EXPECT_EQ(empty.Validate().Text(), "identity rule \"x\": match \"\" (want hostname, ip or attribute)");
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

}  // namespace
}  // namespace vantrel::model
