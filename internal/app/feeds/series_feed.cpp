#include "internal/app/feeds/series_feed.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/kernel/log.h"
#include "sdk/data/downsample.h"

namespace vantrel::app {

namespace {

int unitRank(const model::Unit& u) {
  if (u == "seconds") return 0;
  if (u == "ratio" || u == "percent") return 1;
  return 2;
}

std::vector<const toolMetric*> metricsIn(std::span<const toolMetric> offered, const model::EntityRef& entity) {
  auto all = metricsFor(offered, entity.view());
  std::erase_if(all, [](const toolMetric* m) { return m->metric.Extra; });
  return all;
}

// What a fetch task needs; nothing of the feed itself.
struct fetchRun {
  base::Context ctx;
  base::CancelFunc cancel;
  std::vector<seriesJob> jobs;
  int64_t px = 0;
  fetched tmpl;
  bool partials = false;
  bool cacheOK = false;
  std::shared_ptr<data::Cache> cache;
  std::shared_ptr<kernel::Logger> log;
  base::Clock* clock = nullptr;
  base::Duration timeout;
  std::shared_ptr<base::Chan<fetched>> done;
};

struct jobAnswer {
  std::vector<data::SeriesPtr> series;
  bool failed = false;
};

bool cachedJob(const fetchRun& f, const seriesJob& j, model::TimePoint now, jobAnswer& out) {
  for (const auto& e : j.query.Entities)
    for (const auto& m : j.query.Metrics) {
      auto s = f.cache->Get(data::NewCacheKey({e, m}, j.query.Window, j.query.Step), now);
      if (!s) {
        out.series.clear();
        return false;
      }
      out.series.push_back(std::move(s));
    }
  return true;
}

jobAnswer runJob(const fetchRun& f, const seriesJob& j, model::TimePoint now) {
  jobAnswer out;
  if (f.cacheOK && j.query.Top == 0 && cachedJob(f, j, now, out)) return out;
  base::Duration limit = j.query.Top > 0 ? 2 * f.timeout : f.timeout;
  auto [ctx, release] = base::WithTimeout(f.ctx, std::chrono::nanoseconds(limit.Nanoseconds()));
  auto got = j.q->QuerySeries(ctx, j.query);
  release();
  if (!got) {
    if (!f.ctx.Err())
      f.log->Warn("series query failed", {{"module", j.mod}, {"err", modhost::Scrub(got.error().Text())}});
    out.failed = true;
    return out;
  }
  std::vector<data::Point> scratch;
  for (data::Series& s : *got) {
    auto pts = data::Downsample(s.Points, j.query.Window, int(f.px), scratch);
    auto kept = std::make_shared<data::Series>();
    kept->Ref = std::move(s.Ref);
    kept->Unit = std::move(s.Unit);
    if (pts.data() == s.Points.data() && pts.size() == s.Points.size())
      kept->Points = std::move(s.Points);
    else
      kept->Points.assign(pts.begin(), pts.end());
    f.cache->Put(data::NewCacheKey(kept->Ref, j.query.Window, j.query.Step), kept, seriesFeed::kKeep, now);
    out.series.push_back(std::move(kept));
  }
  return out;
}

void concat(std::vector<data::SeriesPtr>& out, const std::vector<jobAnswer>& slots, const std::vector<bool>& over) {
  for (size_t i = 0; i < slots.size(); i++)
    if (over[i]) out.insert(out.end(), slots[i].series.begin(), slots[i].series.end());
}

void query(fetchRun f) {
  const model::TimePoint now = f.clock->Now();
  const size_t n = f.jobs.size();
  std::vector<jobAnswer> slots(n);
  std::vector<bool> over(n, false);
  size_t finished = 0;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      jobAnswer a = runJob(f, f.jobs[i], now);
      std::lock_guard g(mu);
      slots[i] = std::move(a);
      over[i] = true;
      if (f.partials && ++finished < n) {
        fetched p = f.tmpl;
        p.partial = true;
        concat(p.series, slots, over);
        (void)f.done->TrySend(std::move(p));
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t w = 0; w < std::min<size_t>(n, seriesFeed::kWorkers); w++) workers.emplace_back(work);
  }
  fetched r = std::move(f.tmpl);
  if (f.ctx.Err()) {
    r.failed = true;
  } else {
    concat(r.series, slots, over);
    r.failed = std::any_of(slots.begin(), slots.end(), [](const jobAnswer& a) { return a.failed; });
  }
  // Waits for room or for a stop; a stopped feed's result is dropped.
  (void)f.done->Send(f.ctx, std::move(r));
  f.cancel();
}

}  // namespace

const module::Metric* headline(std::span<const module::Metric> metrics) {
  const module::Metric* best = nullptr;
  for (const auto& m : metrics)
    if (!best || unitRank(m.Unit) < unitRank(best->Unit)) best = &m;
  return best;
}

seriesFeed::seriesFeed(const std::vector<modhost::Instance>& instances, std::shared_ptr<kernel::Logger> log,
                       base::Clock& clock)
    : seriesFeed(std::make_shared<shared>()) {
  sh_->cache = data::NewCache(kCachePoints);
  sh_->log = std::move(log);
  sh_->clock = &clock;
  use(instances);
}

