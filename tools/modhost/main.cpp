// modhost FILE [SECONDS] [--series M[,M...] [--window D] [--step D]]:
// builds a module host from FILE's "modules" list (every kind of the
// program, plus "flaky", a scripted test kind), feeds a real coalescer, and
// prints each snapshot version, every entity that appears, changes status or
// goes, every event, and every change of an instance's health. With
// --series it asks each instance that answers series, before it stops, for
// those metrics of its entities over the last window (15m unless given) and
// prints "series <ref> <metric> <n> points" for each series answered. With
// --do ACTION REF it then runs that action on that entity through the host
// and prints "do <ref> <action>: <result>".
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/yaml.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config_read.h"
#include "internal/kernel/log.h"
#include "internal/kernel/writer.h"
#include "internal/module/host.h"
#include "internal/packages/remote/external.h"
#include "internal/signing/signing.h"
#include "base/duration.h"
#include "modules/file/module.h"
#include "modules/localhost/module.h"
#include "modules/docker/module.h"
#include "modules/kubernetes/module.h"
#include "modules/prometheus/module.h"
#include "modules/proxmox/module.h"
#include "modules/sql/module.h"
#include "internal/module/selfhooks/hooks.h"
#include "modules/self/module.h"
#include "sdk/data/series.h"
#include "sdk/data/coalescer.h"
#include "sdk/module/options.h"
#include "sdk/module/tracker.h"
#include "sdk/model/store.h"

namespace vantrel {
namespace {

// Drives module instances from start to stop in one process and turns the world they produce into
// text on stdout. Modules send change sets to the coalescer through the host, the main loop in run
// flushes the coalescer every 50 ms, and printer compares each new snapshot with what it printed
// before. Series queries and the optional action come after that loop but before the lifecycle
// stops, because both work on instances that are still running. Errors and log lines go to stderr,
// apart from the results.
struct flakyOptions {
  int entities = 1;
  base::Duration interval = 100 * base::Millisecond;
  int fail_after = 0;  // polls before a run fails; 0: never
  void Describe(module::Fields& f) {
    f.Field("entities", entities);
    f.Field("interval", interval);
    f.Field("fail_after", fail_after);
  }
};

// Sends a snapshot of its hosts, then a changed load every interval, and
// fails after fail_after polls.
class flaky final : public module::Module {
 public:
  // Keeps the instance name, from which Run builds every ref and Source, so this has to come
  // before Run.
  base::Error Configure(const base::Context&, const module::Config& cfg) override {
    name_ = cfg.Name;
    return cfg.Decode(o_);
  }
  // Reports the sending interval as the pace and nothing else; a failure leaves through the error
  // that Run returns, not through here.
  data::Health Health() override {
    data::Health h;
    h.Pace = o_.interval;
    return h;
  }
  module::Info Info() const override { return {"flaky", "1", "Scripted hosts that fail now and then"}; }
  // Loops until the context ends, the sink returns an error or the scripted failure is due. The
  // tracker and the poll count are local, so each new run starts again with a snapshot and fails
  // after the same number of polls.
  base::Error Run(const base::Context& ctx, module::Sink& sink) override {
    module::Tracker tracker;
    for (int poll = 0;; poll++) {
      // The check comes before the send: with fail_after 2, polls 0 and 1 are sent and the third
      // pass returns "scripted failure after 2 polls".
      if (o_.fail_after > 0 && poll == o_.fail_after) return base::Errorf("scripted failure after %d polls", poll);
      module::EntityMap view;
      for (int i = 0; i < o_.entities; i++) {
        model::Entity e;
        e.Ref = *model::NewEntityRef(name_.str(), "host", base::Sprintf("h%d", i));
        e.Kind = "host";
        e.Name = base::Sprintf("host %d", i);
        e.Source = name_;
        // The load cycles through 0 to 3, shifted by the host's index: at poll 5, host 0 has 1 and
        // host 2 has 3. It differs from one poll to the next, so each host changes in every view.
        e.Attrs["load"] = model::Number((poll + i) % 4);
        view[e.Ref] = std::move(e);
      }
      // The tracker lives across polls, so the loop can hand over the whole view each time and
      // leave the change set to it.
      model::ChangeSet cs = tracker.Changes(std::move(view), {}, std::chrono::system_clock::now());
      base::Error err = poll == 0 ? sink.Snapshot(ctx, std::move(cs)) : sink.Delta(ctx, std::move(cs));
      if (err) return err;
      // A wait cut short by the context is the ordinary end of a run, so it returns no error,
      // unlike the scripted failure.
      if (base::SleepFor(ctx, std::chrono::nanoseconds(o_.interval.Nanoseconds()))) return {};
    }
  }

