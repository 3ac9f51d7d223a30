#include "internal/layout/graph.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/sort.h"
#include "sdk/model/ref.h"

namespace vantrel::layout {

live::live(GroupFunc f)
    : groupOf(std::move(f)),
      names(std::make_shared<const std::vector<std::string>>()),
      refs(std::make_shared<const std::vector<model::EntityRef>>()),
      index(std::make_shared<const RefIndex>()),
      graph(std::make_shared<const Graph>()) {}

void RefIndex::reserve(size_t n) {
  pairs_.reserve(n);
  size_t cells = 16;
  while (cells < 2 * n) cells *= 2;
  if (cells > cells_.size()) grow(cells);
}

void RefIndex::grow(size_t cells) {
  cells_.assign(cells, cell{});
  const size_t mask = cells - 1;
  for (size_t p = 0; p < pairs_.size(); p++) {
    const uint64_t h = pairs_[p].first.hash();
    size_t c = h & mask;
    while (cells_[c].at != 0) c = (c + 1) & mask;
    cells_[c] = cell{static_cast<uint32_t>(p + 1), static_cast<uint32_t>(h >> 32)};
  }
}

bool RefIndex::emplace(const model::EntityRef& ref, uint32_t i) {
  if (2 * (pairs_.size() + 1) > cells_.size()) grow(std::max<size_t>(16, 2 * cells_.size()));
  const uint64_t h = ref.hash();
  const auto tag = static_cast<uint32_t>(h >> 32);
  const size_t mask = cells_.size() - 1;
  size_t c = h & mask;
  for (; cells_[c].at != 0; c = (c + 1) & mask) {
    if (cells_[c].tag == tag && pairs_[cells_[c].at - 1].first == ref) return false;
  }
  pairs_.emplace_back(ref, i);
  cells_[c] = cell{static_cast<uint32_t>(pairs_.size()), tag};
  return true;
}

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
  if (p == end()) throw std::out_of_range("layout: no node for " + ref.str());
  return p->second;
}

uint32_t live::sourceIndex(const std::string& source) {
  auto [it, added] = sources.try_emplace(source, static_cast<uint32_t>(sources.size()));
  return it->second;
}

uint32_t live::groupIndex(const std::string& source, std::string name) {
  const uint32_t s = sourceIndex(source);
  if (s >= bySource.size()) bySource.resize(s + 1);
  auto& byName = bySource[s];
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  auto [it, added] = groups.try_emplace(groupKey{source, name}, static_cast<uint32_t>(keys.size()));
  if (added) keys.push_back(it->first);
  byName.emplace(std::move(name), it->second);
  return it->second;
}

built build(live& l, const model::Snapshot& snap, const base::Context& ctx) {
  std::vector<std::pair<const model::EntityRef*, const model::Entity*>> ents;
  ents.reserve(static_cast<size_t>(snap.Len()));
  if (!snap.Entities([&](const model::Entity& e) {
        ents.emplace_back(&e.Ref, &e);
        return ents.size() % kPoll != 0 || !ctx.Done();
      }))
    return {};
  // By the references' bytes: a sort of their leading bytes as numbers, the
  // texts compared only where those tie.
  if (ctx.Done()) return {};
  {
    std::vector<std::string_view> texts;
    texts.reserve(ents.size());
    for (const auto& [ref, e] : ents) texts.push_back(ref->view());
    const std::vector<uint32_t> order = model::byteOrder(texts, texts);
    std::vector<std::pair<const model::EntityRef*, const model::Entity*>> sorted;
    sorted.reserve(ents.size());
    for (uint32_t i : order) sorted.push_back(ents[i]);
    ents.swap(sorted);
  }
  if (ctx.Done()) return {};

  auto refs = std::make_shared<std::vector<model::EntityRef>>();
  auto index = std::make_shared<RefIndex>();
  auto g = std::make_shared<Graph>();
  built out;
  refs->reserve(ents.size());
  index->reserve(ents.size());
  g->Nodes.reserve(ents.size());
  out.own.reserve(ents.size());
  for (uint32_t i = 0; i < ents.size(); i++) {
    if (i % kPoll == kPoll - 1 && ctx.Done()) return {};
    const model::Entity& e = *ents[i].second;
    refs->push_back(e.Ref);
    index->emplace(e.Ref, i);
    const uint32_t group = l.groupIndex(e.Source.str(), l.groupOf(e));
    g->Nodes.push_back(Node{e.Ref.str(), group, e.Kind == "k8s/namespace"});
    out.own.push_back(group);
  }

  std::vector<std::string> keyNames;
  keyNames.reserve(l.keys.size());
  for (const groupKey& k : l.keys) {
    g->Loose.push_back(k.name.starts_with("module:"));
    g->Named.push_back(k.name.starts_with("group:"));
    g->Source.push_back(l.sourceIndex(k.source));
    keyNames.push_back(k.name);
  }
  l.names = std::make_shared<const std::vector<std::string>>(groupNames(keyNames));

  if (!adopt(snap, *g, *index, ctx)) return {};

  g->Edges.reserve(static_cast<size_t>(snap.EdgeLen()));
  size_t seen = 0;
  if (!snap.Edges([&](const model::Edge& e) {
        if (++seen % kPoll == 0 && ctx.Done()) return false;
        auto a = index->find(e.From), b = index->find(e.To);
        if (a != index->end() && b != index->end()) g->Edges.push_back(Edge{a->second, b->second, e.Rel == "same_as"});
        return true;
      }))
    return {};
  if (!base::SortUnless(ctx, g->Edges, [](const Edge& x, const Edge& y) {
        if (x.A != y.A) return x.A < y.A;
        if (x.B != y.B) return x.B < y.B;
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
    if (nodesOf[c] < 2 * b && b > best[c]) {
      best[c] = b;
      adopted[c] = d;
    }
  }
  for (Node& n : g.Nodes) {
    uint32_t s = sourceOf(g, n.Group);
    if (s < adopted.size() && adopted[s] != none) n.Group = adopted[s];
  }
  return true;
}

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
  for (size_t j = 0; j < n; j++) hub[j] = counts[j] < links[j] && !crossing[j];
  return hub;
}

}  // namespace vantrel::layout
