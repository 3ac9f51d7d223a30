/*
 * Turns the configured files into change sets for a sink and answers queries from the merged
 * result. Configure must come first and resets everything; Run then takes a first refresh as the
 * snapshot and hands over to follow, which calls refresh again on notifications and ticks. Each
 * refresh has reloadLocked read what changed and merge it into world_, then lets tracker_ work out
 * the difference. The flags and touched sets carry what a merge altered over to the next tracking
 * step, even when Discover did the reading. Queries read world_ and events_ under the same mutex.
 */
#include "modules/file/module.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stop_token>
#include <utility>

#include "base/timemath.h"
#include "base/format.h"
#include "base/wake.h"
#include "base/path.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "modules/file/watch.h"
#include "sdk/data/downsample.h"
#include "sdk/module/registry.h"

namespace vantrel::file {

namespace {

using steady = std::chrono::steady_clock;

std::chrono::nanoseconds chronoOf(base::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

// Binary search, so cat must be sorted by name as catalogue() leaves it. An unknown name gives a
// default unit.
model::Unit unitOf(const std::vector<module::Metric>& cat, std::string_view name) {
  auto it = std::lower_bound(cat.begin(), cat.end(), name,
                             [](const module::Metric& m, std::string_view n) { return m.Name < n; });
  if (it == cat.end() || it->Name != name) return {};
  return it->Unit;
}

}  // namespace

// The first source that maps a metric name sets its unit, description and native field; later
// sources with the same name only add their entity kind. Sources without a series mapping add
// nothing.
std::vector<module::Metric> catalogue(const options& o) {
  std::vector<module::Metric> out;
  for (const source& s : o.files) {
    if (!s.series) continue;
    for (const auto& [name, m] : s.series->metrics) {
      auto it = std::find_if(out.begin(), out.end(), [&](const module::Metric& x) { return x.Name == name; });
      if (it == out.end()) {
        module::Metric made;
        made.Name = name;
        made.Unit = model::Unit(m.unit);
        made.Description = "read from " + s.path;
        made.Native = m.field;
        out.push_back(std::move(made));
        // push_back may have moved the storage, so the iterator is taken afresh before Kinds is
        // used below.
        it = out.end() - 1;
      }
      const model::Kind& kind = s.series->kind;
      if (std::find(it->Kinds.begin(), it->Kinds.end(), kind) == it->Kinds.end()) it->Kinds.push_back(kind);
    }
  }
  std::sort(out.begin(), out.end(), [](const module::Metric& a, const module::Metric& b) { return a.Name < b.Name; });
  return out;
}

// A clock passed in is not owned and must outlive the module. health_ starts with a default value
// so that Health() has something to dereference before the first load.
Module::Module(base::Clock* clock)
    : clock_(clock ? clock : &base::SystemClock()), health_(std::make_shared<const data::Health>()) {}

Module::~Module() = default;

module::Info Module::Info() const {
  return {"file", "1", "Entities, edges, series and events from CSV and JSON files"};
}

data::Health Module::Health() { return *health_.Load(); }

std::vector<module::Metric> Module::Metrics() { return catalogue_; }

uint64_t Module::reads() const {
  std::lock_guard g(mu_);
  return reads_;
}

uint64_t Module::digests() const {
  std::lock_guard g(mu_);
  return tracker_.Digests();
}

model::TimePoint Module::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now());
}

// Decoding and preparing work on a local copy, so a bad configuration returns before any member is
// changed and the earlier one stays in force.
base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  if (base::Error err = o.prepare()) return base::Errorf("line %d: %w", cfg.Line, err);

  std::lock_guard g(mu_);
  name_ = cfg.Name;
  opts_ = std::move(o);
  paths_.clear();
  for (const source& s : opts_.files) paths_.insert(s.abs);
  catalogue_ = catalogue(opts_);
  world_ = state{};
  // files_ and renewed_ run parallel to opts_.files by index and must be resized together with it.
  files_.assign(opts_.files.size(), loaded{});
  tracker_.Reset();
  tracked_ = false;
  renewed_.assign(opts_.files.size(), true);
  partial_ = false;
  touchedRefs_.clear();
  touchedEdges_.clear();
  news_ = false;
  events_ = module::EventLog(kEventCap);
  reported_.clear();
  sent_.clear();
  seq_ = 0;
  shift_.reset();
  reads_ = 0;
  health_.Store(std::make_shared<const data::Health>());
  return {};
}

