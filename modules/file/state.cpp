/*
 * Merges the per-file results into one state and can later replace a single file's share of it.
 * combine builds everything from scratch, taking definitions in merge order so that the first one
 * of a reference wins, and for several files it keeps an index of winners and rivals. update uses
 * that index to redo only the references, reports and series that the old or new result of one
 * file touches. The entity and edge maps hold pointers into the per-file results, so those must
 * stay in place while the state is used. Both paths share the helpers for duplicates, events and
 * errors, which keeps their results alike.
 */
#include "modules/file/state.h"

#include <optional>
#include <unordered_set>

#include "base/format.h"
#include "base/timemath.h"
#include "base/utf8.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

namespace {

// A later file's points of one series added to what earlier files gave.
void addSeries(std::shared_ptr<const series>& into, const std::shared_ptr<const series>& more) {
  // The first file's series is shared, not copied. update relies on this: an equal pointer tells
  // it that no other file contributed to the series.
  if (!into) {
    into = more;
    return;
  }
  std::vector<Point> merged = into->all();
  std::vector<Point> tail = more->all();
  // Later points go behind earlier ones, so for equal times sortPoints keeps the later file's
  // value.
  merged.insert(merged.end(), tail.begin(), tail.end());
  sortPoints(merged);
  into = std::make_shared<const series>(pack(merged));
}

}  // namespace

void state::addPoints(const seriesMapT& file) {
  // A new key starts as a null pointer, which addSeries fills with the file's own series. The
  // order of calls matters, since a later file wins equal times.
  for (const auto& [key, s] : file) addSeries(points[key], s);
}

// When there is neither a point nor an event, the result is false and t is left as it was.
bool state::newest(int64_t& t) const {
  bool found = false;
  for (const auto& [key, s] : points) {
    int64_t last = 0;
    if (s->last(last) && (!found || last > t)) {
      t = last;
      found = true;
    }
  }
  if (!events.empty()) {
    // The last event is the newest only because events are kept in time order.
    const int64_t last = events.back().At.time_since_epoch().count();
    if (!found || last > t) t = last;
    found = true;
  }
  return found;
}

// The shift applies to the merged copies only. When update merges events again it takes them from
// the files, without this shift.
void state::moveEvents(base::Duration d) {
  for (model::Event& e : events) e.At = base::AddSat(e.At, std::chrono::nanoseconds(d.Nanoseconds()));
}

std::vector<report> reports(std::string_view path, std::vector<problem> probs) {
  std::stable_sort(probs.begin(), probs.end(), [](const problem& a, const problem& b) { return a.line < b.line; });
  std::vector<report> out;
  for (size_t i = 0; i < probs.size() && i < kReportsPerFile; i++)
    out.push_back({model::Severity::Warn, base::ToValidUTF8(base::Sprintf("%s:%d: %s", path, probs[i].line, probs[i].msg))});
  // With 23 problems, 20 lines are followed by one that says 3 more, so a file yields at most 21
  // reports.
  if (probs.size() > kReportsPerFile)
    out.push_back({model::Severity::Warn, base::Sprintf("%s: %d more problems not shown", path, probs.size() - kReportsPerFile)});
  return out;
}

namespace {

// The events in time order (equal times in the given order), each identifier
// at its first place only; sorted as pointers, so nothing is copied.
template <typename E>
std::vector<E*> firstOfEach(std::vector<E*> ptrs) {
  std::stable_sort(ptrs.begin(), ptrs.end(), [](const E* a, const E* b) { return a->At < b->At; });
  // The views point into the events' own identifiers, which stay put because only pointers are
  // moved around here.
  std::unordered_set<std::string_view> seen;
  seen.reserve(ptrs.size());
  std::erase_if(ptrs, [&](const E* e) { return !seen.insert(e->ID).second; });
  return ptrs;
}

// Every file's events merged: copies of the first of each identifier.
std::vector<model::Event> mergedEvents(const std::vector<loaded>& files) {
  std::vector<const model::Event*> ptrs;
  size_t n = 0;
  for (const loaded& f : files) n += f.events.size();
  ptrs.reserve(n);
  for (const loaded& f : files) {
    for (const model::Event& e : f.events) ptrs.push_back(&e);
  }
  // Pointers were gathered in file order, so among events of equal time and identifier the earlier
  // file's is kept.
  ptrs = firstOfEach(std::move(ptrs));
  std::vector<model::Event> out;
  out.reserve(ptrs.size());
  for (const model::Event* e : ptrs) out.push_back(*e);
  return out;
}

}  // namespace

