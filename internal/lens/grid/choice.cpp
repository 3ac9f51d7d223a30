// The choice model: the catalogue against a world, the lens's own choice,
// following the selection and the filter's metric terms, and the head text.
#include <algorithm>
#include <unordered_map>

#include "internal/lens/grid/grid.h"

namespace vantrel::grid {

// An empty Kind on this side stands for any kind, and Instance is not compared, so a pattern with
// only a metric can hit a choice of any instance.
bool Choice::matches(const grid::Choice& c) const { return c.Metric == Metric && (Kind.empty() || Kind == c.Kind); }

// N, Unit and Extra are left out, so a choice is still recognised after a new world has changed
// its entity count.
bool Choice::same(const grid::Choice& c) const {
  return Instance == c.Instance && Kind == c.Kind && Metric == c.Metric;
}

// Adds d to the count of the entity's source and kind. An entry that falls to zero or below is
// erased, so a deficit is not remembered: taking away an entity that was never counted leaves
// nothing behind.
void KindCounts::count(const model::Entity& e, int64_t d) {
  auto src = n_.find(e.Source.view());
  if (src == n_.end()) src = n_.emplace(e.Source.str(), byText<int64_t>()).first;
  auto kind = src->second.find(e.Kind.view());
  if (kind == src->second.end()) kind = src->second.emplace(e.Kind.str(), 0).first;
  if ((kind->second += d) > 0) return;
  src->second.erase(kind);
  if (src->second.empty()) n_.erase(src);
}

std::vector<Choice> Choices(const std::vector<Metric>& cat, const model::Snapshot& world) {
  if (cat.empty()) return {};
  KindCounts counts;
  world.Entities([&](const model::Entity& e) { counts.count(e, 1); });
  return Choices(cat, counts);
}

// The result follows catalogue order, then the entry's own kind order, or sorted order when it
// names no kinds. An entry listed twice gives its choices twice; kinds without entities give none.
std::vector<Choice> Choices(const std::vector<Metric>& cat, const KindCounts& counts) {
  std::vector<Choice> out;
  std::vector<model::Kind> all;
  for (const Metric& m : cat) {
    auto it = counts.n_.find(m.Instance);
    if (it == counts.n_.end()) continue;
    auto one = [&](const model::Kind& k) {
      auto n = it->second.find(k.view());
      if (n != it->second.end() && n->second > 0) out.push_back({m.Instance, k, m.Name, m.Unit, m.Extra, n->second});
    };
    if (!m.Kinds.empty()) {
      for (const model::Kind& k : m.Kinds) one(k);
      continue;
    }
    all.clear();
    for (const auto& [k, n] : it->second) all.emplace_back(k);
    std::sort(all.begin(), all.end());
    for (const model::Kind& k : all) one(k);
  }
  return out;
}

// The returned function shares ownership of a constant table, so it does not depend on cat staying
// alive. A later entry for the same instance and metric replaces the kinds of an earlier one,
// where Choices would use both.
data::Offers Offering(const std::vector<Metric>& cat) {
  using table = std::map<std::pair<std::string, std::string>, std::vector<model::Kind>>;
  auto t = std::make_shared<table>();
  for (const Metric& m : cat) (*t)[{m.Instance, m.Name}] = m.Kinds;
  std::shared_ptr<const table> held = std::move(t);
  return [held](const model::Entity& e, std::string_view metric) {
    auto it = held->find({e.Ref.Instance(), std::string(metric)});
    if (it == held->end()) return false;
    return it->second.empty() || std::find(it->second.begin(), it->second.end(), e.Kind) != it->second.end();
  };
}

namespace {

// A focus that parses and has a choice of its instance and kind wins at once. Otherwise a choice
// that is not Extra beats one that is, then a count of at most 500 beats a larger one, then the
// larger count wins: 300 beats 40, 40 beats 800, and 800 beats 600. Ties keep the earlier choice.
Choice defaultChoice(const std::vector<Choice>& choices, const model::EntityRef& focus) {
  if (!focus.empty()) {
    if (auto p = model::ParseEntityRef(focus.str()); p.has_value()) {
      for (const Choice& c : choices)
        if (c.Kind == p->Kind() && c.Instance == p->Instance()) return c;
    }
  }
  const Choice* best = nullptr;
  for (const Choice& c : choices) {
    if (!best) {
      best = &c;
      continue;
    }
    bool fitC = c.N <= 500, fitB = best->N <= 500;
    if (c.Extra != best->Extra) {
      if (!c.Extra) best = &c;
    } else if (fitC != fitB) {
      if (fitC) best = &c;
    } else if (c.N > best->N) {
      best = &c;
    }
  }
  return best ? *best : Choice{};
}

void plural(std::string& out, std::string_view kind) {
  out += kind;
  out += !kind.empty() && kind.back() == 's' ? "es" : "s";
}

constexpr std::string_view kSep = "  \u00b7  ";

}  // namespace

// Dropping world_ makes the next Update of an open lens rebuild even for the same world; until
// then choices_ still comes from the old catalogue.
void Lens::SetCatalogue(std::vector<Metric> cat) {
  cat_ = std::move(cat);
  world_ = nullptr;
  empty_.clear();
}

std::optional<grid::Choice> Lens::Choice() const {
  if (choice_.Metric.empty()) return std::nullopt;
  return choice_;
}

// open_ has to be set first, because Update does nothing on a closed lens, and the null world_
// forces the rebuild. follow is called again here since Update calls it only when the selection
// differs from the one last seen.
void Lens::Open(const lens::View& v, draw::Point) {
  open_ = true;
  world_ = nullptr;
  if (!chosen_) choice_ = {};
  Update(v);
  follow();
}

void Lens::Close() { open_ = false; }

bool Lens::Update(const lens::View& v) {
  if (!open_ || !v.World) return false;
  bool sight = v.World != world_ || v.Filter != filter_ || !v.Merge.Is(groups_);
  // Compared before selected_ is overwritten below; the result also decides whether follow runs
  // after the rebuild, when choices_ and the cells are current.
  bool sameSel = v.Selected == selected_;
  if (!sight && v.Focus == focus_ && sameSel) return false;
  selected_.assign(v.Selected.begin(), v.Selected.end());
  focus_ = v.Focus;
  if (sight) rebuild(v);
  if (!sameSel) follow();
  return true;
}

// A wanted choice is taken before the check for presence, so the default cannot displace it. If
// the current choice is gone from the world, chosen_ is reset and the next Open starts from the
// default again.
void Lens::rebuild(const lens::View& v) {
  filter_ = v.Filter;
  groups_ = v.Merge;
  world_ = v.World;
  choices_ = Choices(cat_, *world_);
  takeWanted();
  bool present = std::any_of(choices_.begin(), choices_.end(), [&](const grid::Choice& c) { return c.same(choice_); });
  if (!present || choice_.Metric.empty()) {
    choice_ = defaultChoice(choices_, v.Focus);
    chosen_ = false;
  }
  build();
  if (filter_ && !filter_->Metrics.empty() &&
      std::find(filter_->Metrics.begin(), filter_->Metrics.end(), choice_.Metric) == filter_->Metrics.end()) {
    showMatches(false);
  } else if (cells_.empty() && filter_) {
    showMatches(true);
  }
}

// The wish lasts for one rebuild: it is cleared even when no choice matched.
void Lens::takeWanted() {
  if (want_.Metric.empty()) return;
  for (const grid::Choice& c : choices_) {
    if (want_.matches(c)) {
      choice_ = c;
      chosen_ = true;
      break;
    }
  }
  want_ = {};
}

// Switches to the choice with the most entities passing the filter, the earlier one on a tie, and
// leaves choice_ alone when none pass. Counts are kept per instance and kind, as metrics over the
// same entities share them.
void Lens::showMatches(bool anyMetric) {
  std::map<std::pair<std::string, std::string>, int64_t> memo;
  const grid::Choice* best = nullptr;
  int64_t bestN = 0;
  for (const grid::Choice& c : choices_) {
    if (!anyMetric && std::find(filter_->Metrics.begin(), filter_->Metrics.end(), c.Metric) == filter_->Metrics.end())
      continue;
    auto key = std::make_pair(c.Instance, c.Kind.str());
    auto it = memo.find(key);
    if (it == memo.end()) {
      int64_t n = 0;
      // The slash keeps instance "lh" from also counting the refs of one called "lh2".
      std::string prefix = c.Instance + "/";
      world_->ByKind(c.Kind, [&](const model::EntityRef& r) {
        if (r.str().starts_with(prefix) && passes(r)) n++;
      });
      it = memo.emplace(key, n).first;
    }
    if (!best || it->second > bestN) {
      best = &c;
      bestN = it->second;
    }
  }
  if (best && bestN > 0) {
    choice_ = *best;
    build();
  }
}

// Does nothing if one selected ref already has a cell. Otherwise each choice scores the selected
// refs of its instance and kind, and a tie goes to the current metric: with host/io shown and one
// disk selected, disk/cpu and disk/io both score 1 and disk/io is taken.
void Lens::follow() {
  if (selected_.empty() || !world_) return;
  for (const auto& r : selected_)
    if (cellOf(r)) return;
  const grid::Choice* best = nullptr;
  int64_t bestScore = 0;
  for (const grid::Choice& c : choices_) {
    int64_t score = 0;
    for (const auto& r : selected_) {
      auto p = model::ParseEntityRef(r.str());
      if (p.has_value() && p->Instance() == c.Instance && p->Kind() == c.Kind.view()) score++;
    }
    if (score > bestScore) {
      best = &c;
      bestScore = score;
    } else if (score > 0 && score == bestScore && best && best->Metric != choice_.Metric &&
               c.Metric == choice_.Metric) {
      best = &c;
    }
  }
  if (best && bestScore > 0) {
    choice_ = *best;
    build();
  }
}

// On a closed lens this returns true without checking that such a choice exists; takeWanted looks
// for it at the next rebuild.
bool Lens::Choose(std::string_view metric, std::string_view kind) {
  grid::Choice pat;
  pat.Metric = metric;
  pat.Kind = kind;
  if (!open_) {
    want_ = pat;
    return true;
  }
  for (const grid::Choice& c : choices_) {
    if (pat.matches(c)) {
      pick(c);
      return true;
    }
  }
  return false;
}

void Lens::Next(int delta) {
  if (choices_.empty()) return;
  int64_t count = static_cast<int64_t>(choices_.size()), n = 0;
  for (int64_t i = 0; i < count; i++) {
    if (choices_[i].same(choice_)) {
      n = i;
      break;
    }
  }
  // The remainder of a negative number is negative in C++, hence the added count: with 4 choices,
  // -1 becomes 3.
  auto at = [&](int64_t k) { return ((k % count) + count) % count; };
  // The direct neighbour is the fallback when the loop finds only choices marked empty. A choice
  // with no entry in empty_ counts as not empty.
  int64_t pickAt = at(n + delta);
  for (int64_t i = 1; i < count; i++) {
    int64_t j = at(n + i * delta);
    auto e = empty_.find(choices_[j]);
    if (e == empty_.end() || !e->second) {
      pickAt = j;
      break;
    }
  }
  pick(choices_[pickAt]);
}

void Lens::pick(const grid::Choice& c) {
  // Set even when the choice stays the same, so that a default picked explicitly survives closing
  // and opening.
  chosen_ = true;
  if (c.same(choice_)) return;
  choice_ = c;
  build();
}

void Lens::SetOrder(grid::Order o) {
  if (o == order_) return;
  order_ = o;
  dirty_ = true;
  describe();
}

int64_t Lens::Shown() const {
  return std::min<int64_t>(limit_, static_cast<int64_t>(cells_.size()) - hidden_);
}

bool Lens::isEmpty() const { return pruned_ && !cells_.empty() && hidden_ == static_cast<int64_t>(cells_.size()); }

void Lens::describe() {
  head_.clear();
  if (isEmpty()) {
    head_ += "no ";
    if (filter_) head_ += "matching ";
    plural(head_, choice_.Kind.view());
    head_ += " have ";
    head_ += choice_.Metric;
    head_ += " in this window";
    return;
  }
  int64_t shown = Shown();
  // When ranked_ is false, hidden cells leave the count and are named at the end instead: 340
  // cells with 5 hidden and room for all read "335 hosts" and "5 without data".
  int64_t count = static_cast<int64_t>(cells_.size()) - (ranked_ ? 0 : hidden_);
  head_ += kSep;
  head_ += std::to_string(shown);
  // Holds the number written just before the kind, which decides singular or plural: "1 of 3
  // hosts", but "1 host".
  int64_t last = shown;
  if (filter_) {
    head_ += " of ";
    head_ += std::to_string(total_);
    last = total_;
  } else if (shown < count) {
    head_ += " of ";
    head_ += std::to_string(count);
    last = count;
  }
  head_ += ' ';
  if (last == 1)
    head_ += choice_.Kind.view();
  else
    plural(head_, choice_.Kind.view());
  head_ += kSep;
  head_ += order_ == grid::Order::ByName ? "by name" : "hottest first";
  if (hidden_ > 0 && !ranked_) {
    head_ += kSep;
    head_ += std::to_string(hidden_);
    head_ += " without data";
  }
  if (shown < count) {
    head_ += kSep;
    head_ += "/ to narrow";
  }
}

}  // namespace vantrel::grid
