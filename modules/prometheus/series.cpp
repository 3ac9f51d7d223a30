// Series of the module's targets: which targets a query wants, the topk
// ranking and the chunked range requests.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "base/format.h"
#include "modules/prometheus/module.h"
#include "modules/prometheus/range.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

namespace {

// A missing label reads as an empty string, so a result without a job or an instance gets a key
// that no scraped target has, and the membership checks below drop it.
std::string label(const std::map<std::string, std::string>& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

// One candidate of the ranking. Its value is a number or minus infinity and must not be NaN, since
// the sort in topTargets needs values it can order.
struct rankedTarget {
  scrapeKey key;
  double v = 0;
};

using exprMaker = std::function<std::string(const std::vector<scrapeKey>&)>;

// Asks each chunk for its own leaders with an instant query, then merges them and keeps the best
// q.Top. With 250 keys in chunks of 100 and a Top of 5, three requests are sent and the merged
// list is cut to 5. The keys come by value because inChunks reorders them. The returned keys are
// in rank order, best first.
base::Result<std::vector<scrapeKey>> topTargets(const base::Context& ctx, const client& c, std::vector<scrapeKey> keys,
                                                const exprMaker& expr, const data::SeriesQuery& q) {
  std::vector<std::vector<rankedTarget>> ranked;
  // Rounds up to the number of parts inChunks will make: 250 keys give (250 + 99) / 100 = 3 slots.
  // Each call writes its own slot, so the workers need no lock.
  ranked.resize((keys.size() + kChunk - 1) / kChunk);
  base::Error err = inChunks(keys, [&](size_t i, const std::vector<scrapeKey>& chunk) -> base::Error {
    json data;
    // The ranking looks at the end of the window, not at an average over it.
    values form = {{"query", base::Sprintf("topk(%d, %s)", q.Top, expr(chunk))}, {"time", unixSeconds(q.Window.To)}};
    if (base::Error e = c.post(ctx, "/api/v1/query", form, &data)) return e;
    auto result = data.is_object() ? data.find("result") : data.end();
    // An answer without a result list counts as a chunk with no candidates, not as a failure.
    if (!data.is_object() || result == data.end() || !result->is_array()) return base::Error{};
    for (const json& r : *result) {
      if (!r.is_object()) continue;
      std::map<std::string, std::string> labels;
      if (auto m = r.find("metric"); m != r.end() && m->is_object()) {
        for (auto it = m->begin(); it != m->end(); ++it) {
          if (it->is_string()) labels[it.key()] = it->get<std::string>();
        }
      }
      scrapeKey key{label(labels, "job"), label(labels, "instance")};
      // The binary search needs the chunk in compareKeys order, which inChunks sets up before it
      // splits the keys.
      if (!std::binary_search(chunk.begin(), chunk.end(), key,
                              [](const scrapeKey& a, const scrapeKey& b) { return compareKeys(a, b) < 0; })) {
        continue;  // another chunk's target, selected by the cross product
      }
      auto v = r.find("value");
      // A target whose value is missing or unreadable stays a candidate but sorts last, so it is
      // picked when there are too few better ones.
      ranked[i].push_back({key, v == r.end() ? -INFINITY : rankValue(*v)});
    }
    return base::Error{};
  });
  if (err) return base::Fail(err);
  std::vector<rankedTarget> all;
  for (auto& r : ranked) all.insert(all.end(), r.begin(), r.end());
  // Highest value first. Equal values fall back to job and instance, so the same answers give the
  // same selection whichever chunk came back first.
  std::sort(all.begin(), all.end(), [](const rankedTarget& a, const rankedTarget& b) {
    if (a.v != b.v) return a.v > b.v;
    return compareKeys(a.key, b.key) < 0;
  });
  std::vector<scrapeKey> top;
  for (size_t i = 0; i < all.size() && int(i) < q.Top; i++) top.push_back(all[i].key);
  return top;
}

// The series of one range answer: only results naming one of the chunk's own
// targets (the cross-product selector returns other chunks' targets too).
base::Result<std::vector<data::Series>> seriesOf(const matrix& m, const wanted& want,
                                                 const std::set<scrapeKey>& chunk, const data::TimeWindow& window,
                                                 const metric& met) {
  // Any other result type fails the chunk here, before its values are read as range samples.
  if (m.resultType != "matrix") return base::Fail(base::Errorf("answer is a %s, not a matrix", m.resultType));
  std::vector<data::Series> out;
  for (const rangeResult& r : m.result) {
    scrapeKey key{label(r.metric, "job"), label(r.metric, "instance")};
    auto it = want.find(key);
    // Without the chunk test a target would come out once for each chunk whose selector reaches
    // it: keys a/x and b/y also select a/y, which may belong to the next chunk.
    if (it == want.end() || !chunk.contains(key)) continue;
    auto pts = points(r.values, window);
    // One unreadable sample list fails the whole answer instead of leaving a gap in the series.
    if (!pts) return base::Fail(pts.error());
    data::Series s;
    s.Ref = data::SeriesRef{it->second, met.m.Name};
    s.Unit = met.m.Unit;
    s.Points = std::move(*pts);
    out.push_back(std::move(s));
  }
  return out;
}

// Sends one range request per chunk and joins the answers in chunk order, not in the order they
// arrive. An error in one chunk discards the series of the others.
base::Result<std::vector<data::Series>> chunkedSeries(const base::Context& ctx, const client& c,
                                                      std::vector<scrapeKey> keys, const exprMaker& expr,
                                                      base::Duration step, const wanted& want,
                                                      const data::TimeWindow& window, const metric& met) {
  std::vector<std::vector<data::Series>> parts((keys.size() + kChunk - 1) / kChunk);
  base::Error err = inChunks(keys, [&](size_t i, const std::vector<scrapeKey>& chunk) -> base::Error {
    values form = rangeForm(expr(chunk), window.From, window.To, step);
    std::string body = http::FormEncode({form.begin(), form.end()});
    // The matrix is local to the call, so chunks decoded at the same time do not share it.
    matrix m;
    client::decoder decode = [&](const http::Response& r) { return decodeMatrix(r, m); };
    if (base::Error e = c.callWith(ctx, decode, "POST", "/api/v1/query_range", {}, &body,
                                   "application/x-www-form-urlencoded")) {
      return e;
    }
    auto s = seriesOf(m, want, std::set<scrapeKey>(chunk.begin(), chunk.end()), window, met);
    if (!s) return s.error();
    parts[i] = std::move(*s);
    return base::Error{};
  });
  if (err) return base::Fail(err);
  std::vector<data::Series> out;
  for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
  return out;
}

}  // namespace

// Orders by job, then by instance, and returns -1, 0 or 1: a/z comes before b/a. Sorting, chunking
// and the binary search all rely on this one order.
int compareKeys(const scrapeKey& a, const scrapeKey& b) {
  if (int c = a.job.compare(b.job)) return c < 0 ? -1 : 1;
  if (int c = a.instance.compare(b.instance)) return c < 0 ? -1 : 1;
  return 0;
}

// Reads one [time, "value"] pair by wrapping it in a list for rawSamples, the reader of value
// lists: [1,"2.5"] becomes [[1,"2.5"]] and gives 2.5. Whatever cannot be ranked, NaN included,
// gives minus infinity, which keeps the order in topTargets well defined.
double rankValue(const json& pair) {
  if (!pair.is_array() || pair.size() != 2) return -INFINITY;
  base::Error unreadable;
  samples s = rawSamples(pair.dump().insert(0, "[").append("]"), unreadable);
  if (unreadable || s.err || s.at.size() != 1 || !s.at[0].ok) return -INFINITY;
  return s.at[0].v;
}

// Sorts the caller's keys in place, cuts them into parts of at most kChunk and calls fn on each,
// with at most kInFlight calls running at once. fn may run on several threads, so it should write
// to nothing shared except the slot of its index. A failing part does not stop the others. With no
// keys fn is not called and no error comes back.
base::Error inChunks(std::vector<scrapeKey>& keys,
                     const std::function<base::Error(size_t, const std::vector<scrapeKey>&)>& fn, size_t* chunks) {
  std::sort(keys.begin(), keys.end(), [](const scrapeKey& a, const scrapeKey& b) { return compareKeys(a, b) < 0; });
  std::vector<std::vector<scrapeKey>> parts;
  for (size_t i = 0; i < keys.size(); i += kChunk) {
    // The minimum shortens the last part: 250 keys split into 0-100, 100-200 and 200-250.
    parts.emplace_back(keys.begin() + i, keys.begin() + std::min(keys.size(), i + kChunk));
  }
  if (chunks != nullptr) *chunks = parts.size();
  std::vector<base::Error> errs(parts.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands each index to one worker. With 7 parts and 6 workers, the first to
    // finish takes the seventh.
    for (size_t i; (i = next.fetch_add(1)) < parts.size();) errs[i] = fn(i, parts[i]);
  };
  size_t workers = std::min(kInFlight, parts.size());
  if (workers <= 1) {
    work();
  } else {
    // The threads join when the pool leaves this block, so errs is complete before the loop below
    // reads it.
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; w++) pool.emplace_back(work);
  }
  // Returns the error of the lowest part, not the earliest in time, so the result does not depend
  // on scheduling.
  for (const base::Error& e : errs) {
    if (e) return e;
  }
  return {};
}

