#pragma once
// The live layout: a service on its own thread that takes world snapshots
// and publishes immutable placements (a position per entity) that lenses
// and scenes read without locks.
//
// The service rebuilds its graph only when entities, edges or a changed
// entity's group change, carries the positions it knew into the new force
// simulation (pinned when the old one had settled), puts newcomers next to
// placed neighbours, steps as fast as it can and publishes at most every
// 16 ms and once when settled; then it sleeps until the next Update. A graph
// build and a step look at Run's context every few thousand items, so a stop
// ends Run soon even over millions of entities; a build cut short is done
// again by the next Run.
//
// Threads: Run on the service's own thread; Update, Placement, Steps and
// Idle from any thread. Placements never change once published.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/published.h"
#include "sdk/model/snapshot.h"

namespace vantrel::layout {

// Node index by entity reference: the pairs in the order they were added
// and an open-addressed table of their positions, tagged with the top half
// of each reference's kept hash. Filled once, then only read.
class RefIndex {
 public:
  using value_type = std::pair<model::EntityRef, uint32_t>;
  RefIndex() = default;
  // Room for n references without growing.
  void reserve(size_t n);
  // Adds ref with node index i unless ref is there; true when added.
  bool emplace(const model::EntityRef& ref, uint32_t i);
  // The same with ref's hash given.
  bool emplace(const model::EntityRef& ref, uint64_t hash, uint32_t i);
  const value_type* find(const model::EntityRef& ref) const;
  // Ask the cache for the cell where a find of a ref with this hash
  // starts, and for the pair that cell names (the cell read).
  void prefetch(uint64_t hash) const;
  void prefetchPair(const model::EntityRef& ref) const;
  const value_type* end() const { return pairs_.data() + pairs_.size(); }
  // The node index of ref; throws std::out_of_range when it is not there.
  uint32_t at(const model::EntityRef& ref) const;
  size_t size() const { return pairs_.size(); }

 private:
  struct cell {
    uint32_t at = 0;  // position + 1; 0 for an empty cell
    uint32_t tag = 0;
  };
  void grow(size_t cells);
  std::vector<value_type> pairs_;
  std::vector<cell> cells_;
};

struct live;
class Force;

struct Vec {
  double X = 0;
  double Y = 0;
  bool operator==(const Vec&) const = default;
};

struct Node {
  std::string Key;     // the entity reference as text
  uint32_t Group = 0;  // group index
  bool Anchor = false;  // kind "k8s/namespace"
  bool operator==(const Node&) const = default;
};

struct Edge {
  uint32_t A = 0, B = 0;  // node indexes of From and To
  bool Same = false;      // relation same_as
  bool operator==(const Edge&) const = default;
};

struct Graph {
  std::vector<Node> Nodes;  // sorted by key
  std::vector<Edge> Edges;
  std::vector<bool> Loose;  // by group: the catch-all group of a source
  std::vector<uint32_t> Source;
  std::vector<bool> Named;
};

// An entity's grouping key text.
using GroupFunc = std::function<std::string(const model::Entity&)>;

// "cluster:", "namespace:", "nodes:", "group:" or "module:" keys.
std::string ByGroup(const model::Entity& e);

// The point for key on a disc of radius 24·√n around centre (FNV-1a of the
// key gives angle and radius).
Vec seed(std::string_view key, int64_t n, Vec centre);
// v with both coordinates on multiples of 1/1024.
Vec snapped(Vec v);

// Positions by node index.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::vector<Vec> pos) : pos_(std::move(pos)) {}
  int64_t Len() const { return static_cast<int64_t>(pos_.size()); }
  Vec At(int64_t i) const { return pos_[static_cast<size_t>(i)]; }

 private:
  std::vector<Vec> pos_;
};

class Placement {
 public:
  layout::Snapshot Positions;
  std::shared_ptr<const std::vector<model::EntityRef>> Refs;  // by node index, ascending
  uint64_t World = 0;  // version of the last snapshot taken when this was made
  bool Settled = false;

  // The entity's position; false (and the zero vector) when it is not placed.
  std::pair<Vec, bool> Of(const model::EntityRef& ref) const;
  // The entity's node index; false when it is not placed.
  std::pair<int64_t, bool> Index(const model::EntityRef& ref) const;
  // The node's group; false without a node list or for a loose group.
  std::pair<uint32_t, bool> GroupOf(int64_t node) const;
  // The group's display name; "" beyond the list.
  std::string GroupName(uint32_t group) const;
  // Nodes in different groups neither of which is loose, or either an anchor.
  bool Quiet(int64_t i, int64_t j) const;
  Vec At(int64_t i) const { return Positions.At(i); }
  int64_t Len() const { return Positions.Len(); }

 private:
  friend class Service;
  std::shared_ptr<const RefIndex> index_;
  std::shared_ptr<const std::vector<Node>> nodes_;
  std::shared_ptr<const std::vector<bool>> loose_;
  std::shared_ptr<const std::vector<std::string>> names_;
};

using PlacementPtr = std::shared_ptr<const Placement>;

class Service {
 public:
  explicit Service(GroupFunc groupOf);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Hands over the newest snapshot (replacing one not yet taken) and wakes
  // the service without blocking.
  void Update(model::SnapshotPtr snap);
  // The latest placement; null before the first.
  PlacementPtr Placement() const { return out_.Load(); }
  // Simulation steps taken.
  uint64_t Steps() const { return steps_.load(std::memory_order_relaxed); }
  // Waiting for work with no snapshot pending.
  bool Idle() const { return asleep_.load() && !pending_.Load(); }
  // The service's loop, until ctx ends.
  void Run(const base::Context& ctx);

 private:
  bool wait(const base::Context& ctx);
  bool apply(model::SnapshotPtr snap, const base::Context& ctx);
  bool groupsKept(const model::Snapshot& snap);
  void publish();

  // Touched only by Run's thread.
  std::unique_ptr<live> live_;
  std::unique_ptr<Force> force_;
  uint64_t world_ = 0;
  model::SnapshotPtr last_;
  model::SnapshotPtr held_;  // taken, but its build was stopped
  std::vector<model::EntityRef> changed_;

  base::Published<model::Snapshot> pending_;
  base::Chan<bool> wake_{1};
  base::Published<layout::Placement> out_;
  std::atomic<uint64_t> steps_{0};
  std::atomic<bool> asleep_{false};
};

std::unique_ptr<Service> NewService(GroupFunc groupOf);

// Display names of groups by their keys (prefix "module" has none).
std::vector<std::string> groupNames(const std::vector<std::string>& keys);
std::string groupName(std::string_view key, bool severalSources);

}  // namespace vantrel::layout
