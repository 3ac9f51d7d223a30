/*
 * Gathers what a window shows into a Scene of at most kEntities entities plus the full count. Both
 * routes meet in sceneIn: app::scene reads the live pane, while app::takeView copies the inputs
 * and sceneOf builds from them elsewhere. From there viewedIn picks and orders the entities, and
 * sceneEntityIn describes each one. The focus comes first, then the selection, then either the
 * grid's ranking or the neighbours followed by the filter's matches. The two routes must give the
 * same text, so a change to one source of values, the live grid or its copied table, needs its
 * twin in the other.
 */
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
  // The window shown is the one passed in, so it replaces whatever window the place carries; the
  // change is made on a copy.
  nav::Place at = p;
  at.Window = w;
  return assist::toolPlace(now, at);
}

// ---- the application's side ----

namespace {

// Collects references without repeats. count goes on past limit, so the caller learns how many
// there are even when refs is full.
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
    // A member is replaced by its group's face before the repeat test, so two members of one group
    // count once.
    if (groups && !groups->Absent()) ref = groups->Face(ref);
    if (!world->Entity(ref) || gone(ref) || !seen.insert(ref).second) return;
    count++;
    if (refs.size() < limit) refs.push_back(ref);
  }

  struct ranked {
    const model::Entity* by;
    model::EntityRef face;
  };

  // Adds the matching entities not yet seen, worst first. It does not record them in seen, so it
  // has to be the last step, after the add calls.
  void addMatches(const data::Filter* f) {
    // Only the free places are ranked: with limit 5 and four references already in, room is 1 and
    // best never keeps more than one candidate. count still grows for each match.
    int64_t room = static_cast<int64_t>(limit) - static_cast<int64_t>(refs.size());
    std::vector<ranked> best;
    // Keeps best sorted and no longer than room, which avoids sorting all matches. by decides the
    // rank and face is what gets listed; they differ for a merged group.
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
          // add stores faces, so the face alone tells whether this group is already listed.
          if (seen.count(face)) return;
          auto [it, fresh] = worstOf.try_emplace(face, &e);
          if (fresh) faces.push_back(face);
          else if (worstFirst(e, *it->second) < 0) it->second = &e;
          // Grouped entities are neither counted nor offered here, as a worse member may still
          // come. The loop over faces does both once the walk is over.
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
    // A ring of the last 16 records, each tested 16 visits after it arrived. Pointers are kept
    // beyond the callback, so this relies on Entities handing out the snapshot's own records and
    // not temporaries.
    std::array<const model::Entity*, kAhead> ahead{};
    size_t walked = 0;
    world->Entities([&](const model::Entity& e) {
      __builtin_prefetch(&e);
      if (walked >= kAhead / 2) {
        const model::Entity* half = ahead[(walked - kAhead / 2) % kAhead];
        if (!half->Attrs.empty()) __builtin_prefetch(&*half->Attrs.begin());
      }
      const model::Entity*& slot = ahead[walked % kAhead];
      // The slot's old record must be tested before it is overwritten: at walked 16, slot 0 gives
      // up record 0 and takes record 16.
      if (walked >= kAhead) visit(*slot);
      slot = &e;
      walked++;
    });
    // Tests the records still in the ring, oldest first. After 20 records this runs i from 4 to
    // 19; after 5 it runs from 0 to 4. Without it the last 16 would be missing.
    for (size_t i = walked > kAhead ? walked - kAhead : 0; i < walked; i++) visit(*ahead[i % kAhead]);
    for (const model::EntityRef& face : faces) {
      // A face with no record in this world is neither counted nor listed.
      if (!world->Entity(face)) continue;
      count++;
      offer(worstOf[face], face);
    }
    for (const ranked& r : best) refs.push_back(r.face);
  }
};

}  // namespace

