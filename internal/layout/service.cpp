#include <algorithm>
#include <cmath>

#include "internal/layout/layout.h"

namespace vantrel::layout {

namespace {
constexpr double kGoldenAngle = 2.399963229728653;  // π(3 − √5)
constexpr double kGap = 80;

bool isLoose(const std::vector<bool>& loose, uint32_t g) { return g < loose.size() && loose[g]; }
}  // namespace

std::pair<Vec, bool> Placement::Of(const model::EntityRef& ref) const {
  if (!index_) return {Vec{}, false};
  auto it = index_->find(ref);
  if (it == index_->end()) return {Vec{}, false};
  return {At(it->second), true};
}

std::pair<uint32_t, bool> Placement::GroupOf(int64_t node) const {
  if (!nodes_ || node < 0 || node >= static_cast<int64_t>(nodes_->size())) return {0, false};
  uint32_t g = (*nodes_)[static_cast<size_t>(node)].Group;
  return {g, !isLoose(*loose_, g)};
}

std::string Placement::GroupName(uint32_t group) const {
  if (!names_ || group >= names_->size()) return "";
  return (*names_)[group];
}

bool Placement::Quiet(int64_t i, int64_t j) const {
  if (!nodes_) return false;
  const Node& a = nodes_->at(static_cast<size_t>(i));
  const Node& b = nodes_->at(static_cast<size_t>(j));
  if (a.Anchor || b.Anchor) return true;
  return a.Group != b.Group && !isLoose(*loose_, a.Group) && !isLoose(*loose_, b.Group);
}

Service::Service(GroupFunc groupOf)
    : groupOf_(std::move(groupOf)),
      refs_(std::make_shared<std::vector<model::EntityRef>>()),
      index_(std::make_shared<std::unordered_map<model::EntityRef, uint32_t>>()),
      nodes_(std::make_shared<std::vector<Node>>()),
      loose_(std::make_shared<std::vector<bool>>()),
      names_(std::make_shared<std::vector<std::string>>()) {}

std::unique_ptr<Service> NewService(GroupFunc groupOf) { return std::make_unique<Service>(std::move(groupOf)); }

void Service::Update(model::SnapshotPtr snap) {
  pending_.Store(std::move(snap));
  (void)wake_.TrySend(true);  // a full queue means a wake-up is already due
}

void Service::Run(const base::Context& ctx) {
  bool dirty = true;  // nothing published yet
  for (;;) {
    if (model::SnapshotPtr snap = pending_.Exchange(nullptr); snap && apply(std::move(snap))) dirty = true;
    if (dirty) {
      place();
      steps_.fetch_add(1, std::memory_order_relaxed);
      publish();
      dirty = false;
    }
    asleep_.store(true);
    auto token = wake_.Recv(ctx);
    asleep_.store(false);
    if (!token) return;
  }
}

uint32_t Service::sourceIndex(const std::string& source) {
  auto [it, added] = sources_.try_emplace(source, static_cast<uint32_t>(sources_.size()));
  return it->second;
}

bool Service::groupsKept(const model::Snapshot& snap) {
  changed_.clear();
  snap.AppendChanged(changed_, last_.get());
  for (const auto& ref : changed_) {
    const model::Entity* e = snap.Entity(ref);
    auto at = index_->find(ref);
    if (!e || at == index_->end()) return false;
    auto g = groups_.find(groupKey{e->Source.str(), groupOf_(*e)});
    if (g == groups_.end() || g->second != own_[at->second]) return false;
  }
  return true;
}

bool Service::apply(model::SnapshotPtr snap) {
  bool nothing = last_ && snap->SameGraph(last_.get()) && groupsKept(*snap);
  world_ = snap->Version();
  last_ = std::move(snap);
  if (nothing) return false;
  Graph before = std::move(graph_);
  build(*last_);
  if (graph_.Nodes == before.Nodes && graph_.Edges == before.Edges) return false;
  return true;
}

void Service::build(const model::Snapshot& snap) {
  auto refs = std::make_shared<std::vector<model::EntityRef>>();
  refs->reserve(static_cast<size_t>(snap.Len()));
  snap.Entities([&](const model::Entity& e) { refs->push_back(e.Ref); });
  std::sort(refs->begin(), refs->end());
  auto index = std::make_shared<std::unordered_map<model::EntityRef, uint32_t>>();
  index->reserve(refs->size());

  Graph g;
  g.Nodes.reserve(refs->size());
  own_.clear();
  for (uint32_t i = 0; i < refs->size(); i++) {
    const model::EntityRef& ref = (*refs)[i];
    (*index)[ref] = i;
    const model::Entity& e = *snap.Entity(ref);
    const std::string& src = e.Source.str();
    sourceIndex(src);
    groupKey key{src, groupOf_(e)};
    auto [it, added] = groups_.try_emplace(key, static_cast<uint32_t>(keys_.size()));
    if (added) keys_.push_back(key);
    g.Nodes.push_back(Node{ref.str(), it->second, e.Kind == "k8s/namespace"});
    own_.push_back(it->second);
  }
  std::vector<std::string> names;
  for (const auto& k : keys_) {
    g.Loose.push_back(k.name.starts_with("module:"));
    g.Named.push_back(k.name.starts_with("group:"));
    g.Source.push_back(sourceIndex(k.source));
    names.push_back(k.name);
  }
  snap.Edges([&](const model::Edge& e) {
    auto a = index->find(e.From), b = index->find(e.To);
    if (a == index->end() || b == index->end()) return;
    g.Edges.push_back(Edge{a->second, b->second, e.Rel == "same_as"});
  });
  std::sort(g.Edges.begin(), g.Edges.end(), [](const Edge& x, const Edge& y) {
    if (x.A != y.A) return x.A < y.A;
    if (x.B != y.B) return x.B < y.B;
    return x.Same && !y.Same;
  });
  g.Edges.erase(std::unique(g.Edges.begin(), g.Edges.end(),
                            [](const Edge& x, const Edge& y) { return x.A == y.A && x.B == y.B; }),
                g.Edges.end());

  graph_ = std::move(g);
  refs_ = std::move(refs);
  index_ = std::move(index);
  nodes_ = std::make_shared<const std::vector<Node>>(graph_.Nodes);
  loose_ = std::make_shared<const std::vector<bool>>(graph_.Loose);
  names_ = std::make_shared<std::vector<std::string>>(groupNames(names));
}

// Wells on a golden-angle spiral by group index (stable from one graph to
// the next), spaced for the largest group's disc; nodes at their seeds.
void Service::place() {
  std::vector<int64_t> members(keys_.size(), 0);
  for (const Node& n : graph_.Nodes) members[n.Group]++;
  int64_t most = members.empty() ? 0 : *std::max_element(members.begin(), members.end());
  double spacing = 2 * 24 * std::sqrt(static_cast<double>(most)) + kGap;
  pos_.assign(graph_.Nodes.size(), Vec{});
  for (size_t i = 0; i < graph_.Nodes.size(); i++) {
    const Node& n = graph_.Nodes[i];
    double r = spacing * std::sqrt(static_cast<double>(n.Group));
    double a = n.Group * kGoldenAngle;
    Vec well{r * std::cos(a), r * std::sin(a)};
    pos_[i] = snapped(seed(n.Key, members[n.Group], well));
  }
}

void Service::publish() {
  auto p = std::make_shared<layout::Placement>();
  p->Positions = layout::Snapshot(pos_);
  p->Refs = refs_;
  p->World = world_;
  p->Settled = true;
  p->index_ = index_;
  p->nodes_ = nodes_;
  p->loose_ = loose_;
  p->names_ = names_;
  out_.Store(std::move(p));
}

}  // namespace vantrel::layout
