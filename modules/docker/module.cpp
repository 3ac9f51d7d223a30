/*
 * Run is one loop that waits for a deadline or a wake, drains queued events, reads the whole
 * inventory and reports what changed. The event watcher thread shares no world state with it: it
 * passes decoded events through a bounded channel and pokes the wakeup, so the inventory read
 * stays the source of entities. The sampler thread learns which containers run from runningNow,
 * which keep refreshes after good and failed reads alike. Configure has to succeed before Run,
 * because Run copies the client, options, name and sampler once at its start.
 */
#include "modules/docker/module.h"

#include <thread>

#include "base/format.h"
#include "base/jsonbound.h"
#include "base/timemath.h"
#include "base/timefmt.h"
#include "sdk/module/registry.h"

namespace vantrel::docker {

using json = nlohmann::json;

namespace {

constexpr size_t kEventQueue = 256;
constexpr size_t kEventValue = size_t(1) << 20;
// Caps both back-offs, the read loop's and the event watcher's.
constexpr base::Duration kBackoffMax = 30 * base::Second;
// Gives a burst of events time to gather, so that one read and one report cover them together.
constexpr auto kWakeDelay = std::chrono::milliseconds(250);

std::chrono::nanoseconds ns(base::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

model::TimePoint nowOf(const base::Clock& c) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(c.Now()); }

std::string attr(const json& attrs, const char* key) {
  if (!attrs.is_object()) return {};
  auto it = attrs.find(key);
  return it != attrs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number: 0 when absent or not a number, nothing when a number
// outside the range of int64.
std::optional<int64_t> whole(const json& o, std::string_view key) {
  const json* v = member(o, key);
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Above INT64_MAX the cast below would turn the value negative.
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (!v->is_number_float()) return v->get<int64_t>();
  return base::Int64Of(v->get<double>());
}

// The loop's own state.
struct reader {
  model::ModuleID name;
  client* c = nullptr;
  int max = 0;
  base::Clock* clock = nullptr;
  module::Tracker tracker;
  // sent is set with the first report and decides between snapshot and delta; down marks that the
  // outage has been reported and is reset by the next good read.
  bool sent = false, down = false;
  module::EntityMap ents;
  module::EdgeMap edges;
  runningMap running;
  std::string note;
  // Events stay here across failed reads and leave with the next successful one.
  std::vector<model::Event> events;
  model::ChangeSet pending;

  // On an error this returns before touching any field, so ents and edges still hold the last good
  // world for unreachable. After success pending holds the changes that send must deliver.
  base::Error read(const base::Context& ctx) {
    auto inv = readInventory(ctx, *c);
    if (!inv) return inv.error();
    auto [version, podman] = c->state();
    builtWorld w = buildWorld(name, *inv, podman ? "podman" : "docker", version, max);
    note = w.leftOut > 0 ? base::Sprintf("%d containers left out past max_containers %d", w.leftOut, max) : "";
    ents = std::move(w.ents);
    edges = std::move(w.edges);
    running = std::move(w.running);
    down = false;
    pending = tracker.Changes(ents, edges, nowOf(*clock));
    pending.Events = std::move(events);
    // A moved-from vector has an unspecified content, so it is emptied explicitly before reuse.
    events.clear();
    return {};
  }

  base::Error send(const base::Context& ctx, module::Sink& sink) {
    if (!sent) {
      sent = true;
      return sink.Snapshot(ctx, std::move(pending));
    }
    return sink.Delta(ctx, std::move(pending));
  }

  // Silent before the first snapshot, as there is nothing to mark, and during an outage already
  // reported. The statuses are changed on a copy that goes through the tracker, while ents keeps
  // what the engine last said.
  base::Error unreachable(const base::Context& ctx, module::Sink& sink) {
    if (!sent || down) return {};
    down = true;
    module::EntityMap copies = ents;
    for (auto& [ref, e] : copies) {
      e.Status = {e.Kind.str() == "host" ? model::StatusLevel::Down : model::StatusLevel::Unknown, "engine unreachable"};
    }
    return sink.Delta(ctx, tracker.Changes(std::move(copies), edges, nowOf(*clock)));
  }
};

}  // namespace

bool waitFor(const base::Context& ctx, base::Clock& clock, base::Clock::SteadyTime deadline, base::Wakeup& wake) {
  if (!wake.Take()) {
    if (!wake.Wait(ctx, clock, deadline)) return false;
    if (!wake.Take()) return true;  // the deadline, with no wake
  }
  // Sleep returns true when ctx ended, hence the negation.
  return !clock.Sleep(ctx, kWakeDelay);
}

std::optional<model::Event> toEvent(const model::ModuleID& instance, const json& ev) {
  static const std::map<std::string, std::string, std::less<>> verbs = {
      {"start", " started"},      {"restart", " restarted"}, {"die", " exited with code "},
      {"oom", " ran out of memory"}, {"health_status", " is "}};
  std::string full = textOf(ev, "Action");
  std::string action = full, detail;
  // Some actions carry a detail after a colon: "health_status: healthy" becomes action
  // "health_status" and detail "healthy".
  if (size_t sep = full.find(": "); sep != std::string::npos) {
    action = full.substr(0, sep);
    detail = full.substr(sep + 2);
  }
  auto verb = verbs.find(action);
  if (verb == verbs.end() || textOf(ev, "Type") != "container") return std::nullopt;
  const json* actor = member(ev, "Actor");
  if (actor == nullptr || !actor->is_object()) return std::nullopt;
  std::string id = textOf(*actor, "ID");
  auto ref = model::NewEntityRef(instance.str(), "container", id);
  if (!ref) return std::nullopt;
  const json* attrsp = member(*actor, "Attributes");
  // The conditional yields a temporary whose life the reference extends, so attrs is valid to the
  // end of the function even when Attributes is absent; attr then finds nothing in the null value.
  const json& attrs = attrsp != nullptr ? *attrsp : json();

  std::string value, field = "health";
  if (action == "die") {
    // An exitCode of "137" gives "<name> exited with code 137". A missing code becomes "unknown",
    // which also differs from "0" and so counts as a warning below.
    value = attr(attrs, "exitCode");
    if (value.empty()) value = "unknown";
    field = "exit_code";
  } else if (action == "health_status" && detail.empty()) {
    value = attr(attrs, "health_status");
  } else {
    value = detail;
  }
  // A time no date can hold makes the event unreadable.
  auto nanoField = whole(ev, "timeNano");
  if (!nanoField) return std::nullopt;
  int64_t nano = *nanoField;
  // Without timeNano the whole seconds are used: 1700000000 becomes 1700000000000000000 ns.
  // Seconds above 9223372036 overflow int64 and drop the event.
  if (nano == 0) {
    auto secs = whole(ev, "time");
    auto fromSeconds = secs ? base::MulChecked(*secs, 1'000'000'000) : std::nullopt;
    if (!fromSeconds) return std::nullopt;
    nano = *fromSeconds;
  }

  model::Severity sev = model::Severity::Info;
  if (action == "oom") {
    sev = model::Severity::Error;
  } else if ((action == "die" && value != "0") || value == "unhealthy") {
    sev = model::Severity::Warn;
  }
  std::string who = attr(attrs, "name");
  if (who.empty()) who = shortID(id);

  model::Event out;
  // Built only from the container, action and time, so decoding the same engine event twice gives
  // the same ID.
  out.ID = shortID(id) + "/" + action + "/" + base::FormatRFC3339Nano(nano);
  out.Entity = *ref;
  out.At = model::TimePoint(std::chrono::nanoseconds(nano));
  out.Severity = sev;
  out.Kind = action;
  out.Message = who + verb->second + value;
  out.Fields["image"] = model::String(attr(attrs, "image"));
  if (!value.empty()) out.Fields[field] = model::String(value);
  out.Source = instance;
  return out;
}

bool streamEvents(const base::Context& ctx, client& c, const model::ModuleID& instance,
                  base::Chan<model::Event>& events, base::Wakeup& wake) {
  // With no engine version known yet, the client is pinged first. A failed ping counts as not
  // connected, which lets the caller's back-off grow.
  if (c.state().first.empty() && c.ping(ctx)) return false;
  std::string path = "/events?filters=" + http::QueryEscape(R"({"type":["container","image","network","volume"]})");
  bool connected = false;
  base::Error err = c.stream(
      ctx, path, kEventValue,
      [&] {
        connected = true;
        // Asks for a read as soon as the stream is open, to pick up what changed while none was.
        wake.Poke();
      },
      [&](std::string_view item) {
        json ev;
        if (base::ParseJSON(item, ev)) ev = json(json::value_t::discarded);
        if (ev.is_discarded()) return base::New("unreadable event");
        // Returns before the poke: health checks run through exec, and each would otherwise cause
        // a full read.
        if (textOf(ev, "Action").starts_with("exec_")) return base::Error();
        if (auto e = toEvent(instance, ev)) (void)events.TrySend(std::move(*e));
        // Poked even when toEvent gave nothing or the queue had no room: image, network and volume
        // changes produce no world event but still alter the inventory.
        wake.Poke();
        return base::Error();
      });
  (void)err;
  return connected;
}

void watchEvents(const base::Context& ctx, base::Clock& clock, client& c, const model::ModuleID& instance,
                 base::Chan<model::Event>& events, base::Wakeup& wake) {
  // Failed attempts in a row are followed by waits of 1, 2, 4, 8, 16 and then 30 s. A stream that
  // connected is retried after 1 s, and a failure right after that waits 2 s.
  base::Duration a = base::Second;
  while (!ctx.Err()) {
    bool connected = streamEvents(ctx, c, instance, events, wake);
    base::Duration d = connected ? base::Second : a;
    if (clock.Sleep(ctx, ns(d))) return;
    a = std::min(2 * d, kBackoffMax);
  }
}

Module::Module(base::Clock* clock) : clock_(clock != nullptr ? clock : &base::SystemClock()) {
  // Health dereferences the stored pointer, so a record must exist before Configure is called.
  health_.Store(std::make_shared<const data::Health>());
}

Module::~Module() = default;

module::Info Module::Info() const {
  return {"docker", "1", "A Docker or Podman engine's containers, images, networks and volumes"};
}

data::Health Module::Health() { return *health_.Load(); }

void Module::setHealth(data::Health h) { health_.Store(std::make_shared<const data::Health>(std::move(h))); }

// Decoding and client setup finish before the lock is taken, so a rejected config leaves the
// previous one in place. A Run already under way holds its own references to the old client and
// sampler and goes on with them.
base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  auto c = client::configured(o);
  if (!c) return base::Errorf("line %d: %w", cfg.Line, c.error());
  // Three stats intervals, but at least two minutes: 10 s gives 120 s, 60 s gives 180 s.
  base::Duration keep = std::max(3 * o.statsInterval, 120 * base::Second);
  std::lock_guard g(mu_);
  name_ = cfg.Name;
  client_ = std::move(*c);
  ents_.clear();
  running_.clear();
  stats_ = std::make_shared<sampler>(o.maxSampled, keep, clock_);
  opts_ = std::move(o);
  setHealth({});
  return {};
}

void Module::keep(module::EntityMap ents, runningMap running) {
  std::lock_guard g(mu_);
  ents_ = std::move(ents);
  running_ = std::move(running);
}

runningMap Module::runningNow() {
  std::lock_guard g(mu_);
  return running_;
}

options Module::optionsNow() {
  std::lock_guard g(mu_);
  return opts_;
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  std::shared_ptr<client> c;
  std::shared_ptr<sampler> stats;
  options o;
  model::ModuleID name;
  {
    std::lock_guard g(mu_);
    c = client_;
    stats = stats_;
    o = opts_;
    name = name_;
  }
  if (!c) return errNotConfigured;
  auto [child, cancel] = base::WithCancel(ctx);
  base::Chan<model::Event> events(kEventQueue);
  base::Wakeup wake;
  std::jthread watcher([&, child = child] { watchEvents(child, *clock_, *c, name, events, wake); });
  std::jthread sampling([&, child = child] {
    stats->run(child, *c, o.statsInterval, [this] { return runningNow(); });
  });
  // Declared after all that the threads refer to, so it is destroyed first. The cancel must
  // precede the joins: both loops end only with the child context, and an early return on a sink
  // error leaves the parent context alive.
  struct stopper {
    base::CancelFunc& cancel;
    std::jthread &a, &b;
    ~stopper() {
      cancel();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } stop{cancel, watcher, sampling};

  reader r;
  r.name = name;
  r.c = c.get();
  r.max = o.maxContainers;
  r.clock = clock_;
  // A deadline of now makes the first read start without waiting for an interval.
  auto deadline = clock_->Steady();
  base::Duration b = base::Second;
  for (;;) {
    if (!waitFor(child, *clock_, deadline, wake)) return {};
    while (auto e = events.TryRecv()) r.events.push_back(std::move(*e));
    // The queue was drained before this read, so the world reported with those events is at least
    // as recent as they are.
    base::Error err = r.read(child);
    // A read cut short by cancellation must not be reported as an engine failure.
    if (child.Err()) return {};
    if (err) {
      data::Health h;
      h.Disconnected = true;
      h.Err = err;
      setHealth(std::move(h));
      // Clears what queries and the sampler see, while the reader keeps its own last world for
      // unreachable.
      keep({}, {});
      // The retry wait doubles from 1 s up to the cap, but a poke from the event watcher still
      // ends it early.
      deadline = clock_->Steady() + ns(b);
      if (base::Error serr = r.unreachable(child, sink)) return serr;
      b = std::min(2 * b, kBackoffMax);
      continue;
    }
    data::Health h;
    h.Note = r.note;
    setHealth(std::move(h));
    // Copies rather than moves, since the reader needs its entities if a later read fails.
    keep(r.ents, r.running);
    if (base::Error serr = r.send(child, sink)) return serr;
    deadline = clock_->Steady() + ns(o.interval);
    b = base::Second;
  }
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
// Registration is a side effect of initialising this constant.
const bool registered = [] {
  module::Register("docker", New);
  return true;
}();
}  // namespace

bool Registered() { return registered; }

}  // namespace vantrel::docker
