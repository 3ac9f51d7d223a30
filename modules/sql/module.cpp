/*
 * Polls one database on a schedule and reports its schema as entities, with configured queries
 * adding series points and events. Run opens the database and repeats tick, which runs the jobs
 * that are due: refresh reads the catalog into world_, runOne stores a query's points or queues
 * its new events, and send passes changes to the sink. Queries wait for the first catalog read to
 * fill database_. mu_ guards the state shared with Health, Metrics, QuerySeries and QueryEvents,
 * and is not held during database reads or sink calls. Configure must come before Run.
 */
#include "modules/sql/module.h"

#include <algorithm>

#include "base/format.h"
#include "sdk/module/registry.h"

namespace vantrel::sql {
namespace {

constexpr int kRingPoints = 1000;

model::TimePoint modelTime(base::Clock::WallTime t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }
int64_t unixNano(base::Clock::WallTime t) { return modelTime(t).time_since_epoch().count(); }
std::chrono::nanoseconds ns(base::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

}  // namespace

Module::Module(base::Clock* clock) : clock_(clock ? clock : &base::SystemClock()) {}

module::Info Module::Info() const {
  return {"sql", "1", "A SQLite or Postgres database's schema, with the owner's queries as series and events"};
}

base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  // Decoded and validated in a local, so a bad configuration leaves the former name and options in
  // place.
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  if (base::Error err = o.validate()) return base::Errorf("line %d: %w", cfg.Line, err);
  std::lock_guard g(mu_);
  name_ = cfg.Name;
  // Run's jobs point into opts_.queries, so the options must not be replaced while Run is going.
  opts_ = std::move(o);
  return {};
}

void Module::reset() {
  std::lock_guard g(mu_);
  tracker_.Reset();
  world_ = {};
  database_ = {};
  // Makes the first send of the new run a snapshot; the emptied database_ above holds the queries
  // back until the catalog has been read again.
  sent_ = false;
  pending_.clear();
  log_ = module::EventLog(1000);
  series_.clear();
  lastIDs_.clear();
  errs_.clear();
}

bool Module::known() {
  std::lock_guard g(mu_);
  // Set by the first successful refresh and kept through later failures, so queries go on running
  // while the catalog cannot be read.
  return !database_.empty();
}

void Module::setErr(const std::string& key, base::Error err) {
  // The empty key stands for the schema read and gets no prefix. Storing an empty error under a
  // key clears the earlier one, since Health skips it.
  if (err && !key.empty()) err = base::Errorf("query %s: %w", key, err);
  std::lock_guard g(mu_);
  errs_[key] = std::move(err);
}

base::Clock::WallTime nextDue(const std::vector<job>& jobs, bool known) {
  base::Clock::WallTime best = base::Clock::WallTime::max();
  for (const job& j : jobs) {
    // A waiting query keeps its start time as next. If the catalog read fails at 12:00:00 and is
    // due again at 12:00:10, counting that query would make the result lie in the past and Run
    // would loop without sleeping.
    if (j.q && !known) continue;
    best = std::min(best, j.next);
  }
  return best;
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  reset();
  options o;
  {
    std::lock_guard g(mu_);
    o = opts_;
  }
  auto d = open(o);
  if (!d) {
    // A database that cannot be opened does not end Run with an error: Health shows the failure
    // while Run waits for Sleep to report the end.
    setErr("", d.error());
    while (!clock_->Sleep(ctx, std::chrono::hours(24))) {
    }
    return {};
  }
  struct closer {
    database& d;
    ~closer() { d.close(); }
  } cl{**d};
  std::vector<job> jobs;
  base::Clock::WallTime now = clock_->Now();
  // The catalog job stands first, so in the first tick the queries can already run right after a
  // successful schema read.
  jobs.push_back(job{nullptr, now});
  // The options are fixed after Configure, so the queries are read in place.
  for (const query& q : opts_.queries) jobs.push_back(job{&q, now});
  for (;;) {
    if (base::Error err = tick(ctx, **d, jobs, sink)) {
      // Failures of the database are kept in errs_, so an error here comes from the sink; once the
      // context has ended it counts as a normal stop.
      if (ctx.Done()) return {};
      return err;
    }
    base::Clock::WallTime due = nextDue(jobs, known());
    base::Clock::WallTime at = clock_->Now();
    if (due > at) {
      if (clock_->Sleep(ctx, due - at)) return {};
    } else if (ctx.Done()) {
      return {};
    }
  }
}

base::Error Module::tick(const base::Context& ctx, const database& d, std::vector<job>& jobs, module::Sink& sink) {
  // One time serves the whole pass. The next run is counted from it, so missed runs are not made
  // up: with a 60 s interval, a pass from 12:00:00 to 12:01:30 is followed at once by one run, and
  // the next is due at 12:02:30.
  base::Clock::WallTime now = clock_->Now();
  bool catalogRan = false;
  for (job& j : jobs) {
    if (j.next > now) continue;
    if (!j.q) {
      j.next = now + ns(refresh(ctx, d, now));
      catalogRan = true;
    } else if (known()) {
      runOne(ctx, d, *j.q, now);
      j.next = now + ns(j.q->interval);
    }
  }
  return send(ctx, sink, catalogRan, now);
}

base::Duration Module::refresh(const base::Context& ctx, const database& d, base::Clock::WallTime now) {
  std::optional<std::vector<std::string>> schemas;
  model::ModuleID name;
  base::Duration interval;
  {
    // Copies what is needed and releases the lock, so a slow catalog read does not block the query
    // methods.
    std::lock_guard g(mu_);
    schemas = opts_.schemas;
    name = name_;
    interval = opts_.interval;
  }
  auto c = readCatalog(ctx, d, schemas);
  if (!c) {
    if (!ctx.Done()) setErr("", base::Errorf("reading the schema: %w", c.error()));
    // Retries after 10 s at most: an interval of 5 minutes gives 10 s, one of 5 s stays 5 s. The
    // former world_ stays in use meanwhile.
    return std::min(interval, 10 * base::Second);
  }
  world w = buildWorld(name, d.driver, *c, modelTime(now));
  // The new world, the database reference and the points change under one lock, so readers see
  // them from the same catalog read.
  std::lock_guard g(mu_);
  world_ = std::move(w);
  database_ = entityRef(name_, "database", c->name);
  errs_[""] = {};
  recordCatalog(*c, now);
  return interval;
}

// The caller holds mu_.
void Module::put(const model::EntityRef& ref, const std::string& metric, int64_t t, double v) {
  data::SeriesRef key{ref, metric};
  auto it = series_.find(key);
  if (it == series_.end()) it = series_.emplace(key, data::Ring(kRingPoints)).first;
  it->second.Add(data::Point{t, v});
}

void Module::recordCatalog(const catalog& c, base::Clock::WallTime now) {
  int64_t t = unixNano(now);
  put(database_, "database.size", t, c.size);
  for (const table& tb : c.tables) {
    // A negative row estimate records no point.
    if (tb.rows >= 0) put(entityRef(name_, "table", tb.qualified()), "table.rows", t, tb.rows);
  }
  // Drops the series of entities that left the schema, including those filled by queries. world_
  // must already be the new one, as refresh arranges; mu_ is held by the caller.
  std::erase_if(series_, [&](const auto& kv) { return !world_.ents.contains(kv.first.Entity); });
}

void Module::runOne(const base::Context& ctx, const database& d, const query& q, base::Clock::WallTime now) {
  auto r = runQuery(ctx, d, q);
  base::Error err = r ? take(q, *r, now) : r.error();
  // An empty error is stored too, which clears the query's last failure. An error caused by the
  // context ending is not recorded.
  if (!ctx.Done()) setErr(q.name, err);
}

base::Error Module::take(const query& q, const result& r, base::Clock::WallTime now) {
  std::lock_guard g(mu_);
  model::EntityRef target = database_;
  if (!q.table.empty()) {
    target = entityRef(name_, "table", q.table);
    if (!world_.ents.contains(target)) return base::Errorf("table %s is not in the schemas shown", q.table);
  }
  if (q.series) {
    auto pts = points(*q.series, r, unixNano(now));
    if (!pts) return pts.error();
    for (const point& p : *pts) put(target, p.metric, p.p.T, p.p.V);
    return {};
  }
  auto evs = events(*q.events, name_, q.name, target, r);
  if (!evs) return evs.error();
  // Oldest first; events of the same time keep their row order.
  std::stable_sort(evs->begin(), evs->end(), [](const model::Event& a, const model::Event& b) { return a.At < b.At; });
  // Compares with the IDs of this query's previous result. After {1, 2}, a result of 2, 3, 3
  // queues one event, the first 3, and leaves {2, 3}. An ID that drops out of a result and comes
  // back later is queued again.
  const std::set<std::string>& before = lastIDs_[q.name];
  std::set<std::string> now_;
  for (model::Event& e : *evs) {
    bool fresh = !before.contains(e.ID) && !now_.contains(e.ID);
    // The ID is stored before the event is moved away below.
    now_.insert(e.ID);
    if (fresh) pending_.push_back(std::move(e));
  }
  lastIDs_[q.name] = std::move(now_);
  return {};
}

base::Error Module::send(const base::Context& ctx, module::Sink& sink, bool catalogRan, base::Clock::WallTime now) {
  model::ChangeSet cs;
  bool first = false;
  {
    std::lock_guard g(mu_);
    if (database_.empty()) return {};
    // After the snapshot, a pass that neither read the catalog nor found events has nothing to
    // tell.
    if (sent_ && !catalogRan && pending_.empty()) return {};
    cs = tracker_.Changes(world_.ents, world_.edges, modelTime(now));
    cs.Events = std::move(pending_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    pending_.clear();
    log_.Add(cs.Events);
    first = !sent_;
    sent_ = true;
  }
  // Called with mu_ released, so a slow sink does not hold up the query methods.
  return first ? sink.Snapshot(ctx, std::move(cs)) : sink.Delta(ctx, std::move(cs));
}

data::Health Module::Health() {
  std::lock_guard g(mu_);
  std::vector<base::Error> errs;
  // The schema error comes first, then the queries' errors in configuration order.
  if (auto it = errs_.find(""); it != errs_.end() && it->second) errs.push_back(it->second);
  for (const query& q : opts_.queries) {
    if (auto it = errs_.find(q.name); it != errs_.end() && it->second) errs.push_back(it->second);
  }
  data::Health h;
  h.Err = base::Join(errs);
  return h;
}

std::vector<module::Metric> Module::Metrics() {
  std::lock_guard g(mu_);
  std::vector<module::Metric> out;
  out.push_back(module::Metric{"table.rows", model::Unit("count"), "estimated rows in the table", {model::Kind("table")}});
  out.push_back(
      module::Metric{"database.size", model::Unit("bytes"), "the database's size on disk", {model::Kind("database")}});
  for (const query& q : opts_.queries) {
    // Built from the options alone, so the list is available before the first run; event queries
    // add no metric.
    if (!q.series) continue;
    for (const std::string& name : sortedKeys(q.series->metrics)) {
      module::Metric m;
      m.Name = name;
      m.Unit = model::Unit(q.series->metrics.at(name).unit);
      m.Description = "from query " + q.name;
      m.Kinds = {model::Kind(q.table.empty() ? "database" : "table")};
      m.Native = q.sql;
      out.push_back(std::move(m));
    }
  }
  return out;
}

base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // Metrics locks mu_ itself, so it has to finish before the lock below is taken.
  std::vector<module::Metric> metrics = Metrics();
  std::lock_guard g(mu_);
  std::vector<model::EntityRef> refs = q.Entities;
  // The filter applies only when no entities are named; sorting then gives a stable order of
  // results.
  if (refs.empty()) {
    for (const auto& [r, e] : world_.ents) {
      if (q.Filter.Match(e)) refs.push_back(r);
    }
    std::sort(refs.begin(), refs.end(), [](const model::EntityRef& a, const model::EntityRef& b) { return a.str() < b.str(); });
  }
  std::vector<data::Series> out;
  for (const model::EntityRef& r : refs) {
    for (const std::string& m : q.Metrics) {
      auto it = series_.find(data::SeriesRef{r, m});
      if (it == series_.end()) continue;
      model::Unit unit;
      for (const module::Metric& mm : metrics) {
        if (mm.Name == m) unit = mm.Unit;
      }
      std::vector<data::Point> pts = it->second.In(q.Window);
      if (q.Step > base::Duration()) {
        // A one-hour window with a one-minute step gives 60 points. The division cuts off
        // fractions, and the cap keeps the conversion to int in range.
        int64_t n = q.Window.Span().Nanoseconds() / q.Step.Nanoseconds();
        pts = data::Downsample(pts, q.Window, int(std::min<int64_t>(n, 1 << 30)));
      }
      out.push_back(data::Series{it->first, unit, std::move(pts)});
    }
  }
  return out;
}

base::Result<std::vector<model::Event>> Module::QueryEvents(const base::Context& ctx, const module::EventQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  // Events enter log_ in send, so those still pending are not found here.
  return log_.Query(q);
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
// Initializing this constant registers the module at program start.
const bool registered = [] {
  module::Register("sql", New);
  return true;
}();
}  // namespace

// A call from elsewhere also makes the linker keep this object file when it comes from a static
// library, and with it the registration above.
bool Registered() { return registered; }

}  // namespace vantrel::sql
