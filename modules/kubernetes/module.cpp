/*
 * Keeps a sink up to date with a cluster's state, as full snapshots and deltas between them. Run
 * resets the shared state and retries connect until it has a session; watch then starts one thread
 * per informer, waits for their first lists, and hands over to follow, which decides when send
 * builds a new world and passes on the changes. Discover is the one-shot path: it lists the
 * cluster directly and leaves the running state alone. Options, client, tracker, world and series
 * are guarded by mu_, while the current session and the fallback health are swapped whole so
 * Health needs no lock.
 */
#include "modules/kubernetes/module.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "sdk/module/registry.h"

namespace vantrel::kubernetes {

namespace {

constexpr auto kRetry = std::chrono::seconds(10);
constexpr auto kTick = std::chrono::seconds(10);
constexpr auto kSnapshot = std::chrono::minutes(10);
constexpr auto kDebounce = std::chrono::milliseconds(100);
constexpr size_t kEventLog = 1000;

int64_t nanoOf(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

// Stands in for a configured namespace that cannot be read, carrying nothing but its name, so that
// the namespace still appears in the world.
objPtr standBy(const std::string& name) {
  namespaceObj n;
  n.m.name = name;
  return std::make_shared<const object>(std::move(n));
}

}  // namespace

// Probes the right to list by asking for a single item. True means a 403, false means the list
// worked, and any other failure is returned as an error, so an outage is not mistaken for a
// missing right.
base::Result<bool> lister::forbidden(const base::Context& ctx, const resource& r, const std::string& ns) const {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(timeout.Nanoseconds()));
  auto page = cs->list(c, r, ns, 1, "");
  cancel();
  if (page) return false;
  if (statusOf(page.error()) == 403) return true;
  return base::Fail(describe(page.error(), r.what, host));
}

base::Result<std::vector<objPtr>> lister::named(const base::Context& ctx) const {
  std::vector<objPtr> out;
  for (const auto& n : namespaces) {
    auto [c, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(timeout.Nanoseconds()));
    auto o = cs->Namespace(c, n);
    cancel();
    if (o) {
      out.push_back(std::move(*o));
    } else if (int code = statusOf(o.error()); code == 403 || code == 404) {
      out.push_back(standBy(n));
    } else {
      return base::Fail(describe(o.error(), "namespaces", host));
    }
  }
  return out;
}

base::Result<cluster> lister::list(const base::Context& ctx) const {
  cluster out;
  // Whole lists, page by page so that no single answer is unbounded.
  auto all = [&](const resource& r, const std::string& ns) -> base::Result<std::vector<objPtr>> {
    std::vector<objPtr> items;
    std::string cont;
    do {
      // Each page gets its own timeout, so a large cluster is not held to one deadline. 1200
      // objects arrive as 500, 500 and 200, and the empty continue token after the third ends the
      // loop.
      auto [c, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(timeout.Nanoseconds()));
      auto page = cs->list(c, r, ns, 500, cont);
      cancel();
      // The error is passed on undescribed because the nodes caller still has to read its status
      // code.
      if (!page) return base::Fail(page.error());
      for (auto& o : page->items) items.push_back(std::move(o));
      cont = page->cont;
    } while (!cont.empty());
    return items;
  };
  auto nodes = all(kNodes, "");
  if (!nodes) {
    // Only a 403 on nodes is tolerated, since a role may cover namespaces alone; the rest of the
    // cluster is then listed without them.
    if (statusOf(nodes.error()) != 403) return base::Fail(describe(nodes.error(), "nodes", host));
    out.noNodes = true;
  } else {
    out.add("nodes", *nodes);
  }
  if (!namespaces.empty()) {
    auto n = named(ctx);
    if (!n) return base::Fail(n.error());
    out.add("namespaces", *n);
  } else {
    auto n = all(kNamespaces, "");
    if (!n) return base::Fail(describe(n.error(), "namespaces", host));
    out.add("namespaces", *n);
  }
  for (const auto& scope : scopes()) {
    for (const resource* r : kWorkloads) {
      auto items = all(*r, scope);
      if (!items) return base::Fail(describe(items.error(), r->what, host));
      out.add(r->name, *items);
    }
  }
  return out;
}

cluster session::snapshot() const {
  cluster c;
  c.noNodes = noNodes;
  // Configured namespaces have no informer, so the objects read once in connect are used for the
  // life of the session.
  if (configuredNamespaces) c.namespaces = named;
  for (const auto& w : watches) c.add(w->res().name, w->items());
  return c;
}

// Returns null when there is no nodes informer, as happens when the role may not list nodes.
objPtr session::node(const std::string& name) const {
  for (const auto& w : watches) {
    if (w->res().name == "nodes") return w->get(name);
  }
  return nullptr;
}

data::Health session::healthNow() const {
  data::Health h;
  auto [text, err] = health->state();
  h.Err = err;
  std::vector<std::string> notes;
  if (!text.empty()) notes.push_back(text);
  if (noNodes) notes.push_back("nodes are not shown: the role may not list them");
  if (noEvents) notes.push_back("events are not shown: the role may not list them");
  for (const auto& n : notes) h.Note += (h.Note.empty() ? "" : "; ") + n;
  return h;
}

Module::Module(base::Clock* clock, clientFactory f)
    : clock_(clock != nullptr ? clock : &base::SystemClock()), factory_(std::move(f)) {
  // Health dereferences this pointer without a check, so it must be set before anyone can ask.
  health_.Store(std::make_shared<const data::Health>());
}

Module::~Module() = default;

module::Info Module::Info() const {
  return {"kubernetes", "1", "A Kubernetes cluster's nodes, workloads and services"};
}

data::Health Module::Health() {
  // A live session reports its own state. Outside one, the answer is what Configure or the last
  // failed connect stored.
  if (auto s = session_.Load()) return s->healthNow();
  return *health_.Load();
}

base::Error Module::Configure(const base::Context&, const module::Config& cfg) {
  options o;
  if (base::Error err = cfg.Decode(o)) return err;
  if (base::Error err = o.validate()) return base::Errorf("line %d: %w", cfg.Line, err);
  // Decoding and validation are done by now, so a bad configuration leaves the previous one in
  // force. Dropping the client makes the next getLister build one from the new options; a running
  // session keeps the lister it already holds.
  std::lock_guard g(mu_);
  name_ = cfg.Name;
  opts_ = std::move(o);
  client_.reset();
  host_.clear();
  health_.Store(std::make_shared<const data::Health>());
  return {};
}

// Builds the client on first use and keeps it until the next Configure. After a failure client_
// stays empty, so a later call tries again from the start. The lister gets copies of the options
// and can be used without mu_.
base::Result<std::pair<lister, model::ModuleID>> Module::getLister(const base::Context& ctx) {
  std::lock_guard g(mu_);
  if (!client_) {
    base::Result<restConfig> cfg = [&]() -> base::Result<restConfig> {
      if (opts_.inCluster) {
        auto c = inClusterConfig();
        if (!c) return base::Fail(base::New("in_cluster: no service account found; is Vantrel running in a pod?"));
        return c;
      }
      auto path = kubeconfigPath(opts_.kubeconfig);
      if (!path) return base::Fail(path.error());
      return loadConfig(*path, opts_.context);
    }();
    if (!cfg) return base::Fail(cfg.error());
    cfg->timeout = opts_.timeout;
    cfg->userAgent = "vantrel";
    auto c = factory_(ctx, *cfg);
    if (!c) return base::Fail(base::Errorf("kubeconfig: %s", redact(c.error().Text(), cfg->host)));
    client_ = std::move(*c);
    host_ = cfg->host;
  }
  return std::pair{lister{client_, opts_.namespaces, host_, opts_.timeout}, name_};
}

base::Result<model::ChangeSet> Module::Discover(const base::Context& ctx) {
  auto l = getLister(ctx);
  if (!l) return base::Fail(l.error());
  auto c = l->first.list(ctx);
  if (!c) return base::Fail(c.error());
  auto w = buildWorld(l->second, *c, nanoOf(*clock_));
  if (!w) return base::Fail(w.error());
  // A tracker of its own keeps this call from disturbing tracker_, against which Run computes its
  // deltas.
  module::Tracker t;
  return t.Changes(w->ents, w->edges, clock_->Now());
}

void Module::reset() {
  std::lock_guard g(mu_);
  tracker_.Reset();
  log_ = std::make_unique<module::EventLog>(kEventLog);
  world_.reset();
  series_.clear();
  metricsOK_ = false;
}

// Prepares a session but starts no informer; watch does that. Rights are probed first because
// watch waits for every informer added here to sync, so a kind that may not be listed must not be
// added.
base::Result<std::shared_ptr<session>> Module::connect(const base::Context& ctx) {
  auto got = getLister(ctx);
  if (!got) return base::Fail(got.error());
  auto s = std::make_shared<session>();
  s->src = got->second;
  s->l = std::move(got->first);
  s->health = std::make_shared<watchHealth>(s->l.host);
  // The handlers are owned by the session's own informers. Capturing the shared pointer would make
  // the session keep itself alive, so they hold a plain one, and watch joins the threads before it
  // lets go of the session.
  session* sp = s.get();
  auto poke = [sp](const objPtr&, const objPtr&) { sp->changed.Poke(); };
  auto add = [&](const resource& r, const std::string& ns, informer::handler h) {
    s->watches.push_back(std::make_unique<informer>(s->l.cs, r, ns, s->health, std::move(h), timing_));
  };
  auto nodes = s->l.forbidden(ctx, kNodes, "");
  if (!nodes) return base::Fail(nodes.error());
  s->noNodes = *nodes;
  if (!s->l.namespaces.empty()) {
    auto n = s->l.named(ctx);
    if (!n) return base::Fail(n.error());
    s->named = std::move(*n);
    s->configuredNamespaces = true;
  } else {
    add(kNamespaces, "", poke);
  }
  if (!s->noNodes) add(kNodes, "", poke);
  for (const auto& scope : s->l.scopes()) {
    for (const resource* r : kWorkloads) add(*r, scope, poke);
    auto ev = s->l.forbidden(ctx, kEvents, scope);
    if (!ev) return base::Fail(ev.error());
    if (*ev) {
      // One refused scope is enough to set the note in healthNow; events of the other scopes are
      // still watched.
      s->noEvents = true;
      continue;
    }
    add(kEvents, scope, [sp](const objPtr& old, const objPtr& nu) {
      if (nu) sp->received(old, nu);
    });
  }
  return s;
}

base::Error Module::Run(const base::Context& ctx, module::Sink& sink) {
  reset();
  // Clears the session on every way out of Run, so Health stops reporting on a session that has
  // ended.
  struct clear {
    Module* m;
    ~clear() { m->session_.Store(nullptr); }
  } clearer{this};
  for (;;) {
    auto s = connect(ctx);
    // Only connecting is retried. Once watch has begun, its result is the result of Run.
    if (s) return watch(ctx, std::move(*s), sink);
    if (ctx.Err()) return {};
    data::Health h;
    h.Err = s.error();
    health_.Store(std::make_shared<const data::Health>(std::move(h)));
    if (clock_->Sleep(ctx, kRetry)) return {};
  }
}

base::Error Module::watch(const base::Context& ctx, std::shared_ptr<session> s, module::Sink& sink) {
  session_.Store(s);
  auto [child, cancel] = base::WithCancel(ctx);
  std::vector<std::jthread> tasks;
  std::jthread poller;
  // Declared after the threads, so it is destroyed before them. It must cancel before joining: the
  // thread functions take no stop token and end only through the child context, so a join without
  // the cancel would block.
  struct stopper {
    base::CancelFunc& cancel;
    std::jthread& poller;
    std::vector<std::jthread>& tasks;
    ~stopper() {
      cancel();
      if (poller.joinable()) poller.join();
      for (auto& t : tasks) {
        if (t.joinable()) t.join();
      }
    }
  } stop{cancel, poller, tasks};
  for (auto& w : s->watches) {
    informer* inf = w.get();
    tasks.emplace_back([inf, c = child] { inf->run(c); });
  }
  // Wait until every cache holds its first list.
  for (;;) {
    bool all = std::all_of(s->watches.begin(), s->watches.end(), [](const auto& w) { return w->synced(); });
    if (all) break;
    // Polls on the system clock, not clock_, so this wait passes in real time whatever clock the
    // module was given. Cancellation counts as a normal end.
    if (base::SystemClock().Sleep(child, std::chrono::milliseconds(10))) return {};
  }
  (void)sampleMetrics(child, *s, 2 * base::Second);
  base::Duration limit;
  {
    std::lock_guard g(mu_);
    limit = opts_.timeout;
  }
  poller = std::jthread([this, s, limit, c = child] {
    while (!clock_->Sleep(c, std::chrono::seconds(15))) (void)sampleMetrics(c, *s, limit);
  });
  return follow(child, *s, sink);
}

// Sends a snapshot at once, then sleeps until the earliest of three deadlines or a change. A
// cancelled context ends it without an error; a failed send ends it with one.
base::Error Module::follow(const base::Context& ctx, session& s, module::Sink& sink) {
  if (base::Error err = send(ctx, s, sink, true)) return err;
  auto now = clock_->Steady();
  auto snapAt = now + kSnapshot, tickAt = now + kTick;
  // The end of the debounce after a change; none while no change waits.
  constexpr auto kNone = base::Clock::SteadyTime::max();
  auto debounceAt = kNone;
  for (;;) {
    auto next = std::min({snapAt, tickAt, debounceAt});
    if (!s.changed.Wait(ctx, *clock_, next)) return {};
    now = clock_->Steady();
    // Take comes first so the flag is consumed even while a debounce is pending. Later changes do
    // not move the deadline: changes at 3.00 s and 3.05 s both go out at 3.10 s, and a steady
    // stream cannot postpone the delta forever.
    if (s.changed.Take() && debounceAt == kNone) debounceAt = now + kDebounce;
    if (now >= snapAt) {
      snapAt = now + kSnapshot;
      if (base::Error err = send(ctx, s, sink, true)) return err;
    }
    if (now >= tickAt) {
      tickAt = now + kTick;
      // The tick sends a delta even without a change, as buildWorld is also given the current
      // time. It is skipped while the watches report an error.
      if (!s.healthNow().Err) {
        if (base::Error err = send(ctx, s, sink, false)) return err;
      }
    }
    if (now >= debounceAt) {
      debounceAt = kNone;
      if (base::Error err = send(ctx, s, sink, false)) return err;
    }
  }
}

base::Error Module::send(const base::Context& ctx, session& s, module::Sink& sink, bool snapshot) {
  auto w = buildWorld(s.src, s.snapshot(), nanoOf(*clock_));
  if (!w) return w.error();
  std::vector<model::Event> events = s.take();
  model::ChangeSet cs;
  {
    std::lock_guard g(mu_);
    // With the tracker emptied, the changes that follow describe the whole world, as a snapshot
    // must.
    if (snapshot) tracker_.Reset();
    cs = tracker_.Changes(w->ents, w->edges, clock_->Now());
    cs.Events = events;
    // Drops the rings of entities no longer in the world, which keeps series_ from growing as pods
    // come and go. This has to happen before w is moved into world_.
    for (auto it = series_.begin(); it != series_.end();) {
      it = w->ents.contains(it->first.first) ? std::next(it) : series_.erase(it);
    }
    world_ = std::move(*w);
    if (log_) log_->Add(events);
  }
  // The sink is called after mu_ is released, so a slow one does not block queries or sampling.
  return snapshot ? sink.Snapshot(ctx, std::move(cs)) : sink.Delta(ctx, std::move(cs));
}

std::unique_ptr<module::Module> New() { return std::make_unique<Module>(); }

namespace {
const bool registered = [] {
  module::Register("kubernetes", New);
  return true;
}();
}  // namespace

// A call from another file makes the linker take this object file out of a static library, and
// with it the registration above.
bool Registered() { return registered; }

}  // namespace vantrel::kubernetes
