#pragma once
// Finds the one entity of a kind that a text names, by its name, its
// native id or an identity value. One matcher answers for one snapshot and
// is used by one thread at a time.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sdk/model/identity_rule.h"
#include "sdk/model/snapshot.h"

namespace vantrel::model {

extern const base::Error ErrNoEntity;  // "no entity in the world"
extern const base::Error ErrNotSame;   // "several entities that are not the same"

class Matcher {
 public:
  Matcher(SnapshotPtr world, std::vector<IdentityRule> rules);

  // The matching ref; when several match they must form one same_as group,
  // and the smallest of them is the answer.
  [[nodiscard]] base::Result<EntityRef> Match(const Kind& kind, std::string_view text);
  // As Match, leaving out every candidate for which except is true.
  [[nodiscard]] base::Result<EntityRef> MatchExcept(const Kind& kind, std::string_view text,
                                                    const std::function<bool(const EntityRef&)>& except);

 private:
  using kindIndex = std::unordered_map<std::string, std::vector<EntityRef>>;
  const kindIndex& index(const Kind& kind);

  SnapshotPtr world_;
  std::vector<IdentityRule> rules_;
  std::unordered_map<Kind, kindIndex> byKind_;
};

Matcher NewMatcher(SnapshotPtr world, std::vector<IdentityRule> rules);

}  // namespace vantrel::model