 private:
  model::ModuleID name_;
  flakyOptions o_;
};

// Gives the level alone, as in "ok", or the level and the reason, as in "crit scripted failure
// after 2 polls". The printer compares this text, so a new reason at the same level also counts as
// a change.
std::string statusText(const model::Status& s) {
  return s.Reason.empty() ? model::String(s.Level) : model::String(s.Level) + " " + s.Reason;
}

// Prints what changed in the world since the last call.
class printer {
 public:
  // Builds a map of the present entities while it walks the snapshot, printing those whose text is
  // new or different, then prints as removed each ref that was shown before and is not in the new
  // map.
  void print(const model::Snapshot& s) {
    std::map<std::string, std::string> now;
    s.Entities([&](const model::Entity& e) {
      std::string st = statusText(e.Status);
      auto it = shown_.find(e.Ref.String());
      if (it == shown_.end() || it->second != st) std::printf("entity %s %s\n", e.Ref.String().c_str(), st.c_str());
      now[e.Ref.String()] = std::move(st);
      return true;
    });
    for (const auto& [ref, st] : shown_) {
      if (!now.contains(ref)) std::printf("removed %s\n", ref.c_str());
    }
    // This must wait until the removal pass has read the old map. It also forgets the removed
    // refs, so an entity that comes back is printed again.
    shown_ = std::move(now);
    auto [first, end] = s.EventRange();
    // The range excludes its end. Starting at the larger number skips events handled before as
    // well as those below the snapshot's range: with a range of 10 to 15 and nextEvent_ at 12, the
    // numbers 12, 13 and 14 are looked up.
    for (uint64_t seq = std::max(first, nextEvent_); seq < end; seq++) {
      const model::Event* e = s.EventAt(seq);
      if (e == nullptr) continue;
      std::printf("event %s %s %s %s: %s\n", e->Source.str().c_str(), e->Kind.c_str(), e->ID.c_str(),
                  model::String(e->Severity).c_str(), e->Message.c_str());
    }
    nextEvent_ = end;
  }

