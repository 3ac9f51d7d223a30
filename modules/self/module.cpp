/*
 * Samples the program itself on a clock and serves the readings as entities, events and bounded
 * series. Configure sets the options and drops what was collected; Run then sends one snapshot and
 * a delta per interval, each built by tick. A tick takes new events first, since their count of
 * missed lines is one of the readings, then records gauges and rates, then works out the world
 * changes. Ticks and queries share the collected state under mu_; the health note has its own
 * lock.
 */
#include "modules/self/module.h"

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/format.h"
#include "base/readfile.h"
#include "base/ticker.h"
#include "modules/localhost/parse.h"
#include "sdk/module/registry.h"

#ifndef VANTREL_RELEASE_VERSION
#define VANTREL_RELEASE_VERSION ""
#endif

namespace vantrel::self {

namespace {

// "frame.rate.input" ... "frame.rate.desktop", made once so that ticks need
// not build them.
const std::string& frameRateMetric(size_t i) {
  static const auto names = [] {
    std::array<std::string, kFrameReasons> n;
    for (size_t j = 0; j < kFrameReasons; j++) n[j] = "frame.rate." + String(FrameReason(j));
    return n;
  }();
  return names[i];
}

std::vector<module::Metric> makeTable() {
  using K = std::vector<model::Kind>;
  const K proc{"process"}, bus{"vantrel/bus"};
  std::vector<module::Metric> t{
      {"frame.time", "seconds", "mean time to draw a frame; no point while nothing is drawn", proc, ""},
      {"frame.time_max", "seconds", "slowest frame", proc, ""},
      {"memory.heap", "bytes", "live heap objects", proc, "mallinfo2 uordblks+hblkhd"},
      {"memory.runtime", "bytes", "all memory the program holds from the system (resident), which memory.limit bounds",
       proc, "/proc/self/stat rss"},
      {"memory.limit", "bytes", "the config's memory_limit, past which the GC works harder", proc, "RLIMIT_AS"},
      {"runtime.tasks", "count", "live threads", proc, "/proc/self/stat num_threads"},
      {"bus.published", "per_second", "events published on every topic", bus, ""},
      {"bus.dropped", "per_second", "events a full subscriber missed", bus, ""},
      {"log.missed", "per_second", "log lines overwritten in the ring before they became events", proc, ""},
  };
  // Indexed by FrameReason's number like the metric names, so the order here must follow that
  // type.
  const char* why[kFrameReasons] = {
      "frames drawn for a key, the pointer, the window, or a reply to them",
      "frames drawn while something moves",
      "frames drawn because a module changed the world",
      "frames drawn because series or events arrived",
      "frames drawn to move a live time bar on",
      "frames drawn because the desktop's look changed",
  };
  for (size_t i = 0; i < kFrameReasons; i++) {
    t.push_back({frameRateMetric(i), "per_second", why[i], proc, ""});
  }
  return t;
}

const module::Metric* findMetric(std::string_view name) {
  for (const module::Metric& m : metricTable()) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

double seconds(base::Duration d) { return double(d.Nanoseconds()) / 1e9; }

int64_t unixNano(model::TimePoint t) { return t.time_since_epoch().count(); }

base::Duration between(model::TimePoint from, model::TimePoint to) { return base::Duration((to - from).count()); }

// Points needed to cover the history: one hour at 10 seconds gives 3600 / 10 = 360 before the
// clamp. The check avoids a division by zero.
int ringCapacity(const options& o) {
  int64_t n = o.interval.Nanoseconds() > 0 ? o.history / o.interval : 1;
  return int(std::clamp<int64_t>(n, 1, kRingCap));
}

std::string capNote(const options& o) {
  if (o.interval.Nanoseconds() <= 0 || o.history / o.interval <= kRingCap) return {};
  return base::Sprintf("series keep at most %d points, less than the history asks for", kRingCap);
}

// The process's own stat line; zero when it cannot be read.
localhost::pidStat selfStat() {
  auto bytes = base::ReadFile("/proc/self/stat", 4096);
  if (!bytes) return {};
  auto st = localhost::parsePidStat(*bytes);
  return st ? *st : localhost::pidStat{};
}

}  // namespace

// At the shortest interval, 10ms, the history must be at least 100ms. Checking the interval first
// also rules out zero and negative ones.
base::Error validate(const options& o) {
  if (o.interval < 10 * base::Millisecond) return base::Errorf("interval %v is below 10ms", o.interval);
  if (o.history < o.interval * 10 || o.history > 24 * base::Hour) {
    return base::Errorf("history %v must be at least 10 intervals and at most 24h", o.history);
  }
  return {};
}

runtimeReadings readRuntime() {
  runtimeReadings r;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VANTREL_TSAN)
  // The sanitizers' allocators leave mallinfo2 at zero; they count for themselves.
  r.heap = uint64_t(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 mi = ::mallinfo2();
  r.heap = uint64_t(mi.uordblks) + uint64_t(mi.hblkhd);
#endif
  localhost::pidStat st = selfStat();
  r.tasks = st.threads;
  long page = ::sysconf(_SC_PAGESIZE);
  // The stat line counts pages, so 1000 pages of 4096 bytes are 4,096,000 bytes.
  r.held = st.rss * uint64_t(page > 0 ? page : 4096);
  struct rlimit lim {};
  // Stands for no limit, and sample then leaves memory.limit out. It stays when the call fails or
  // the limit is infinite or too large.
  r.limit = INT64_MAX;
  if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < uint64_t(INT64_MAX)) {
    r.limit = lim.rlim_cur;
  }
  return r;
}

const std::vector<module::Metric>& metricTable() {
  static const std::vector<module::Metric> table = makeTable();
  return table;
}

std::string version() {
  std::string_view v = VANTREL_RELEASE_VERSION;
  return v.empty() ? "(devel)" : std::string(v);
}

Module::Module() : Module(parts{}) {}

// Parts left out fall back to the shared probe, the system clock and the real readings, so a test
// can replace just what it needs.
Module::Module(parts p)
    : probe_(p.probe ? p.probe : &SharedProbe),
      clock_(p.clock ? p.clock : &base::SystemClock()),
      runtime_(p.runtime ? std::move(p.runtime) : std::function<runtimeReadings()>(readRuntime)) {}

module::Info Module::Info() const {
  return {"internal", version(), "Vantrel itself: frame time, memory, the event bus, modules and the log"};
}

data::Health Module::Health() {
  // Takes pubMu_ and not mu_, so a health check need not wait for a running tick.
  std::lock_guard g(pubMu_);
  data::Health h;
  h.Note = note_;
  return h;
}

std::vector<module::Metric> Module::Metrics() { return metricTable(); }

base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  options o;
  // Both checks come before any member is touched, so a refused config leaves the old one in
  // place.
  if (base::Error err = cfg.Decode(o)) return err;
  if (base::Error err = validate(o)) return base::Errorf("line %d: %w", cfg.Line, err);
  {
    std::lock_guard g(mu_);
    name_ = cfg.Name;
    opts_ = o;
    // Rings get their capacity when they are made, so the old ones must go for a new history or
    // interval to take hold.
    series_.clear();
    sent_.clear();
    counters_.clear();
    events_ = module::EventLog(kEventHistory);
    // From 0 the next tick rereads what the log still holds, which refills the emptied history.
    logNext_ = 0;
    last_ = model::TimePoint{};
  }
  std::lock_guard p(pubMu_);
  note_ = capNote(o);
  return {};
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  base::Duration interval;
  {
    std::lock_guard g(mu_);
    sent_.clear();
    interval = opts_.interval;
  }
  // tick has released mu_ by the time the sink is called, so a slow sink doesn't hold up queries.
  if (base::Error err = sink.Snapshot(ctx, tick(clock_->Now()))) return err;
  base::Ticker ticker(*clock_, std::chrono::nanoseconds(interval.Nanoseconds()));
  while (true) {
    // Recv fails when the context ends, which is a normal stop and no error.
    if (!ticker.C().Recv(ctx)) return {};
    if (base::Error err = sink.Delta(ctx, tick(clock_->Now()))) return err;
  }
}

