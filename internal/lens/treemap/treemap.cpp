// The lens's life cycle: taking views, following the selection, the metric
// series, building the shown tiles and their labels, and hit testing.
#include "internal/lens/treemap/treemap.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "sdk/model/snapshot.h"
#include "sdk/units/units.h"

namespace vantrel::treemap {

namespace {
// Appends to out: "host" becomes "hosts" and "bus" becomes "buses".
void plural(std::string& out, std::string_view kind) {
  out += kind;
  out += kind.ends_with('s') ? "es" : "s";
}
}  // namespace

// With no world held, Update can't take its patch path, so the measures are chosen afresh from the
// new catalogue.
void Lens::SetCatalogue(std::vector<grid::Metric> cat) {
  cat_ = std::move(cat);
  offers_ = grid::Offering(cat_);
  world_ = nullptr;
}

// Dropping the world on a real opening forces Update past its early return and into a full
// rechoose; an already open lens keeps its tree and its transition. The second follow is needed
// because Update ends with one that may clear follows_, and with an unchanged view Update doesn't
// follow at all.
void Lens::Open(const lens::View& v, draw::Point from) {
  if (!open_) {
    open_ = true;
    world_ = nullptr;
    start(opening);
    move_.at = from;
  }
  Update(v);
  follows_ = true;
  follow();
}

// Returns whether anything was taken over. A change of focus or selection alone keeps the tree;
// only a new world, grouping or filter rebuilds or patches it.
bool Lens::Update(const lens::View& v) {
  if (!open_ || !v.World) return false;
  bool sight = v.World != world_ || !v.Merge.Is(groups_) || v.Filter != filter_;
  bool sameSel = v.Selected == selected_;
  if (!sight && v.Focus == focus_ && sameSel) return false;
  if (!sameSel) follows_ = true;
  selected_.assign(v.Selected.begin(), v.Selected.end());
  focus_ = v.Focus;
  if (sight) {
    // The same filter and the same groups: the tree is patched where the
    // snapshots differ.
    model::SnapshotPtr before = world_;
    // Has to be decided before the three members below are overwritten, as it compares the old
    // filter and groups with the new ones.
    bool patch = before && v.Filter == filter_ && v.Merge.Same(groups_);
    world_ = v.World;
    groups_ = v.Merge;
    filter_ = v.Filter;
    if (patch)
      renew(*before);
    else
      rechoose();
  }
  follow();
  return true;
}

model::EntityRef Lens::face(const model::EntityRef& ref) const { return groups_.Absent() ? ref : groups_.Face(ref); }

// Looks only at tiles now shown, so an entity outside the root or summed into a rest tile doesn't
// count; inTree searches the whole tree.
bool Lens::hasTile() const {
  return std::any_of(selected_.begin(), selected_.end(), [&](const auto& r) { return at_.contains(face(r)); });
}

bool Lens::inTree() const {
  for (const auto& r : selected_) {
    model::EntityRef f = face(r);
    for (const Node& n : tree_.Nodes)
      if (!n.Ref.empty() && n.Ref == f) return true;
  }
  return false;
}

// Brings the selection into sight once per request, so later drilling by the user isn't undone. A
// selection missing from the tree may switch the measure; one that is in the tree but has no tile
// only resets a drilled root to the top.
void Lens::follow() {
  if (!follows_ || !world_) return;
  if (selected_.empty() || hasTile()) {
    follows_ = false;
    return;
  }
  follows_ = false;
  if (!inTree()) {
    if (auto m = measureFor(); m && !m->same(measure_)) {
      measure_ = *m;
      root_ = {};
      latest_.clear();
      build();
    }
    // Stays armed while the selection is still missing. After a switch to a metric measure latest_
    // is empty, so the entity can only appear once SetSeries brings its value, and the follow
    // there finishes the job.
    follows_ = !inTree();
    return;
  }
  if (!root_.Top()) {
    root_ = {};
    show();
  }
}

namespace {
// Entity first, so that the refs of one entity lie side by side; the partial seriesRefs depends on
// that.
bool byRef(const data::SeriesRef& a, const data::SeriesRef& b) {
  if (a.Entity != b.Entity) return a.Entity < b.Entity;
  return a.Metric < b.Metric;
}
}  // namespace

void Lens::offer(const model::Entity& e, std::vector<data::SeriesRef>& out) const {
  for (const std::string* name : {&measure_.Name, &measure_.Used})
    if (!name->empty() && offers_(e, *name)) out.push_back({e.Ref, *name});
}

void Lens::seriesRefs() {
  refs_.clear();
  if (!measure_.Metric || !world_ || !offers_) return;
  world_->Entities([&](const model::Entity& e) { offer(e, refs_); });
  std::sort(refs_.begin(), refs_.end(), byRef);
}

// Each entity may occur only once in changed: a second occurrence would append its refs again.
// With refs for a, b and c and only b changed, a's are moved over, b's old ones skipped, its
// current ones added, and c's follow in the final move.
void Lens::seriesRefs(std::vector<model::EntityRef>& changed) {
  if (!measure_.Metric || !world_ || !offers_) return seriesRefs();
  std::sort(changed.begin(), changed.end());
  // refs_ ascends by entity: each changed entity's refs are found by
  // halving and replaced by what it offers now; the rest moves over whole.
  std::vector<data::SeriesRef> out = std::move(spare_), now;
  out.clear();
  // An entity offers at most two refs, the size and the used metric.
  out.reserve(refs_.size() + 2 * changed.size());
  auto ahead = [](const data::SeriesRef& r, const model::EntityRef& e) { return r.Entity < e; };
  auto from = refs_.begin();
  for (const model::EntityRef& ref : changed) {
    // The search starts where the last one ended, which works because changed ascends too.
    auto at = std::lower_bound(from, refs_.end(), ref, ahead);
    std::move(from, at, std::back_inserter(out));
    for (from = at; from != refs_.end() && from->Entity == ref;) from++;
    now.clear();
    // An entity that has left the world offers nothing, so its old refs simply drop out.
    if (const model::Entity* e = world_->Entity(ref)) offer(*e, now);
    std::sort(now.begin(), now.end(), byRef);
    std::move(now.begin(), now.end(), std::back_inserter(out));
  }
  std::move(from, refs_.end(), std::back_inserter(out));
  // The two buffers trade places, so the next call can reuse this one's storage.
  spare_ = std::move(refs_);
  refs_ = std::move(out);
}

// Stores the newest value of each series, then updates the tree only for entities whose size or
// used value moved. Values are kept even when the current measure is an attribute or no world is
// held.
void Lens::SetSeries(std::span<const std::shared_ptr<const data::Series>> series) {
  bool sizing = measure_.Metric && world_;
  // The entities whose size or used value moved, with the values they had.
  changed_.clear();
  was_.clear();
  for (const auto& s : series) {
    if (!s) continue;
    // The newest point that isn't NaN counts. A series without one leaves the stored value as it
    // was.
    auto p = std::find_if(s->Points.rbegin(), s->Points.rend(), [](const data::Point& q) { return !std::isnan(q.V); });
    if (p == s->Points.rend()) continue;
    const data::SeriesRef& ref = s->Ref;
    auto it = std::find_if(latest_.begin(), latest_.end(), [&](const auto& m) { return m.first == ref.Metric; });
    if (it == latest_.end()) it = latest_.insert(latest_.end(), {ref.Metric, refMap()});
    auto [at, fresh] = it->second.try_emplace(ref.Entity, p->V);
    // Compares the sign as well, because 0.0 == -0.0 would otherwise hide that change.
    if (!fresh && at->second == p->V && std::signbit(at->second) == std::signbit(p->V)) continue;
    if (sizing && (ref.Metric == measure_.Name || ref.Metric == measure_.Used)) {
      auto w = std::find_if(was_.begin(), was_.end(), [&](const auto& m) { return m.first == ref.Metric; });
      if (w == was_.end()) w = was_.insert(was_.end(), {ref.Metric, {}});
      // Keeps the first old value if a series comes twice: for 4, then 5, then 6, was_ holds 4,
      // the value the tree was built with. A new entity is recorded as having had none. This must
      // run before the new value is stored below.
      if (w->second.try_emplace(ref.Entity, fresh ? std::nullopt : std::optional<double>(at->second)).second)
        changed_.push_back(ref.Entity);
    }
    at->second = p->V;
  }
  if (!sizing) return;
  if (changed_.empty()) return follow();
  std::sort(changed_.begin(), changed_.end());
  // An entity whose size and used value both moved was added once for each.
  changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
  // Rebuilds the state before this call. An entry in was_ without a value means "had none" and is
  // returned as such, not replaced by the new value.
  Latest before = [this](const model::EntityRef& r, std::string_view m) -> std::optional<double> {
    for (const auto& [name, values] : was_) {
      if (name != m) continue;
      if (auto it = values.find(r); it != values.end()) return it->second;
    }
    return value(r, m);
  };
  Latest now = [this](const model::EntityRef& r, std::string_view m) { return value(r, m); };
  Passes pass;
  if (filter_) pass = [this](const model::EntityRef& r) { return passes(*world_, r); };
  patched_.clear();
  // When Patch declines, the tree is built again from scratch.
  if (Patch(tree_, index_, {*world_, before, pass}, {*world_, now, pass}, groups_, measure_, {changed_, {}}, patched_)) {
    reweigh(tree_, weights_, patched_);
    show();
  } else {
    build();
  }
  follow();
}

std::optional<double> Lens::value(const model::EntityRef& ref, std::string_view metric) const {
  for (const auto& [name, values] : latest_) {
    if (name != metric) continue;
    auto it = values.find(ref);
    if (it != values.end()) return it->second;
  }
  return std::nullopt;
}

// A merged group passes as soon as one member matches. Entities not in w never match.
bool Lens::passes(const model::Snapshot& w, const model::EntityRef& ref) const {
  if (!filter_) return true;
  const auto& members = groups_.Absent() ? std::vector<model::EntityRef>() : groups_.Members(ref);
  if (!members.empty()) {
    return std::any_of(members.begin(), members.end(), [&](const model::EntityRef& r) {
      const model::Entity* e = w.Entity(r);
      return e && filter_->Match(*e);
    });
  }
  const model::Entity* e = w.Entity(ref);
  return e && filter_->Match(*e);
}

void Lens::build() {
  grow();
  show();
}

// The series and the tree, from the world, groups, filter, measure and
// latest values.
void Lens::grow() {
  // Runs for attribute measures too, where it just empties the refs of an earlier metric.
  seriesRefs();
  if (measure_.Name.empty()) {
    tree_ = {};
    index_.clear();
  } else {
    Latest latest;
    if (measure_.Metric) latest = [this](const model::EntityRef& r, std::string_view m) { return value(r, m); };
    Passes pass;
    if (filter_) pass = [this](const model::EntityRef& r) { return passes(*world_, r); };
    tree_ = Build(*world_, groups_, latest, pass, measure_, &index_);
  }
  weigh(tree_, weights_);
}

// What the tree shows under the root.
void Lens::show() {
  // Node indexes change with the tree, so the root is looked up again by ref or kind. If it has
  // gone, the lens falls back to the top.
  rootAt_ = find(root_);
  if (rootAt_ < 0) root_ = {};
  treemap::pick(tree_, weights_, rootAt_, kBudget, tiles_);
  label();
  if (geom_.valid) place();
  describe();
}

// Kind nodes have an empty ref, so two empty refs match only if the kinds agree as well.
int64_t Lens::find(const treemap::Root& r) const {
  if (r.Top()) return -1;
  for (size_t i = 0; i < tree_.Nodes.size(); i++) {
    const Node& n = tree_.Nodes[i];
    if (n.Ref == r.Ref && (!r.Ref.empty() || n.Kind == r.Kind)) return static_cast<int64_t>(i);
  }
  return -1;
}

treemap::Root Lens::rootOf(int64_t node) const {
  const Node& n = tree_.Nodes[size_t(node)];
  if (!n.Ref.empty()) return {.Ref = n.Ref};
  return {.Kind = n.Kind};
}

// Needs a drilled root: at the top the kind is empty and only the plural ending would come out.
std::string Lens::rootName() const {
  std::string out;
  if (!root_.Ref.empty())
    out = nameOf(root_.Ref);
  else
    plural(out, root_.Kind.view());
  return out;
}

std::string Lens::nameOf(const model::EntityRef& ref) const {
  const model::Entity* e = world_ ? world_->Entity(ref) : nullptr;
  if (e && !e->Name.empty()) return e->Name;
  return ref.Native();
}

// The worst level among a group's members. The any flag lets the first entity found replace the
// initial Unknown whatever the ranking says; Unknown remains if no entity exists.
model::StatusLevel Lens::statusOf(const model::EntityRef& ref) const {
  auto level = model::StatusLevel::Unknown;
  bool any = false;
  auto one = [&](const model::EntityRef& r) {
    const model::Entity* e = world_->Entity(r);
    if (!e) return;
    if (!any || model::Worse(e->Status.Level, level)) level = e->Status.Level;
    any = true;
  };
  const auto& members = groups_.Absent() ? std::vector<model::EntityRef>() : groups_.Members(ref);
  if (members.empty())
    one(ref);
  else
    for (const auto& r : members) one(r);
  return level;
}

// Keeps labels_ in step with tiles_ by index. The entries are reused, so each field is reset
// first.
void Lens::label() {
  labels_.resize(tiles_.size());
  at_.clear();
  for (size_t i = 0; i < tiles_.size(); i++) {
    const shown& s = tiles_[i];
    tileLabel& l = labels_[i];
    l.ref = {};
    l.fill = std::numeric_limits<double>::quiet_NaN();
    l.status = model::StatusLevel::Unknown;
    l.name.clear();
    l.value.clear();
    units::Append(l.value, measure_.Unit.view(), s.weight);
    // A rest tile stands for several entities. It and a kind tile keep an empty ref and stay out
    // of at_, so neither can be hit or located as an entity.
    if (s.node < 0) {
      units::AppendCount(l.name, s.more);
      l.name += " more";
      continue;
    }
    const Node& n = tree_.Nodes[size_t(s.node)];
    if (n.Ref.empty()) {
      plural(l.name, n.Kind.view());
      continue;
    }
    l.ref = n.Ref;
    l.fill = n.Fill;
    lens::AppendShort(l.name, nameOf(n.Ref), 40);
    l.status = statusOf(n.Ref);
    at_[n.Ref] = static_cast<int64_t>(i);
  }
}

void Lens::place() {
  items_.clear();
  for (const shown& s : tiles_) items_.push_back({s.parent, s.weight});
  (void)lay_.Place(items_, geom_.area, {.Gap = 2, .Header = geom_.headH});
}

float Lens::snap(float v) const {
  // The lower bound keeps a zero scale from dividing by zero. At scale 2, 10.3 becomes 21 / 2 =
  // 10.5.
  double s = std::max(geom_.scale, 0.001f);
  return static_cast<float>(std::round(static_cast<double>(v) * s) / s);
}

// Snaps both edges and takes the difference, so tiles sharing an edge still meet. At scale 1, X
// 10.4 and W 10.2 give edges 10 and 21, a width of 11, where rounding W alone would give 10.
draw::Rect Lens::rect(size_t i) const {
  const draw::Rect& r = lay_.Tiles[i].Rect;
  float x = snap(r.X), y = snap(r.Y);
  return {x, y, snap(r.X + r.W) - x, snap(r.Y + r.H) - y};
}

namespace {
// The right and bottom edges are excluded, so a point on a shared edge belongs to one tile only.
bool inside(const draw::Rect& r, draw::Point p) { return p.X >= r.X && p.Y >= r.Y && p.X < r.X + r.W && p.Y < r.Y + r.H; }
}  // namespace

std::optional<size_t> Lens::tileAt(draw::Point p) const {
  if (!geom_.valid || !inside(geom_.area, p)) return std::nullopt;
  size_t n = std::min(tiles_.size(), lay_.Tiles.size());
  // Goes from last to first, so where a group and a later tile nested in it both cover the point,
  // the nested one wins.
  for (size_t i = n; i-- > 0;) {
    if (lay_.Tiles[i].Shown && inside(rect(i), p)) return i;
  }
  return std::nullopt;
}

std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  auto i = tileAt(p);
  if (!i || labels_[*i].ref.empty()) return std::nullopt;
  return labels_[*i].ref;
}

std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  auto it = at_.find(face(ref));
  if (it == at_.end() || !geom_.valid) return std::nullopt;
  size_t i = size_t(it->second);
  if (i >= lay_.Tiles.size() || !lay_.Tiles[i].Shown) return std::nullopt;
  draw::Rect r = rect(i);
  if (r.W <= 0 || r.H <= 0) return std::nullopt;
  const tile::Tile& t = lay_.Tiles[i];
  // A leaf is marked at its centre. A group's centre is covered by its children, so its header
  // strip is used, and a group without a header has no point.
  if (!t.Group) return draw::Point{r.X + r.W / 2, r.Y + r.H / 2};
  if (t.Header <= 0) return std::nullopt;
  return draw::Point{r.X + r.W / 2, t.Rect.Y + t.Header / 2};
}

}  // namespace vantrel::treemap
