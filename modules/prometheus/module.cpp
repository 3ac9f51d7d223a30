/*
 * Turns one Prometheus server into entities and edges and reports how they change. Configure
 * installs options and clients and clears earlier state. refresh then reads targets, metric
 * catalogue, alerts and flows in that order, stores the new world and lets tracker_ work out the
 * change set, which Run sends to the sink, first as a snapshot and then as deltas. Shared state
 * sits behind mu_, which readWorld and readCatalogue release while they wait for the server;
 * health is swapped as a whole, so Health needs no lock. Discover answers from the last world when
 * there is one.
 */
#include "modules/prometheus/module.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/url.h"
#include "sdk/module/registry.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

namespace {

constexpr auto kCatalogueEvery = std::chrono::minutes(10);
constexpr base::Duration kRetryAtMost = 10 * base::Second;

std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host of the server's address as written, with its port when it has one.
std::string serverHost(const base::URL& u) {
  if (!u.port.empty()) return base::JoinHostPort(u.host, u.port);
  // A bare IPv6 host gets brackets: ::1 becomes [::1].
  return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
}

model::TimePoint modelTime(base::Clock::WallTime t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

}  // namespace

// Entries that are not objects are skipped, and a missing or mistyped field stays empty or at its
// default, so an odd answer gives fewer or emptier targets rather than an error.
std::vector<target> decodeTargets(const json& data) {
  std::vector<target> out;
  if (!data.is_object()) return out;
  auto list = data.find("activeTargets");
  if (list == data.end() || !list->is_array()) return out;
  out.reserve(list->size());
  for (const json& t : *list) {
    if (!t.is_object()) continue;
    target x;
    if (auto l = t.find("labels"); l != t.end() && l->is_object()) {
      for (auto it = l->begin(); it != l->end(); ++it) {
        if (it->is_string()) x.labels[it.key()] = it->get<std::string>();
      }
    }
    x.scrapeUrl = text(t, "scrapeUrl");
    x.lastError = text(t, "lastError");
    if (auto d = t.find("lastScrapeDuration"); d != t.end() && d->is_number()) x.lastScrapeDuration = d->get<double>();
    x.health = text(t, "health");
    x.scrapeInterval = text(t, "scrapeInterval");
    out.push_back(std::move(x));
  }
  return out;
}

// Node names are optional: a failed query gives an empty map, and readWorld goes on without them.
// If one job and instance has several names, the last result wins.
nodeNames nodeExporters(const base::Context& ctx, const client& c) {
  json data;
  nodeNames out;
  if (c.get(ctx, "/api/v1/query", {{"query", "group by (job, instance, nodename) (node_uname_info)"}}, &data)) {
    return out;
  }
  if (!data.is_object()) return out;
  auto result = data.find("result");
  if (result == data.end() || !result->is_array()) return out;
  for (const json& r : *result) {
    if (!r.is_object()) continue;
    auto m = r.find("metric");
    if (m == r.end() || !m->is_object()) continue;
    std::string name = text(*m, "nodename");
    if (!name.empty()) out[scrapeKey{text(*m, "job"), text(*m, "instance")}] = name;
  }
  return out;
}

// A constructor cannot return an error, so a failed transport is kept in transportErr_ and every
// Configure call returns it.
Module::Module(base::Clock* clock) : clock_(clock != nullptr ? clock : &base::SystemClock()) {
  auto t = newTransport();
  if (t) {
    transport_ = std::move(*t);
  } else {
    transportErr_ = t.error();
  }
  health_.Store(std::make_shared<const data::Health>());
}

Module::~Module() = default;

module::Info Module::Info() const {
  return {"prometheus", "1", "A Prometheus server's scrape targets, their jobs and hosts, with their series"};
}

data::Health Module::Health() { return *health_.Load(); }

void Module::setHealth(data::Health h) { health_.Store(std::make_shared<const data::Health>(std::move(h))); }

// The steps that can return an error come before the lock, so a refused config leaves the running
// one as it was.
base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  if (transportErr_) return transportErr_;
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  if (base::Error err = o.validate()) return base::Errorf("line %d: %w", cfg.Line, err);
  auto sec = o.server.secret.Read();
  if (!sec) return base::Errorf("line %d: %w", cfg.Line, sec.error());
  std::shared_ptr<const client> am;
  if (o.alertmanager) {
    auto amSec = o.alertmanager->secret.Read();
    if (!amSec) return base::Errorf("line %d: %w", cfg.Line, base::Errorf("alertmanager: %w", amSec.error()));
    auto c = std::const_pointer_cast<client>(newClient(*o.alertmanager, o.timeout, transport_, *amSec));
    c->bare = true;
    am = std::move(c);
  }
  std::lock_guard g(mu_);
  client_ = newClient(o.server, o.timeout, transport_, *sec);
  am_ = std::move(am);
  name_ = cfg.Name;
  opts_ = std::move(o);
  amNote_.clear();
  alerts_.clear();
  world_ = std::make_shared<const world>();
  read_ = false;
  metrics_ = std::make_shared<const std::vector<metric>>();
  recipes_.clear();
  catalogRead_ = false;
  catalogAt_ = {};
  catNote_.clear();
  seriesCounts_.clear();
  flowEdges_.clear();
  flowMade_.clear();
  tracker_.Reset();
  setHealth({});
  return {};
}

