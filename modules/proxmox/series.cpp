// RRD series of nodes and guests: the timeframe that covers the window, one
// cached rrddata request per target fetched by at most 8 workers, and the
// newest point from the last read's sample.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "modules/proxmox/module.h"

namespace vantrel::proxmox {

using json = nlohmann::json;

namespace {

// Governs both cache hits and how often the cache is pruned.
constexpr auto kFresh = std::chrono::seconds(60);

// The native text is only shown by Metrics(). The value itself is picked by name in valueOf, so a
// new row in the table needs a branch there as well, or its stored rows give no points.
struct metricDef {
  const char* name;
  const char* unit;
  const char* description;
  bool hosts;  // also nodes
  const char* native;
};

constexpr metricDef kMetrics[] = {
    {"cpu.utilisation", "percent", "share of its CPUs in use", true, "rrddata cpu"},
    {"memory.used", "bytes", "memory in use", true, "rrddata mem, memused for a node"},
    {"disk.read", "bytes_per_second", "bytes read from its disks", false, "rrddata diskread"},
    {"disk.write", "bytes_per_second", "bytes written to its disks", false, "rrddata diskwrite"},
    {"net.receive", "bytes_per_second", "bytes received", false, "rrddata netin"},
    {"net.transmit", "bytes_per_second", "bytes sent", false, "rrddata netout"},
};

// A timeframe is taken to reach back 70 steps, which for "hour" is 70 minutes and for "day" 35
// hours.
struct timeframe {
  const char* name;
  std::chrono::nanoseconds step;
};
// Must run from shortest to longest, because timeframeFor takes the first one that reaches far
// enough.
constexpr timeframe kTimeframes[] = {
    {"hour", std::chrono::minutes(1)},
    {"day", std::chrono::minutes(30)},
    {"week", std::chrono::hours(3)},
    {"month", std::chrono::hours(12)},
    {"year", std::chrono::hours(24 * 7)},
};

const metricDef* metricOf(std::string_view name) {
  for (const metricDef& m : kMetrics) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

// False means a member of the wrong type. An absent or null one leaves out empty, which keeps a
// gap in the data distinct from a measured zero.
bool opt(const json& o, const char* key, std::optional<double>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// The cpu member is a fraction, so 0.25 becomes 25 percent. Memory takes mem when the row has it
// and falls back to memused.
std::optional<double> valueOf(const rrdPoint& p, std::string_view metric) {
  if (metric == "cpu.utilisation") return p.CPU ? std::optional<double>(*p.CPU * 100) : std::nullopt;
  if (metric == "memory.used") return p.Mem ? p.Mem : p.MemUsed;
  if (metric == "disk.read") return p.DiskRead;
  if (metric == "disk.write") return p.DiskWrite;
  if (metric == "net.receive") return p.NetIn;
  if (metric == "net.transmit") return p.NetOut;
  return std::nullopt;
}

// Stored rows come first, then the last read's sample, then the optional downsampling. A row
// without this metric is skipped rather than counted as zero.
data::Series seriesOf(const target& t, const metricDef& m, const std::vector<rrdPoint>& rows, const data::SeriesQuery& q,
                      model::TimePoint readAt) {
  data::Series s;
  s.Ref = {t.ref, m.name};
  s.Unit = model::Unit(m.unit);
  for (const rrdPoint& p : rows) {
    auto v = valueOf(p, m.name);
    if (!v) continue;
    // Row times are in seconds, the window and the points in nanoseconds.
    int64_t at = p.Time * 1'000'000'000;
    if (q.Window.Contains(at)) s.Points.push_back({at, *v});
  }
  int64_t readNs = readAt.time_since_epoch().count();
  // A window that ends before the last read gets no sampled point.
  if (auto v = t.s.values.find(m.name); v != t.s.values.end() && q.Window.Contains(readNs)) {
    // Only a sample later than the last row is added, which avoids two points for one time.
    // Comparing with the last row alone relies on rows being in time order.
    if (s.Points.empty() || s.Points.back().T < readNs) s.Points.push_back({readNs, v->second});
  }
  // Done last, so the sampled point is downsampled along with the rows. A zero step keeps the
  // points as they are.
  if (q.Step > base::Duration()) s.Points = data::DownsampleToStep(std::move(s.Points), q.Window, q.Step);
  return s;
}

}  // namespace

// One malformed row fails the whole reply, and out may then hold the rows before it, so callers
// must drop it on false. Null data counts as no rows.
bool decodeRRD(const json& data, std::vector<rrdPoint>& out) {
  if (data.is_null()) return true;
  if (!data.is_array()) return false;
  out.reserve(data.size());
  for (const json& r : data) {
    if (!r.is_object()) return false;
    rrdPoint p;
    auto t = r.find("time");
    if (t != r.end() && !t->is_null()) {
      if (!t->is_number_integer()) return false;
      p.Time = t->get<int64_t>();
    }
    if (!opt(r, "cpu", p.CPU) || !opt(r, "mem", p.Mem) || !opt(r, "memused", p.MemUsed) || !opt(r, "netin", p.NetIn) ||
        !opt(r, "netout", p.NetOut) || !opt(r, "diskread", p.DiskRead) || !opt(r, "diskwrite", p.DiskWrite))
      return false;
    out.push_back(std::move(p));
  }
  return true;
}

// An entry 59 s old is fresh and one of 60 s is not. A stored time later than now, after the clock
// was set back, counts as stale.
bool rrdCache::fresh(model::TimePoint stored, model::TimePoint now) { return now >= stored && now - stored < kFresh; }

// A stale entry is reported as a miss but stays in the map until put prunes it.
std::optional<rrdRows> rrdCache::get(const std::string& key, model::TimePoint now) {
  std::lock_guard g(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || !fresh(it->second.first, now)) return std::nullopt;
  return it->second.second;
}

void rrdCache::put(const std::string& key, rrdRows rows, model::TimePoint now) {
  std::lock_guard g(mu_);
  // Pruning scans the whole map, so it runs at most once per freshness period, and on the first
  // put.
  if (!pruned_ || !fresh(*pruned_, now)) {
    std::erase_if(m_, [&](const auto& kv) { return !fresh(kv.second.first, now); });
    pruned_ = now;
  }
  m_[key] = {now, std::move(rows)};
}

size_t rrdCache::size() {
  std::lock_guard g(mu_);
  return m_.size();
}

// With now as the end, a start 70 minutes back gives "hour", 71 minutes "day" and 36 hours "week".
// A start in the future has a negative age and gives "hour".
std::string timeframeFor(model::TimePoint from, model::TimePoint now) {
  auto age = now - from;
  for (const timeframe& t : kTimeframes) {
    if (age <= 70 * t.step) return t.name;
  }
  return "year";
}

bool applies(std::string_view metric, const model::Kind& kind) {
  const metricDef* m = metricOf(metric);
  if (m == nullptr) return false;
  if (kind == "proxmox/vm" || kind == "container") return true;
  return kind == "host" && m->hosts;
}

std::vector<module::Metric> Module::Metrics() {
  std::vector<module::Metric> out;
  for (const metricDef& m : kMetrics) {
    module::Metric x;
    x.Name = m.name;
    x.Unit = model::Unit(m.unit);
    x.Description = m.description;
    if (m.hosts) x.Kinds.push_back(model::Kind("host"));
    x.Kinds.push_back(model::Kind("proxmox/vm"));
    x.Kinds.push_back(model::Kind("container"));
    x.Native = m.native;
    out.push_back(std::move(x));
  }
  return out;
}

// Under mu_.
std::vector<target> Module::targets(const data::SeriesQuery& q) {
  std::vector<target> out;
  if (!last_) return out;
  if (!q.Entities.empty()) {
    // Named entities keep the caller's order and bypass the filter. One without a sample, such as
    // a stopped guest, is left out without an error.
    for (const model::EntityRef& r : q.Entities) {
      if (auto s = last_->samples.find(r); s != last_->samples.end()) out.push_back({r, s->second});
    }
    return out;
  }
  for (const auto& [ref, s] : last_->samples) {
    auto e = last_->ents.find(ref);
    if (e != last_->ents.end() && q.Filter.Match(e->second)) out.push_back({ref, s});
  }
  // Gives the series a fixed order that does not depend on the map's.
  std::sort(out.begin(), out.end(), [](const target& a, const target& b) { return a.ref.str() < b.ref.str(); });
  return out;
}

// Result i belongs to ts[i]. Cached rows are filled in first and only the misses are requested.
base::Result<std::vector<rrdRows>> Module::rrds(const base::Context& ctx, const client& c,
                                                const std::vector<target>& ts, const std::string& tf,
                                                model::TimePoint now) {
  std::vector<rrdRows> rows(ts.size());
  std::vector<base::Error> errs(ts.size());
  std::vector<size_t> todo;
  // The origin and base path are part of the key because two clusters can have the same node names
  // and guest IDs; without them a reconfigured module could return the old cluster's rows.
  std::string prefix = c.origin + c.base.path + "/";
  for (size_t i = 0; i < ts.size(); i++) {
    if (auto hit = cache_.get(prefix + ts[i].s.path + "\n" + tf, now)) {
      rows[i] = *hit;
    } else {
      todo.push_back(i);
    }
  }
  std::atomic<size_t> next{0};
  // Each worker takes the next index from the shared counter, so no target is handled twice.
  // Workers write to different elements of rows and errs, which therefore need no lock; the cache
  // locks itself.
  auto work = [&] {
    query q{{"cf", "AVERAGE"}, {"timeframe", tf}};
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      size_t i = todo[k];
      // A new vector for each request, so a reply that fails halfway never reaches rows or the
      // cache.
      auto got = std::make_shared<std::vector<rrdPoint>>();
      const std::string& path = ts[i].s.path;
      errs[i] = c.call(ctx, "GET", path + "/rrddata", &q, [&](const json& d) { return decodeRRD(d, *got); }, path);
      if (!errs[i]) {
        rows[i] = got;
        // Stored under the query's start time, so the time spent fetching counts towards the
        // entry's age.
        cache_.put(prefix + path + "\n" + tf, got, now);
      }
    }
  };
  size_t workers = std::min(todo.size(), size_t(kRRDSlots));
  // A single miss is fetched on the caller's thread, and none starts no thread at all.
  if (workers == 1) {
    work();
  } else if (workers > 1) {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (size_t w = 0; w < workers; w++) pool.emplace_back(work);
  }  // joined here
  // Reports the first error in target order, not the earliest in time. Rows that did arrive are
  // already cached, so a quick retry asks for less.
  for (const base::Error& e : errs) {
    if (e) return base::Fail(e);
  }
  return rows;
}

// What the query needs is copied under mu_ and the requests run without it, so slow replies do not
// hold the lock. The shared pointer keeps the client alive if it is replaced meanwhile. Series
// come out by target, then in the order of q.Metrics.
base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  std::vector<target> ts;
  std::shared_ptr<const client> c;
  model::TimePoint readAt;
  {
    std::lock_guard g(mu_);
    if (!client_) return base::Fail(errNotConfigured);
    ts = targets(q);
    c = client_;
    readAt = readAt_;
  }
  model::TimePoint t = now();
  std::string tf = timeframeFor(q.Window.From, t);
  auto rows = rrds(ctx, *c, ts, tf, t);
  if (base::Error err = ctx.Err()) return base::Fail(err);  // never part of the series as a success
  if (!rows) return base::Fail(rows.error());
  std::vector<data::Series> out;
  for (size_t i = 0; i < ts.size(); i++) {
    model::Kind kind = ts[i].ref.Kind();
    for (const std::string& name : q.Metrics) {
      const metricDef* m = metricOf(name);
      // Unknown metrics and those that do not fit the kind are skipped, not reported as errors.
      if (m == nullptr || !applies(name, kind)) continue;
      out.push_back(seriesOf(ts[i], *m, *(*rows)[i], q, readAt));
    }
  }
  return out;
}

}  // namespace vantrel::proxmox
