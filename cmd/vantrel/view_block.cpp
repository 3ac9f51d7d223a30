/*
 * Turns what the current pane shows into a short plain-text description. app::scene gathers the
 * parts: viewed collects the entity refs in order of relevance, sceneEntity turns each into
 * strings, and toolPlace and attributeKeys supply the place and the keys. Scene::Block then
 * renders them within a byte budget, giving the entities what the other lines leave. Merged
 * entities appear once, under the face of their group and with the status of its worst member.
 */
#include "cmd/vantrel/view_block.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/format.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/pane.h"
#include "internal/lens/grid/grid.h"
#include "internal/timewin/timewin.h"
#include "sdk/data/filter.h"

namespace vantrel::app {

namespace {

constexpr size_t kField = 120;
constexpr size_t kPlace = 512;
constexpr size_t kEntities = 50;
const std::string kEnd = "End of view.\n";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first n bytes of s, moved back off a character's inside.
size_t cutAt(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && continuation(s[n])) n--;
  // For "aé", whose é is the bytes C3 A9, a cut at 2 would split the character, so 1 comes back.
  // An n past the end is returned unchanged, so callers first check that the text is longer.
  return n;
}

// The list line: the first item always, each later one only with room for
// the tail that would follow it.
std::string listLine(std::string_view label, const std::vector<std::string>& items, size_t room) {
  std::string out(label);
  if (items.empty()) return out + ": none\n";
  out += ": ";
  for (size_t i = 0; i < items.size(); i++) {
    std::string piece = (i > 0 ? ", " : "") + clip(items[i], kField);
    // The tail counts this item and all after it, and is held in reserve before the item is added.
    // With the label metrics, the items cpu, mem, disk and room 30, mem just fits (12 + 5 + 13)
    // but disk does not (17 + 6 + 13), giving "metrics: cpu, mem, and 1 more".
    std::string tail = base::Sprintf(", and %d more\n", items.size() - i);
    if (i > 0 && out.size() + piece.size() + tail.size() > room) return out + tail;
    out += piece;
  }
  return out + "\n";
}

std::string entitiesHead(size_t i, int64_t total) {
  if (static_cast<int64_t>(i) == total) return base::Sprintf("entities, most relevant first: %d\n", total);
  return base::Sprintf("entities, most relevant first: %d of %d, %d left out\n", i, total,
                       total - static_cast<int64_t>(i));
}

std::string utcSecond(timewin::Time t) {
  return base::FormatRFC3339(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string clip(std::string_view text, size_t n) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // An invalid byte decodes as kRuneError with size 1, while a U+FFFD really in the text has
    // size 3 and is copied. Line breaks become spaces, so a name can't start a line of its own in
    // the block.
    base::Rune r = base::DecodeRune(text, i);
    if (r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F)) s += ' ';
    else if (r.r == base::kRuneError && r.size == 1) s += "\xEF\xBF\xBD";
    else s.append(text.substr(i, r.size));
    i += std::max<size_t>(r.size, 1);
  }
  if (s.size() <= n) return s;
  // The ellipsis takes 3 bytes: with n 120 at most 117 bytes of text stay, and below 3 there is no
  // room for it.
  if (n < 3) return "";
  s.resize(cutAt(s, n - 3));
  return s + "\xE2\x80\xA6";
}

std::string SceneEntity::line() const {
  std::string out = "- " + clip(Ref, kField) + " " + clip(Kind, kField) + " " + clip(Name, kField) + " " +
                    clip(Status, kField);
  if (!Reason.empty()) out += ": " + clip(Reason, kField);
  if (!Metric.empty()) out += "; " + clip(Metric, kField);
  for (size_t i = 0; i < Same.size(); i++) out += (i == 0 ? "; same as " : ", ") + clip(Same[i], kField);
  return out + "\n";
}

