/*
 * Turns the engine's container stats into short in-memory histories of CPU, memory, network and
 * disk use, and answers series queries from them. A query registers its running containers with
 * the sampler, which samples the newly added ones at once, while the run loop samples the
 * registered ones again after each interval and drops those that stopped or that nobody asks
 * about. Memory yields a point from each reading; the other metrics are rates and need two. The
 * sampler's lock guards the histories and is not held during requests, so an entry may vanish
 * while its answer is on the way.
 */
#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "modules/docker/module.h"

namespace vantrel::docker {

using json = nlohmann::json;

namespace {

struct metricRow {
  const char* name;
  const char* unit;
  const char* description;
  const char* native;
};

// The position of a row is the metric's index in a history's rings. record writes CPU to 0, memory
// to 1 and the network and disk rates to 2 through 5, so moving a row means changing record too.
constexpr metricRow kMetrics[kMetricCount] = {
    {"cpu.utilisation", "percent", "CPU in use, 100 for one whole CPU, as docker stats shows it",
     "stats cpu_usage.total_usage"},
    {"memory.used", "bytes", "memory in use, without the page cache it can drop",
     "stats memory_stats usage less inactive_file"},
    {"net.receive", "bytes_per_second", "bytes received on all its interfaces", "stats networks rx_bytes"},
    {"net.transmit", "bytes_per_second", "bytes sent on all its interfaces", "stats networks tx_bytes"},
    {"disk.read", "bytes_per_second", "bytes read from block devices",
     "stats blkio_stats io_service_bytes_recursive read"},
    {"disk.write", "bytes_per_second", "bytes written to block devices",
     "stats blkio_stats io_service_bytes_recursive write"},
};

// Gives the row of a metric name, or -1 for an unknown one; callers must test for that before they
// index a table or ring with it.
int metricIndex(std::string_view name) {
  for (int i = 0; i < kMetricCount; i++) {
    if (name == kMetrics[i].name) return i;
  }
  return -1;
}

const json kNull;

// A missing key gives the shared null instead of a pointer, so lookups can be nested without a
// test at each level.
const json& at(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v != nullptr ? *v : kNull;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can have for bytes above
  // 127, hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One path segment, everything but unreserved characters percent-escaped.

}  // namespace

// Flattens one stats answer. CPU, network and disk fields are running totals, summed over
// interfaces and devices, and become rates in record; memUsed is a current amount.
reading readingOf(const json& s, model::TimePoint t) {
  reading r;
  r.at = t;
  r.cpu = numberOf(at(at(s, "cpu_stats"), "cpu_usage"), "total_usage");
  const json& mem = at(s, "memory_stats");
  double usage = numberOf(mem, "usage");
  const json& st = at(mem, "stats");
  double inactive = numberOf(st, "inactive_file") + numberOf(st, "total_inactive_file");
  // With a usage of 100 and 30 inactive the result is 70. When the inactive part is not below the
  // usage, the plain usage is kept, so the figure cannot turn negative.
  r.memUsed = usage > inactive ? usage - inactive : usage;
  const json& nets = at(s, "networks");
  if (nets.is_object()) {
    for (auto it = nets.begin(); it != nets.end(); ++it) {
      r.rx += numberOf(*it, "rx_bytes");
      r.tx += numberOf(*it, "tx_bytes");
    }
  }
  const json& io = at(at(s, "blkio_stats"), "io_service_bytes_recursive");
  if (io.is_array()) {
    for (const json& e : io) {
      // Lower case makes Read and read count alike. Other operations are skipped, since entries
      // such as totals would count the same bytes again.
      std::string op = lower(textOf(e, "op"));
      if (op == "read") r.read += numberOf(e, "value");
      if (op == "write") r.write += numberOf(e, "value");
    }
  }
  return r;
}

// A ring is made with its first point, so a metric without points has none, and points must test
// for that.
void sampler::history::add(int metric, data::Point p) {
  auto& ring = rings[size_t(metric)];
  if (!ring) ring.emplace(kRingPoints);
  ring->Add(p);
}

// The caller holds mu_. Removes the history that was asked about longest ago, but refuses when
// even that one was asked about at now, which protects the entries the current watch call has
// touched or added.
bool sampler::evictLocked(model::TimePoint now) {
  auto victim = hist_.end();
  for (auto it = hist_.begin(); it != hist_.end(); ++it) {
    if (victim == hist_.end() || it->second.asked < victim->second.asked) victim = it;
  }
  if (victim == hist_.end() || !(victim->second.asked < now)) return false;
  hist_.erase(victim);
  return true;
}

// Marks the known targets as asked about before it adds new ones, so making room cannot throw out
// a container of the same query. With room for two, a and b held and b and c wanted, a goes and c
// alone is returned as fresh.
runningMap sampler::watch(const runningMap& targets) {
  model::TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  std::lock_guard g(mu_);
  for (const auto& [ref, id] : targets) {
    if (auto it = hist_.find(ref); it != hist_.end()) it->second.asked = now;
  }
  runningMap fresh;
  for (const auto& [ref, id] : targets) {
    if (hist_.contains(ref)) continue;
    // When the table is full of entries from this very call, the remaining targets stay unwatched
    // and QuerySeries leaves them out.
    if (hist_.size() >= size_t(max_) && !evictLocked(now)) break;
    history h;
    h.id = id;
    h.asked = now;
    hist_.emplace(ref, std::move(h));
    fresh[ref] = id;
  }
  return fresh;
}

bool sampler::watched(const model::EntityRef& r) {
  std::lock_guard g(mu_);
  return hist_.contains(r);
}

size_t sampler::size() {
  std::lock_guard g(mu_);
  return hist_.size();
}

// Keeps the histories whose container still runs and was asked about within keep_, and returns
// them as the next round's work. A container that stops loses its past points.
runningMap sampler::prune(const runningMap& running) {
  model::TimePoint now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
  std::lock_guard g(mu_);
  runningMap out;
  for (auto it = hist_.begin(); it != hist_.end();) {
    bool alive = running.contains(it->first) && now - it->second.asked <= std::chrono::nanoseconds(keep_.Nanoseconds());
    if (!alive) {
      it = hist_.erase(it);
      continue;
    }
    out[it->first] = it->second.id;
    ++it;
  }
  return out;
}

void sampler::sampleAll(const base::Context& ctx, client& c, const runningMap& containers,
                        std::optional<model::TimePoint> latest) {
  for (const auto& [ref, id] : containers) {
    if (ctx.Err()) return;
    json answer;
    // one-shot asks the engine for a single reading without waiting for a second one to compare
    // with, so rates are worked out here from the sampler's own previous reading.
    std::string path = "/containers/" + http::PathEscape(id) + "/stats?stream=false&one-shot=true";
    if (c.get(ctx, path, &answer)) continue;
    model::TimePoint at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
    // A query ending at 12:00:00 whose answer arrives a second later gets its sample stamped at
    // latest, inside the window. Beyond ten seconds the real time stays, so a query about the past
    // is not given present values.
    if (latest && *latest < at && at - *latest <= std::chrono::seconds(10)) at = *latest;
    record(ref, readingOf(answer, at));
  }
}

void sampler::record(const model::EntityRef& r, const reading& x) {
  std::lock_guard g(mu_);
  auto it = hist_.find(r);
  // The entry may have been pruned or evicted during the request; the reading is then dropped and
  // not given a new history.
  if (it == hist_.end()) return;
  history& h = it->second;
  int64_t t = x.at.time_since_epoch().count();
  h.add(1, {t, x.memUsed});
  // A rate needs an earlier reading, and the strict comparison also keeps dt above zero.
  if (h.last && x.at > h.last->at) {
    const reading& p = *h.last;
    double dt = std::chrono::duration<double>(x.at - p.at).count();
    // CPU time is in nanoseconds, so 500,000,000 more over one second times 0.0000001 gives 50
    // percent. A total that went down, as after a restart, yields no point.
    if (x.cpu >= p.cpu) h.add(0, {t, (x.cpu - p.cpu) / dt * 0.0000001});
    const double now[4] = {x.rx, x.tx, x.read, x.write};
    const double before[4] = {p.rx, p.tx, p.read, p.write};
    for (int i = 0; i < 4; i++) {
      if (now[i] >= before[i]) h.add(2 + i, {t, (now[i] - before[i]) / dt});
    }
  }
  h.last = x;
}

// metric indexes the rings directly and must come from metricIndex with -1 ruled out.
std::vector<data::Point> sampler::points(const model::EntityRef& r, int metric, const data::SeriesQuery& q) {
  std::lock_guard g(mu_);
  auto it = hist_.find(r);
  if (it == hist_.end() || !it->second.rings[size_t(metric)]) return {};
  std::vector<data::Point> pts = it->second.rings[size_t(metric)]->In(q.Window);
  if (q.Step > base::Duration()) {
    // A window of one hour with a step of one minute asks for 60 points. The cap keeps the count
    // within an int.
    int64_t n = q.Window.Span().Nanoseconds() / q.Step.Nanoseconds();
    pts = data::Downsample(pts, q.Window, int(std::min<int64_t>(n, 1 << 30)));
  }
  return pts;
}

void sampler::run(const base::Context& ctx, client& c, base::Duration interval,
                  const std::function<runningMap()>& running) {
  for (;;) {
    // Sleeping comes first, so the first round runs one interval after the start; a sleep cut
    // short by the context ends the loop.
    if (clock_->Sleep(ctx, std::chrono::nanoseconds(interval.Nanoseconds()))) return;
    runningMap todo = prune(running());
    sampleAll(ctx, c, todo);
  }
}

std::vector<module::Metric> Module::Metrics() {
  std::vector<module::Metric> out;
  for (const metricRow& m : kMetrics) {
    module::Metric x;
    x.Name = m.name;
    x.Unit = model::Unit(m.unit);
    x.Description = m.description;
    x.Kinds = {model::Kind("container")};
    x.Native = m.native;
    out.push_back(std::move(x));
  }
  return out;
}

// The caller holds the module's mu_, as running_ and ents_ are read here. Entities named in the
// query take the place of the filter, and stopped containers are not picked either way.
runningMap Module::targets(const data::SeriesQuery& q) {
  runningMap out;
  for (const auto& [ref, id] : running_) {
    auto e = ents_.find(ref);
    if (e == ents_.end()) continue;
    bool pick = q.Entities.empty() ? q.Filter.Match(e->second)
                                   : std::find(q.Entities.begin(), q.Entities.end(), ref) != q.Entities.end();
    if (pick) out[ref] = id;
  }
  return out;
}

base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  runningMap want;
  std::shared_ptr<client> c;
  std::shared_ptr<sampler> s;
  {
    // The lock covers just the copying. The shared pointers keep this client and sampler alive
    // through the slow requests below, even if the module replaces its own meanwhile.
    std::lock_guard g(mu_);
    want = targets(q);
    c = client_;
    s = stats_;
  }
  if (!c) return base::Fail(errNotConfigured);
  runningMap fresh = s->watch(want);
  // A window that ends at the moment of asking still shows the first
  // samples taken for it: they are stamped at its last instant.
  std::optional<model::TimePoint> latest;
  if (q.Window.To != model::TimePoint{} && q.Window.To > q.Window.From) latest = q.Window.To - std::chrono::nanoseconds(1);
  s->sampleAll(ctx, *c, fresh, latest);
  // sampleAll stops silently on a cancelled context, so the error has to be picked up here.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::vector<data::Series> out;
  for (const auto& [ref, id] : want) {
    for (const std::string& name : q.Metrics) {
      int i = metricIndex(name);
      // Unknown metric names and containers the sampler had no room for give no series at all,
      // while a watched container without points gives an empty one.
      if (i < 0 || !s->watched(ref)) continue;
      data::Series series;
      series.Ref = {ref, name};
      series.Unit = model::Unit(kMetrics[i].unit);
      series.Points = s->points(ref, i, q);
      out.push_back(std::move(series));
    }
  }
  return out;
}

}  // namespace vantrel::docker