// ---- reading ----

void Module::reloadLocked(const base::Context& ctx, const pathSet& changed) {
  size_t reread = 0, which = 0;
  // The result of the first file read again, which world_ still points into.
  loaded old;
  for (size_t i = 0; i < opts_.files.size(); i++) {
    const source& s = opts_.files[i];
    loaded& f = files_[i];
    auto st = statFile(s.abs);
    // A failed stat counts as an empty stamp, so a file that vanishes differs from the real stamp
    // it had before.
    const stamp now = st ? *st : stamp{};
    if (f.read && now == f.stamp && !changed.contains(s.abs)) continue;
    // Stopping: the files not yet read stay as they were; the world is still
    // merged over the ones that were.
    if (ctx.Done()) break;
    // A second file means a whole merge: the first one's old result can go.
    if (reread == 1) old = loaded{};
    loaded fresh = load(s, name_.view(), &ctx);
    // Suppose files 0 and 2 changed: file 0's old result is kept in old, then dropped once file 2
    // is about to be read. From there world_ may point at freed entries until combine replaces it,
    // so nothing may read it in between. A stop before the second read leaves old intact for
    // update.
    if (reread == 0) {
      old = std::exchange(f, std::move(fresh));
      which = i;
    } else {
      f = std::move(fresh);
    }
    renewed_[i] = true;
    reads_++;
    reread++;
  }
  if (reread == 0) return;
  tracked_ = false;
  if (reread == 1 && worthUpdating(world_, files_, which, old)) {
    touched t = update(world_, opts_.files, files_, which, old);
    // Added to, not replaced: several merges, such as those made by Discover, can pass before the
    // tracker looks. partial_ is not raised here, because an earlier whole merge may still be
    // untracked.
    touchedRefs_.insert(t.refs.begin(), t.refs.end());
    touchedEdges_.insert(t.edges.begin(), t.edges.end());
    news_ = news_ || t.events || t.reports;
    replayLocked(t.events);
  } else {
    // A rebuild can alter any entry, so the touched sets no longer suffice and the tracker must
    // compare the whole world.
    world_ = combine(opts_.files, files_);
    partial_ = false;
    news_ = true;
    replayLocked(true);
  }
  auto h = std::make_shared<data::Health>();
  h->Err = world_.err;
  health_.Store(std::move(h));
}

// eventsMerged: world_'s events are as read, not yet moved.
void Module::replayLocked(bool eventsMerged) {
  if (!opts_.replay) return;
  // The shift is fixed once per configuration. With the newest time at 1000 s and the clock at
  // 5000 s it is 4000 s, and an entry added later at 1010 s appears at 5010 s. While the world
  // holds no time at all it stays unset and the next merge tries again.
  if (!shift_) {
    int64_t newest = 0;
    if (!world_.newest(newest)) return;
    shift_ = base::Duration(base::SubSat(now().time_since_epoch().count(), newest));
  }
  // Only freshly merged events are moved; moving the others again would apply the shift twice.
  // Series points keep their recorded times and are moved in QuerySeries.
  if (eventsMerged) world_.moveEvents(*shift_);
}