namespace {

// What a scene is gathered from; grid is the grid lens's table when the
// window shows it (main thread only), else null; table is a copy of it
// taken for another thread, else null.
struct gathering {
  const model::Snapshot* world;
  const model::Groups& merge;
  const data::Filter* filter;
  const model::EntityRef& focus;
  const std::vector<model::EntityRef>& selected;
  const grid::Lens* grid;
  bool gridLens;
  const offSet* off = nullptr;  // sources whose entities are left out
  const viewInputs* table = nullptr;
};

// The result refers to the pane's own groups and focus and to selected, so it must be used up
// before any of them changes.
gathering gatheringOf(pane& p, const std::vector<model::EntityRef>& selected) {
  bool gridLens = p.lensName() == "grid";
  return {p.view.World.get(), p.view.Merge, p.view.Filter.get(), p.focus, selected, gridLens ? p.grid : nullptr,
          gridLens};
}

std::pair<std::vector<model::EntityRef>, int64_t> viewedIn(const gathering& g, size_t limit) {
  if (!g.world) return {{}, 0};
  viewing v{g.world, &g.merge, limit, {}, {}, 0};
  v.off = g.off;
  v.add(g.focus);
  for (const model::EntityRef& r : g.selected) v.add(r);
  if (g.gridLens) {
    // The grid's own order is kept as it is. A grid window with neither a live grid nor a copied
    // table lists just the focus and the selection.
    if (g.grid)
      for (const model::EntityRef& r : g.grid->Ranked()) v.add(r);
    else if (g.table)
      for (const model::EntityRef& r : g.table->ranked) v.add(r);
  } else {
    std::vector<model::EntityRef> near;
    lookup::appendNeighbours(near, *g.world, g.focus);
    for (const model::EntityRef& r : near) v.add(r);
    v.addMatches(g.filter);
  }
  return {std::move(v.refs), v.count};
}

// tableValue: the entity's value in g's copied table, null when none.
SceneEntity sceneEntityIn(const gathering& g, const model::Entity& e, const std::string* tableValue = nullptr) {
  const model::Groups& m = g.merge;
  // A merged entity shows its group's worst status: p/host/a at ok, grouped with q/host/a at crit,
  // reads crit.
  model::Status st = e.Status;
  if (!m.Absent())
    if (model::EntityPtr worst = m.Worst(e.Ref)) st = worst->Status;
  SceneEntity out{std::string(e.Ref.view()), e.Kind.str(), e.Name, model::String(st.Level), st.Reason, "", {}};
  if (!m.Absent()) {
    for (const model::EntityRef& r : m.Members(m.FaceOf(e.Ref)))
      if (r != e.Ref) out.Same.push_back(std::string(r.view()));
  }
  if (g.grid) {
    if (auto c = g.grid->Choice())
      if (auto v = g.grid->Value(e.Ref)) out.Metric = c->Metric + " " + *v;
  } else if (g.table && tableValue && !g.table->metric.empty()) {
    out.Metric = g.table->metric + " " + *tableValue;
  }
  return out;
}

Scene sceneIn(const gathering& g, std::string place, const std::vector<std::string>& metrics,
              const std::vector<std::string>& attributes) {
  auto [refs, total] = viewedIn(g, kEntities);
  Scene s;
  s.Place = std::move(place);
  s.Metrics = metrics;
  s.Attributes = attributes;
  for (const model::EntityRef& r : g.selected) s.Selected.push_back(std::string(r.view()));
  // The copied table's values of the entities shown, found in one pass.
  std::unordered_map<model::EntityRef, const std::string*> values;
  // ranked, values and valued run in parallel by index. The map points into values, so the table
  // must stay untouched until the entities are built.
  if (g.table) {
    std::unordered_set<model::EntityRef> shown(refs.begin(), refs.end());
    for (size_t k = 0; k < g.table->ranked.size(); k++)
      if (g.table->valued[k] && shown.count(g.table->ranked[k])) values.emplace(g.table->ranked[k], &g.table->values[k]);
  }
  auto valueOf = [&values](const model::EntityRef& r) -> const std::string* {
    auto it = values.find(r);
    return it == values.end() ? nullptr : it->second;
  };
  if (g.world)
    for (const model::EntityRef& r : refs)
      if (const model::Entity* e = g.world->Entity(r)) s.Entities.push_back(sceneEntityIn(g, *e, valueOf(r)));
  s.Total = total;
  return s;
}

}  // namespace

std::pair<std::vector<model::EntityRef>, int64_t> app::viewed(size_t limit, bool withoutOff) {
  gathering g = gatheringOf(current(), selected);
  if (withoutOff && world && !world->off().names().empty()) g.off = &world->off();
  return viewedIn(g, limit);
}

SceneEntity app::sceneEntity(const model::Entity& e) { return sceneEntityIn(gatheringOf(current(), selected), e); }

const std::vector<std::string>& attributeCache::of(const model::SnapshotPtr& w) {
  // The expired test is needed for a null w: an expired handle locks to null and would otherwise
  // pass for the same world. An empty key list is counted again on each call.
  if (keys.empty() || world.expired() || world.lock() != w) {
    world = w;
    keys = attributeKeys(w.get());
  }
  return keys;
}

Scene app::scene() {
  pane& p = current();
  if (attrWorld != p.view.World || attrKeys.empty()) {
    attrWorld = p.view.World;
    attrKeys = attributeKeys(p.view.World.get());
  }
  return sceneIn(gatheringOf(p, selected), toolPlace(now(), here(), win), *offeredNames(), attrKeys);
}

void app::takeView(viewInputs& in) {
  pane& p = current();
  in.gridLens = p.lensName() == "grid";
  in.table = in.gridLens && p.grid;
  // Without a table the lists keep what an earlier call left in them, so readers must go by
  // in.table and not by whether the lists are empty.
  if (in.table) p.grid->CopyTable(in.metric, in.ranked, in.values, in.valued);
  in.now = now();
  in.at = here();
  in.win = win;
  in.world = p.view.World;
  in.merge = p.view.Merge;
  in.filter = p.view.Filter;
  in.focus = p.focus;
  in.selected.assign(selected.begin(), selected.end());
  in.metrics = offeredNames();
}

Scene sceneOf(viewInputs& in, attributeCache& attrs) {
  // The live grid is passed as null because this may run off the main thread. Values come from the
  // copied table instead.
  gathering g{in.world.get(), in.merge, in.filter.get(), in.focus, in.selected, nullptr, in.gridLens};
  if (in.table) g.table = &in;
  Scene s = sceneIn(g, toolPlace(in.now, in.at, in.win), *in.metrics, attrs.of(in.world));
  // The gathering refers to these inputs, so they are released only once the scene is built.
  // Afterwards in has no metric names to read, and takeView must fill it before it is used again.
  in.world = nullptr;
  in.merge = model::Groups();
  in.filter = nullptr;
  in.metrics = nullptr;
  return s;
}

const std::shared_ptr<const std::vector<std::string>>& app::offeredNames() {
  if (!metricNames || metricNamesAt != offeredGen) {
    // A new list replaces the old one and is never edited in place, so a viewInputs that still
    // shares the old list can be read on another thread.
    metricNames = std::make_shared<const std::vector<std::string>>(lookup()->metricNames({}));
    metricNamesAt = offeredGen;
  }
  return metricNames;
}

}  // namespace vantrel::app
