#include "sdk/model/identity_rule.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::model