// Gives the events not yet sent, plus a problem event for each report whose text was absent last
// time, and stores them in events_ for QueryEvents. Events are matched by ID alone.
std::vector<model::Event> Module::newEventsLocked(model::TimePoint at) {
  std::vector<model::Event> fresh;
  std::unordered_set<std::string> ids;
  ids.reserve(world_.events.size());
  // The world's identifiers are unique; those sent before keep their nodes.
  for (const model::Event& e : world_.events) {
    if (auto node = sent_.extract(e.ID)) {
      ids.insert(std::move(node));
      continue;
    }
    fresh.push_back(e);
    ids.insert(e.ID);
  }
  // Only identifiers still in the world are remembered, so an event that disappears and later
  // returns counts as new.
  sent_ = std::move(ids);

  std::unordered_set<std::string> texts;
  for (const report& r : world_.reports) {
    if (!reported_.contains(r.text)) {
      model::Event p;
      p.ID = base::Sprintf("problem-%d", ++seq_);
      p.At = at;
      p.Severity = r.severity;
      p.Kind = "problem";
      p.Message = r.text;
      p.Source = name_;
      fresh.push_back(std::move(p));
    }
    texts.insert(r.text);
  }
  // Likewise, a problem that goes away and comes back is reported again, under a new number.
  reported_ = std::move(texts);
  events_.Add(fresh);
  return fresh;
}

// Holds mu_ from reading to tracking, so the world compared is the one just merged. An empty
// result means either that nothing changed or that the context was stopped.
model::ChangeSet Module::refresh(const base::Context& ctx, model::TimePoint at, const pathSet& changed) {
  std::lock_guard g(mu_);
  reloadLocked(ctx, changed);
  // An unchanged world yields no changes and no new events.
  if (tracked_) return {};
  model::ChangeSet cs;
  if (partial_) {
    cs = tracker_.ChangesIn(world_.ents, world_.edges, at, touchedRefs_, touchedEdges_);
  } else {
    // Entities are named by address. The pointers lead into files_, which cannot change while mu_
    // is held.
    std::unordered_set<const model::Entity*> renewed;
    for (size_t i = 0; i < files_.size(); i++) {
      if (!renewed_[i]) continue;
      for (const mapped& m : files_[i].ents) renewed.insert(&m.ent);
      for (const model::Entity& e : files_[i].implied) renewed.insert(&e);
    }
    cs = tracker_.ChangesOf(world_.ents, world_.edges, at, renewed, ctx);
  }
  // A stop while tracking sends nothing; the tracker starts over next time.
  if (ctx.Done()) {
    // A reset tracker has nothing to compare with, so the shortcuts are withdrawn: the whole world
    // is compared and every file counts as renewed. news_ stays set, which keeps unsent events for
    // the next refresh.
    tracker_.Reset();
    partial_ = false;
    std::fill(renewed_.begin(), renewed_.end(), true);
    return {};
  }
  // The tracker has now seen the whole world, so the records of change start empty and partial_
  // may be true until the next whole merge.
  renewed_.assign(files_.size(), false);
  touchedRefs_.clear();
  touchedEdges_.clear();
  partial_ = true;
  // Events and reports as they were at the last refresh give nothing new.
  if (news_) cs.Events = newEventsLocked(at);
  news_ = false;
  tracked_ = true;
  return cs;
}

// With no paths named, stamps alone decide what is read; the background context means no stop cuts
// it short.
model::ChangeSet Module::Rescan() { return refresh(base::Background(), now(), {}); }

// ---- running ----

void Module::watchDirs(watcher* w) const {
  if (!w) return;
  // The set makes each folder appear once: /data/a.csv and /data/b.csv give a single add of /data.
  std::set<std::string> dirs;
  for (const std::string& p : paths_) dirs.insert(base::DirPath(p));
  for (const std::string& d : dirs) (void)w->add(d);  // an unwatchable folder waits for the rescan
}

// Folders are watched before the first read, so a change made during that read still raises a
// notification. Without a watcher the periodic rescan does all the work.
base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  std::unique_ptr<watcher> w;
  if (auto made = watcher::open()) w = std::move(*made);
  watchDirs(w.get());
  {
    // Forgetting what was sent makes the first refresh describe the whole world instead of a
    // difference from an earlier run or Rescan. partial_ must be cleared too, or only touched
    // entries would be looked at.
    std::lock_guard g(mu_);
    tracker_.Reset();
    tracked_ = false;
    partial_ = false;
  }
  model::ChangeSet first = refresh(ctx, now(), {});
  // Stopped: no snapshot of a part-read or part-tracked world.
  if (ctx.Done()) return {};
  if (base::Error err = sink.Snapshot(ctx, std::move(first))) return err;
  return follow(ctx, sink, w.get());
}

