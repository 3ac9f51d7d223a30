/*
 * Turns the rows of one data file into entities with edges, series points and events. load takes
 * the file's stamp, then parse hands over each row, which goes through the entity, series and
 * event mappings in turn; a mapping the source does not set does nothing. A row that fails one
 * mapping adds a problem with its line and does not stop the others. Points gather by entity and
 * metric in the loader and are sorted and packed only after the last row. A stop or a read failure
 * replaces the whole result, rows already mapped included.
 */
#include "modules/file/load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strconv.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

base::Result<stamp> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::New(errnoText(errno)));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::New("not a regular file"));
  // The seconds are widened before the multiplication, so it is done in 64 bits: 5 s and 250 ns
  // give 5000000250.
  return stamp{true, static_cast<int64_t>(st.st_size),
               static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

base::Result<model::Entity> bareEntity(std::string_view instance, const model::Kind& kind, std::string_view column,
                                       const record& r) {
  auto id = r.str(column);
  if (!id) return base::Fail(Errorf("%s: %w", column, id.error()));
  if (id->empty()) return base::Fail(Errorf("empty %s", column));
  auto ref = model::NewEntityRef(instance, kind.view(), *id);
  if (!ref) return base::Fail(ref.error());
  model::Entity e;
  e.Ref = std::move(*ref);
  e.Kind = kind;
  // Moved last, because the reference above is built from the same text.
  e.Name = std::move(*id);
  e.Source = model::ModuleID(instance);
  return e;
}

base::Result<model::Status> status(std::string_view statusCol, std::string_view reasonCol, const record& r) {
  auto word = r.str(statusCol);
  if (!word) return base::Fail(Errorf("%s: %w", statusCol, word.error()));
  // Case is ignored in the comparison, while the error below quotes the word as it was written.
  const std::string low = base::ToLowerString(*word);
  model::Status st;
  // An empty cell is a valid status, Unknown, and not an error.
  if (low.empty() || low == "unknown") st.Level = model::StatusLevel::Unknown;
  else if (low == "ok") st.Level = model::StatusLevel::OK;
  else if (low == "warn" || low == "warning") st.Level = model::StatusLevel::Warn;
  else if (low == "crit" || low == "critical") st.Level = model::StatusLevel::Crit;
  else if (low == "down") st.Level = model::StatusLevel::Down;
  else return base::Fail(Errorf("%s %q (want ok, warn, crit, down or unknown)", statusCol, *word));
  // A reason that cannot be read leaves Reason empty; it does not fail the status.
  if (auto reason = r.str(reasonCol)) st.Reason = std::move(*reason);
  return st;
}

namespace {

constexpr int64_t kNanos = 1000000000;

// Unix seconds as nanoseconds; false beyond what 64 bits hold.
bool unixSeconds(double x, int64_t& out) {
  // Written as a negated range so that NaN is refused too. The bounds keep the casts below
  // defined; they lie slightly outside what fits, and the checked arithmetic at the end settles
  // the rest.
  if (!(x > -9223372037.0 && x < 9223372037.0)) return false;
  // trunc goes towards zero, so the fraction keeps the sign of x: -1.5 gives -1 s and -500000000
  // ns, together -1500000000.
  const double whole = std::trunc(x);
  int64_t secs = static_cast<int64_t>(whole);
  int64_t ns = std::llround((x - whole) * 1e9);
  // Rounding can fill up a whole second: 0.9999999999 gives 1000000000 ns, carried over as 1 s and
  // 0 ns.
  if (ns >= kNanos) {
    secs++;
    ns -= kNanos;
  } else if (ns <= -kNanos) {
    secs--;
    ns += kNanos;
  }
  // The builtins return true on overflow. For 9223372036.9 the seconds still fit, but adding the
  // fraction passes the 64-bit maximum, so the result is false.
  return !__builtin_mul_overflow(secs, kNanos, &out) && !__builtin_add_overflow(out, ns, &out);
}

}  // namespace

base::Result<int64_t> timestamp(std::string_view column, const record& r) {
  auto t = r.str(column);
  if (!t) return base::Fail(Errorf("%s: %w", column, t.error()));
  if (t->empty()) return base::Fail(Errorf("empty %s", column));
  // Numbers are tried first, so a cell such as 1700000000.25 never reaches the RFC 3339 parser.
  if (auto f = finiteNumber(*t)) {
    int64_t ns = 0;
    if (!unixSeconds(*f, ns)) return base::Fail(Errorf("%s %q is beyond the years 1678 to 2262", column, *t));
    return ns;
  }
  std::string s = *t;
  // 2023-11-14T22:13:20 has 19 characters, so index 19 is where a fraction would begin. The change
  // is made on a copy, and the error still quotes the cell itself.
  if (s.size() > 19 && s[19] == ',') s[19] = '.';  // a comma before the fraction
  if (auto ns = base::ParseRFC3339(s)) return *ns;
  return base::Fail(Errorf("%s %q is neither RFC 3339 nor Unix seconds", column, *t));
}

model::AttrMap attrs(const std::vector<std::string>& columns, const record& r) {
  model::AttrMap m;
  model::Value v;
  for (const std::string& c : columns) {
    if (r.attr(c, v)) m.insert_or_assign(c, v);
  }
  return m;
}

namespace {

// One traffic per identifier, or none.
Error traffic(const edgeMap& m, size_t count, const record& r, std::vector<std::string>& rates,
              std::vector<model::Traffic>& out) {
  // The caller reuses out for each edge mapping; without this, rates of the previous one would
  // stay in it.
  out.clear();
  if (m.rate.empty()) return {};
  if (Error err = r.list(m.rate, rates)) return err;
  // A row may leave its rates out altogether. Once there are some, they pair with the identifiers
  // by position and the counts must agree.
  if (rates.empty()) return {};
  if (rates.size() != count) return Errorf("%s: %d rates for %d in %s", m.rate, rates.size(), count, m.to);
  for (const std::string& text : rates) {
    auto f = base::ParseFloat(text);
    model::Traffic t{f ? *f : 0, m.unit.unit};
    // Text that does not parse puts 0 in t only so that t can be built; the test of f still
    // refuses it.
    if (!f || t.Validate()) return Errorf("%s: %q is not a rate", m.rate, text);
    out.push_back(t);
  }
  return {};
}

Error edges(const entityMap& m, std::string_view instance, const model::EntityRef& self, const record& r,
            std::vector<model::Edge>& out) {
  std::vector<std::string> ids, rates;
  std::vector<model::Traffic> tr;
  for (const edgeMap& em : m.edges) {
    if (Error err = r.list(em.to, ids)) return err;
    if (Error err = traffic(em, ids.size(), r, rates, tr)) return err;
    for (size_t i = 0; i < ids.size(); i++) {
      auto to = model::NewEntityRef(instance, em.kind.view(), ids[i]);
      if (!to) return to.error();
      // One relation to itself fails the whole row, not just that edge.
      if (*to == self) return Errorf("%s: %s relates to itself", em.to, ids[i]);
      model::Edge e;
      e.From = self;
      e.To = std::move(*to);
      e.Rel = em.rel;
      e.Weight = 1;
      e.Source = model::ModuleID(instance);
      // traffic leaves tr either empty or as long as ids, so the index is in range.
      if (!tr.empty()) e.Traffic = tr[i];
      out.push_back(std::move(e));
    }
  }
  return {};
}

base::Result<mapped> entity(const entityMap& m, std::string_view instance, const record& r) {
  // Without a reference there is nothing to attach the rest to, so this failure returns at once;
  // the later ones are collected.
  auto bare = bareEntity(instance, m.kind, m.id, r);
  if (!bare) return base::Fail(bare.error());
  mapped out;
  out.ent = std::move(*bare);
  out.line = r.line;
  // An empty or unreadable name keeps the identifier that bareEntity put there.
  if (auto name = r.str(m.name); name && !name->empty()) out.ent.Name = std::move(*name);
  // Status, tags and edges are all tried before the row is given up, so its one problem names
  // everything wrong with them.
  std::vector<Error> errs;
  if (auto st = status(m.status, m.reason, r)) out.ent.Status = std::move(*st);
  else errs.push_back(st.error());
  errs.push_back(r.list(m.tags, out.ent.Tags));
  errs.push_back(edges(m, instance, out.ent.Ref, r, out.edges));
  if (Error err = base::Join(errs)) return base::Fail(err);
  model::Value v;
  for (const std::string& c : m.attrs) {
    if (!r.attr(c, v)) continue;
    if (auto u = m.units.find(c); u != m.units.end()) v = v.In(u->second);
    out.ent.Attrs.insert_or_assign(c, v);
  }
  return out;
}

struct metricPoint {
  size_t metric;  // index in the mapping's metrics, in their order
  Point p;
};

// Transparent hashing so that an id is looked up without a copy.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A load in progress: the result and its working parts.
struct loader {
  const source& src;
  std::string_view instance;
  loaded& out;
  std::unordered_map<SeriesRef, std::vector<Point>> raw;
  // Each id seen in the series rows: its entity's reference and, by metric,
  // the points gathered so far (nodes of raw, which never move).
  struct known {
    model::EntityRef ref;
    // One slot for each metric, null until that metric has its first point.
    std::vector<std::vector<Point>*> series;
  };
  std::unordered_map<std::string, known, textHash, std::equal_to<>> ids;
  std::unordered_set<model::EntityRef> impliedSet;
  std::vector<metricPoint> scratch;
  // Pointers to the keys of the mapping's metrics, filled at the first row. A position here is the
  // index in metricPoint and in known::series.
  std::vector<const std::string*> names;  // the metrics' names, in order

  // The known entity of the row's id, or null.
  known* knownOf(const seriesMap& m, const record& r) {
    auto id = r.str(m.id);
    if (!id || id->empty()) return nullptr;
    auto it = ids.find(std::string_view(*id));
    return it == ids.end() ? nullptr : &it->second;
  }

  // Fills scratch with the row's points and sets ent, or returns an error. Nothing lasting is
  // written until each cell has been read.
  Error points(const seriesMap& m, const record& r, known*& ent) {
    scratch.clear();
    if (names.empty())
      for (const auto& [name, mm] : m.metrics) names.push_back(&name);
    ent = knownOf(m, r);
    // Held back until the whole row has mapped, so an identifier seen only in failing rows implies
    // no entity.
    std::optional<model::Entity> fresh;
    if (ent == nullptr) {
      auto bare = bareEntity(instance, m.kind, m.id, r);
      if (!bare) return bare.error();
      fresh = std::move(*bare);
    }
    auto t = timestamp(m.time, r);
    if (!t) return t.error();
    size_t i = 0;
    for (const auto& [name, mm] : m.metrics) {
      double v = 0;
      bool present = false;
      if (Error err = r.number(mm.field, v, present)) {
        // One bad cell drops the row's earlier points too.
        scratch.clear();
        return err;
      }
      // An empty cell adds no point, but the row still counts: its entity is implied even if no
      // metric has a value.
      if (present) scratch.push_back({i, {*t, v}});
      i++;
    }
    if (fresh) {
      // A row that mapped makes its id known and its entity implied.
      auto [it, added] = ids.try_emplace(fresh->Name, known{fresh->Ref, std::vector<std::vector<Point>*>(names.size())});
      ent = &it->second;
      // The reference is copied into both sets before fresh is moved away. ids is keyed by its
      // Name, which is the identifier, so knownOf finds it at the next row.
      if (impliedSet.insert(fresh->Ref).second) out.implied.push_back(std::move(*fresh));
    }
    return {};
  }

  void mapSeries(const record& r) {
    if (!src.series) return;
    known* ent = nullptr;
    if (Error err = points(*src.series, r, ent)) {
      out.probs.push_back({r.line, err.Text()});
      return;
    }
    for (const metricPoint& mp : scratch) {
      std::vector<Point>*& into = ent->series[mp.metric];
      // raw gets an entry only when there is a point for it, so a metric without values has no
      // series. Later rows use the kept pointer and skip this lookup.
      if (into == nullptr) into = &raw[SeriesRef{ent->ref, *names[mp.metric]}];
      into->push_back(mp.p);
    }
  }
};

}  // namespace

void mapEntity(const source& s, std::string_view instance, const record& r, loaded& out) {
  if (!s.entities) return;
  auto m = entity(*s.entities, instance, r);
  if (!m) {
    out.probs.push_back({r.line, m.error().Text()});
    return;
  }
  out.ents.push_back(std::move(*m));
}

loaded load(const source& s, std::string_view instance, const base::Context* ctx) {
  loaded out;
  out.read = true;
  auto st = statFile(s.abs);
  if (!st) {
    out.err = st.error();
    return out;
  }
  // Taken before the rows are read, so that a write during the read can show as a different stamp
  // next time.
  out.stamp = *st;
  loader l{s, instance, out, {}, {}, {}, {}, {}};
  readResult rr = parse(s, [&](const record& r) {
    mapEntity(s, instance, r, out);
    l.mapSeries(r);
    mapEvent(s, instance, r, out);
  }, ctx);
  // Comes before the test of rr.err, because a stopped parse also reports an error. read stays
  // false here, while a failed read sets it and keeps the stamp.
  if (ctx != nullptr && ctx->Done()) {
    // Stopped part way: nothing is kept, and the next load reads it again.
    loaded stopped;
    stopped.err = ctx->Err();
    return stopped;
  }
  if (rr.err) {
    loaded failed;
    failed.read = true;
    failed.stamp = out.stamp;
    failed.err = rr.err;
    return failed;
  }
  // The reader's problems follow those of the mappings, so the list is not in line order.
  for (problem& p : rr.probs) out.probs.push_back(std::move(p));
  for (auto& [k, pts] : l.raw) {
    // Equal times keep the point added last, so the rows' order in the file decides. pack needs
    // the sorted points.
    sortPoints(pts);
    out.points.emplace(k, std::make_shared<const series>(pack(pts)));
  }
  out.ents.shrink_to_fit();
  out.implied.shrink_to_fit();
  out.events.shrink_to_fit();
  return out;
}

// ---- events ----

base::Result<model::Severity> severity(const record& r, std::string_view column) {
  auto word = r.str(column);
  if (!word) return base::Fail(Errorf("%s: %w", column, word.error()));
  const std::string low = base::ToLowerString(*word);
  // An empty cell means Info; an unknown word such as fatal is an error.
  if (low.empty() || low == "info") return model::Severity::Info;
  if (low == "debug") return model::Severity::Debug;
  if (low == "warn" || low == "warning") return model::Severity::Warn;
  if (low == "error") return model::Severity::Error;
  if (low == "crit" || low == "critical") return model::Severity::Critical;
  return base::Fail(Errorf("%s %q (want debug, info, warn, error or critical)", column, *word));
}

std::string eventID(const model::Event& e) {
  // Each field ends with a zero byte, so "ab"+"c" and "a"+"bc" differ.
  uint64_t h = base::kFnvOffset;
  // Carries h on through the text and then one zero byte. The length is given because "\0" alone
  // would make an empty view.
  auto mix = [&h](std::string_view s) { h = base::Fnv1a(std::string_view("\0", 1), base::Fnv1a(s, h)); };
  // These four fields and their order define the identifier; changing either changes the
  // identifiers of events read before. Severity and Fields are left out, so they may change
  // without making a new event.
  mix(e.Entity.view());
  mix(base::Itoa(e.At.time_since_epoch().count()));
  mix(e.Kind);
  mix(e.Message);
  return base::Sprintf("event-%016x", h);
}

base::Result<model::Event> event(const eventMap& m, std::string_view instance, const record& r) {
  model::Event e;
  e.Source = model::ModuleID(instance);
  e.Kind = "event";
  auto id = r.str(m.id);
  if (!id) return base::Fail(Errorf("%s: %w", m.id, id.error()));
  // An event need not name an entity; with an empty cell, Entity stays empty.
  if (!id->empty()) {
    auto ref = model::NewEntityRef(instance, m.kind.view(), *id);
    if (!ref) return base::Fail(ref.error());
    e.Entity = std::move(*ref);
  }
  auto t = timestamp(m.time, r);
  if (!t) return base::Fail(t.error());
  auto sev = severity(r, m.severity);
  if (!sev) return base::Fail(sev.error());
  auto msg = r.str(m.message);
  if (!msg || msg->empty()) return base::Fail(Errorf("empty %s", m.message));
  // Replaces the default kind set above when the row gives one.
  if (auto typ = r.str(m.type); typ && !typ->empty()) e.Kind = std::move(*typ);
  e.At = model::TimePoint(std::chrono::nanoseconds(*t));
  e.Severity = *sev;
  e.Message = std::move(*msg);
  e.Fields = attrs(m.fields, r);
  // Must come after Entity, At, Kind and Message are set, as it is computed from them.
  e.ID = eventID(e);
  return e;
}

void mapEvent(const source& s, std::string_view instance, const record& r, loaded& out) {
  if (!s.events) return;
  auto e = event(*s.events, instance, r);
  if (!e) {
    out.probs.push_back({r.line, e.error().Text()});
    return;
  }
  out.events.push_back(std::move(*e));
}

}  // namespace vantrel::file
