// The lens record: following the view (world, merging, filter, focus and
// selection), the wanted choice and its stepping, the rebuild of the graph
// and its per-node names and statuses, the narrowing to two hops around the
// focus, the per-node rates, the hot bands and the head's texts.
#include <algorithm>

#include "internal/lens/flow/lens.h"
#include "sdk/model/snapshot.h"
#include "sdk/units/units.h"

namespace vantrel::flow {

namespace {

constexpr std::string_view kSep = "  \u00b7  ";
// The longest focus name written whole in the head.
constexpr size_t kFocusName = 512;

void counted(std::string& out, int64_t n, std::string_view one, std::string_view many) {
  units::AppendCount(out, n);
  out += n == 1 ? one : many;
}

// The entity's name, else the ref's native identifier.
void appendName(std::string& out, const model::Snapshot& w, const model::EntityRef& ref, size_t most) {
  const model::Entity* e = w.Entity(ref);
  if (e && !e->Name.empty()) {
    lens::AppendShort(out, e->Name, most);
    return;
  }
  auto parts = model::ParseEntityRef(ref.view());
  if (parts) lens::AppendShort(out, parts->Native(), most);
}

}  // namespace

Lens::Lens(text::System* txt) : txt_(txt) {}

void Lens::Open(const lens::View& v, draw::Point) {
  if (!open_) {
    open_ = true;
    world_ = nullptr;
    // The first placement after opening shows at once.
    keys_.nodes.clear();
    keys_.bands.clear();
  }
  Update(v);
}

bool Lens::Update(const lens::View& v) {
  if (!open_ || !v.World) return false;
  // The graph reads the edges, the faces and members of the groups and,
  // through a filter, the entities: with none of those changed, changed
  // entities only rename and recolour their nodes.
  bool rebuild = !world_ || v.Filter != filter_;
  bool entities = false;
  if (!rebuild && v.World != world_) {
    const model::Diff& d = v.World->Diff();
    entities = !d.Added.empty() || !d.Changed.empty() || !d.Removed.empty();
    rebuild = v.World->Version() != world_->Version() + 1 || (entities && filter_) || !d.EdgesAdded.empty() ||
              !d.EdgesRemoved.empty();
  }
  // Other groups of the same faces and members are the same grouping.
  if (!rebuild && !v.Merge.Is(groups_)) rebuild = !v.Merge.Same(groups_);
  // Edges whose traffic changed only its rate move their bands in place (a
  // failed attempt leaves the graph to the rebuild).
  if (!rebuild && v.World != world_ && !v.World->Diff().EdgesChanged.empty()) {
    rebuild = !rerate(*world_, *v.World);
    entities = entities || !rebuild;
  }
  world_ = v.World;
  groups_ = v.Merge;
  filter_ = v.Filter;
  bool changed = rebuild || entities;
  if (v.Focus != focus_) {
    focus_ = v.Focus;
    if (!rebuild) narrow();
    changed = true;
  }
  if (rebuild)
    build();
  else if (entities)
    refresh(world_->Diff());
  if (v.Selected == selected_) return changed;
  selected_.assign(v.Selected.begin(), v.Selected.end());
  heat();
  return true;
}

void Lens::Choose(const flow::Choice& c) {
  want_ = c;
  if (open_ && world_) build();
}

void Lens::Next(int step) {
  const std::vector<ChoiceCount>& cs = g_.choices;
  if (cs.size() < 2) return;
  int64_t n = int64_t(cs.size()), i = 0;
  for (int64_t k = 0; k < n; k++)
    if (cs[size_t(k)] == g_.choice) {
      i = k;
      break;
    }
  want_ = cs[size_t(((i + step) % n + n) % n)];
  if (open_ && world_) build();
}

bool Lens::fill(size_t i) {
  const model::EntityRef& ref = g_.refs[i];
  node& n = nodes_[i];
  const bool mark = marked(n.status);
  namePrev_.swap(n.name);
  n.name.clear();
  appendName(n.name, *world_, ref, 40);
  n.status = model::StatusLevel::Unknown;
  const std::vector<model::EntityRef>& members = groups_.Members(ref);
  if (!members.empty() && members.front() == ref) {
    // The worst member, the first on ties.
    bool any = false;
    for (const model::EntityRef& m : members)
      if (const model::Entity* e = world_->Entity(m); e && (!any || model::Worse(e->Status.Level, n.status))) {
        n.status = e->Status.Level;
        any = true;
      }
  } else if (const model::Entity* e = world_->Entity(ref)) {
    n.status = e->Status.Level;
  }
  if (n.name == namePrev_ && mark == marked(n.status)) return false;
  n.measured = false;
  return true;
}

void Lens::build() {
  builds_++;
  g_.build(*world_, groups_, filter_.get(), want_);
  nodes_.resize(g_.refs.size());
  for (size_t i = 0; i < g_.refs.size(); i++) fill(i);
  title_.clear();
  if (!g_.choice.Zero()) {
    title_ = g_.choice.Label();
    title_ += " per second";
  }
  narrow();
}

void Lens::refresh(const model::Diff& d) {
  bool relabel = false;
  for (const std::vector<model::EntityRef>* refs : {&d.Added, &d.Changed, &d.Removed})
    for (const model::EntityRef& r : *refs) {
      auto it = g_.index.find(face(r));
      if (it != g_.index.end() && fill(size_t(it->second))) relabel = true;
    }
  if (relabel) relabel_ = true;
  // The focus's name may be in the description.
  describe();
}

bool Lens::rerate(const model::Snapshot& was, const model::Snapshot& now) {
  // Under a filter an edge's band passes by its attributes and source:
  // whether the old one was joined is not kept.
  if (filter_) return false;
  bool changed = false;
  for (const model::EdgeKey& k : now.Diff().EdgesChanged) {
    const model::Edge* a = was.Edge(k);
    const model::Edge* b = now.Edge(k);
    if (!a || !b || !(a->Source == b->Source) || a->Traffic.Unit != b->Traffic.Unit) return false;
    if (!b->Traffic.Known()) continue;
    int32_t i = g_.rerate(face(k.From), face(k.To), b->Source, b->Traffic.Unit, a->Traffic.Rate, b->Traffic.Rate);
    if (i == -2) return false;
    if (i < 0) continue;
    // The kept links hold copies, ascending by index.
    auto at = std::lower_bound(kept_.begin(), kept_.end(), i);
    if (at != kept_.end() && *at == i) links_[size_t(at - kept_.begin())].Rate = g_.links[size_t(i)].Rate;
    changed = true;
  }
  if (!changed) return true;
  rates();
  placed_ = false;
  return true;
}

void Lens::narrow() {
  kept_.clear();
  around_ = -1;
  int32_t n = int32_t(g_.refs.size());
  if (!focus_.empty()) {
    auto it = g_.index.find(face(focus_));
    if (it != g_.index.end()) {
      around_ = it->second;
      lay_.Narrow(n, g_.links, around_, 2, kept_);
    }
  }
  if (around_ < 0)
    for (size_t i = 0; i < g_.links.size(); i++) kept_.push_back(int32_t(i));
  links_.clear();
  for (int32_t k : kept_) links_.push_back(g_.links[size_t(k)]);
  rates();
  heat();
  describe();
  placed_ = false;
  samePlaces_ = false;
}

void Lens::rates() {
  for (node& n : nodes_) {
    n.in = n.out = 0;
    n.links = 0;
  }
  for (const sankey::Link& l : links_) {
    node& from = nodes_[size_t(l.From)];
    node& to = nodes_[size_t(l.To)];
    from.out += l.Rate;
    to.in += l.Rate;
    from.links++;
    to.links++;
  }
  for (node& n : nodes_) {
    namePrev_.swap(n.value);
    n.value.clear();
    AppendRate(n.value, g_.choice.Unit, std::max(n.in, n.out));
    if (n.value != namePrev_) n.measured = false;
  }
}

void Lens::heat() {
  chosen_.assign(nodes_.size(), 0);
  for (const model::EntityRef& s : selected_) {
    auto it = g_.index.find(face(s));
    if (it != g_.index.end()) chosen_[size_t(it->second)] = 1;
  }
  hot_.resize(links_.size());
  for (size_t i = 0; i < links_.size(); i++)
    hot_[i] = chosen_[size_t(links_[i].From)] || chosen_[size_t(links_[i].To)];
}

void Lens::describe() {
  desc_.clear();
  desc_ += kSep;
  counted(desc_, int64_t(links_.size()), " flow", " flows");
  int64_t touched = 0;
  for (const node& n : nodes_) touched += n.links > 0;
  desc_ += " between ";
  counted(desc_, touched, " entity", " entities");
  if (around_ >= 0) {
    desc_ += kSep;
    desc_ += "around ";
    desc_ += nodes_[size_t(around_)].name;
  } else if (!focus_.empty() && world_) {
    desc_ += kSep;
    appendName(desc_, *world_, focus_, kFocusName);
    desc_ += " carries none";
  }
  if (g_.choices.size() >= 2) {
    size_t more = g_.choices.size() - 1;
    desc_ += kSep;
    desc_ += std::to_string(more);
    desc_ += more == 1 ? " more choice" : " more choices";
  }
}

}  // namespace vantrel::flow
