/*
 * Keeps a force layout in step with the newest snapshot and publishes placements of it. Update
 * leaves a snapshot in pending_ and signals wake_; Run takes it, lets apply carry old positions
 * into a new simulation, then steps that and publishes until it settles and sleeps. Run, apply and
 * publish share live_, force_, last_ and held_ without a lock, so one thread at a time may be in
 * Run. A stop during apply leaves the current layout whole and keeps the snapshot for the next
 * Run.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/pool.h"
#include "internal/layout/force.h"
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

std::pair<int64_t, bool> Placement::Index(const model::EntityRef& ref) const {
  if (!index_) return {-1, false};
  auto it = index_->find(ref);
  if (it == index_->end()) return {-1, false};
  return {it->second, true};
}

// For a node in a loose group the number is still returned, but with false. Checking nodes_ alone
// is enough because publish sets loose_ along with it.
std::pair<uint32_t, bool> Placement::GroupOf(int64_t node) const {
  if (!nodes_ || node < 0 || node >= static_cast<int64_t>(nodes_->size())) return {0, false};
  uint32_t g = (*nodes_)[static_cast<size_t>(node)].Group;
  return {g, !isLoose(*loose_, g)};
}

std::string Placement::GroupName(uint32_t group) const {
  if (!names_ || group >= names_->size()) return "";
  return (*names_)[group];
}

// True if either end is an anchor or the ends lie in two different groups, neither of them loose.
// Unlike GroupOf, an index out of range throws here, through at.
bool Placement::Quiet(int64_t i, int64_t j) const {
  if (!nodes_) return false;
  const Node& a = nodes_->at(static_cast<size_t>(i));
  const Node& b = nodes_->at(static_cast<size_t>(j));
  if (a.Anchor || b.Anchor) return true;
  return a.Group != b.Group && !isLoose(*loose_, a.Group) && !isLoose(*loose_, b.Group);
}

// The simulation starts on an empty graph, so Run can ask force_ whether it has settled before a
// snapshot arrives.
Service::Service(GroupFunc groupOf)
    : live_(std::make_unique<live>(std::move(groupOf))), force_(newAfter(nullptr, Graph{})) {}

Service::~Service() = default;

std::unique_ptr<Service> NewService(GroupFunc groupOf) { return std::make_unique<Service>(std::move(groupOf)); }

void Service::Update(model::SnapshotPtr snap) {
  if (!snap) return;
  // Stored before the wake-up: the other way round, Run could wake, find nothing and go back to
  // sleep.
  pending_.Store(std::move(snap));
  (void)wake_.TrySend(true);  // a full queue means a wake-up is already due
}

// Blocks only once the layout has settled; until then it just tells whether to go on. A token left
// over from a busy phase costs one idle pass of the loop.
bool Service::wait(const base::Context& ctx) {
  if (!force_->Settled()) return !ctx.Done();
  asleep_.store(true);
  auto token = wake_.Recv(ctx);
  asleep_.store(false);
  return token.has_value();
}

void Service::Run(const base::Context& ctx) {
  using clock = std::chrono::steady_clock;
  constexpr auto kEvery = std::chrono::milliseconds(16);
  bool published = false;  // since the last change
  clock::time_point at{};  // of the last publication
  while (wait(ctx)) {
    // A newer snapshot replaces one whose build a stop cut short.
    model::SnapshotPtr snap = pending_.Exchange(nullptr);
    if (snap) held_.reset();
    else snap = std::move(held_);
    if (snap && apply(std::move(snap), ctx)) published = false;
    if (ctx.Done()) return;
    // Covers a layout that is settled without a step, which the publication below would miss.
    if (force_->Settled()) {
      if (!published) {
        publish();
        published = true, at = clock::now();
      }
      continue;
    }
    if (!force_->Step(ctx)) return;
    steps_.fetch_add(1, std::memory_order_relaxed);
    // With steps of 5 ms, one published at 0 is followed by the next at 20 ms, as 15 is still
    // under 16. The first step after a change and the settled state do not wait.
    if (force_->Settled() || !published || clock::now() - at >= kEvery) {
      publish();
      published = true, at = clock::now();
    }
  }
}

// Tells whether each entity changed since last_ still falls into the group its node has. groupOf
// sees the whole entity, so a change outside the graph can move it.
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

namespace {

// Some edge joins a source with carried nodes to one without any.
bool joins(const std::vector<uint8_t>& kept, const Graph& g) {
  std::vector<uint8_t> has;
  for (size_t i = 0; i < g.Nodes.size(); i++) {
    uint32_t s = sourceOf(g, g.Nodes[i].Group);
    if (s >= has.size()) has.resize(s + 1, 0);
    if (kept[i]) has[s] = 1;
  }
  for (const Edge& e : g.Edges) {
    uint32_t s = sourceOf(g, g.Nodes[e.A].Group), t = sourceOf(g, g.Nodes[e.B].Group);
    if (s != t && has[s] != has[t]) return true;
  }
  return false;
}

// New nodes linked, through chains, to placed nodes of their source start
// next to them.
// False when ctx ended first.
bool placeNew(Force& f, std::vector<uint8_t>& placed, const Graph& g, const base::Context& ctx) {
  size_t seen = 0;
  // Passes repeat until one places nothing. With edges A–B and B–C and only C placed, the first
  // pass places B and the second A.
  for (bool again = true; again;) {
    again = false;
    for (const Edge& e : g.Edges) {
      if (++seen % kPoll == 0 && ctx.Done()) return false;
      for (int dir = 0; dir < 2; dir++) {
        uint32_t x = dir == 0 ? e.A : e.B, y = dir == 0 ? e.B : e.A;
        if (placed[x] || !placed[y]) continue;
        if (sourceOf(g, g.Nodes[x].Group) != sourceOf(g, g.Nodes[y].Group)) continue;
        f.SetPosition(x, seed(g.Nodes[x].Key, 1, f.pos[y]));
        placed[x] = 1;
        again = true;
      }
    }
  }
  return true;
}

}  // namespace

bool Service::apply(model::SnapshotPtr snap, const base::Context& ctx) {
  if (last_ && snap->SameGraph(last_.get()) && groupsKept(*snap)) {
    world_ = snap->Version();
    last_ = std::move(snap);
    return false;
  }
  // A stop keeps the snapshot for the next Run and leaves the rest as it was.
  auto stopped = [&] {
    // The token for this snapshot is already used up, so without a new one the next Run could
    // sleep on a settled layout with held_ waiting.
    held_ = std::move(snap);
    (void)wake_.TrySend(true);
    return false;
  };
  built b = build(*live_, *snap, ctx);
  if (!b.graph) return stopped();
  const Graph& before = *live_->graph;
  const Graph& g = *b.graph;
  if (g.Nodes == before.Nodes && g.Edges == before.Edges) {
    live_->own = std::move(b.own);
    world_ = snap->Version();
    last_ = std::move(snap);
    return false;
  }

  const Force* prev = force_.get();
  std::unique_ptr<Force> f = newAfter(prev, g);
  // Half the processors this thread may use, at most four, for a step's
  // repulsion and far field.
  f->SetTasks(std::min(4, base::Processors() / 2));
  if (ctx.Done()) return stopped();
  const size_t n = g.Nodes.size();
  std::vector<uint8_t> kept(n, 0);
  std::vector<int64_t> keptIn(f->counts.size(), 0);
  int64_t keptAll = 0, pinnedAll = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (i % kPoll == kPoll - 1 && ctx.Done()) return stopped();
    // A node is carried over only if its group is unchanged too; otherwise it counts as new.
    auto at = live_->index->find((*b.refs)[i]);
    if (at == live_->index->end() || before.Nodes[at->second].Group != g.Nodes[i].Group) continue;
    const uint32_t j = at->second;
    kept[i] = 1;
    keptIn[g.Nodes[i].Group]++;
    keptAll++;
    f->SetPosition(i, prev->pos[j]);
    // Nodes of a settled layout are pinned, so that additions arrange themselves around them.
    if (prev->Settled() || (!prev->pinned.empty() && prev->pinned[j])) {
      f->Pin(i);
      pinnedAll++;
    }
  }
  f->regather = joins(kept, g);
  // This also marks the nodes it places in kept, while keptAll and keptIn go on counting only the
  // carried ones.
  if (!placeNew(*f, kept, g, ctx)) return stopped();

  const int64_t total = static_cast<int64_t>(n);
  // With 4 of 10 nodes carried the layout starts hot and unpinned; with 5 of 10 it does not.
  if (keptAll < total - keptAll) {
    f->pinned.clear();
    std::fill(f->pinnedIn.begin(), f->pinnedIn.end(), 0);
    std::fill(f->measured.begin(), f->measured.end(), 0);
    f->alpha = 1;
  } else if (pinnedAll == total) {
    f->alpha = 0;
  } else {
    bool fresh = false;
    // A group with 2 of 5 nodes carried is fresh (4 < 5), one with 3 of 5 is not.
    for (size_t j = 0; j < keptIn.size(); j++) fresh = fresh || 2 * keptIn[j] < f->counts[j];
    f->alpha = fresh ? 1 : std::max(prev->alpha, pinnedAll > 0 ? 0.3 : 0.05);
  }

  // No stop may come after this point. The old index and positions were needed until here, and
  // before and prev must not be used once their owners are replaced.
  live_->own = std::move(b.own);
  live_->refs = std::move(b.refs);
  live_->index = std::move(b.index);
  live_->graph = std::move(b.graph);
  force_ = std::move(f);
  world_ = snap->Version();
  last_ = std::move(snap);
  return true;
}

void Service::publish() {
  auto p = std::make_shared<layout::Placement>();
  p->Positions = force_->Positions();
  p->Refs = live_->refs;
  p->World = world_;
  p->Settled = force_->Settled();
  p->index_ = live_->index;
  // Points at the node list but shares ownership of the whole graph, so an older placement stays
  // readable after apply replaces it.
  p->nodes_ = std::shared_ptr<const std::vector<Node>>(live_->graph, &live_->graph->Nodes);
  p->loose_ = std::shared_ptr<const std::vector<bool>>(live_->graph, &live_->graph->Loose);
  p->names_ = live_->names;
  out_.Store(std::move(p));
}

}  // namespace vantrel::layout
