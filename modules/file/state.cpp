#include "modules/file/state.h"

#include "base/utf8.h"
#include "base/timemath.h"
#include "base/format.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

void state::addPoints(const seriesMapT& file) {
  for (const auto& [key, s] : file) {
    auto it = points.find(key);
    if (it == points.end()) {
      points.emplace(key, s);
      continue;
    }
    std::vector<Point> merged = it->second->all();
    std::vector<Point> more = s->all();
    merged.insert(merged.end(), more.begin(), more.end());
    sortPoints(merged);
    it->second = std::make_shared<const series>(pack(merged));
  }
}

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
    const int64_t last = events.back().At.time_since_epoch().count();
    if (!found || last > t) t = last;
    found = true;
  }
  return found;
}

void state::moveEvents(base::Duration d) {
  for (model::Event& e : events) e.At = base::AddSat(e.At, std::chrono::nanoseconds(d.Nanoseconds()));
}

std::vector<report> reports(std::string_view path, std::vector<problem> probs) {
  std::stable_sort(probs.begin(), probs.end(), [](const problem& a, const problem& b) { return a.line < b.line; });
  std::vector<report> out;
  for (size_t i = 0; i < probs.size() && i < kReportsPerFile; i++)
    out.push_back({model::Severity::Warn, base::ToValidUTF8(base::Sprintf("%s:%d: %s", path, probs[i].line, probs[i].msg))});
  if (probs.size() > kReportsPerFile)
    out.push_back({model::Severity::Warn, base::Sprintf("%s: %d more problems not shown", path, probs.size() - kReportsPerFile)});
  return out;
}

std::vector<model::Event> uniqueEvents(std::vector<model::Event> events) {
  std::stable_sort(events.begin(), events.end(), [](const model::Event& a, const model::Event& b) { return a.At < b.At; });
  std::unordered_map<std::string, bool> seen;
  seen.reserve(events.size());
  size_t w = 0;
  for (size_t i = 0; i < events.size(); i++) {
    if (!seen.emplace(events[i].ID, true).second) continue;
    if (w != i) events[w] = std::move(events[i]);
    w++;
  }
  events.resize(w);
  return events;
}

state combine(const std::vector<source>& sources, const std::vector<loaded>& files) {
  state st;
  std::vector<Error> errs;
  // Where each reference was first seen: its file and line, made into text
  // only for a duplicate.
  struct seen {
    size_t file;
    int line;
  };
  std::unordered_map<model::EntityRef, seen> first;
  size_t rows = 0;
  for (const loaded& f : files) rows += f.ents.size();
  first.reserve(rows);
  st.ents.reserve(rows);
  for (size_t i = 0; i < files.size() && i < sources.size(); i++) {
    const std::string& path = sources[i].path;
    const loaded& f = files[i];
    if (f.err) {
      errs.push_back(Errorf("%s: %w", path, f.err));
      st.reports.push_back({model::Severity::Error, base::Sprintf("%s: %v", path, f.err)});
      continue;
    }
    std::vector<problem> probs = f.probs;
    for (const mapped& m : f.ents) {
      auto [it, fresh] = first.try_emplace(m.ent.Ref, seen{i, m.line});
      if (!fresh) {
        probs.push_back({m.line, base::Sprintf("duplicate id %q, first at %s:%d", m.ent.Ref.Native(),
                                               sources[it->second.file].path, it->second.line)});
        continue;
      }
      st.ents[m.ent.Ref] = &m.ent;
      for (const model::Edge& e : m.edges) st.edges[e.Key()] = &e;
    }
    st.addPoints(f.points);
    st.events.insert(st.events.end(), f.events.begin(), f.events.end());
    for (report& r : reports(path, std::move(probs))) st.reports.push_back(std::move(r));
  }
  for (size_t i = 0; i < files.size() && i < sources.size(); i++) {
    for (const model::Entity& e : files[i].implied) st.ents.emplace(e.Ref, &e);
  }
  st.events = uniqueEvents(std::move(st.events));
  st.err = base::Join(errs);
  return st;
}

}  // namespace vantrel::file
