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
#include <string_view>
#include <vector>

#include "internal/lens/treemap/measure.h"
#include "internal/lens/treemap/tile/tile.h"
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

// Builds the tree of measure m over world. groups may be absent; value is
// asked only for a metric measure.
Tree Build(const model::Snapshot& world, const model::Groups& groups, const Latest& value, const Passes& passes,
           const Measure& m);

}  // namespace vantrel::treemap