seriesFeed::seriesFeed(std::shared_ptr<shared> sh) : sh_(std::move(sh)), done_(std::make_shared<base::Chan<fetched>>(8)) {}

seriesFeed::~seriesFeed() { drain(); }

std::unique_ptr<seriesFeed> seriesFeed::sibling() const { return std::unique_ptr<seriesFeed>(new seriesFeed(sh_)); }

void seriesFeed::use(const std::vector<modhost::Instance>& instances) {
  sh_->mods.clear();
  for (const auto& inst : instances) sh_->mods.insert_or_assign(inst.Name.str(), inst);
}

void seriesFeed::hold(heldBack held) { sh_->held = held; }

void seriesFeed::setTimeout(base::Duration d) { sh_->timeout = d; }

void seriesFeed::open(std::span<const model::EntityRef> entities) {
  auto offers = offered();
  std::vector<data::SeriesRef> refs;
  for (const auto& e : entities)
    for (const toolMetric* m : metricsIn(offers, e)) refs.push_back({e, m->metric.Name});
  ents_.clear();
  follow(std::move(refs));
}

void seriesFeed::openHeadlines(std::span<const model::EntityRef> entities) {
  if (on_ && std::equal(entities.begin(), entities.end(), ents_.begin(), ents_.end())) return;
  auto offers = offered();
  std::vector<data::SeriesRef> refs;
  std::vector<module::Metric> ms;
  for (const auto& e : entities) {
    ms.clear();
    for (const toolMetric* m : metricsIn(offers, e)) ms.push_back(m->metric);
    if (const module::Metric* h = headline(ms)) refs.push_back({e, h->Name});
  }
  ents_.assign(entities.begin(), entities.end());
  follow(std::move(refs));
}

void seriesFeed::follow(std::vector<data::SeriesRef> refs) {
  if (on_ && refs == refs_) return;
  stop();
  on_ = true;
  refs_ = std::move(refs);
  shown_ = {};
  set_++;
}

void seriesFeed::setTop(int64_t n) {
  if (n == top_) return;
  bool raised = n > top_;
  top_ = n;
  if (raised && on_ && ranked_) {
    stop();
    shown_ = {};
    set_++;
  }
}

void seriesFeed::close() {
  stop();
  on_ = false;
  refs_.clear();
  ents_.clear();
  shown_ = {};
}

void seriesFeed::stop() {
  if (!running_) return;
  running_->cancel();
  running_.reset();
}

void seriesFeed::drain() {
  stop();
  fetching_.wait();
}

std::optional<fetched> seriesFeed::poll(model::TimePoint from, model::TimePoint to, int64_t px, bool live) {
  fetching_.prune();
  if (!on_ || px <= 0) {
    (void)arrived();
    return std::nullopt;
  }
  track(from, to, px, live);
  if (auto r = arrived()) return r;
  if (running_) return std::nullopt;
  if (want_ == shown_) {
    if ((live_ || failed_) && sh_->clock->Steady() >= due_) fetch();
    return std::nullopt;
  }
  fetched r;
  if (cached(r)) {
    deliver(r);
    return r;
  }
  fetch();
  return std::nullopt;
}

void seriesFeed::track(model::TimePoint from, model::TimePoint to, int64_t px, bool live) {
  px = std::min(px, kMaxPoints);
  data::TimeWindow w{from, to};
  base::Duration step = data::StepFor(w, int(px));
  want_ = seriesView{set_, w.Align(step), step};
  px_ = px;
  live_ = live;
  if (running_ && !(running_->view == want_) && !(running_->live && live)) stop();
}

std::optional<fetched> seriesFeed::arrived() {
  while (auto r = done_->TryRecv()) {
    if (running_ && r->id == running_->id && !r->partial) running_.reset();
    if (r->view.set == set_ && on_ && (r->view == want_ || (live_ && r->live))) {
      deliver(*r);
      return r;
    }
  }
  return std::nullopt;
}

void seriesFeed::deliver(const fetched& r) {
  if (r.partial) return;
  shown_ = r.view;
  failed_ = r.failed;
  ranked_ = r.ranked;
  due_ = sh_->clock->Steady() + kRefresh;
}

bool seriesFeed::cached(fetched& out) {
  const model::TimePoint now = sh_->clock->Now();
  out.series.reserve(refs_.size());
  for (const auto& ref : refs_) {
    auto s = sh_->cache->Get(data::NewCacheKey(ref, want_.win, want_.step), now);
    if (!s) return false;
    out.series.push_back(std::move(s));
  }
  out.view = want_;
  out.live = live_;
  return true;
}

void seriesFeed::fetch() {
  uint64_t id = ++fetches_;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  running_ = inflight{id, want_, live_, cancel};
  fetchRun f;
  f.ctx = ctx;
  f.cancel = cancel;
  f.jobs = queries(want_);
  f.px = px_;
  f.tmpl.id = id;
  f.tmpl.view = want_;
  f.tmpl.live = live_;
  f.tmpl.ranked = std::any_of(f.jobs.begin(), f.jobs.end(), [](const seriesJob& j) { return j.query.Top > 0; });
  f.partials = shown_.set != set_;
  f.cacheOK = !live_;
  f.cache = sh_->cache;
  f.log = sh_->log;
  f.clock = sh_->clock;
  f.timeout = sh_->timeout;
  f.done = done_;
  fetching_.start([f = std::move(f)]() mutable { query(std::move(f)); });
}