 private:
  // The status text last seen for each entity ref.
  std::map<std::string, std::string> shown_;
  // The first event number that no call has looked up yet.
  uint64_t nextEvent_ = 0;
};

// What the series options ask for. With no metrics the whole series step is skipped, even when a
// window or step was given.
struct seriesAsk {
  std::vector<std::string> metrics;
  base::Duration window = 15 * base::Minute;
  base::Duration step;
};

// Asks every instance that answers series for the metrics of its entities.
void printSeries(const std::vector<modhost::Instance>& instances, const model::Snapshot* snap, const seriesAsk& ask) {
  // One end time is taken for all instances, so their windows are the same.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (const auto& inst : instances) {
    // Answering series is an optional interface, so it is found by a cast, and instances without
    // it are passed over without a line.
    auto* q = dynamic_cast<module::SeriesQuerier*>(inst.Module.get());
    if (q == nullptr) continue;
    data::SeriesQuery query;
    query.Metrics = ask.metrics;
    query.Window = {now - std::chrono::nanoseconds(ask.window.Nanoseconds()), now};
    query.Step = ask.step;
    if (snap != nullptr) {
      snap->Entities([&](const model::Entity& e) {
        // The snapshot mixes the entities of all instances, so each is asked only about those that
        // name it as their source.
        if (e.Source == inst.Name) query.Entities.push_back(e.Ref);
        return true;
      });
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto got = q->QuerySeries(ctx, query);
    cancel();
    if (!got) {
      std::printf("series %s: %s\n", inst.Name.str().c_str(), modhost::Scrub(got.error().Text()).c_str());
      continue;
    }
    for (const data::Series& s : *got) {
      std::printf("series %s %s %zu points\n", s.Ref.Entity.String().c_str(), s.Ref.Metric.c_str(), s.Points.size());
    }
  }
}

int usage() {
  std::fprintf(stderr, "usage: modhost FILE [SECONDS] [--series M[,M...] [--window D] [--step D]] [--do ACTION REF]\n");
  return 2;
}

// Returns 2 for a wrong command line, 1 when the config, the build, the start or the stop fails,
// and 0 otherwise. A failed series query or action is only printed and does not change the exit
// code.
int run(int argc, char** argv) {
  std::vector<std::string> pos;
  seriesAsk ask;
  std::string doAction, doRef;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--do") {
      // Two words must follow: when --do is the last but one argument, i + 2 equals argc and the
      // usage is shown.
      if (i + 2 >= argc) return usage();
      doAction = argv[++i];
      doRef = argv[++i];
      continue;
    }
    if (a == "--series" || a == "--window" || a == "--step") {
      if (i + 1 >= argc) return usage();
      std::string v = argv[++i];
      if (a == "--series") {
        // Splits at commas and drops empty pieces, so "a,,b" gives a and b. A missing comma counts
        // as one at the end of the text, which moves start past the size and ends the loop.
        for (size_t start = 0; start <= v.size();) {
          size_t comma = v.find(',', start);
          if (comma == std::string::npos) comma = v.size();
          if (comma > start) ask.metrics.push_back(v.substr(start, comma - start));
          start = comma + 1;
        }
        continue;
      }
      auto d = base::ParseDuration(v);
      if (!d || *d <= base::Duration()) {
        std::fprintf(stderr, "%s: \"%s\" is not a duration such as 5m\n", a.c_str(), v.c_str());
        return 2;
      }
      (a == "--window" ? ask.window : ask.step) = *d;
      continue;
    }
    // Positions may stand before, between or after the options; the first is FILE and the second
    // SECONDS.
    pos.push_back(std::move(a));
  }
  if (pos.empty() || pos.size() > 2) return usage();
  std::ifstream in(pos[0]);
  std::stringstream text;
  text << in.rdbuf();
  auto root = yaml::Parse(text.str());
  if (!root) {
    std::fprintf(stderr, "%s: %s\n", pos[0].c_str(), root.error().Text().c_str());
    return 1;
  }
  std::vector<kernel::ModuleConfig> entries;
  yaml::ErrorList errs;
  // Reading can fail with one error or leave a list of them; either ends the program, and the
  // single error is preferred for the message.
  if (base::Error err = kernel::readModules(root->Find("modules"), entries, errs); err || !errs.empty()) {
    std::fprintf(stderr, "%s: %s\n", pos[0].c_str(), (err ? err : errs.Err()).Text().c_str());
    return 1;
  }
  // Build gets this registry to make the instances, so a kind has to be registered before that
  // call.
  module::Registry kinds;
  kinds.Register("flaky", [] { return std::make_unique<flaky>(); });
  kinds.Register("internal", self::New);
  kinds.Register("localhost", localhost::New);
  kinds.Register("file", file::New);
  kinds.Register("prometheus", prometheus::New);
  kinds.Register("docker", docker::New);
  kinds.Register("proxmox", proxmox::New);
  kinds.Register("kubernetes", kubernetes::New);
  kinds.Register("sql", sql::New);
  kinds.Register("external", remote::New);
  modhost::Built built = modhost::Build(base::Background(), kinds, entries);
  if (built.Err) {
    std::fprintf(stderr, "%s: %s\n", pos[0].c_str(), built.Err.Text().c_str());
    return 1;
  }

