/*
 * Reads the cluster at every interval and reports what changed. Configure builds the client and
 * stores it with the options under the mutex; Run copies that state once, so a later Configure
 * does not reach a loop already running. Each pass then goes through read, setHealth, keep and
 * send. The reader holds the last good read, from which the next one derives rates, changes and
 * migrations. A failed read only updates health and may shorten the wait; nothing goes to the
 * sink.
 */
#include "modules/proxmox/module.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "sdk/module/registry.h"
#include "sdk/module/tracker.h"

namespace vantrel::proxmox {

namespace {

constexpr base::Duration kRetryMax = 10 * base::Second;

std::chrono::nanoseconds ns(base::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

// The run loop's own state, made when Run starts.
struct reader {
  model::ModuleID name;
  std::shared_ptr<const client> c;
  int limit = 0;
  std::map<std::string, std::string> zones;
  base::Clock* clock = nullptr;
  module::Tracker tracker;
  bool sent = false;
  // Empty until the first good read, which therefore gets no rates.
  std::optional<model::TimePoint> prevAt;
  sampleMap prevSamples;
  placement prevPlaced;

  // world, at and changes count only when ok is true; health is filled in either way.
  struct result {
    model::ChangeSet changes;
    std::shared_ptr<const built> world;
    model::TimePoint at{};
    data::Health health;
    bool ok = false;
  };

  // Any failure returns before the tracker or the prev fields are touched. The next good read is
  // thus compared with the last good one, and its rates are taken over the whole time between the
  // two.
  result read(const base::Context& ctx) {
    result out;
    std::vector<statusEntry> status;
    if (base::Error err = c->get(ctx, "cluster/status", [&](const nlohmann::json& d) { return decodeStatus(d, status); })) {
      out.health.Err = err;
      return out;
    }
    std::string quorum;
    for (const statusEntry& s : status) {
      if (s.Type == "cluster") {
        if (s.Quorate == 0) quorum = "cluster " + s.Name + " is not quorate";
        break;
      }
    }
    std::vector<resource> rows;
    if (base::Error err =
            c->get(ctx, "cluster/resources", [&](const nlohmann::json& d) { return decodeResources(d, rows); })) {
      out.health.Err = err;
      // The status answer was good, so a lost quorum is still noted beside the error.
      out.health.Note = quorum;
      return out;
    }
    out.at = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->Now());
    auto w = std::make_shared<built>(buildWorld(name, status, rows, limit, zones));
    // Nanoseconds to seconds: reads 30 s apart give 30.0. This must run before prevSamples is
    // overwritten below.
    if (prevAt) addRates(w->samples, prevSamples, double((out.at - *prevAt).count()) / 1e9);
    out.changes = tracker.Changes(w->ents, w->edges, out.at);
    out.changes.Events = migrations(name, prevPlaced, w->placed, out.at);
    prevAt = out.at;
    prevSamples = w->samples;
    prevPlaced = w->placed;
    std::string left = w->leftOut > 0 ? base::Sprintf("%d guests left out past max_guests %d", w->leftOut, limit) : "";
    // The two notes are joined by "; " only when both exist; otherwise the one that is not empty
    // stands alone.
    out.health.Note = quorum.empty() ? left : left.empty() ? quorum : quorum + "; " + left;
    out.world = std::move(w);
    out.ok = true;
    return out;
  }

  base::Error send(const base::Context& ctx, module::Sink& sink, model::ChangeSet cs) {
    if (!sent) {
      sent = true;
      return sink.Snapshot(ctx, std::move(cs));
    }
    return sink.Delta(ctx, std::move(cs));
  }
};

}  // namespace

Module::Module(base::Clock* clock) : clock_(clock != nullptr ? clock : &base::SystemClock()) {
  // Health() dereferences the record without a check, so one must exist from the start.
  health_.Store(std::make_shared<const data::Health>());
}

Module::~Module() = default;

module::Info Module::Info() const { return {"proxmox", "1", "A Proxmox VE cluster's nodes, guests and storage"}; }

data::Health Module::Health() { return *health_.Load(); }

void Module::setHealth(data::Health h) { health_.Store(std::make_shared<const data::Health>(std::move(h))); }

model::TimePoint Module::now() const { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->Now()); }

base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  auto c = configured(o);
  if (!c) return base::Errorf("line %d: %w", cfg.Line, c.error());
  // Taken only after everything that can fail, so a refused configuration leaves the earlier one
  // in force.
  std::lock_guard g(mu_);
  name_ = cfg.Name;
  opts_ = std::move(o);
  client_ = std::move(*c);
  // The kept world came from the previous configuration and may describe another cluster.
  last_.reset();
  setHealth({});
  return {};
}

void Module::keep(std::shared_ptr<const built> w, model::TimePoint at) {
  std::lock_guard g(mu_);
  last_ = std::move(w);
  readAt_ = at;
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  reader r;
  base::Duration interval;
  {
    std::lock_guard g(mu_);
    if (!client_) return errNotConfigured;
    r.name = name_;
    r.c = client_;
    r.limit = opts_.MaxGuests;
    r.zones = opts_.Zones;
    interval = opts_.Interval;
  }
  r.clock = clock_;
  std::chrono::nanoseconds wait{0};
  for (;;) {
    // The first pass has no wait and only checks the context. A cancelled sleep ends Run without
    // an error.
    if (wait.count() > 0 ? bool(clock_->Sleep(ctx, wait)) : bool(ctx.Err())) return {};
    auto res = r.read(ctx);
    // Checked before setHealth, so that a read cut short by stopping is not recorded as a failure.
    if (ctx.Err()) return {};
    setHealth(res.health);
    if (!res.ok) {
      // An interval of 30 s retries after 10 s, one of 5 s after 5 s.
      wait = ns(std::min(interval, kRetryMax));
      continue;
    }
    // Stored before sending, so whoever reacts to the report finds the matching world already in
    // place.
    keep(res.world, res.at);
    if (base::Error err = r.send(ctx, sink, std::move(res.changes))) return err;
    wait = ns(interval);
  }
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
const bool registered = [] {
  module::Register("proxmox", New);
  return true;
}();
}  // namespace

bool Registered() { return registered; }

}  // namespace vantrel::proxmox