model::ChangeSet Module::tick(model::TimePoint now) {
  std::lock_guard g(mu_);
  auto [events, missed] = newEvents(now);
  sample(now, missed);
  model::ChangeSet cs = worldChanges(now);
  cs.Events = std::move(events);
  return cs;
}

void Module::sample(model::TimePoint now, uint64_t missed) {
  // On the first tick last_ is zero and elapsed reaches back to the epoch; first keeps that span
  // out of the rates.
  base::Duration elapsed = between(last_, now);
  bool first = last_ == model::TimePoint{};
  last_ = now;
  model::EntityRef proc = processRef();

  FrameSample f = probe_->takeFrames();
  // Without frames there is no mean, and the division would be by zero.
  if (f.count > 0) {
    record(proc, "frame.time", now, seconds(base::Duration(f.sum / f.count)));
    record(proc, "frame.time_max", now, seconds(base::Duration(f.max)));
  }
  for (size_t i = 0; i < kFrameReasons; i++) {
    rate(proc, frameRateMetric(i), now, elapsed, probe_->Frames(FrameReason(i)), first);
  }

  runtimeReadings r = runtime_();
  record(proc, "memory.heap", now, double(r.heap));
  record(proc, "runtime.tasks", now, double(r.tasks));
  record(proc, "memory.runtime", now, double(r.held));
  if (r.limit < uint64_t(INT64_MAX)) record(proc, "memory.limit", now, double(r.limit));

  // 500 missed lines over 2 seconds give 250 per second. A 0 is recorded too, so a quiet log
  // differs from a missing reading.
  if (!first && elapsed > base::Duration()) record(proc, "log.missed", now, double(missed) / seconds(elapsed));

  auto [traffic, ok] = probe_->busTraffic();
  if (ok) {
    model::EntityRef bus = busRef();
    rate(bus, "bus.published", now, elapsed, traffic.Published, first);
    rate(bus, "bus.dropped", now, elapsed, traffic.Dropped, first);
  }
}