// One loop serves three timers: the rescan tick, the debounce and the context's deadline. It
// sleeps until the nearest one, or until the stop handle or the watcher becomes readable.
base::Error Module::follow(const base::Context& ctx, module::Sink& sink, watcher* w) {
  std::chrono::nanoseconds rescan;
  {
    std::lock_guard g(mu_);
    rescan = chronoOf(opts_.rescan);
  }
  const std::chrono::nanoseconds debounce = chronoOf(kDebounce);
  base::WakeOnStop stop(ctx);
  steady::time_point nextTick = steady::now() + rescan;
  bool armed = false;  // the debounce timer runs
  steady::time_point fireAt{};
  pathSet changed;
  std::vector<std::string> named;

  while (!ctx.Done()) {
    steady::time_point until = nextTick;
    if (armed && fireAt < until) until = fireAt;
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    // A time already past is clamped to zero, since ppoll rejects a negative timeout.
    auto wait = std::max(std::chrono::nanoseconds(0), until - steady::now());
    // Without a wake-up handle the loop looks at the context often.
    if (stop.fd() < 0) wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(20));
    // 1.25 s becomes 1 second and 250,000,000 nanoseconds.
    timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};

    pollfd fds[2];
    nfds_t n = 0;
    if (stop.fd() >= 0) fds[n++] = {stop.fd(), POLLIN, 0};
    const bool watching = w && w->fd() >= 0;
    // The watcher's slot is 1 when the stop handle took slot 0, and 0 otherwise.
    const nfds_t watchAt = n;
    if (watching) fds[n++] = {w->fd(), POLLIN, 0};
    // An interrupted wait is no error: revents keep their initial zero and the timers below are
    // checked as usual.
    if (::ppoll(fds, n, &ts, nullptr) < 0 && errno != EINTR) return base::Errorf("poll: %s", base::ErrnoText(errno));
    if (ctx.Done()) break;

    if (watching && fds[watchAt].revents != 0) {
      named.clear();
      bool lost = false;
      (void)w->read(named, lost);  // a failing watcher leaves the rescan to find changes
      // Dropped notifications may have named any of the files; a file
      // replaced with the same size and time is found only so.
      if (lost) named.insert(named.end(), paths_.begin(), paths_.end());
      for (const std::string& p : named) {
        // A folder also reports files that are not configured; those must not start the timer.
        if (!paths_.contains(p)) continue;
        changed.insert(p);
        // Each further notification pushes the reading back: at 0, 30 and 60 ms with a 50 ms
        // debounce, the files are read at 110 ms.
        fireAt = steady::now() + debounce;
        armed = true;
      }
    }

    const steady::time_point t = steady::now();
    if (armed && t >= fireAt) {
      // Passing the names forces a reread even where size and time look the same.
      model::ChangeSet cs = refresh(ctx, now(), changed);
      changed.clear();
      armed = false;
      if (!cs.Empty()) {
        if (base::Error err = sink.Delta(ctx, std::move(cs))) return err;
      }
    }
    // With a 10 s rescan due at 20 s and the loop back at 47 s, one rescan runs and the next is
    // due at 50 s. The interval must be above zero for the catch-up loop to end.
    if (t >= nextTick) {
      // Ticks missed while busy are dropped; the next stays on the grid.
      while (nextTick <= t) nextTick += rescan;
      // Adding the folders again gives those that could not be watched earlier another chance.
      watchDirs(w);
      model::ChangeSet cs = refresh(ctx, now(), {});
      // Unlike the debounce path, a tick sends even an empty delta while health is good. With an
      // error standing, only real changes are sent.
      if (Health().Err.ok() || !cs.Empty()) {
        if (base::Error err = sink.Delta(ctx, std::move(cs))) return err;
      }
    }
  }
  return {};
}

// ---- queries ----

