#pragma once
// Identity rules: which values say that entities of different modules
// describe the same thing.
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/model/vocab.h"

namespace vantrel::model {

// How a rule's values are compared: "hostname", "ip" or "attribute".
using IdentityMatch = std::string;

struct IdentityRule {
  std::string Name;
  IdentityMatch Match;
  std::vector<Kind> Kinds;        // empty: every kind
  std::vector<std::string> Keys;  // "name" is the entity's Name, others attributes

  // Every problem found, one per line; no error when the rule is valid.
  [[nodiscard]] base::Error Validate() const;
  bool operator==(const IdentityRule&) const = default;
};

// The four rules used when the configuration gives none; a new list.
std::vector<IdentityRule> DefaultIdentityRules();

}  // namespace vantrel::model