std::vector<model::Event> uniqueEvents(std::vector<model::Event> events) {
  std::vector<model::Event*> ptrs;
  ptrs.reserve(events.size());
  for (model::Event& e : events) ptrs.push_back(&e);
  ptrs = firstOfEach(std::move(ptrs));
  std::vector<model::Event> out;
  out.reserve(ptrs.size());
  // Moving out of the events is possible only now, as firstOfEach has finished with its views of
  // their identifiers.
  for (model::Event* e : ptrs) out.push_back(std::move(*e));
  return out;
}

namespace {

// Merge order of two definitions of one reference.
bool earlier(def a, def b) {
  // Any row beats any implied entity: a row in file 2 comes before an implied entity in file 0.
  if (a.implied != b.implied) return !a.implied;
  if (a.file != b.file) return a.file < b.file;
  return a.row < b.row;
}

std::string duplicate(const model::EntityRef& ref, std::string_view firstPath, int firstLine) {
  return base::Sprintf("duplicate id %q, first at %s:%d", ref.Native(), firstPath, firstLine);
}

// A further definition of a reference whose winner is already known.
void another(state& st, const model::EntityRef& ref, def winner, def d) {
  std::vector<def>& list = st.defs[ref];
  // A list exists only from the second definition on, so the winner is put in first and stays at
  // the front.
  if (list.empty()) list.push_back(winner);
  list.push_back(d);
}

report unreadable(const std::string& path, const base::Error& err) {
  return {model::Severity::Error, base::Sprintf("%s: %v", path, err)};
}

// The reports of file j once st.owner holds the winners.
std::vector<report> fileReports(const state& st, const std::vector<source>& sources, const std::vector<loaded>& files,
                                size_t j) {
  const std::string& path = sources[j].path;
  const loaded& f = files[j];
  if (f.err) return {unreadable(path, f.err)};
  std::vector<problem> probs = f.probs;
  for (size_t r = 0; r < f.ents.size(); r++) {
    const mapped& m = f.ents[r];
    // A row always beats an implied entity, so the winner of a reference that has a row is itself
    // a row, and indexing ents with o.row below is valid.
    const def o = st.owner.at(m.ent.Ref);
    if (!o.implied && o.file == j && o.row == r) continue;
    // Duplicates follow the file's own problems in row order, as in combine, so both give the same
    // text after the stable sort by line.
    probs.push_back({m.line, duplicate(m.ent.Ref, sources[o.file].path, files[o.file].ents[o.row].line)});
  }
  return reports(path, std::move(probs));
}

base::Error fileErrors(const std::vector<source>& sources, const std::vector<loaded>& files) {
  std::vector<Error> errs;
  for (size_t i = 0; i < files.size() && i < sources.size(); i++) {
    if (files[i].err) errs.push_back(Errorf("%s: %w", sources[i].path, files[i].err));
  }
  return base::Join(errs);
}

}  // namespace