  kernel::FdWriter stderrW(2);
  auto logged = kernel::NewLogger(stderrW, kernel::LevelInfo, 100);
  kernel::Bus bus;
  auto topic = kernel::NewTopic<model::SnapshotPtr>(bus, "world");
  auto store = model::NewStore();
  // Prints the version line and puts the snapshot on the bus topic. The entity and event lines are
  // not printed here but by the main loop, from what Flush returns.
  auto world = data::NewCoalescer(store, 0, [topic](const model::SnapshotPtr& s) {
    std::printf("snapshot version %llu\n", static_cast<unsigned long long>(s->Version()));
    topic->Publish(s);
  });
  modhost::HostOptions o;
  // The host gets a plain pointer, so the coalescer must outlive it; being declared earlier, it is
  // destroyed later.
  o.Target = world.get();
  // Only the logger is moved out; the ring beside it is still needed for the hooks below.
  o.Log = std::shared_ptr<kernel::Logger>(std::move(logged.logger));
  o.World = modhost::WorldOf([store] { return store->Current(); }, store->IdentityRules());
  o.Backoff = {100 * base::Millisecond, base::Second, 5 * base::Second};
  o.HealthEvery = 200 * base::Millisecond;
  o.StopWithin = base::Second;
  // External packages pass the trust test under the built-in root.
  auto verifier = std::make_shared<const signing::Verifier>(signing::Production());
  // The cast picks out the external instances and leaves the others as they are. The verifier is
  // captured by value, so the function shares its ownership.
  o.Prepare = [verifier](const modhost::Instance& inst) {
    if (auto* ext = dynamic_cast<remote::Module*>(inst.Module.get())) ext->UseTrust({verifier, nullptr});
  };
  // Made before anything starts and kept as a local until run returns. The function holding the
  // instance list owns a copy of it, so it does not depend on built.
  self::Hooks hooks(bus, logged.ring, self::ModuleStatesOf(
      [list = std::make_shared<const std::vector<modhost::Instance>>(built.Instances)] { return list; },
      world->Freshness()));
  modhost::Host host(o);
  kernel::Lifecycle life;
  // The host's runner is registered ahead of the instances, which are services of that same host;
  // keep this order.
  life.Register({host.Runner()});
  for (const auto& inst : built.Instances) life.Register({host.Service(inst)});
  if (base::Error err = life.Start(base::Background())) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  // SECONDS may be a fraction: 0.5 gives 500 ms. Text that atof can't read gives 0, and the loop
  // below is then not entered.
  double seconds = pos.size() > 1 ? std::atof(pos[1].c_str()) : 3;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  std::map<std::string, std::string> last;
  printer shown;
  uint64_t version = 0;
  // The newest snapshot, kept for the series and the action after the loop; null when none came.
  model::SnapshotPtr latest;
  while (std::chrono::steady_clock::now() < end) {
    auto [snap, commitErr] = world->Flush();
    if (commitErr) std::fprintf(stderr, "commit: %s\n", commitErr.Text().c_str());
    if (snap) latest = snap;
    // A flush that returns the version already printed is passed over here, so the snapshot is not
    // walked again.
    if (snap && snap->Version() != version) {
      version = snap->Version();
      shown.print(*snap);
    }
    for (const auto& inst : built.Instances) {
      data::Health h = world->Freshness().Health(inst.Name);
      std::string now = data::String(world->Freshness().State(inst.Name, std::chrono::steady_clock::now()));
      // Module errors go through Scrub before they reach stdout, here as in the series and action
      // lines; a new line that shows one should do the same.
      if (h.Err) now += ": " + modhost::Scrub(h.Err.Text());
      // An instance met for the first time has an empty text in last, so its first state differs
      // and is printed.
      if (last[inst.Name.str()] != now) std::printf("health %s %s\n", inst.Name.str().c_str(), now.c_str());
      last[inst.Name.str()] = now;
    }
    // Flushing on each pass lets a reader on a pipe see the lines while the tool still runs.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ask.metrics.empty()) {
    printSeries(built.Instances, latest.get(), ask);
    std::fflush(stdout);
  }
  // Without a snapshot there is no world in which to look up the entity, so the action is skipped
  // and prints nothing.
  if (!doAction.empty() && latest) {
    module::ActionRequest req;
    req.Action = doAction;
    req.Entity = model::EntityRef(doRef);
    // The target instance comes from the ref itself: "pve/container/lab%2F109" goes to the
    // instance pve.
    req.Instance = req.Entity.Module();
    // An action may answer only once the work it started has ended, so its limit is far longer
    // than that of a series query.
    auto [dctx, dcancel] = base::WithTimeout(base::Background(), std::chrono::minutes(6));
    auto got = host.Do(dctx, *latest, req);
    dcancel();
    std::printf("do %s %s: %s\n", doRef.c_str(), doAction.c_str(),
                got ? got->Message.c_str() : modhost::Scrub(got.error().Text()).c_str());
    std::fflush(stdout);
  }
  // Stopping gets a fresh limit of its own, whatever time the series and the action took.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::Error err = life.Stop(ctx);
  cancel();
  if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
  return err ? 1 : 0;
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) { return vantrel::run(argc, argv); }
