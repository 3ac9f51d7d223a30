#pragma once
// The store's identity index: every entity's normalised identity values,
// who holds each value, the attributes the rules read, and the same_as
// links made from them. Read and written only inside a transaction, under
// the store's mutex.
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
  explicit identity(std::vector<IdentityRule> rules) : rules_(std::move(rules)), reads_(rules_) {}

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
  // Replaces ref's held attributes by those of e (none when e is null).
  void rehold(const EntityRef& ref, const Entity* e);
  void link(txn& t, const EntityRef& a, const EntityRef& b);
  void unlink(txn& t, const EntityRef& a, const EntityRef& b);

  // A touched ref on its way through reconcile.
  static constexpr size_t kNoPair = ~size_t{0};
  struct pending {
    const EntityRef* ref;
    const Entity* is;
    size_t pair;   // its records' place in pairs_, or kNoPair
    bool stale;    // its keys must be computed again
    bool changed;  // its keys differ from those it held
  };

  std::vector<IdentityRule> rules_;
  identityReads reads_;
  // Kept between commits for their storage.
  std::vector<pending> work_;
  std::vector<identityReads::pair> pairs_;
  std::vector<const EntityRef*> pairRefs_;
  std::vector<heldAttr> held_;
  refTable<std::vector<idKey>> keysOf_;
  // The attributes the rules read, of each ref whose record has any.
  refTable<std::vector<heldAttr>> heldOf_;
  std::unordered_map<idKey, std::unordered_map<EntityRef, ModuleID>, idKeyHash> members_;
  refTable<std::unordered_set<EntityRef>> linked_;
};

}  // namespace vantrel::model
