/*
 * Turns a world snapshot into the graph the layout works on, and finds the hub groups of such a
 * graph. build collects the entities, sorts them by reference, and lets a node's place in that
 * order serve as its index in refs, own, Nodes and the RefIndex alike. Group and source indexes
 * come from the maps in live, which outlast a build, so new ones are given out in node order. The
 * per-group lists have to be filled before adopt, which reads each group's source through them.
 * Edges come last, with their ends resolved to node indexes through the same RefIndex.
 */
#include "internal/layout/graph.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/sort.h"
#include "sdk/model/ref.h"

namespace vantrel::layout {

// The shared pointers start on empty values and not on null, so they can be read before a first
// build has run.
live::live(GroupFunc f)
    : groupOf(std::move(f)),
      names(std::make_shared<const std::vector<std::string>>()),
      refs(std::make_shared<const std::vector<model::EntityRef>>()),
      index(std::make_shared<const RefIndex>()),
      graph(std::make_shared<const Graph>()) {}

// Picks a power of two of at least 2n cells, so that n pairs go in without another rehash: n = 100
// gives 256.
void RefIndex::reserve(size_t n) {
  pairs_.reserve(n);
  size_t cells = 16;
  while (cells < 2 * n) cells *= 2;
  if (cells > cells_.size()) grow(cells);
}

// Rebuilds only the cells; the pairs stay where they are. The cell count must be a power of two
// for the mask to work, and above the number of pairs for the probe to end. No refs are compared,
// since pairs_ holds each one once.
void RefIndex::grow(size_t cells) {
  cells_.assign(cells, cell{});
  const size_t mask = cells - 1;
  for (size_t p = 0; p < pairs_.size(); p++) {
    const uint64_t h = pairs_[p].first.hash();
    size_t c = h & mask;
    while (cells_[c].at != 0) c = (c + 1) & mask;
    // A cell stores the pair's position plus one, leaving 0 to mean empty. The tag is the hash's
    // upper half, as the lower bits already chose the cell.
    cells_[c] = cell{static_cast<uint32_t>(p + 1), static_cast<uint32_t>(h >> 32)};
  }
}

bool RefIndex::emplace(const model::EntityRef& ref, uint32_t i) { return emplace(ref, ref.hash(), i); }

// The first pair for a ref wins: a repeat returns false and leaves the stored index alone. The
// hash passed in must equal ref.hash(), because find computes it afresh.
bool RefIndex::emplace(const model::EntityRef& ref, uint64_t h, uint32_t i) {
  // Keeps at least half of the cells empty, so each probe loop ends. With 16 cells the ninth pair
  // makes 2 * 9 = 18 > 16 and the table goes to 32. This has to come before the probe, since
  // growing moves every cell.
  if (2 * (pairs_.size() + 1) > cells_.size()) grow(std::max<size_t>(16, 2 * cells_.size()));
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = cells_.size() - 1;
  size_t c = h & mask;
  for (; cells_[c].at != 0; c = (c + 1) & mask) {
    // Comparing tags first avoids reading the pair for nearly all cells that belong to another
    // ref.
    if (cells_[c].tag == tag && pairs_[cells_[c].at - 1].first == ref) return false;
  }
  pairs_.emplace_back(ref, i);
  cells_[c] = cell{static_cast<uint32_t>(pairs_.size()), tag};
  return true;
}

void RefIndex::prefetch(uint64_t hash) const {
  if (!cells_.empty()) __builtin_prefetch(&cells_[hash & (cells_.size() - 1)]);
}

// Reads the home cell itself, so it pays off only once prefetch has had time to bring that cell
// in. After a collision the pair fetched may be another ref's, which costs a wasted hint and no
// wrong result.
void RefIndex::prefetchPair(const model::EntityRef& ref) const {
  if (cells_.empty()) return;
  const cell& c = cells_[ref.hash() & (cells_.size() - 1)];
  if (c.at != 0) __builtin_prefetch(&pairs_[c.at - 1]);
}

// The result points into pairs_, so a later emplace may leave it dangling.
const RefIndex::value_type* RefIndex::find(const model::EntityRef& ref) const {
  if (cells_.empty()) return end();
  const uint64_t h = ref.hash();
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = cells_.size() - 1;
  for (size_t c = h & mask; cells_[c].at != 0; c = (c + 1) & mask) {
    if (cells_[c].tag == tag && pairs_[cells_[c].at - 1].first == ref) return &pairs_[cells_[c].at - 1];
  }
  return end();
}

uint32_t RefIndex::at(const model::EntityRef& ref) const {
  const value_type* p = find(ref);
  if (p == end()) throw std::out_of_range("layout: no node for " + ref.String());
  return p->second;
}

// The size is taken before the insertion, so new sources get 0, 1, 2 and so on, while a known one
// keeps its number.
uint32_t live::sourceIndex(const std::string& source) {
  auto [it, added] = sources.try_emplace(source, static_cast<uint32_t>(sources.size()));
  return it->second;
}

// Looks first in the source's own hash map, which needs no groupKey, and falls back to the ordered
// map on a miss. May also register the source.
uint32_t live::groupIndex(const std::string& source, std::string name) {
  const uint32_t s = sourceIndex(source);
  if (s >= bySource.size()) bySource.resize(s + 1);
  auto& byName = bySource[s];
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  auto [it, added] = groups.try_emplace(groupKey{source, name}, static_cast<uint32_t>(keys.size()));
  // keys grows exactly when groups does, which keeps keys[i] the key of group i.
  if (added) keys.push_back(it->first);
  byName.emplace(std::move(name), it->second);
  return it->second;
}

namespace {

// How far ahead the loops over records ask the cache for what they read:
// the record at kFar, what it points to (its ref's count and hash, its
// attributes, an edge's refs) at kNear, the blocks those point to (the
// ref's characters, the index cells of an edge's ends) at kNext, and what
// those cells point to at kLast.
constexpr size_t kFar = 16, kNear = 8, kNext = 4, kLast = 2;

// Only computes addresses and loads nothing from the record; prefetchReached does read it, and so
// has to run later.
void prefetchRecord(const model::Entity& e) {
  __builtin_prefetch(&e);
  __builtin_prefetch(&e.Attrs);
  __builtin_prefetch(&e.Source);
}

void prefetchReached(const model::Entity& e) {
  e.Ref.prefetch();
  if (!e.Attrs.empty()) __builtin_prefetch(&*e.Attrs.begin());
}

// What the nodes loop needs of an entity, read in the walk's order (where
// the cache is asked ahead) so that the sorted order touches no record.
struct seen {
  model::EntityRef ref;
  std::string key;
  uint64_t hash = 0;
  uint32_t group = 0;  // an index into the build's own group list
  bool anchor = false;
};

}  // namespace

built build(live& l, const model::Snapshot& snap, const base::Context& ctx) {
  // These pointers are used after the walk has ended, so the snapshot must keep its entities in
  // place throughout the build.
  std::vector<const model::Entity*> ents;
  ents.reserve(static_cast<size_t>(snap.Len()));
  if (!snap.Entities([&](const model::Entity& e) {
        ents.push_back(&e);
        return ents.size() % kPoll != 0 || !ctx.Done();
      }))
    return {};
  // A walk of fewer than kPoll entities never looks at the context, so it is asked once here.
  if (ctx.Done()) return {};

  // Each entity's ref, key text and group, the groups numbered here by
  // (source, name) in the walk's order; the layout's own group indexes
  // are given below in the nodes' order.
  std::vector<seen> items(ents.size());
  struct localGroup {
    std::string source, name;
  };
  std::vector<localGroup> locals;
  std::unordered_map<std::string, uint32_t> localOf;
  std::string both;
  for (size_t i = 0; i < ents.size(); i++) {
    if (i % kPoll == kPoll - 1 && ctx.Done()) return {};
    if (i + kFar < ents.size()) prefetchRecord(*ents[i + kFar]);
    if (i + kNear < ents.size()) prefetchReached(*ents[i + kNear]);
    if (i + kNext < ents.size()) __builtin_prefetch(ents[i + kNext]->Ref.view().data());
    const model::Entity& e = *ents[i];
    seen& it = items[i];
    it.ref = e.Ref;
    it.key = e.Ref.str();
    it.hash = e.Ref.hash();
    it.anchor = e.Kind == "k8s/namespace";
    std::string name = l.groupOf(e);
    const std::string& source = e.Source.str();
    const size_t n = source.size();  // the source's length first: no two pairs give one key
    // Without the length, ("a", "bc") and ("ab", "c") would both read "abc"; the leading 1 and 2
    // tell them apart.
    both.assign(reinterpret_cast<const char*>(&n), sizeof n).append(source).append(name);
    auto [at, added] = localOf.try_emplace(both, static_cast<uint32_t>(locals.size()));
    if (added) locals.push_back({source, std::move(name)});
    it.group = at->second;
  }
  ents = {};

  // By the references' bytes: a sort of their leading bytes as numbers, the
  // texts compared only where those tie.
  if (ctx.Done()) return {};
  std::vector<uint32_t> order;
  {
    // The views point into the items' keys, which are moved out further down, so they live only in
    // this block. Afterwards order[i] is the position in items of node i.
    std::vector<std::string_view> texts;
    texts.reserve(items.size());
    for (const seen& it : items) texts.push_back(it.key);
    order = model::byteOrder(texts, texts);
  }
  if (ctx.Done()) return {};

  auto refs = std::make_shared<std::vector<model::EntityRef>>();
  auto index = std::make_shared<RefIndex>();
  auto g = std::make_shared<Graph>();
  built out;
  refs->reserve(items.size());
  index->reserve(items.size());
  g->Nodes.reserve(items.size());
  out.own.reserve(items.size());
  constexpr uint32_t unknown = UINT32_MAX;
  std::vector<uint32_t> groupOfLocal(locals.size(), unknown);
  for (uint32_t i = 0; i < order.size(); i++) {
    if (i % kPoll == kPoll - 1 && ctx.Done()) return {};
    if (i + kFar < order.size()) __builtin_prefetch(&items[order[i + kFar]]);
    if (i + kNear < order.size()) {
      const seen& ahead = items[order[i + kNear]];
      ahead.ref.prefetch();
      index->prefetch(ahead.hash);
    }
    seen& it = items[order[i]];
    uint32_t& group = groupOfLocal[it.group];
    // Asks l once per group, at its first node in sorted order, so new indexes do not depend on
    // the order of the walk.
    if (group == unknown) group = l.groupIndex(locals[it.group].source, locals[it.group].name);
    // Must precede the next line, which moves the ref away.
    index->emplace(it.ref, it.hash, i);
    refs->push_back(std::move(it.ref));
    g->Nodes.push_back(Node{std::move(it.key), group, it.anchor});
    out.own.push_back(group);
  }
  items = {};

  std::vector<std::string> keyNames;
  keyNames.reserve(l.keys.size());
  // Goes through all keys l has ever given, not just this snapshot's groups, because the lists are
  // read by group index.
  for (const groupKey& k : l.keys) {
    g->Loose.push_back(k.name.starts_with("module:"));
    g->Named.push_back(k.name.starts_with("group:"));
    g->Source.push_back(l.sourceIndex(k.source));
    keyNames.push_back(k.name);
  }
  l.names = std::make_shared<const std::vector<std::string>>(groupNames(keyNames));

  // Needs g->Source complete: sourceOf answers 0 for a group beyond the list, which would make
  // different sources look like one.
  if (!adopt(snap, *g, *index, ctx)) return {};

  std::vector<const model::Edge*> edges;
  edges.reserve(static_cast<size_t>(snap.EdgeLen()));
  if (!snap.Edges([&](const model::Edge& e) {
        edges.push_back(&e);
        return edges.size() % kPoll != 0 || !ctx.Done();
      }))
    return {};
  g->Edges.reserve(edges.size());
  // An edge's own work is short: its stages are asked for further ahead.
  constexpr size_t far = 4 * kFar, near = 4 * kNear, next = 4 * kNext, last = 4 * kLast;
  // An edge is fetched 64 places ahead, its refs 32, their cells 16 and their pairs 8. Each stage
  // reads what the one before it brought in, so the distances must fall in that order.
  for (size_t i = 0; i < edges.size(); i++) {
    if (i % kPoll == kPoll - 1 && ctx.Done()) return {};
    if (i + far < edges.size()) __builtin_prefetch(edges[i + far]);
    if (i + near < edges.size()) edges[i + near]->From.prefetch(), edges[i + near]->To.prefetch();
    if (i + next < edges.size()) index->prefetch(edges[i + next]->From.hash()), index->prefetch(edges[i + next]->To.hash());
    if (i + last < edges.size()) index->prefetchPair(edges[i + last]->From), index->prefetchPair(edges[i + last]->To);
    const model::Edge& e = *edges[i];
    auto a = index->find(e.From), b = index->find(e.To);
    // An edge with an end that is not a node is left out.
    if (a != index->end() && b != index->end()) g->Edges.push_back(Edge{a->second, b->second, e.Rel == "same_as"});
  }
  if (!base::SortUnless(ctx, g->Edges, [](const Edge& x, const Edge& y) {
        if (x.A != y.A) return x.A < y.A;
        if (x.B != y.B) return x.B < y.B;
        // Puts the same_as edge first among equals, so that it is the one std::unique keeps.
        return x.Same && !y.Same;
      }))
    return {};
  g->Edges.erase(std::unique(g->Edges.begin(), g->Edges.end(),
                             [](const Edge& x, const Edge& y) { return x.A == y.A && x.B == y.B; }),
                 g->Edges.end());

  out.refs = std::move(refs);
  out.index = std::move(index);
  out.graph = std::move(g);
  return out;
}

// Counts nodes per source and partners per foreign group, picks a group for each source, and only
// then writes to g, so stopping early leaves the graph as it was.
bool adopt(const model::Snapshot& snap, Graph& g, const RefIndex& index,
           const base::Context& ctx) {
  std::vector<int64_t> nodesOf;
  for (const Node& n : g.Nodes) {
    uint32_t s = sourceOf(g, n.Group);
    if (s >= nodesOf.size()) nodesOf.resize(s + 1, 0);
    nodesOf[s]++;
  }
  // (adopting source, group of another source) → entities with a partner there.
  std::map<std::pair<uint32_t, uint32_t>, int64_t> pairs;
  std::vector<uint32_t> seen;
  size_t walked = 0;
  bool whole = snap.Grouped([&](const model::EntityRef& ref) {
    if (++walked % kPoll == 0 && ctx.Done()) return false;
    auto at = index.find(ref);
    if (at == index.end()) return true;
    uint32_t c = sourceOf(g, g.Nodes[at->second].Group);
    seen.clear();
    for (const model::EntityRef& partner : snap.SameAs(ref)) {
      auto p = index.find(partner);
      if (p == index.end()) continue;
      uint32_t d = g.Nodes[p->second].Group;
      // An entity with two partners in one group counts once there; otherwise a few entities with
      // many partners could pass for a majority.
      if (sourceOf(g, d) == c || std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
      seen.push_back(d);
      pairs[{c, d}]++;
    }
    return true;
  });
  if (!whole) return false;
  if (pairs.empty()) return true;
  // Of several qualifying groups a source takes the one with most partners,
  // then the lowest index (the map's order).
  constexpr uint32_t none = UINT32_MAX;
  std::vector<uint32_t> adopted(nodesOf.size(), none);
  std::vector<int64_t> best(nodesOf.size(), 0);
  for (const auto& [key, b] : pairs) {
    auto [c, d] = key;
    // More than half, strictly: of 10 nodes, 6 pass (10 < 12) and 5 do not (10 < 10). Several
    // groups can pass, since one entity may have partners in more than one.
    if (nodesOf[c] < 2 * b && b > best[c]) {
      best[c] = b;
      adopted[c] = d;
    }
  }
  // Each node moves at most once, so adoptions do not chain: if a goes into a group of b and b
  // into one of c, a's nodes stay in b's group.
  for (Node& n : g.Nodes) {
    uint32_t s = sourceOf(g, n.Group);
    if (s < adopted.size() && adopted[s] != none) n.Group = adopted[s];
  }
  return true;
}

// counts is indexed by group, and edges touching a group beyond it are ignored. Links are counted
// per edge, so A to B and B to A make two. Edges inside a group or touching a loose one add none.
std::vector<bool> hubs(std::span<const int64_t> counts, const Graph& g) {
  size_t n = counts.size();
  std::vector<int64_t> links(n, 0);
  std::vector<bool> crossing(n, false);
  for (const Edge& e : g.Edges) {
    uint32_t ga = g.Nodes[e.A].Group, gb = g.Nodes[e.B].Group;
    if (ga >= n || gb >= n) continue;
    if (sourceOf(g, ga) != sourceOf(g, gb)) {
      crossing[ga] = crossing[gb] = true;
    } else if (ga != gb && !looseOf(g, ga) && !looseOf(g, gb)) {
      links[ga]++;
      links[gb]++;
    }
  }
  std::vector<bool> hub(n, false);
  // Strictly fewer: one member with two links is a hub, two members with two links are not.
  for (size_t j = 0; j < n; j++) hub[j] = counts[j] < links[j] && !crossing[j];
  return hub;
}

}  // namespace vantrel::layout