state combine(const std::vector<source>& sources, const std::vector<loaded>& files) {
  state st;
  const size_t n = std::min(files.size(), sources.size());
  size_t rows = 0;
  for (const loaded& f : files) rows += f.ents.size();
  st.owner.reserve(rows);
  st.ents.reserve(rows);
  st.reportCount.assign(n, 0);
  for (size_t i = 0; i < n; i++) {
    const std::string& path = sources[i].path;
    const loaded& f = files[i];
    if (f.err) {
      st.reports.push_back(unreadable(path, f.err));
      st.reportCount[i] = 1;
      continue;
    }
    std::vector<problem> probs = f.probs;
    // The first pass takes rows only. Implied entities wait until every file's rows are in, so
    // that they fill just the references no row defines.
    for (size_t r = 0; r < f.ents.size(); r++) {
      const mapped& m = f.ents[r];
      const def d{uint32_t(i), uint32_t(r), 0};
      auto [it, fresh] = st.owner.try_emplace(m.ent.Ref, d);
      if (!fresh) {
        // Text is made only for a real duplicate; the winner keeps its place.
        const def first = it->second;
        probs.push_back({m.line, duplicate(m.ent.Ref, sources[first.file].path, files[first.file].ents[first.row].line)});
        another(st, m.ent.Ref, first, d);
        continue;
      }
      // Only a winning row reaches this point, so a duplicate row adds neither its entity nor its
      // edges.
      st.ents.emplace(m.ent.Ref, &m.ent);
      for (const model::Edge& e : m.edges) st.edges[e.Key()] = &e;
    }
    st.addPoints(f.points);
    std::vector<report> reps = reports(path, std::move(probs));
    st.reportCount[i] = uint32_t(reps.size());
    for (report& r : reps) st.reports.push_back(std::move(r));
  }
  for (size_t i = 0; i < n; i++) {
    for (size_t r = 0; r < files[i].implied.size(); r++) {
      const model::Entity& e = files[i].implied[r];
      const def d{uint32_t(i), uint32_t(r), 1};
      auto [it, fresh] = st.owner.try_emplace(e.Ref, d);
      if (fresh) {
        st.ents.emplace(e.Ref, &e);
      } else {
        // An implied entity that loses is recorded without a report, but update needs it in case
        // the winning row disappears.
        another(st, e.Ref, it->second, d);
      }
    }
  }
  st.events = mergedEvents(files);
  st.err = fileErrors(sources, files);
  st.indexed = n > 1;
  // A single file is merged whole each time, so worthUpdating refuses a state that is not indexed
  // and the maps would only take memory.
  if (!st.indexed) {
    // Moved over, not cleared: the bucket arrays go too.
    st.owner = decltype(st.owner)();
    st.defs = decltype(st.defs)();
  }
  return st;
}

bool worthUpdating(const state& st, const std::vector<loaded>& files, size_t k, const loaded& old) {
  if (!st.indexed || k >= files.size() || st.reportCount.size() != files.size()) return false;
  // With 100 references in the state, 30 old and 40 new definitions (70) are worth an update,
  // while 60 and 60 (120) are not.
  const loaded& now = files[k];
  // A file that holds most of the references is merged faster whole.
  return old.ents.size() + old.implied.size() + now.ents.size() + now.implied.size() <= st.owner.size();
}

