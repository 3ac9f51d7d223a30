#pragma once
// The store's identity index: every entity's normalised identity values,
// who holds each value, and the same_as links made from them. Read and
// written only inside a transaction, under the store's mutex.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/model/identity_rule.h"
#include "sdk/model/record.h"
#include "sdk/model/reftable.h"

namespace vantrel::model {

class txn;

// One normalised value under one rule (by its index in the rule list).
struct idKey {
  int64_t rule = 0;
  std::string val;
  bool operator==(const idKey&) const = default;
};

struct idKeyHash {
  size_t operator()(const idKey& k) const noexcept {
    return std::hash<std::string>{}(k.val) * 1000003u ^ static_cast<size_t>(k.rule);
  }
};

// The key of the identity edge between a and b, whichever end asks.
EdgeKey sameAsKey(const EntityRef& a, const EntityRef& b);

class identity {
 public:
  explicit identity(std::vector<IdentityRule> rules) : rules_(std::move(rules)) {}

  const std::vector<IdentityRule>& rules() const { return rules_; }

  // Replaces ref's keys by those of e (none when e is null); returns them,
  // valid until any ref is re-keyed, or null when there are none. changed
  // says whether they differ from the keys ref held.
  const std::vector<idKey>* rekey(const EntityRef& ref, const Entity* e, bool& changed);
  // The refs of other module instances sharing a key with e; empty for null.
  std::unordered_set<EntityRef> peers(const EntityRef& ref, const Entity* e) const;
  // The same for keys (null: none) held by an entity of src.
  std::unordered_set<EntityRef> peers(const std::vector<idKey>* keys, const ModuleID& src) const;
  void setLinked(const EntityRef& a, const EntityRef& b, bool flag);
  // The refs linked to ref, or null; valid until a link changes.
  const std::unordered_set<EntityRef>* linkedTo(const EntityRef& ref) const;

  // Re-keys every entity the transaction touched, then re-links each.
  void reconcile(txn& t);

 private:
  void link(txn& t, const EntityRef& a, const EntityRef& b);
  void unlink(txn& t, const EntityRef& a, const EntityRef& b);

  std::vector<IdentityRule> rules_;
  refTable<std::vector<idKey>> keysOf_;
  std::unordered_map<idKey, std::unordered_map<EntityRef, ModuleID>, idKeyHash> members_;
  refTable<std::unordered_set<EntityRef>> linked_;
};

}  // namespace vantrel::model
