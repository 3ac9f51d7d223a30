#pragma once
// Identity rules: which values say that entities of different modules
// describe the same thing.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/vocab.h"

namespace vantrel::model {
struct Entity;
}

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

  // True when Kinds is empty or holds kind exactly.
  bool appliesTo(const Kind& kind) const;
  // The entity's normalised values: sorted by bytes, no duplicates, no
  // empty text; empty when the rule does not apply to its kind.
  std::vector<std::string> values(const Entity& e) const;
  // Appends the normal form of text under Match, unless it is empty.
  void appendNormal(std::vector<std::string>& out, std::string_view text) const;

  bool operator==(const IdentityRule&) const = default;
};

// The four rules used when the configuration gives none; a new list.
std::vector<IdentityRule> DefaultIdentityRules();

// Normal forms of one text; empty when the text gives no value. Host names
// keep their first label, lower-cased; addresses, "localhost" and empty
// texts give nothing. Addresses are canonical without zone; loopback,
// unspecified, link-local and multicast ones give nothing.
std::string normalHostname(std::string_view text);
std::string normalIP(std::string_view text);

}  // namespace vantrel::model
