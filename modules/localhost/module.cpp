/*
 * Runs the localhost module: it checks the options, samples the machine at each interval and sends
 * what changed to a sink. Configure resets all state; Run then sends a snapshot, and after it
 * deltas from ticks and from the journal entries that a follower thread queues. In a poll, a
 * sample gets its units and connections, becomes the world of entities and edges, is recorded into
 * series and is compared by the tracker. Queries answer from the world, series and events kept in
 * memory. mu_ guards that state and pubMu_ the published health and metrics; where both are held,
 * mu_ is taken first.
 */
#include "modules/localhost/module.h"

#include <unistd.h>

#include <algorithm>

#include "base/format.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/ticker.h"
#include "sdk/module/registry.h"
#include "modules/localhost/sockdiag.h"
#include "modules/localhost/systemd_bus.h"

namespace vantrel::localhost {
namespace {

constexpr std::string_view kUnitTypes[] = {"service",   "socket", "timer",  "target", "path", "mount",
                                           "automount", "swap",   "device", "slice",  "scope"};
// The index is the priority number, 0 for emerg to 7 for debug, and parseJournal depends on this
// order.
constexpr std::string_view kPriorities[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
constexpr int64_t kMaxConnections = 5000;

template <size_t N>
std::string joined(const std::string_view (&list)[N]) {
  std::string out;
  for (std::string_view s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Both bounds of each range are allowed, so connection_keep may be 0. Home paths are expanded in
// place, which changes o.
base::Error validateConnections(options& o) {
  if (o.connection_limit < 1 || o.connection_limit > kMaxConnections) {
    return base::Errorf("connection_limit %d must be between 1 and %d", o.connection_limit, kMaxConnections);
  }
  if (o.connection_keep < base::Duration() || o.connection_keep > base::Hour) {
    return base::Errorf("connection_keep %v must be between 0 and 1h", o.connection_keep);
  }
  if (!o.connections && (!o.geoip.city.empty() || !o.geoip.asn.empty())) {
    return base::New("geoip places remote addresses, so it needs connections: true");
  }
  // Pointers, so that the expanded path is written back into the options. An empty path means that
  // this database isn't used.
  for (std::string* p : {&o.geoip.city, &o.geoip.asn}) {
    if (p->empty()) continue;
    *p = base::ExpandHome(*p);
    if (!p->starts_with("/")) return base::Errorf("geoip path %q must be absolute or start with ~/", *p);
  }
  return {};
}

// Turns the journal option into o.priority: "warning" and "4" both give 4, and "off" gives -1,
// which Configure takes as no journal.
base::Error parseJournal(options& o) {
  if (o.journal == "off") {
    o.priority = -1;
    return {};
  }
  for (int i = 0; i < 8; i++) {
    if (o.journal == kPriorities[i] || o.journal == std::string(1, char('0' + i))) {
      o.priority = i;
      return {};
    }
  }
  return base::Errorf("journal priority %q is not one of %s", o.journal, joined(kPriorities));
}

model::TimePoint modelTime(timePoint t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); }

// sysconf returns -1 on failure, which as a uint64_t would be a huge page size, so 4096 is used
// instead.
uint64_t systemPageSize() {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? uint64_t(n) : 4096;
}

}  // namespace

// The error texts of the validate functions use these same key names, so a renamed key has to
// change there too.
void options::Describe(module::Fields& f) {
  f.Field("interval", interval);
  f.Field("history", history);
  f.Field("processes", processes);
  f.Field("process_history", process_history);
  f.Field("commands", commands);
  f.Field("root", root);
  f.Field("units", units);
  f.Field("journal", journal);
  f.Field("journal_backlog", journal_backlog);
  f.Field("keep_stopped", keep_stopped);
  f.Field("connections", connections);
  f.Field("connection_limit", connection_limit);
  f.Field("connection_keep", connection_keep);
  f.Field("geoip", geoip);
  f.Field("place", place);
}

base::Error placeOptions::validate() const {
  // Neither coordinate is fine and means no place; one alone is an error.
  if (lat.has_value() != lon.has_value()) return base::New("place needs both lat and lon");
  // Written as "not within the range" so that NaN is refused: its comparisons are false, and the
  // negation makes that an error.
  if (lat && !(*lat >= -90 && *lat <= 90)) return base::Errorf("place lat %v must be between -90 and 90", *lat);
  if (lon && !(*lon >= -180 && *lon <= 180)) return base::Errorf("place lon %v must be between -180 and 180", *lon);
  return {};
}

model::Place placeOptions::place() const {
  if (!lat || !lon) return {};
  return model::Place{*lat, *lon, true, model::PlaceSource::Module};
}

// Checks the options and also completes them: it cleans root, expands the geoip paths and sets
// priority. Configure must therefore use o only after this call.
base::Error validate(options& o) {
  if (o.interval < 100 * base::Millisecond) return base::Errorf("interval %v is below 100ms", o.interval);
  // With an interval of 2s, history must be at least 20s.
  if (o.history < o.interval * 10 || o.history > 24 * base::Hour) {
    return base::Errorf("history %v must be at least 10 intervals and at most 24h", o.history);
  }
  // The upper bound is history, which has passed its own check by now.
  if (o.process_history < o.interval || o.process_history > o.history) {
    return base::Errorf("process_history %v must be between the interval and history", o.process_history);
  }
  if (!o.root.starts_with("/")) return base::Errorf("root %q must be an absolute path", o.root);
  if (o.journal_backlog < 0 || o.journal_backlog > 1000) {
    return base::Errorf("journal_backlog %d must be between 0 and 1000", o.journal_backlog);
  }
  if (o.keep_stopped < base::Duration() || o.keep_stopped > 24 * base::Hour) {
    return base::Errorf("keep_stopped %v must be between 0 and 24h", o.keep_stopped);
  }
  for (const std::string& u : o.units) {
    if (std::find(std::begin(kUnitTypes), std::end(kUnitTypes), u) == std::end(kUnitTypes)) {
      return base::Errorf("unit type %q is not one of %s", u, joined(kUnitTypes));
    }
  }
  if (o.root != "/") o.root = base::CleanPath(o.root);
  // All three run before any result is looked at, and the first error in the order connections,
  // place, journal is returned.
  base::Error conns = validateConnections(o);
  base::Error place = o.place.validate();
  base::Error journal = parseJournal(o);
  for (const base::Error& e : {conns, place, journal}) {
    if (e) return e;
  }
  return {};
}

Module::Module()
    : Module(parts{statfs, interfaceAddrs, nullptr, liveSystem(), 30 * base::Second, [] { return listSockets(); }}) {}

// A null clock means the system clock, so later code can use parts_.clock without a check.
// metrics_ is filled here so that Metrics() has an answer before Configure.
Module::Module(parts p) : parts_(std::move(p)), metrics_(metricTable()) {
  if (parts_.clock == nullptr) parts_.clock = &base::SystemClock();
}

Module::~Module() = default;

module::Info Module::Info() const {
  return {"localhost", "1", "This machine: CPUs, memory, disks, filesystems, network interfaces and processes"};
}

// Takes pubMu_ alone, so a caller doesn't wait for a poll, which holds mu_ while it reads the
// machine.
data::Health Module::Health() {
  std::lock_guard g(pubMu_);
  return health_;
}

void Module::setHealth(data::Health h) {
  std::lock_guard g(pubMu_);
  health_ = std::move(h);
}

std::vector<module::Metric> Module::Metrics() {
  std::lock_guard g(pubMu_);
  return metrics_;
}

// The steps that can return an error come before mu_ is taken, so a refused configuration leaves
// the current one working. After that, state from the old options is dropped, because samples,
// series and events of another root or interval don't fit the new ones.
base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  if (base::Error err = validate(o)) return base::Errorf("line %d: %w", cfg.Line, err);
  std::unique_ptr<locator> geo;
  if (o.connections) {
    auto opened = openGeoIP(o.geoip.city, o.geoip.asn);
    if (!opened) return base::Errorf("line %d: %w", cfg.Line, opened.error());
    geo = std::move(*opened);
  }

  std::lock_guard g(mu_);
  if (geo_) geo_->close();
  geo_ = std::move(geo);
  pageSize_ = systemPageSize();
  name_ = cfg.Name;
  opts_ = std::move(o);
  // readLocked opens a new reader, with the new root, at the next read.
  reader_.reset();
  conns_ = connState{};
  std::vector<module::Metric> metrics = metricTable();
  if (opts_.connections) {
    // Connections that can't be read are no error: the module runs with the plain metric table,
    // and the reason goes into the health note.
    if (opts_.root != "/" || !parts_.sockets) {
      conns_.note = "connections are read on Linux only, and only on the machine itself";
    } else {
      metrics = connectionMetrics();
    }
  }
  // Units and the journal belong to the running machine, so with another root there is no system
  // to ask.
  system* sys = opts_.root == "/" ? parts_.sys.get() : nullptr;
  if (units_) units_->close();
  // An empty unit list also gives the watcher a null system, while the journal can still be
  // followed.
  units_ = std::make_unique<unitWatcher>(opts_.units.empty() ? nullptr : sys, opts_.units, opts_.keep_stopped);
  journal_ = opts_.priority < 0 ? nullptr : sys;
  world_ = world{};
  last_.reset();
  tracker_.Reset();
  series_ = seriesStore{};
  events_ = module::EventLog(1000);
  journalNote_.clear();
  configured_ = true;
  {
    std::lock_guard p(pubMu_);
    metrics_ = std::move(metrics);
    health_ = data::Health{};
  }
  return {};
}

// Opens the reader at the first read and keeps it. If the root can't be opened, reader_ stays
// empty and the next poll tries again. The caller holds mu_.
base::Result<std::shared_ptr<sample>> Module::readLocked(timePoint wall) {
  if (!reader_) {
    auto fsys = RootFS::Open(opts_.root);
    if (!fsys) return base::Fail(fsys.error());
    // Interface addresses and sockets come from the running machine, not from files under root, so
    // they are left out for another root.
    reader::addrsFunc addrs = opts_.root == "/" ? parts_.addrs : reader::addrsFunc{};
    reader_ = std::make_unique<reader>(std::move(*fsys), opts_.root, parts_.statfs, std::move(addrs), opts_.processes,
                                       opts_.commands);
    if (opts_.connections && opts_.root == "/") reader_->sockets = parts_.sockets;
  }
  return reader_->read(wall);
}

buildInput Module::buildInputLocked() const { return buildInput{name_, opts_.root == "/", opts_.place.place()}; }

// Adds the connection state that polls need and Discover doesn't use. The input points into
// members, so it must not outlive the hold on mu_.
buildInput Module::pollInputLocked() {
  buildInput in = buildInputLocked();
  in.conns = &conns_;
  in.keep = opts_.connection_keep;
  in.limit = opts_.connection_limit;
  in.geo = geo_.get();
  return in;
}

void Module::listUnitsLocked(const base::Context& ctx, sample& s) {
  if (units_) s.units = units_->read(ctx, s.at);
}

void Module::connectionView(const std::shared_ptr<sample>& s) {
  conns_.viewSample(s);
  conns_.read = s->sockNote;
}

// Works with world_, so it must be called after buildWorld has run on the same sample.
std::vector<model::Event> Module::listenEvents(const sample& s) { return conns_.listenEvents(s, world_); }

// Joins the notes that aren't empty, in the order units, journal, connections, series cap. With a
// unit and a journal note this gives "systemd not available; journal stopped: it exited".
std::string Module::noteLocked() const {
  std::vector<std::string> parts;
  std::string conn = conns_.text();
  seriesLimits limits{opts_.interval, opts_.history, opts_.process_history};
  std::string out;
  std::string units = units_ ? units_->note() : std::string();
  for (const std::string& s : {units, journalNote_, conn, capNote(limits)}) {
    if (s.empty()) continue;
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

// One full pass under mu_. If reading fails, the last world, series and sample stay as they were,
// the error goes into Health, and unit changes still waiting are reported.
model::ChangeSet Module::poll(const base::Context& ctx, timePoint wall, std::chrono::steady_clock::time_point steady) {
  std::lock_guard g(mu_);
  auto s = readLocked(wall);
  if (s) {
    sample& cur = **s;
    cur.steady = steady;
    // Units and connections must be in place before buildWorld, which makes the entities from
    // them.
    listUnitsLocked(ctx, cur);
    connectionView(*s);
    world_ = buildWorld(pollInputLocked(), cur);
    seriesLimits limits{opts_.interval, opts_.history, opts_.process_history};
    // Gets the sample before this one, null at the first poll, so last_ may be replaced only
    // afterwards.
    recorder(series_, metrics_, limits, pageSize_, world_, cur, last_.get()).record();
    last_ = *s;
  }
  data::Health h;
  if (!s) h.Err = s.error();
  h.Note = noteLocked();
  setHealth(std::move(h));

  model::ChangeSet cs = tracker_.Changes(world_.ents, world_.edges, modelTime(wall));
  // This assigns the event list, so the listen events have to be appended after it.
  if (units_) cs.Events = stateEventsLocked(units_->takeChanges());
  if (s) {
    auto listen = listenEvents(**s);
    cs.Events.insert(cs.Events.end(), listen.begin(), listen.end());
  }
  // Stores the same events that the caller sends on, so QueryEvents can return them later.
  events_.Add(cs.Events);
  return cs;
}

void Module::stop() {
  std::lock_guard g(mu_);
  running_ = false;
  if (units_) units_->close();
}

// Takes mu_, so it must not be called with the lock held. The note shows in Health after the next
// poll.
void Module::setJournalNote(std::string note) {
  std::lock_guard g(mu_);
  journalNote_ = std::move(note);
}

base::Error Module::Run(const base::Context& parent, module::Sink& sink) {
  auto [ctx, cancel] = base::WithCancel(parent);
  base::Duration interval;
  system* journal = nullptr;
  {
    std::lock_guard g(mu_);
    // With an empty tracker the first poll reports the whole world, which makes it a snapshot.
    tracker_.Reset();
    running_ = true;
    interval = opts_.interval;
    journal = journal_;
  }
  base::Clock& clock = *parts_.clock;
  // Ticks and journal entries both wake the loop through one queue.
  base::Chan<char> wake(1);
  // wake holds one token. If it is full, a wake-up is already waiting and this one can be dropped.
  auto poke = [&wake] { (void)wake.TrySend(0); };
  base::Queue<journalEntry> entries(256, poke);
  std::optional<base::Ticker> ticker;
  std::jthread follower;
  // Runs on each way out of Run. The follower is cancelled before the join, which would otherwise
  // wait for a thread that nobody told to stop. Since done is declared last of these, the queue
  // and the channel still exist while the thread ends.
  struct cleanup {
    Module* m;
    std::optional<base::Ticker>& ticker;
    base::CancelFunc& cancel;
    std::jthread& follower;
    ~cleanup() {
      if (ticker) ticker->Stop();
      m->stop();
      cancel();
      if (follower.joinable()) follower.join();
    }
  } done{this, ticker, cancel, follower};
  // Starts before the first poll. Entries that arrive early wait in the queue, so no delta goes
  // out ahead of the snapshot.
  if (journal) follower = std::jthread([this, journal, &entries, c = ctx] { followJournal(c, *journal, entries); });

  model::ChangeSet first = poll(ctx, clock.Now(), clock.Steady());
  if (base::Error err = sink.Snapshot(ctx, std::move(first))) return err;

  ticker.emplace(clock, std::chrono::nanoseconds(interval.Nanoseconds()), poke);
  std::vector<journalEntry> batch;
  while (true) {
    // One token can stand for several entries and a tick, so the loop sleeps only when both queues
    // are empty. Recv fails once ctx ends, and that is a normal stop, not an error.
    if (entries.Len() == 0 && ticker->C().Len() == 0 && !wake.Recv(ctx)) return {};
    if (ctx.Done()) return {};
    if (auto at = ticker->C().TryRecv()) {
      if (base::Error err = tick(ctx, sink, clock.Now(), *at)) return err;
    }
    batch.clear();
    // At most 256 entries are taken per pass, so a busy journal can't keep ticks waiting for long.
    if (entries.Drain(batch, 256) == 0) continue;
    model::ChangeSet cs = logged(batch);
    // Entries may give no event, such as a stop job above the priority limit, and then nothing is
    // sent.
    if (cs.Empty()) continue;
    if (base::Error err = sink.Delta(ctx, std::move(cs))) return err;
  }
}

base::Error Module::tick(const base::Context& ctx, module::Sink& sink, timePoint wall,
                         std::chrono::steady_clock::time_point steady) {
  model::ChangeSet cs = poll(ctx, wall, steady);
  // A failed poll without changes sends nothing, as its error is already in Health. After a good
  // poll the delta is sent even if it is empty.
  if (!Health().Err.ok() && cs.Empty()) return {};
  return sink.Delta(ctx, std::move(cs));
}

base::Result<model::ChangeSet> Module::Discover(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  // After a poll its world is reused. Before the first one a sample is read just for this call;
  // last_ stays empty, so the next call reads again.
  if (!last_) {
    auto s = readLocked(parts_.clock->Now());
    if (!s) return base::Fail(s.error());
    listUnitsLocked(ctx, **s);
    // Outside Run no stop() would follow to close what the listing opened.
    if (!running_ && units_) units_->close();
    world_ = buildWorld(buildInputLocked(), **s);
  }
  // A fresh tracker reports everything as new and leaves alone tracker_, which holds what Run has
  // already sent.
  module::Tracker fresh;
  return fresh.Changes(world_.ents, world_.edges, modelTime(parts_.clock->Now()));
}

// Sorted, so that results come in a fixed order and a search limit cuts at the same place each
// time.
std::vector<model::EntityRef> Module::sortedRefsLocked() const {
  std::vector<model::EntityRef> refs;
  refs.reserve(world_.ents.size());
  for (const auto& [r, e] : world_.ents) refs.push_back(r);
  std::sort(refs.begin(), refs.end());
  return refs;
}

base::Result<std::vector<model::EntityRef>> Module::Search(const base::Context& ctx, std::string_view query,
                                                           int limit) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  if (limit <= 0) return base::Fail(base::New("search limit must be positive"));
  std::lock_guard g(mu_);
  // Case is ignored for ASCII letters only. An empty query is found in every name, so it returns
  // the first entities up to the limit.
  std::string q = base::LowerASCII(query);
  std::vector<model::EntityRef> out;
  for (const model::EntityRef& r : sortedRefsLocked()) {
    const model::Entity& e = world_.ents.at(r);
    if (base::LowerASCII(e.Name).find(q) == std::string::npos &&
        base::LowerASCII(r.Native()).find(q) == std::string::npos)
      continue;
    out.push_back(r);
    if (int(out.size()) == limit) break;
  }
  return out;
}

namespace {

}  // namespace

base::Result<std::vector<data::Series>> Module::QuerySeries(const base::Context& ctx, const data::SeriesQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  std::vector<model::EntityRef> refs;
  // Named entities take precedence and the filter is then ignored. Names not in the world are
  // skipped without an error.
  if (!q.Entities.empty()) {
    for (const model::EntityRef& r : q.Entities) {
      if (world_.ents.contains(r)) refs.push_back(r);
    }
  } else {
    for (const model::EntityRef& r : sortedRefsLocked()) {
      if (q.Filter.Match(world_.ents.at(r))) refs.push_back(r);
    }
  }
  std::vector<module::Metric> metrics = Metrics();
  std::vector<data::Series> out;
  for (const model::EntityRef& r : refs) {
    const model::Entity& e = world_.ents.at(r);
    for (const std::string& m : q.Metrics) {
      data::SeriesRef key{r, m};
      auto it = series_.find(key);
      // Recorded points are cut to the window and thinned to the step. A metric that fits the
      // entity's kind but has no points yet gives an empty series, and one that doesn't fit is
      // left out.
      if (it != series_.end()) {
        out.push_back(data::Series{key, unitOf(metrics, m), data::DownsampleToStep(it->second.In(q.Window), q.Window, q.Step)});
      } else if (applies(metrics, m, e.Kind.view())) {
        out.push_back(data::Series{key, unitOf(metrics, m), {}});
      }
    }
  }
  return out;
}

base::Result<std::vector<model::Event>> Module::QueryEvents(const base::Context& ctx, const module::EventQuery& q) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  return events_.Query(q);
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
// The initialiser runs when the program loads, so the module is registered without a call from
// main.
const bool registered = [] {
  module::Register("localhost", New);
  return true;
}();
}  // namespace

// A call to this from elsewhere makes the linker take this object out of a static library, and the
// registration with it.
bool Registered() { return registered; }

}  // namespace vantrel::localhost