base::Result<world> Module::readWorld(const base::Context& ctx) {
  std::shared_ptr<const client> c;
  model::ModuleID id;
  std::map<std::string, model::Kind> kinds;
  {
    std::lock_guard g(mu_);
    c = client_;
    id = name_;
    kinds = opts_.jobKinds;
  }
  if (!c) return base::Fail(base::New("not configured"));
  json data;
  if (base::Error err = c->get(ctx, "/api/v1/targets", {{"state", "active"}}, &data)) return base::Fail(err);
  std::vector<target> targets = decodeTargets(data);
  nodeNames names = nodeExporters(ctx, *c);
  return buildWorld(id, serverHost(c->base), kinds, names, targets);
}

// refresh calls this only after readWorld succeeded, so client_ is set. A failed read keeps the
// old metrics and recipes and does not move catalogAt_, so the next refresh tries again.
void Module::readCatalogue(const base::Context& ctx) {
  std::shared_ptr<const client> c;
  {
    std::lock_guard g(mu_);
    if (catalogRead_ && clock_->Steady() - catalogAt_ < kCatalogueEvery) return;
    c = client_;
  }
  json data;
  base::Error err = c->get(ctx, "/api/v1/metadata", {{"limit_per_metric", "1"}}, &data);
  std::lock_guard g(mu_);
  if (err) {
    catNote_ = "metric catalogue: " + err.Text();
    return;
  }
  metadataAnswer meta = metadataOf(data);
  metrics_ = std::make_shared<const std::vector<metric>>(catalogueOf(meta));
  recipes_ = recipesFor(meta, opts_.series);
  catalogRead_ = true;
  catalogAt_ = clock_->Steady();
  catNote_.clear();
}

// Only a failed target read makes this an error. world_ and tracker_ then stay untouched, so an
// outage does not report everything as removed. A failed catalogue read only adds to the health
// note.
base::Result<model::ChangeSet> Module::refresh(const base::Context& ctx) {
  model::TimePoint now = modelTime(clock_->Now());
  auto w = readWorld(ctx);
  std::string flowNote;
  std::vector<model::Event> events;
  if (w) {
    readCatalogue(ctx);
    events = readAlerts(ctx, *w, now);
    flowNote = readFlows(ctx, *w);
  }
  std::lock_guard g(mu_);
  data::Health h;
  h.Note = notes({catNote_, amNote_, flowNote, seriesNote()});
  if (!w) {
    h.Err = w.error();
    setHealth(std::move(h));
    return base::Fail(w.error());
  }
  setHealth(std::move(h));
  // Has to run before w is moved into the const world.
  showAlerts(*w, alerts_);
  world_ = std::make_shared<const world>(std::move(*w));
  read_ = true;
  model::ChangeSet cs = tracker_.Changes(world_->ents, world_->edges, now);
  cs.Events = std::move(events);
  return cs;
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  base::Duration interval;
  {
    std::lock_guard g(mu_);
    // The first change set goes out as a snapshot, so the tracker has to forget what earlier
    // refreshes reported.
    tracker_.Reset();
    interval = opts_.interval;
  }
  bool first = true;
  base::Duration wait;  // the first refresh comes at once
  for (;;) {
    if (wait > base::Duration()) {
      if (clock_->Sleep(ctx, std::chrono::nanoseconds(wait.Nanoseconds()))) return {};
    } else if (ctx.Err()) {
      return {};
    }
    auto cs = refresh(ctx);
    if (ctx.Err()) return {};
    if (!cs) {
      // With a 60 second interval a failed refresh is retried after 10 seconds, with a 5 second
      // one after 5. first is left as it is, so the sink still gets its snapshot before any delta.
      wait = std::min(interval, kRetryAtMost);
      continue;
    }
    base::Error err = first ? sink.Snapshot(ctx, std::move(*cs)) : sink.Delta(ctx, std::move(*cs));
    if (err) return err;
    first = false;
    wait = interval;
  }
}

base::Result<model::ChangeSet> Module::Discover(const base::Context& ctx) {
  std::shared_ptr<const world> w;
  bool read;
  {
    std::lock_guard g(mu_);
    w = world_;
    read = read_;
  }
  if (!read) {
    auto fresh = readWorld(ctx);
    if (!fresh) return base::Fail(fresh.error());
    w = std::make_shared<const world>(std::move(*fresh));
  }
  // A tracker of its own yields the whole world and leaves tracker_, and so the next delta of Run,
  // undisturbed.
  module::Tracker t;
  return t.Changes(w->ents, w->edges, modelTime(clock_->Now()));
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
const bool registered = [] {
  module::Register("prometheus", New);
  return true;
}();
}  // namespace

// Calling this from elsewhere makes the linker take this object file out of a static library, so
// that the registration above runs.
bool Registered() { return registered; }

}  // namespace vantrel::prometheus