// Turns the scraped map around, from target key to entity. Named entities take precedence over the
// filter, and a named reference that is not scraped is silently left out because the loop walks
// the scraped ones.
wanted wantedTargets(const world& w, const data::SeriesQuery& q) {
  wanted out;
  std::set<model::EntityRef> named(q.Entities.begin(), q.Entities.end());
  for (const auto& [ref, key] : w.scraped) {
    if (!q.Entities.empty()) {
      if (named.contains(ref)) out[key] = ref;
      continue;
    }
    auto e = w.ents.find(ref);
    if (e != w.ents.end() && q.Filter.Match(e->second)) out[key] = ref;
  }
  return out;
}

// Lists the catalogue first, then the configured series, then the recipes, all under the lock.
std::vector<module::Metric> Module::Metrics() {
  std::lock_guard g(mu_);
  std::vector<module::Metric> out;
  out.reserve(metrics_->size() + opts_.series.size() + recipes_.size());
  for (const metric& m : *metrics_) out.push_back(m.m);
  auto joined = [](const seriesQuery& s) {
    module::Metric m;
    m.Name = s.metric;
    m.Unit = model::Unit(s.unit);
    m.Description = s.description;
    m.Kinds = {model::Kind(s.entity.kind)};
    m.Joined = true;
    return m;
  };
  for (const seriesQuery& s : opts_.series) out.push_back(joined(s));
  std::set<std::string> listed;
  for (const module::Metric& m : out) listed.insert(m.Name);
  for (const seriesQuery& r : recipes_) {
    // The insert fails for a name already listed, so a recipe gives way to a catalogue metric, a
    // configured series or an earlier recipe of the same name.
    if (listed.insert(r.metric).second) out.push_back(joined(r));
  }
  return out;
}

