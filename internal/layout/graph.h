#pragma once
// The layout's input and its packing geometry: the graph built from a world
// snapshot (sorted nodes, group and source indexes that only ever grow,
// adoption of whole sources into identity groups, deduplicated edges), the
// hub test, and the circle packing of groups ("rooms") into grounds (one per
// source) and of grounds into the plane.
//
// Every order that reaches a position is fixed here (node order, edge order,
// group and source indexes), so the same snapshots always give the same
// layout bit for bit.
//
// Threads: plain values and functions; a `live` belongs to one thread.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "internal/layout/layout.h"

namespace vantrel::layout {

// How many items (entities, edges, cells, nodes) the long loops of a graph
// build or a step go between two looks at their context.
constexpr uint32_t kPoll = 4096;

constexpr double kGoldenAngle = 2.399963229728653;  // π(3 − √5)
constexpr double kGap = 80;                         // between two packed rooms

// A group when packing groups into a ground, a ground when packing grounds.
struct room {
  double r = 0;      // radius; 0 = empty, not placed
  int64_t rank = 0;  // member nodes
  bool hub = false;
  bool kept = false;  // keeps its position at
  Vec at;
};

struct groupKey {
  std::string source, name;
  auto operator<=>(const groupKey&) const = default;
};

// What build makes from one snapshot.
struct built {
  std::shared_ptr<const std::vector<model::EntityRef>> refs;  // ascending
  std::shared_ptr<const RefIndex> index;
  std::shared_ptr<const Graph> graph;
  std::vector<uint32_t> own;  // each node's group before adoption
};

// The incremental state that turns snapshots into graphs. Group and source
// indexes, once given, stay with their keys for the life of the value.
struct live {
  explicit live(GroupFunc f);

  GroupFunc groupOf;
  std::map<groupKey, uint32_t> groups;
  std::vector<groupKey> keys;  // by group index
  std::unordered_map<std::string, uint32_t> sources;
  // By source index: group index by grouping key, the same as groups.
  std::vector<std::unordered_map<std::string, uint32_t>> bySource;
  std::shared_ptr<const std::vector<std::string>> names;  // display name by group

  // The current graph; build leaves these alone.
  std::shared_ptr<const std::vector<model::EntityRef>> refs;
  std::shared_ptr<const RefIndex> index;
  std::shared_ptr<const Graph> graph;
  std::vector<uint32_t> own;

  uint32_t sourceIndex(const std::string& source);
  // The index of the group (source, name), given on first sight.
  uint32_t groupIndex(const std::string& source, std::string name);
};

// The graph of snap; grows l's group and source maps and replaces its names.
// When ctx ends part-way the result has no graph (the maps may have grown).
built build(live& l, const model::Snapshot& snap, const base::Context& ctx = {});

// Moves every node of a source into a group of another source when more than
// half of the source's nodes are the same things as members of that group.
// False, with g unchanged, when ctx ended first.
bool adopt(const model::Snapshot& snap, Graph& g, const RefIndex& index,
           const base::Context& ctx = {});

// Per group: fewer members than links to other groups of its source, and no
// link to another source.
std::vector<bool> hubs(std::span<const int64_t> counts, const Graph& g);

// Per-group reads with the graph's defaults beyond its lists.
inline bool looseOf(const Graph& g, uint32_t group) { return group < g.Loose.size() && g.Loose[group]; }
inline bool namedOf(const Graph& g, uint32_t group) { return group < g.Named.size() && g.Named[group]; }
inline uint32_t sourceOf(const Graph& g, uint32_t group) { return group < g.Source.size() ? g.Source[group] : 0; }

// Positions for rooms: kept rooms stay, the others go one by one (hubs
// first, then by rank) to the fitting point nearest the placed rooms'
// r²-weighted centre (nearestFit), 80 apart; rooms with r = 0 get (0, 0).
std::vector<Vec> pack(std::span<const room> rooms);
// The approximate centre of the smallest circle around the rooms with r > 0.
Vec hug(std::span<const Vec> at, std::span<const room> rooms);

struct packed {
  std::vector<Vec> wells;     // by group
  std::vector<room> grounds;  // by source
};
// Packs each source's groups into its ground, then the grounds.
packed packGrounds(std::span<const room> rooms, std::span<const uint32_t> sourceOf, std::span<const room> kept);

}  // namespace vantrel::layout