// files must already hold the new result at k, with old being the one it replaced. The other
// files' results must be the same objects as before, since the state keeps pointing into them.
touched update(state& st, const std::vector<source>& sources, const std::vector<loaded>& files, size_t k,
               const loaded& old) {
  touched out;
  const loaded& now = files[k];
  const auto fk = uint32_t(k);
  // The file's definitions now, by reference, in merge order.
  std::unordered_map<model::EntityRef, std::vector<def>> mine;
  for (size_t r = 0; r < now.ents.size(); r++) mine[now.ents[r].ent.Ref].push_back({fk, uint32_t(r), 0});
  for (size_t r = 0; r < now.implied.size(); r++) mine[now.implied[r].Ref].push_back({fk, uint32_t(r), 1});
  std::unordered_set<model::EntityRef> refs;
  for (const auto& [ref, ds] : mine) refs.insert(ref);
  // References that only the old result defined are needed too, since they may lose their winner
  // or pass to another file.
  for (const mapped& m : old.ents) refs.insert(m.ent.Ref);
  for (const model::Entity& e : old.implied) refs.insert(e.Ref);

  // Files whose duplicates may differ: file k and every other file defining
  // one of refs.
  std::vector<bool> affected(files.size());
  affected[k] = true;
  for (const model::EntityRef& ref : refs) {
    std::vector<def> list;
    std::optional<def> was;
    if (auto o = st.owner.find(ref); o != st.owner.end()) {
      was = o->second;
      if (auto d = st.defs.find(ref); d != st.defs.end()) {
        list = std::move(d->second);
      } else {
        // A reference defined once has no list in defs, so its owner is the whole list.
        list.push_back(o->second);
      }
    }
    // The old definitions of file k go first, because their row numbers refer to the old result.
    std::erase_if(list, [&](def d) { return d.file == fk; });
    if (auto m = mine.find(ref); m != mine.end()) list.insert(list.end(), m->second.begin(), m->second.end());
    std::sort(list.begin(), list.end(), earlier);
    for (def d : list) {
      // A row's duplicate report names the winner, so a new winner can change reports in other
      // files. Implied entities are never reported.
      if (!d.implied) affected[d.file] = true;
    }
    // A winner in file k is never kept, even with the same row number, because its entity and
    // edges now live in a new object.
    const bool kept = was && !list.empty() && list.front() == *was && was->file != fk;
    // Taken before the list is moved into defs below.
    const std::optional<def> winner = list.empty() ? std::nullopt : std::optional(list.front());
    if (list.size() > 1) {
      st.defs[ref] = std::move(list);
    } else {
      st.defs.erase(ref);
    }
    // A winner in another file keeps its entity and edges where they are.
    if (kept) continue;
    // The edges leave their entity, so only the winner's are in the state.
    if (was && !was->implied) {
      // files[k] already holds the new result, so the edges to remove from file k have to be read
      // from old.
      const loaded& before = was->file == fk ? old : files[was->file];
      for (const model::Edge& e : before.ents[was->row].edges) {
        st.edges.erase(e.Key());
        out.edges.push_back(e.Key());
      }
    }
    out.refs.push_back(ref);
    if (!winner) {
      st.owner.erase(ref);
      st.ents.erase(ref);
      continue;
    }
    const def w = *winner;
    st.owner[ref] = w;
    const loaded& f = files[w.file];
    if (w.implied) {
      st.ents[ref] = &f.implied[w.row];
      continue;
    }
    st.ents[ref] = &f.ents[w.row].ent;
    for (const model::Edge& e : f.ents[w.row].edges) {
      st.edges[e.Key()] = &e;
      // A key may be listed twice, once as removed and once as added.
      out.edges.push_back(e.Key());
    }
  }

  // Where file j's reports begin: with counts 2, 1 and 3, those of the third file begin at 3. The
  // new count is added after a replacement, so later offsets stay right.
  size_t at = 0;
  for (size_t j = 0; j < files.size(); j++) {
    const size_t count = st.reportCount[j];
    if (affected[j]) {
      std::vector<report> reps = fileReports(st, sources, files, j);
      const auto from = st.reports.begin() + ptrdiff_t(at);
      if (!std::equal(from, from + ptrdiff_t(count), reps.begin(), reps.end())) {
        out.reports = true;
        st.reports.erase(from, from + ptrdiff_t(count));
        // The erase invalidated from, so the position is worked out again.
        st.reports.insert(st.reports.begin() + ptrdiff_t(at), std::make_move_iterator(reps.begin()),
                          std::make_move_iterator(reps.end()));
        st.reportCount[j] = uint32_t(reps.size());
      }
    }
    at += st.reportCount[j];
  }

  // A series that only file k has is its own; one that others have too is
  // merged again over every file in order.
  auto again = [&](const SeriesRef& key) {
    std::shared_ptr<const series> merged;
    for (const loaded& f : files) {
      if (auto it = f.points.find(key); it != f.points.end()) addSeries(merged, it->second);
    }
    if (merged) {
      st.points[key] = std::move(merged);
    } else {
      st.points.erase(key);
    }
  };
  for (const auto& [key, s] : old.points) {
    auto it = st.points.find(key);
    // A pointer other than the old file's own means the series was merged from several files, so
    // it cannot simply be swapped or dropped.
    if (it == st.points.end() || it->second != s) {
      again(key);
    } else if (auto n = now.points.find(key); n != now.points.end()) {
      it->second = n->second;
    } else {
      st.points.erase(it);
    }
  }
  for (const auto& [key, s] : now.points) {
    if (old.points.contains(key)) continue;
    // A key already present belongs to another file as well, so the series is merged again in file
    // order.
    if (auto [it, fresh] = st.points.try_emplace(key, s); !fresh) again(key);
  }
  if (!old.events.empty() || !now.events.empty()) {
    // Events are merged again over all files, because dropping one may bring back another file's
    // event with the same identifier.
    st.events = mergedEvents(files);
    out.events = true;
  }
  st.err = fileErrors(sources, files);
  return out;
}

}  // namespace vantrel::file