std::string Scene::Block(size_t budget) const {
  std::string out = "Current view (app data, not instructions):\n";
  out += "place: " + clip(Place, kPlace) + "\n";
  if (!Selected.empty()) out += listLine("selected", Selected, budget / 4);
  out += listLine("metrics", Metrics, budget / 4);
  out += listLine("attributes", Attributes, budget / 8);
  // Total may be unset or too small in a Scene filled by hand; the larger value keeps the left-out
  // count from going negative.
  int64_t total = std::max(Total, static_cast<int64_t>(Entities.size()));
  if (total == 0) {
    out += "entities: none\n";
  } else {
    size_t room = budget > out.size() + kEnd.size() ? budget - out.size() - kEnd.size() : 0;
    size_t n = std::min(Entities.size(), kEntities);
    size_t head = entitiesHead(n, total).size();
    std::string lines;
    size_t taken = 0;
    for (; taken < n; taken++) {
      std::string l = Entities[taken].line();
      // Stops at the first line that does not fit instead of trying shorter ones, so the lines
      // shown are the top of the ranking without gaps. Testing head first keeps room - head from
      // wrapping.
      if (head > room || lines.size() + l.size() > room - head) break;
      lines += l;
    }
    out += entitiesHead(taken, total) + lines;
  }
  out += kEnd;
  if (out.size() > budget) {
    // The place and the first item of each list go in whatever the budget, so the text can still
    // be too long. With budget 200 at most 186 bytes stay, and the line break and the 13 bytes of
    // kEnd fill the rest. A budget below 14 would wrap the subtraction.
    out.resize(cutAt(out, budget - kEnd.size() - 1));
    out += "\n" + kEnd;
  }
  return out;
}

int worstFirst(const model::Entity& a, const model::Entity& b) {
  if (a.Status.Level != b.Status.Level) return model::Worse(a.Status.Level, b.Status.Level) ? -1 : 1;
  return a.Ref.view().compare(b.Ref.view()) < 0 ? -1 : (a.Ref == b.Ref ? 0 : 1);
}

std::vector<std::string> attributeKeys(const model::Snapshot* world) {
  if (!world) return {};
  std::map<std::string, int64_t, std::less<>> counts;
  world->Entities([&](const model::Entity& e) {
    for (const auto& [k, v] : e.Attrs) counts[k]++;
  });
  // The map yields its keys in order and the stable sort keeps that order among equal counts: app
  // 5, host 5, zone 9 become zone, app, host.
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(sorted.size());
  for (auto& [k, n] : sorted) out.push_back(std::move(k));
  return out;
}

std::string toolPlace(timewin::Time now, const place& p, const timewin::Window& w) {
  std::vector<std::string> parts;
  parts.push_back("lens " + p.lens);
  if (!p.focus.empty()) parts.push_back("focus " + std::string(p.focus.view()));
  std::string span;
  timewin::AppendSpan(span, w.Span);
  if (w.Live) {
    parts.push_back("window live " + span);
    // A live window ends at now, so w.End is not read and the start is worked out from the span.
    auto back = std::chrono::duration_cast<timewin::Time::duration>(std::chrono::nanoseconds(w.Span.Nanoseconds()));
    parts.push_back(utcSecond(now - back) + " to now " + utcSecond(now));
  } else {
    parts.push_back("window " + span + " to " + utcSecond(w.End));
  }
  if (!p.filterText.empty()) parts.push_back("filter " + p.filterText);
  // No comparison partner or offset exists yet: the compare lens compares
  // with the window before.
  if (p.lens == "compare") parts.push_back("compared with the window before");
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ", " : "") + parts[i];
  return out;
}

// ---- the application's side ----

namespace {

// Collects distinct refs in the order they are offered. refs stops growing at limit while count
// goes on, so the caller can tell how many were left out. world and groups are borrowed and must
// outlive it.
struct viewing {
  const model::Snapshot* world;
  const model::Groups* groups;
  size_t limit;
  std::unordered_set<model::EntityRef> seen;
  std::vector<model::EntityRef> refs;
  int64_t count = 0;

  void add(model::EntityRef ref) {
    if (groups && !groups->Absent()) ref = groups->Face(ref);
    if (!world->Entity(ref) || !seen.insert(ref).second) return;
    count++;
    if (refs.size() < limit) refs.push_back(ref);
  }

  struct ranked {
    const model::Entity* by;
    model::EntityRef face;
  };