std::vector<model::EntityRef> Module::sortedRefsLocked() const {
  // Sorting by text keeps the order of query results independent of how the map iterates.
  std::vector<model::EntityRef> refs;
  refs.reserve(world_.ents.size());
  for (const auto& [r, e] : world_.ents) refs.push_back(r);
  std::sort(refs.begin(), refs.end(), [](const model::EntityRef& a, const model::EntityRef& b) { return a.str() < b.str(); });
  return refs;
}

// The window is moved back into recorded time, points are cut and thinned there, and the results
// are moved forward again. With a shift of 4000 s, a query for 4500 to 5000 s reads 500 to 1000 s,
// and a point at 900 s comes back as 4900 s.
base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  const int64_t off = opts_.replay && shift_ ? shift_->Nanoseconds() : 0;
  // An open end stays open when the window is moved into the recording.
  const auto back = [&](model::TimePoint t) { return t == model::TimePoint{} ? t : model::TimePoint(std::chrono::nanoseconds(base::SubSat(t.time_since_epoch().count(), off))); };
  const data::TimeWindow moved{back(q.Window.From), back(q.Window.To)};
  const auto [from, to] = moved.bounds();

  std::vector<model::EntityRef> refs;
  // Named entities keep the caller's order, bypass the filter, and are dropped silently if
  // unknown.
  if (!q.Entities.empty()) {
    for (const model::EntityRef& r : q.Entities) {
      if (world_.ents.contains(r)) refs.push_back(r);
    }
  } else {
    for (const model::EntityRef& r : sortedRefsLocked()) {
      if (q.Filter.Match(*world_.ents.at(r))) refs.push_back(r);
    }
  }
  std::vector<data::Series> out;
  data::SeriesRef key;
  for (const model::EntityRef& r : refs) {
    key.Entity = r;
    for (const std::string& m : q.Metrics) {
      key.Metric = m;
      auto it = world_.points.find(key);
      // A pair without points is left out instead of giving an empty series.
      if (it == world_.points.end()) continue;
      std::vector<Point> pts = data::DownsampleToStep(it->second->within(from, to), moved, q.Step);
      for (Point& p : pts) p.T = base::AddSat(p.T, off);
      out.push_back(data::Series{key, unitOf(catalogue_, m), std::move(pts)});
    }
  }
  return out;
}

// Answers from the event log that refresh fills, so events read only by Discover do not show up
// until the next refresh.
base::Result<std::vector<model::Event>> Module::QueryEvents(const base::Context& ctx, const module::EventQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  return events_.Query(q);
}

base::Result<std::vector<model::EntityRef>> Module::Search(const base::Context& ctx, std::string_view text, int limit) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (limit <= 0) return base::Fail(base::New("search limit must be positive"));
  std::lock_guard g(mu_);
  const std::string q = base::ToLowerString(text);
  std::vector<model::EntityRef> out;
  for (const model::EntityRef& r : sortedRefsLocked()) {
    const model::Entity& e = *world_.ents.at(r);
    // Case is ignored and any part of the name or native identifier may match: "db" finds
    // "prod-DB-1".
    if (base::ToLowerString(e.Name).find(q) == std::string::npos &&
        base::ToLowerString(r.Native()).find(q) == std::string::npos)
      continue;
    out.push_back(r);
    // The references are sorted, so a limit keeps the first matches in that order.
    if (int(out.size()) == limit) break;
  }
  return out;
}

// Describes the whole current world as changes from nothing. Any files it rereads leave tracked_
// false and their marks in place, so the next refresh still sends those changes.
base::Result<model::ChangeSet> Module::Discover(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  reloadLocked(ctx, {});
  // A tracker of its own: the run's tracker still knows what was sent.
  module::Tracker whole;
  return whole.ChangesOf(world_.ents, world_.edges, now());
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
// The initialiser runs for its side effect of registering the factory; the constant gives
// Registered() something to return.
const bool registered = [] {
  module::Register("file", New);
  return true;
}();
}  // namespace

bool Registered() { return registered; }

}  // namespace vantrel::file
