#include <algorithm>
#include <cmath>

#include "internal/layout/graph.h"
#include "internal/layout/layout.h"

namespace vantrel::layout {

namespace {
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

Service::Service(GroupFunc groupOf) : live_(std::make_unique<live>(std::move(groupOf))) {}

Service::~Service() = default;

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

bool Service::groupsKept(const model::Snapshot& snap) {
  changed_.clear();
  snap.AppendChanged(changed_, last_.get());
  for (const auto& ref : changed_) {
    const model::Entity* e = snap.Entity(ref);
    auto at = live_->index->find(ref);
    if (!e || at == live_->index->end()) return false;
    auto g = live_->groups.find(groupKey{e->Source.str(), live_->groupOf(*e)});
    if (g == live_->groups.end() || g->second != live_->own[at->second]) return false;
  }
  return true;
}

bool Service::apply(model::SnapshotPtr snap) {
  bool nothing = last_ && snap->SameGraph(last_.get()) && groupsKept(*snap);
  world_ = snap->Version();
  last_ = std::move(snap);
  if (nothing) return false;
  built b = build(*live_, *last_);
  live_->own = std::move(b.own);
  if (b.graph->Nodes == live_->graph->Nodes && b.graph->Edges == live_->graph->Edges) return false;
  live_->refs = std::move(b.refs);
  live_->index = std::move(b.index);
  live_->graph = std::move(b.graph);
  return true;
}

// Wells on a golden-angle spiral by group index (stable from one graph to
// the next), spaced for the largest group's disc; nodes at their seeds.
void Service::place() {
  const Graph& g = *live_->graph;
  std::vector<int64_t> members(live_->keys.size(), 0);
  for (const Node& n : g.Nodes) members[n.Group]++;
  int64_t most = members.empty() ? 0 : *std::max_element(members.begin(), members.end());
  double spacing = 2 * 24 * std::sqrt(static_cast<double>(most)) + kGap;
  pos_.assign(g.Nodes.size(), Vec{});
  for (size_t i = 0; i < g.Nodes.size(); i++) {
    const Node& n = g.Nodes[i];
    double r = spacing * std::sqrt(static_cast<double>(n.Group));
    double a = n.Group * kGoldenAngle;
    Vec well{r * std::cos(a), r * std::sin(a)};
    pos_[i] = snapped(seed(n.Key, members[n.Group], well));
  }
}

void Service::publish() {
  auto p = std::make_shared<layout::Placement>();
  p->Positions = layout::Snapshot(pos_);
  p->Refs = live_->refs;
  p->World = world_;
  p->Settled = true;
  p->index_ = live_->index;
  p->nodes_ = std::shared_ptr<const std::vector<Node>>(live_->graph, &live_->graph->Nodes);
  p->loose_ = std::shared_ptr<const std::vector<bool>>(live_->graph, &live_->graph->Loose);
  p->names_ = live_->names;
  out_.Store(std::move(p));
}

}  // namespace vantrel::layout