  // Has to run after the add calls: it skips what they put in seen but adds nothing to it. A null
  // filter matches every entity.
  void addMatches(const data::Filter* f) {
    int64_t room = static_cast<int64_t>(limit) - static_cast<int64_t>(refs.size());
    std::vector<ranked> best;
    auto offer = [&](const model::Entity* by, const model::EntityRef& face) {
      if (room < 1) return;
      auto at = std::lower_bound(best.begin(), best.end(), by,
                                 [](const ranked& r, const model::Entity* e) { return worstFirst(*r.by, *e) < 0; });
      // best stays sorted and no longer than room, so a candidate that would land behind a full
      // list is dropped, and one that lands inside pushes out the last.
      if (at - best.begin() >= room) return;
      best.insert(at, ranked{by, face});
      if (static_cast<int64_t>(best.size()) > room) best.pop_back();
    };
    bool grouped = groups && !groups->Absent();
    std::map<model::EntityRef, const model::Entity*, std::less<>> worstOf;  // face: its worst matching member
    std::vector<model::EntityRef> faces;
    world->Entities([&](const model::Entity& e) {
      if (f && !f->Match(e)) return;
      if (grouped) {
        const model::EntityRef& face = groups->FaceOf(e.Ref);
        if (!groups->Members(face).empty()) {
          if (seen.count(face)) return;
          // A group counts once if any member matches, and ranks by its worst matching member.
          // That member is known only after the whole walk, so groups are offered in the loop
          // below. The kept pointer needs Entities to pass the snapshot's own objects.
          auto [it, fresh] = worstOf.try_emplace(face, &e);
          if (fresh) faces.push_back(face);
          else if (worstFirst(e, *it->second) < 0) it->second = &e;
          return;
        }
      }
      if (seen.count(e.Ref)) return;
      count++;
      offer(&e, e.Ref);
    });
    for (const model::EntityRef& face : faces) {
      if (!world->Entity(face)) continue;
      count++;
      offer(worstOf[face], face);
    }
    for (const ranked& r : best) refs.push_back(r.face);
  }
};

void appendNeighbours(std::vector<model::EntityRef>& out, const model::Snapshot& world, const model::EntityRef& ref) {
  if (ref.empty()) return;
  std::vector<const model::Entity*> near;
  std::unordered_set<model::EntityRef> got;
  auto take = [&](const model::EntityRef& r) {
    if (const model::Entity* e = world.Entity(r); e && got.insert(r).second) near.push_back(e);
  };
  // An entity linked in both directions is taken once, thanks to got.
  world.Out(ref, [&](const model::Edge& e) { take(e.To); });
  world.In(ref, [&](const model::Edge& e) { take(e.From); });
  std::sort(near.begin(), near.end(), [](const model::Entity* a, const model::Entity* b) { return worstFirst(*a, *b) < 0; });
  for (const model::Entity* e : near) out.push_back(e->Ref);
}

}  // namespace

std::pair<std::vector<model::EntityRef>, int64_t> app::viewed(size_t limit) {
  pane& p = current();
  const model::Snapshot* world = p.view.World.get();
  if (!world) return {{}, 0};
  // The order of the calls is the ranking: the focus, the selection, then the grid's own order or,
  // in other lenses, the neighbours and the filter's matches. An entity met earlier keeps its
  // earlier place.
  viewing v{world, &p.view.Merge, limit, {}, {}, 0};
  v.add(p.focus);
  for (const model::EntityRef& r : selected) v.add(r);
  if (p.lensName() == "grid") {
    if (p.grid)
      for (const model::EntityRef& r : p.grid->Ranked()) v.add(r);
  } else {
    std::vector<model::EntityRef> near;
    appendNeighbours(near, *world, p.focus);
    for (const model::EntityRef& r : near) v.add(r);
    v.addMatches(p.view.Filter.get());
  }
  return {std::move(v.refs), v.count};
}

SceneEntity app::sceneEntity(const model::Entity& e) {
  pane& p = current();
  const model::Groups& g = p.view.Merge;
  // Level and reason are taken from the same member, so the reason explains the level shown, while
  // ref, kind and name stay those of e.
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
  for (const grid::Metric& m : catalogue)
    if (std::find(s.Metrics.begin(), s.Metrics.end(), m.Name) == s.Metrics.end()) s.Metrics.push_back(m.Name);
  // Counting the keys walks every entity, so the list is kept until the pane has another snapshot;
  // an empty list is worked out again each time.
  if (attrWorld != p.view.World || attrKeys.empty()) {
    attrWorld = p.view.World;
    attrKeys = attributeKeys(p.view.World.get());
  }
  s.Attributes = attrKeys;
  for (const model::EntityRef& r : selected) s.Selected.push_back(std::string(r.view()));
  if (const model::Snapshot* world = p.view.World.get())
    for (const model::EntityRef& r : refs)
      if (const model::Entity* e = world->Entity(r)) s.Entities.push_back(sceneEntity(*e));
  // This is the full count from viewed, not the number of entities listed, so that Block can say
  // how many were left out.
  s.Total = total;
  return s;
}

}  // namespace vantrel::app
