// The lens record: opening and closing, the sides' heads and attributes
// re-read on a new world, the rows rebuilt on a new pair or new series,
// scrolling and picking.
#include <algorithm>
#include <cmath>
#include <map>

#include "internal/input/input.h"
#include "internal/theme/theme.h"
#include "sdk/units/units.h"

#include "internal/lens/compare/compare.h"

namespace vantrel::compare {

namespace {

// Module texts are cut before they are shaped.
constexpr size_t kName = 48, kReason = 512, kKey = 512, kValue = 2048;
// Handle subtracts this times Delta.Y, so a delta of 1 takes 40 off the scroll and a delta of -2
// adds 80.
constexpr float kWheel = 40;

// Left and top edges count as inside, right and bottom do not: two rectangles that touch never
// both claim a point, and one of zero width or height holds none.
bool inside(const draw::Rect& r, draw::Point p) { return r.X <= p.X && p.X < r.X + r.W && r.Y <= p.Y && p.Y < r.Y + r.H; }

// The refs a side stands for: its face's members, else itself.
std::span<const model::EntityRef> membersOf(const model::Groups& g, const model::EntityRef& ref) {
  if (!g.Absent()) {
    const std::vector<model::EntityRef>& m = g.Members(g.FaceOf(ref));
    if (!m.empty()) return m;
  }
  // This span points at the caller's ref itself, so the ref must outlive the result.
  return {&ref, 1};
}

}  // namespace

Lens::Lens(text::System* txt, timeaxis::Location loc) : txt_(txt), loc_(loc) {}

// The target goes first because Update returns early while Visible() is false.
void Lens::Open(const lens::View& v, draw::Point) {
  target_ = 1;
  Update(v);
}

// Moves t_ linearly towards target_ by the share of the slow duration that has passed: 50 ms of
// 200 ms adds 0.25. The clamp makes it land exactly on the target, which Hit needs since it waits
// for t_ to reach 1. A duration of zero or less jumps at once and so never divides.
void Lens::Step(base::Duration dt, const theme::Theme& th) {
  base::Duration slow = th.Motion.Slow;
  if (reduce_ || slow <= base::Duration()) {
    t_ = target_;
    return;
  }
  float d = static_cast<float>(static_cast<double>(dt.Nanoseconds()) / static_cast<double>(slow.Nanoseconds()));
  if (t_ < target_) t_ = std::min(target_, t_ + d);
  else if (t_ > target_) t_ = std::max(target_, t_ - d);
}

// Returns true only when something was read anew. Rows are not touched here; SetPair, Swap and
// SetSeries build them.
bool Lens::Update(const lens::View& v) {
  if (!Visible() || !v.World) return false;
  // Both must be unchanged to skip, since new groups over the same world can change status, source
  // count and attributes.
  if (v.World == world_ && v.Merge.Is(groups_)) return false;
  world_ = v.World;
  groups_ = v.Merge;
  describe();
  return true;
}

void Lens::describe() {
  describeSide(0, pair_.A);
  describeSide(1, pair_.B);
  listAttrs();
}

// Fills the head in layers, later ones overriding earlier: first kind and name parsed from the
// ref, then the entity, then the group's worst status. A ref that parses but is not in the world
// therefore still shows its kind and native name.
void Lens::describeSide(int i, const Side& s) {
  head& h = heads_[i];
  h.ref = s.Ref;
  h.status = {};
  h.written = false;
  h.name.clear();
  h.source.clear();
  std::string kind, name, source;
  if (auto parts = model::ParseEntityRef(s.Ref.view())) {
    kind = std::string(parts->Kind());
    name = std::string(parts->Native());
  }
  const model::Entity* e = world_ ? world_->Entity(s.Ref) : nullptr;
  if (e) {
    h.status = e->Status;
    kind = e->Kind.str();
    source = e->Source.str();
    // An entity without a name keeps the native part of the ref.
    if (!e->Name.empty()) name = e->Name;
  }
  if (!groups_.Absent())
    if (model::EntityPtr w = groups_.Worst(s.Ref)) h.status = w->Status;
  lens::AppendShort(h.name, name, kName);
  h.statusText = model::String(h.status.Level);
  if (!h.status.Reason.empty()) {
    h.statusText.append(" \u00b7 ");
    lens::AppendShort(h.statusText, h.status.Reason, kReason);
  }
  lens::AppendShort(h.source, kind, kKey);
  h.source.append(" \u00b7 ");
  // A group of three reads "3 sources" after the kind; otherwise the entity's own source follows,
  // which stays empty when the world lacks the entity.
  const std::vector<model::EntityRef>* members = groups_.Absent() ? nullptr : &groups_.Members(groups_.FaceOf(s.Ref));
  if (members && !members->empty()) {
    units::AppendCount(h.source, static_cast<int64_t>(members->size()));
    h.source.append(" sources");
  } else {
    h.source.append(source);
  }
}

// Joins the attributes of both sides by key. One entity over two windows has nothing to compare,
// so the list stays empty. The maps hold views and pointers into the entities of world_ and must
// not outlive this call.
void Lens::listAttrs() {
  attrs_.clear();
  if (pair_.A.Ref == pair_.B.Ref || !world_) return;
  std::array<std::map<std::string_view, const model::Value*>, 2> maps;
  for (int i = 0; i < 2; i++) {
    const model::EntityRef& ref = i == 0 ? pair_.A.Ref : pair_.B.Ref;
    for (const model::EntityRef& m : membersOf(groups_, ref)) {
      const model::Entity* e = world_->Entity(m);
      if (!e) continue;
      // emplace keeps an existing key, so on a merged side the first member that has the attribute
      // supplies its value.
      for (const auto& [k, v] : e->Attrs) maps[i].emplace(k, &v);
    }
  }
  std::vector<std::string_view> keys;
  for (const auto& m : maps)
    for (const auto& kv : m) keys.push_back(kv.first);
  // Sorting brings equal keys together for unique: keys cpu, os on one side and os, zone on the
  // other give cpu, os, zone.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::string val;
  for (std::string_view k : keys) {
    attr& a = attrs_.emplace_back();
    lens::AppendShort(a.key, k, kKey);
    std::array<const model::Value*, 2> v{};
    for (int i = 0; i < 2; i++) {
      auto it = maps[i].find(k);
      if (it != maps[i].end()) v[i] = it->second;
      if (!v[i]) {
        a.vals[i] = "\u2014";
        continue;
      }
      val.clear();
      units::AppendValue(val, *v[i]);
      lens::AppendShort(a.vals[i], val, kValue);
    }
    // Compares the values themselves, not the shortened texts, so a difference beyond the cut
    // still counts. A key missing on one side differs too.
    a.differs = !v[0] || !v[1] || !v[0]->Equal(*v[1]);
  }
}

void Lens::SetPair(const compare::Pair& p) {
  if (p == pair_) return;
  bool refs = false;
  // These point into pair_, so the comparison has to finish before pair_ is overwritten.
  const Side* now[2] = {&pair_.A, &pair_.B};
  const Side* next[2] = {&p.A, &p.B};
  for (int i = 0; i < 2; i++) {
    if (now[i]->Ref == next[i]->Ref) continue;
    // The old entity's series must not appear under the new one. A side whose window alone changed
    // keeps its series, and build measures them over the new window.
    series_[i].clear();
    have_[i] = false;
    refs = true;
  }
  pair_ = p;
  if (refs) {
    scroll_ = 0;
    describe();
  }
  build();
}

// Series and their flags move with their sides, so nothing has to be supplied again. The rows are
// rebuilt because differences are B minus A and change sign.
void Lens::Swap() {
  std::swap(pair_.A, pair_.B);
  std::swap(series_[0], series_[1]);
  std::swap(have_[0], have_[1]);
  describe();
  build();
}

void Lens::SetSeries(Which which, std::span<const SeriesPtr> series) {
  // The mask keeps the index at 0 or 1 whatever number is passed.
  int i = which & 1;
  series_[i].assign(series.begin(), series.end());
  have_[i] = true;
  build();
}

// The rows into the lens's storage: a row keeps the spark lines of the row
// that showed the same series last time, so only new series make new lines
// and an unchanged width and window refit nothing.
void Lens::build() {
  compare::Rows(pair_, series_[0], series_[1], groups_, fresh_, scratch_);
  // After the swap rows_ holds the rows from the build before last. Their storage is reused, which
  // is why the texts below are cleared before anything is appended.
  rows_.swap(old_);
  for (row& o : old_) o.taken = false;
  if (rows_.size() < fresh_.size()) rows_.resize(fresh_.size());
  for (size_t i = 0; i < fresh_.size(); i++) {
    const compare::Row& f = fresh_[i];
    row& r = rows_[i];
    // Assigns only the base part; the slot's own texts and spark lines stay for the steps below.
    static_cast<compare::Row&>(r) = f;
    row* same = nullptr;
    for (row& o : old_)
      if (!o.taken && o.A.Series == f.A.Series && o.B.Series == f.B.Series) {
        // Both series pointers must match, and taken stops one old row from handing its lines to
        // two new ones.
        same = &o;
        break;
      }
    const Stats* side[2] = {&f.A, &f.B};
    for (int k = 0; k < 2; k++) {
      r.latest[k].clear();
      // Relies on Only::A being 1 and Only::B being 2, matching side index k plus one.
      bool covers = f.Only == Only::Both || static_cast<int>(f.Only) == k + 1;
      if (!covers) continue;
      if (same) std::swap(r.sparks[k], same->sparks[k]);
      else r.sparks[k] = spark::Line::New(side[k]->Series);
      // The pinned range always includes zero: values from 40 to 55 pin 0 to 55, values from -5 to
      // -2 pin -5 to 0. For rows with a shared unit Lo and Hi are already common, so both lines
      // get the same scale.
      if (side[k]->N > 0) r.sparks[k].Pin(std::min(side[k]->Lo, 0.0), std::max(side[k]->Hi, 0.0));
      units::Append(r.latest[k], side[k]->Unit, side[k]->Latest);
    }
    if (same) same->taken = true;
    r.diff.clear();
    r.mean.clear();
    if (f.Only == Only::Both) {
      f.AppendLatestDiff(r.diff);
      r.mean.append("mean ");
      f.AppendMeanDiff(r.mean);
    }
  }
  rows_.resize(fresh_.size());
}

// Appends to dst without clearing it, copying only the base part of each row.
std::vector<Row>& Lens::Rows(std::vector<Row>& dst) const {
  for (const row& r : rows_) dst.push_back(r);
  return dst;
}

bool Lens::Handle(const input::Event& ev) {
  if (ev.Kind != input::Kind::Wheel || !geom_.valid || !inside(geom_.body, {ev.Pos.X, ev.Pos.Y})) return false;
  // Keeps the scroll between 0 and the overhang: content 900 tall in a body of 560 stops at 340,
  // and content that fits stays at 0. The event counts as handled even when the scroll is already
  // at an end.
  scroll_ = std::min(std::max(scroll_ - kWheel * ev.Delta.Y, 0.0f), std::max(geom_.tall - geom_.body.H, 0.0f));
  return true;
}

// Answers only once the lens is fully open and laid out, and only for the two heads.
std::optional<model::EntityRef> Lens::Hit(draw::Point p) {
  if (t_ < 1 || !geom_.valid) return std::nullopt;
  if (inside(geom_.heads[0], p)) return pair_.A.Ref;
  if (inside(geom_.heads[1], p)) return pair_.B.Ref;
  return std::nullopt;
}

std::optional<draw::Point> Lens::ScreenOf(const model::EntityRef& ref) {
  if (!geom_.valid) return std::nullopt;
  auto centre = [](const draw::Rect& r) { return draw::Point{r.X + r.W / 2, r.Y + r.H / 2}; };
  // Unlike Hit this does not wait for the opening to finish. When both sides show the same entity,
  // the head of side A wins.
  if (ref == pair_.A.Ref) return centre(geom_.heads[0]);
  if (ref == pair_.B.Ref) return centre(geom_.heads[1]);
  return std::nullopt;
}

}  // namespace vantrel::compare
