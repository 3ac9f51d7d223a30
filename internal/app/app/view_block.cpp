#include "internal/app/app/view_block.h"

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "base/format.h"
#include "base/timefmt.h"
#include "internal/app/app/app.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/lens/grid/grid.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/filter.h"

namespace vantrel::app {

namespace {

constexpr size_t kEntities = 50;

}  // namespace

std::string toolPlace(timewin::Time now, const nav::Place& p, const timewin::Window& w) {
  nav::Place at = p;
  at.Window = w;
  return assist::toolPlace(now, at);
}

// ---- the application's side ----

namespace {

struct viewing {
  const model::Snapshot* world;
  const model::Groups* groups;
  size_t limit;
  std::unordered_set<model::EntityRef> seen;
  std::vector<model::EntityRef> refs;
  int64_t count = 0;
  const offSet* off = nullptr;  // sources whose entities are left out

  bool gone(const model::EntityRef& ref) const { return off != nullptr && off->Has(ref.ModuleView()); }

  void add(model::EntityRef ref) {
    if (groups && !groups->Absent()) ref = groups->Face(ref);
    if (!world->Entity(ref) || gone(ref) || !seen.insert(ref).second) return;
    count++;
    if (refs.size() < limit) refs.push_back(ref);
  }

  struct ranked {
    const model::Entity* by;
    model::EntityRef face;
  };

  void addMatches(const data::Filter* f) {
    int64_t room = static_cast<int64_t>(limit) - static_cast<int64_t>(refs.size());
    std::vector<ranked> best;
    auto offer = [&](const model::Entity* by, const model::EntityRef& face) {
      if (room < 1) return;
      // Most candidates of a large world rank after the whole list.
      if (static_cast<int64_t>(best.size()) == room && worstFirst(*by, *best.back().by) >= 0) return;
      auto at = std::lower_bound(best.begin(), best.end(), by,
                                 [](const ranked& r, const model::Entity* e) { return worstFirst(*r.by, *e) < 0; });
      if (at - best.begin() >= room) return;
      best.insert(at, ranked{by, face});
      if (static_cast<int64_t>(best.size()) > room) best.pop_back();
    };
    bool grouped = groups && !groups->Absent();
    std::map<model::EntityRef, const model::Entity*, std::less<>> worstOf;  // face: its worst matching member
    std::vector<model::EntityRef> faces;
    auto visit = [&](const model::Entity& e) {
      if ((f && !f->Match(e)) || gone(e.Ref)) return;
      if (grouped) {
        const model::EntityRef& face = groups->FaceOf(e.Ref);
        if (!groups->Members(face).empty()) {
          if (seen.count(face)) return;
          auto [it, fresh] = worstOf.try_emplace(face, &e);
          if (fresh) faces.push_back(face);
          else if (worstFirst(e, *it->second) < 0) it->second = &e;
          return;
        }
      }
      if (seen.count(e.Ref)) return;
      count++;
      offer(&e, e.Ref);
    };
    // The records of a large world lie all over the heap and the filter
    // waits on each: the walk asks for a record kAhead visits before its
    // test, and for its first attribute half way.
    constexpr size_t kAhead = 16;
    std::array<const model::Entity*, kAhead> ahead{};
    size_t walked = 0;
    world->Entities([&](const model::Entity& e) {
      __builtin_prefetch(&e);
      if (walked >= kAhead / 2) {
        const model::Entity* half = ahead[(walked - kAhead / 2) % kAhead];
        if (!half->Attrs.empty()) __builtin_prefetch(&*half->Attrs.begin());
      }
      const model::Entity*& slot = ahead[walked % kAhead];
      if (walked >= kAhead) visit(*slot);
      slot = &e;
      walked++;
    });
    for (size_t i = walked > kAhead ? walked - kAhead : 0; i < walked; i++) visit(*ahead[i % kAhead]);
    for (const model::EntityRef& face : faces) {
      if (!world->Entity(face)) continue;
      count++;
      offer(worstOf[face], face);
    }
    for (const ranked& r : best) refs.push_back(r.face);
  }
};

}  // namespace

std::pair<std::vector<model::EntityRef>, int64_t> app::viewed(size_t limit, bool withoutOff) {
  pane& p = current();
  const model::Snapshot* world = p.view.World.get();
  if (!world) return {{}, 0};
  viewing v{world, &p.view.Merge, limit, {}, {}, 0};
  if (withoutOff && this->world && !this->world->off().names().empty()) v.off = &this->world->off();
  v.add(p.focus);
  for (const model::EntityRef& r : selected) v.add(r);
  if (p.lensName() == "grid") {
    if (p.grid)
      for (const model::EntityRef& r : p.grid->Ranked()) v.add(r);
  } else {
    std::vector<model::EntityRef> near;
    lookup::appendNeighbours(near, *world, p.focus);
    for (const model::EntityRef& r : near) v.add(r);
    v.addMatches(p.view.Filter.get());
  }
  return {std::move(v.refs), v.count};
}

SceneEntity app::sceneEntity(const model::Entity& e) {
  pane& p = current();
  const model::Groups& g = p.view.Merge;
  model::Status st = e.Status;
  if (!g.Absent())
    if (model::EntityPtr worst = g.Worst(e.Ref)) st = worst->Status;
  SceneEntity out{std::string(e.Ref.view()), e.Kind.str(), e.Name, model::String(st.Level), st.Reason, "", {}};
  if (!g.Absent()) {
    for (const model::EntityRef& m : g.Members(g.FaceOf(e.Ref)))
      if (m != e.Ref) out.Same.push_back(std::string(m.view()));
  }
  if (p.lensName() == "grid" && p.grid) {
    if (auto c = p.grid->Choice())
      if (auto v = p.grid->Value(e.Ref)) out.Metric = c->Metric + " " + *v;
  }
  return out;
}

Scene app::scene() {
  pane& p = current();
  auto [refs, total] = viewed(kEntities);
  Scene s;
  s.Place = toolPlace(now(), here(), win);
  s.Metrics = lookup()->metricNames({});
  if (attrWorld != p.view.World || attrKeys.empty()) {
    attrWorld = p.view.World;
    attrKeys = attributeKeys(p.view.World.get());
  }
  s.Attributes = attrKeys;
  for (const model::EntityRef& r : selected) s.Selected.push_back(std::string(r.view()));
  if (const model::Snapshot* world = p.view.World.get())
    for (const model::EntityRef& r : refs)
      if (const model::Entity* e = world->Entity(r)) s.Entities.push_back(sceneEntity(*e));
  s.Total = total;
  return s;
}

}  // namespace vantrel::app
