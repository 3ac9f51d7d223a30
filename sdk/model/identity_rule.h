#pragma once
// Identity rules: which values say that entities of different modules
// describe the same thing.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/model/value.h"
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

// An attribute that the rules read, as a record holds it: the key's place
// among identityReads' keys, and its value.
struct heldAttr {
  uint32_t key = 0;
  Value val;
};

// What a list of rules reads of an entity, to tell cheaply that a new
// record gives every rule the same values as the old one.
class identityReads {
 public:
  explicit identityReads(const std::vector<IdentityRule>& rules);

  // The attributes of e that the rules read, in key order (out is
  // replaced; empty when there are none).
  void held(const Entity& e, std::vector<heldAttr>& out) const;

  // An old record with what held gave for it (null: none), a new record,
  // and the answer.
  struct pair {
    const Entity* was = nullptr;
    const std::vector<heldAttr>* held = nullptr;
    const Entity* is = nullptr;
    bool same = false;
  };
  // Sets each pair's same: true when is agrees with was on the kind, the
  // source and every field the rules read, so that each rule's values are
  // the same for both; false says nothing either way. The walks over the
  // new records' attributes go in step, so that their cache misses overlap.
  void same(std::span<pair> pairs) const;
  // The same for one pair, holding was's attributes on the way.
  bool same(const Entity& was, const Entity& is) const;

 private:
  bool name_ = false;
  std::vector<std::string> attrs_;  // sorted by bytes, no duplicates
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