void Module::rate(const model::EntityRef& ref, const std::string& metric, model::TimePoint now, base::Duration elapsed,
                  uint64_t value, bool first) {
  auto it = counters_.find(metric);
  bool had = it != counters_.end();
  uint64_t prev = had ? it->second : 0;
  // Stored even when no rate follows, so the next tick has a base. From 5000 to 7500 in 2 seconds
  // gives 2500 / 2 = 1250; a counter that fell gives nothing, as the unsigned difference would
  // wrap.
  counters_[metric] = value;
  // A clock that stood still or went back gives no rate.
  if (!had || first || value < prev || elapsed <= base::Duration()) return;
  record(ref, metric, now, double(value - prev) / seconds(elapsed));
}

void Module::record(const model::EntityRef& ref, std::string_view metric, model::TimePoint now, double value) {
  data::SeriesRef key{ref, std::string(metric)};
  auto it = series_.find(key);
  if (it == series_.end()) it = series_.emplace(std::move(key), data::Ring(ringCapacity(opts_))).first;
  it->second.Add(data::Point{unixNano(now), value});
}

// Named entities win over the filter, which is then ignored. The pointers lead into sent_, so they
// hold only while the caller keeps mu_.
std::vector<const model::Entity*> Module::matching(const data::SeriesQuery& q) const {
  std::vector<const model::Entity*> out;
  if (!q.Entities.empty()) {
    for (const model::EntityRef& r : q.Entities) {
      auto it = sent_.find(r);
      if (it != sent_.end()) out.push_back(&it->second);
    }
    return out;
  }
  for (const auto& [r, e] : sent_) {
    if (q.Filter.Match(e)) out.push_back(&e);
  }
  return out;
}

// Pairs each matching entity with the asked metrics that exist for its kind. Others are skipped
// without an error, such as bus.published asked of the process.
std::vector<data::SeriesRef> Module::queried(const data::SeriesQuery& q) const {
  std::vector<data::SeriesRef> out;
  for (const model::Entity* e : matching(q)) {
    for (const std::string& name : q.Metrics) {
      const module::Metric* m = findMetric(name);
      if (m == nullptr || std::find(m->Kinds.begin(), m->Kinds.end(), e->Kind) == m->Kinds.end()) continue;
      out.push_back(data::SeriesRef{e->Ref, name});
    }
  }
  return out;
}

base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  std::vector<data::Series> out;
  for (data::SeriesRef& ref : queried(q)) {
    // findMetric can't return null here, as queried kept only known names. A series with no points
    // yet is still returned, empty.
    data::Series s{ref, findMetric(ref.Metric)->Unit, {}};
    auto it = series_.find(ref);
    if (it != series_.end()) s.Points = data::DownsampleToStep(it->second.In(q.Window), q.Window, q.Step);
    out.push_back(std::move(s));
  }
  return out;
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
// Filling this constant registers the module as a side effect of static initialisation, with no
// call from elsewhere.
const bool registered = [] {
  module::Register("internal", New);
  return true;
}();
}  // namespace

// A reference to this function makes the linker take this object file from a static library, and
// with it the registration above.
bool Registered() { return registered; }

}  // namespace vantrel::self
