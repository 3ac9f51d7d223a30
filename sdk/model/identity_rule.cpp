#include "sdk/model/identity_rule.h"

#include "base/format.h"

namespace vantrel::model {

base::Error IdentityRule::Validate() const {
  std::vector<base::Error> problems;
  if (Name.empty()) problems.push_back(base::New("identity rule needs a name"));
  if (Match != "hostname" && Match != "ip" && Match != "attribute") {
    problems.push_back(
        base::Errorf("identity rule %q: match %q (want hostname, ip or attribute)", Name, Match));
  }
  if (Keys.empty()) problems.push_back(base::Errorf("identity rule %q needs keys", Name));
  for (const auto& k : Kinds) {
    if (base::Error err = k.Validate()) problems.push_back(err);
  }
  return base::Join(problems);
}

std::vector<IdentityRule> DefaultIdentityRules() {
  return {
      {"hostname", "hostname", {"host", "node"}, {"name", "hostname", "instance", "address"}},
      {"ip", "ip", {"host", "node"}, {"name", "ip", "instance", "address"}},
      {"cloud-instance", "attribute", {}, {"cloud.instance_id"}},
      {"local-process", "attribute", {}, {"local.pid"}},
  };
}

}  // namespace vantrel::model