// Answers the metrics in the order asked. Each name goes either to the joined series or through
// the catalogue, where its targets are grouped by kind, cut to the top ones if wanted and fetched
// in chunks. The first error ends the query and no partial result is returned.
base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::shared_ptr<const world> w;
  std::shared_ptr<const std::vector<metric>> cat;
  std::shared_ptr<const client> c;
  {
    // The lock covers just the copying of the pointers. They keep this world, catalogue and client
    // alive during the requests, even if the module takes new ones meanwhile.
    std::lock_guard g(mu_);
    w = world_;
    cat = metrics_;
    c = client_;
  }
  if (!c) return base::Fail(base::New("not configured"));
  std::map<std::string, const metric*> byName;
  for (const metric& m : *cat) byName.emplace(m.m.Name, &m);
  wanted want = wantedTargets(*w, q);
  base::Duration step = stepFor(q);
  base::Duration window = rateWindow(step, w->interval);

  std::vector<data::Series> out;
  for (const std::string& name : q.Metrics) {
    if (std::vector<seriesQuery> own = seriesFor(name); !own.empty()) {
      auto s = querySeriesOf(ctx, own, q);
      if (!s) return base::Fail(s.error());
      std::move(s->begin(), s->end(), std::back_inserter(out));
      continue;
    }
    auto it = byName.find(name);
    // An unknown name adds no series and is no error.
    if (it == byName.end()) continue;
    const metric& met = *it->second;
    std::map<std::string, std::vector<scrapeKey>> groups;
    for (const auto& [key, ref] : want) {
      // A metric without expressions per kind puts its targets in a single group. Otherwise a
      // target whose kind has no expression is left out.
      if (met.exprs.empty()) {
        groups[""].push_back(key);
        continue;
      }
      auto e = w->ents.find(ref);
      if (e == w->ents.end() || !met.exprs.contains(e->second.Kind.str())) continue;
      groups[e->second.Kind.str()].push_back(key);
    }
    for (auto& [kind, keys] : groups) {
      exprMaker expr = [&, kind = kind](const std::vector<scrapeKey>& chunk) {
        return expression(kind, q.Agg, selector(chunk), window, met);
      };
      // Top applies to each kind separately: a Top of 5 over hosts and services can give 10
      // series. Zero means no limit, and a group that already fits, such as 8 hosts for a Top of
      // 10, skips the ranking requests.
      if (q.Top > 0 && size_t(q.Top) < keys.size()) {
        auto top = topTargets(ctx, *c, keys, expr, q);
        if (!top) return base::Fail(base::Errorf("%s: %w", name, top.error()));
        keys = std::move(*top);
        if (keys.empty()) continue;
      }
      auto s = chunkedSeries(ctx, *c, keys, expr, step, want, q.Window, met);
      if (!s) return base::Fail(base::Errorf("%s: %w", name, s.error()));
      std::move(s->begin(), s->end(), std::back_inserter(out));
    }
  }
  return out;
}

}  // namespace vantrel::prometheus