std::vector<toolMetric> seriesFeed::offered() const {
  std::vector<toolMetric> out;
  for (const auto& [name, inst] : sh_->mods) {
    auto* q = dynamic_cast<module::SeriesQuerier*>(inst.Module.get());
    if (!q || sh_->held.Has(name)) continue;
    for (auto& m : q->Metrics()) out.push_back(toolMetric{name, std::move(m)});
  }
  return out;
}

std::vector<module::Metric> seriesFeed::metrics(const model::EntityRef& entity) const {
  auto offers = offered();
  std::vector<module::Metric> out;
  for (const toolMetric* m : metricsIn(offers, entity)) out.push_back(m->metric);
  return out;
}

std::vector<grid::Metric> seriesFeed::catalogue() const {
  auto offers = offered();
  std::vector<grid::Metric> out;
  for (const toolMetric& m : offers)
    out.push_back({m.instance, m.metric.Name, m.metric.Unit, m.metric.Kinds, m.metric.Extra});
  for (const toolMetric& m : offers) {
    if (!m.metric.Joined) continue;
    for (const auto& [name, inst] : sh_->mods) {
      if (sh_->held.Has(name)) continue;
      auto has = [&](const grid::Metric& g) { return g.Instance == name && g.Name == m.metric.Name; };
      if (std::none_of(out.begin(), out.end(), has))
        out.push_back({name, m.metric.Name, m.metric.Unit, m.metric.Kinds, m.metric.Extra});
    }
  }
  return out;
}

std::vector<modhost::Instance> seriesFeed::instances() const {
  std::vector<modhost::Instance> out;
  out.reserve(sh_->mods.size());
  for (const auto& [name, inst] : sh_->mods) out.push_back(inst);
  return out;
}

std::vector<seriesJob> seriesFeed::queries(const seriesView& v) const {
  auto offers = offered();
  std::vector<seriesJob> jobs;
  // byMetric: one job per instance and metric, in order of first appearance.
  struct source {
    const std::string* name;
    const modhost::Instance* inst;
    module::SeriesQuerier* q;
  };
  std::vector<source> sources;  // the instances that may be asked
  for (const auto& [name, inst] : sh_->mods)
    if (auto* q = dynamic_cast<module::SeriesQuerier*>(inst.Module.get()); q && !sh_->held.Has(name))
      sources.push_back({&name, &inst, q});
  struct keyed {
    const source* src;
    std::string_view metric;
    size_t job;
  };
  std::vector<keyed> keys;
  for (const auto& ref : refs_) {
    const toolMetric* m = answerer(offers, ref.Entity.view(), ref.Metric);
    std::string_view inst = m ? std::string_view(m->instance) : ref.Entity.ModuleView();
    auto src = std::find_if(sources.begin(), sources.end(), [inst](const source& s) { return *s.name == inst; });
    if (src == sources.end()) continue;
    auto match = [&](const keyed& k) { return k.src == &*src && k.metric == ref.Metric; };
    size_t job;
    if (auto k = std::find_if(keys.begin(), keys.end(), match); k != keys.end()) {
      job = k->job;
    } else {
      job = jobs.size();
      keys.push_back({&*src, ref.Metric, job});
      seriesJob j{*src->name, src->inst->Module, src->q, {}};
      j.query.Metrics = {ref.Metric};
      j.query.Window = v.win;
      j.query.Step = v.step;
      jobs.push_back(std::move(j));
    }
    jobs[job].query.Entities.push_back(ref.Entity);
  }
  // Merge a job into an earlier one of the same instance and entity list.
  std::vector<seriesJob> merged;
  for (auto& j : jobs) {
    auto same = [&j](const seriesJob& e) { return e.mod == j.mod && e.query.Entities == j.query.Entities; };
    if (auto e = std::find_if(merged.begin(), merged.end(), same); e != merged.end())
      e->query.Metrics.push_back(j.query.Metrics.front());
    else
      merged.push_back(std::move(j));
  }
  // Batches: a ranking instance's list whole, every other in chunks.
  std::vector<seriesJob> out;
  for (auto& j : merged) {
    auto* r = dynamic_cast<module::TopRanker*>(j.owner.get());
    if (top_ > 0 && r && r->RanksTop()) {
      j.query.Top = int(top_);
      out.push_back(std::move(j));
      continue;
    }
    const auto& es = j.query.Entities;
    for (size_t i = 0; i < es.size(); i += kChunk) {
      seriesJob c{j.mod, j.owner, j.q, {}};
      c.query.Entities.assign(es.begin() + i, es.begin() + std::min(es.size(), i + kChunk));
      c.query.Metrics = j.query.Metrics;
      c.query.Window = j.query.Window;
      c.query.Step = j.query.Step;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace vantrel::app
