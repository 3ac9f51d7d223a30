#pragma once
// The containment tree of one measure: every visible entity that has a value
// under the measure, with all its ancestors by parent_of and owns edges
// (cycles broken, each child under its smallest candidate parent), listed
// breadth first under one node per kind. Parents always come before their
// children, so the node list feeds the tiling as it stands.
//
// Threads: Build reads an immutable snapshot and returns a fresh value; the
// lens calls it on the main thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/lens/treemap/measure.h"
#include "internal/lens/treemap/tile/tile.h"
#include "sdk/model/keyhash.h"
#include "sdk/model/record.h"
#include "sdk/model/ref.h"
#include "sdk/model/vocab.h"

namespace vantrel::model {
class Snapshot;
class Groups;
}  // namespace vantrel::model

namespace vantrel::treemap {

struct Node {
  model::EntityRef Ref;  // empty for a kind node
  model::Kind Kind;
  int64_t Parent = -1;   // index of the parent node, below this one; -1 for a kind node
  double Size = 0;       // NaN when the entity has no value of its own
  double Fill = 0;       // used / Size clamped to 0..1; NaN without a companion value
};

struct Tree {
  std::vector<Node> Nodes;  // kind nodes (sorted) first, then entities breadth first
  int64_t Clamped = 0;      // fill ratios outside 0..1, or NaN

  // Appends one tiling item per node and returns items.
  std::vector<tile::Item>& Items(std::vector<tile::Item>& items) const;
};

// The latest series value of a metric for an entity, when there is one.
using Latest = std::function<std::optional<double>(const model::EntityRef&, std::string_view metric)>;
// The filter's test; an empty function passes everything.
using Passes = std::function<bool(const model::EntityRef&)>;

// Not noexcept on purpose: the tables then keep each node's hash, so a
// bucket walk compares hashes instead of rehashing every ref it passes.
struct refHash {
  size_t operator()(const model::EntityRef& r) const { return model::hashRef(r); }
};
// The node of every ref a build met, -1 for one that is not in the tree.
using NodeIndex = std::unordered_map<model::EntityRef, int32_t, refHash>;

// Builds the tree of measure m over world. groups may be absent; value is
// asked only for a metric measure. index, when given, receives the node of
// each ref.
Tree Build(const model::Snapshot& world, const model::Groups& groups, const Latest& value, const Passes& passes,
           const Measure& m, NodeIndex* index = nullptr);

// One side of a patch: a world, the latest values and the filter's test.
struct Side {
  const model::Snapshot& world;
  const Latest& value;
  const Passes& passes;
};
// What differs between the two sides.
struct Changes {
  std::span<const model::EntityRef> entities;  // each once
  std::span<const model::EdgeKey> edges;
};

// Sizes afresh the nodes of the changed entities (by their faces) for a
// tree that Build made, with index, from before under the same groups and
// measure; the patched nodes are appended to patched. False when the tree's
// shape may change: an entity gained or lost its size, or a parent_of or
// owns edge into a node of the tree came or went. The tree is then partly
// patched and must be built anew.
bool Patch(Tree& t, const NodeIndex& index, Side before, Side now, const model::Groups& groups, const Measure& m,
           Changes changed, std::vector<int32_t>& patched);

}  // namespace vantrel::treemap
