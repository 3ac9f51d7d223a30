/*
 * Resolves a text to one entity by key lookup. The first question about a kind walks the snapshot
 * once and files each entity under its name, native id and rule values; later questions reuse that
 * index. A lookup gathers refs under the text's own key and its normal form for each applicable
 * rule, then filters, sorts and deduplicates them before deciding whether they are one thing.
 */
#include "sdk/model/matcher.h"

#include <algorithm>

namespace vantrel::model {

const base::Error ErrNoEntity = base::New("no entity in the world");
const base::Error ErrNotSame = base::New("several entities that are not the same");

namespace {

// Names and rule values live in two key spaces that cannot collide.
std::string nameKey(std::string_view text) {
  // Rule keys start with a decimal digit, so this leading zero byte keeps names apart from them.
  std::string k(1, '\0');
  k += text;
  return k;
}

std::string ruleKey(size_t rule, std::string_view val) {
  std::string k = std::to_string(rule);
  // Ends the number: without it rule 1 with "2x" and rule 12 with "x" would share a key.
  k += '\0';
  k += val;
  return k;
}

}  // namespace

Matcher::Matcher(SnapshotPtr world, std::vector<IdentityRule> rules)
    : world_(std::move(world)), rules_(std::move(rules)) {}

Matcher NewMatcher(SnapshotPtr world, std::vector<IdentityRule> rules) {
  return Matcher(std::move(world), std::move(rules));
}

const Matcher::kindIndex& Matcher::index(const Kind& kind) {
  if (auto it = byKind_.find(kind); it != byKind_.end()) return it->second;
  kindIndex idx;
  if (world_) {
    world_->ByKind(kind, [&](const EntityRef& ref) {
      const Entity* e = world_->Entity(ref);
      if (!e) return;
      if (!e->Name.empty()) idx[nameKey(e->Name)].push_back(ref);
      std::string native = ref.Native();
      if (native != e->Name) idx[nameKey(native)].push_back(ref);
      for (size_t i = 0; i < rules_.size(); i++) {
        for (const std::string& v : rules_[i].values(*e)) idx[ruleKey(i, v)].push_back(ref);
      }
    });
  }
  // An empty index is stored too, so an unknown kind is walked once.
  return byKind_.emplace(kind, std::move(idx)).first->second;
}

base::Result<EntityRef> Matcher::Match(const Kind& kind, std::string_view text) {
  return MatchExcept(kind, text, nullptr);
}

base::Result<EntityRef> Matcher::MatchExcept(const Kind& kind, std::string_view text,
                                             const std::function<bool(const EntityRef&)>& except) {
  const kindIndex& idx = index(kind);
  std::vector<EntityRef> cand;
  auto add = [&](const std::string& key) {
    auto it = idx.find(key);
    if (it != idx.end()) cand.insert(cand.end(), it->second.begin(), it->second.end());
  };
  if (!text.empty()) add(nameKey(text));
  std::vector<std::string> norm;
  for (size_t i = 0; i < rules_.size(); i++) {
    if (!rules_[i].appliesTo(kind)) continue;
    norm.clear();
    rules_[i].appendNormal(norm, text);
    if (!norm.empty()) add(ruleKey(i, norm[0]));
  }
  // Runs before the same_as check, so leaving out a ref can settle an otherwise ambiguous text.
  if (except) std::erase_if(cand, except);
  if (cand.empty()) return base::Fail(ErrNoEntity);
  // unique drops neighbours only, and cand[0] must be the smallest.
  std::sort(cand.begin(), cand.end());
  cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
  if (cand.size() > 1) {
    std::vector<EntityRef> group = world_->SameAs(cand[0]);
    for (const EntityRef& c : cand) {
      if (!std::binary_search(group.begin(), group.end(), c)) return base::Fail(ErrNotSame);
    }
  }
  return cand[0];
}

}  // namespace vantrel::model
