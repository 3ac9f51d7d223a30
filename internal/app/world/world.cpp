/*
 * Wires the store, coalescer, module host, layout, search and trails together and moves each
 * committed snapshot through them. Modules submit into the coalescer; flush or settle commits what
 * is queued, and took hands a snapshot with a new version to the layout, the index and the trails.
 * The services returned here do the background work, while the instance list is published as a
 * whole, so readers keep a consistent copy. dumpWorld drives the same commits from a ticker and
 * prints the result.
 */
#include "internal/app/world/world.h"
#include "internal/packages/packages.h"

#include "base/format.h"
#include "base/ticker.h"
#include "internal/app/world/serve.h"
#include "internal/demo/world.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "internal/kernel/memory.h"
#include "internal/search/finder.h"
#include "internal/search/index.h"
#include "sdk/data/freshness.h"
#include "sdk/model/groups.h"

namespace vantrel::app {

namespace {
constexpr int kAside = 256;
constexpr int64_t kFound = 50;  // results the finder keeps
// Movement trails: points per trail, trails, hours of history.
constexpr trail::Options kTrails{64, 10000, 24 * base::Hour};
}

world::world(std::vector<modhost::Instance> instances, model::StoreOptions opts, kernel::Bus& bus,
             std::shared_ptr<kernel::Logger> log, base::Clock& clock)
    : log_(std::move(log)),
      clock_(clock),
      layout_(layout::NewService(layout::ByGroup)),
      index_(search::New()),
      finder_(std::make_shared<search::Finder>(index_, kFound)),
      trails_(kTrails) {
  store_ = model::NewStore(std::move(opts));
  topic_ = kernel::NewTopic<model::SnapshotPtr>(bus, "world");
  // The publishing callback holds its own reference to the topic and so does not depend on this
  // object's members.
  auto topic = topic_;
  coal_ = std::make_unique<data::Coalescer>(
      store_, data::kDefaultQueue, [topic](const model::SnapshotPtr& s) { topic->Publish(s); }, &clock_,
      base::Duration(), kAside);
  // took compares versions against snap_ without a null test, so it is filled before any commit.
  snap_ = store_->Current();
  modhost::HostOptions ho;
  ho.Target = coal_.get();
  ho.Log = log_;
  // The host's view of the world does not keep the store alive; once the store is gone the
  // callback yields null.
  std::weak_ptr<model::Store> store = store_;
  ho.World = modhost::WorldOf(
      [store]() -> model::SnapshotPtr {
        auto s = store.lock();
        return s ? s->Current() : nullptr;
      },
      store_->IdentityRules());
  ho.Prepare = [this](const modhost::Instance& inst) { prepare(inst); };
  // Must exist before the two hooks below copy the pointer; they share ownership of the same
  // object.
  pkgs_ = std::make_shared<packages::held>();
  ho.Refused = [h = pkgs_](const model::ModuleID& n, const modhost::Refused& r) { h->refusedHook(n, r); };
  ho.Undeclared = [h = pkgs_](const model::ModuleID& n, const std::vector<std::string>& acts) {
    h->undeclaredHook(n, acts);
  };
  host_ = std::make_unique<modhost::Host>(std::move(ho));
  setInstances(std::move(instances));
}

std::shared_ptr<const std::vector<modhost::Instance>> world::instances() const {
  auto l = mods_.Load();
  if (l) return l;
  // One shared empty list serves each call made before a list is stored, so callers can
  // dereference the result without a test.
  static const auto empty = std::make_shared<const std::vector<modhost::Instance>>();
  return empty;
}

void world::setInstances(std::vector<modhost::Instance> list) {
  // Readers that loaded the earlier list keep it alive through their own pointer and see no change
  // in it.
  mods_.Store(std::make_shared<const std::vector<modhost::Instance>>(std::move(list)));
}

void world::dots(std::vector<ui::ModuleDot>& out) const {
  auto now = clock_.Steady();
  auto list = instances();
  auto refused = pkgs_->refused.Load();
  const data::Freshness& fresh = coal_->Freshness();
  // Written over the list's own elements, so a warm list allocates nothing.
  size_t n = 0;
  for (const auto& m : *list) {
    if (n == out.size()) out.emplace_back();
    ui::ModuleDot& d = out[n++];
    d.Name.assign(m.Name.str());
    // The cast relies on both enumerations giving the same number to the same state; a reordering
    // of either would show wrong dots.
    d.State = static_cast<ui::ModuleState>(fresh.State(m.Name, now));
    d.Off = off_.Has(m.Name.str());
    d.Locked = refused && refused->contains(m.Name.str());
  }
  // Drops leftovers of a longer earlier list: five old dots and three instances leave n at 3 and
  // remove two.
  out.resize(n);
}

std::shared_ptr<const model::Gazetteer> world::places() const { return store_->Places(); }

world::~world() {
  // The host's instances submit into the coalescer: the host goes first.
  host_.reset();
}

bool world::took(model::SnapshotPtr snap, const base::Error& err) {
  // An error here does not end the commit: the snapshot that came with it is still taken up.
  if (err) log_->Warn("world commit skipped items", {{"err", err}});
  if (!snap) return false;
  // Compared before snap_ is replaced. With an equal version the new pointer is kept, but the
  // feeds are skipped and the result is false.
  bool changed = snap->Version() != snap_->Version();
  snap_ = std::move(snap);
  if (!changed) return false;
  layout_->Update(snap_);
  if (fed_) fed_("layout");
  index_->Update(snap_);
  if (fed_) fed_("search-index");
  trails_.Update(snap_, clock_.Now());
  if (fed_) fed_("trails");
  return true;
}

bool world::flush() {
  auto [snap, err] = coal_->Flush();
  return took(std::move(snap), err);
}

bool world::settle() {
  auto [snap, err] = coal_->Settle();
  return took(std::move(snap), err);
}

std::vector<std::shared_ptr<kernel::Service>> world::services() {
  auto lay = layout_;
  auto index = index_;
  auto finder = finder_;
  // The first three tasks share ownership of what they run. The "sources" task holds a bare this,
  // so the world must outlive it.
  std::vector<std::shared_ptr<kernel::Service>> out{
      std::make_shared<runner>("layout", [lay](const base::Context& ctx) { lay->Run(ctx); }),
      std::make_shared<runner>("search-index", [index](const base::Context& ctx) { index->Run(ctx); }),
      std::make_shared<runner>("search", [finder](const base::Context& ctx) { finder->Run(ctx); }),
      host_->Runner(),
      std::make_shared<runner>("sources", [this](const base::Context& ctx) { runSources(ctx); }),
  };
  for (const auto& inst : *instances())
    if (!off_.Has(inst.Name.str())) out.push_back(host_->Service(inst));
  return out;
}

std::vector<moduleRow> world::moduleRows() {
  auto now = clock_.Steady();
  std::vector<moduleRow> rows;
  for (const auto& m : *instances()) {
    const model::ModuleID& id = m.Name;
    data::Health h = coal_->Freshness().Health(id);
    moduleRow r;
    r.name = m.Name.str();
    r.kind = m.Kind;
    r.freshness = data::String(coal_->Freshness().State(id, now));
    // Entity counts come from the snapshot last taken up, while health and freshness are read live
    // from the coalescer.
    r.entities = snap_->SourceLen(id);
    r.note = h.Err ? "error: " + h.Err.Text() : h.Note;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::string world::summary() {
  auto [first, end] = snap_->EventRange();
  model::Groups groups = model::GroupsOf(snap_);
  int64_t grouped = 0;
  snap_->Entities([&](const model::Entity& e) {
    // An entity without a same-as group has no members listed and is not counted.
    if (!groups.Members(e.Ref).empty()) grouped++;
  });
  return app::summary(*snap_, static_cast<int64_t>(end - first), groups.Len(), grouped, moduleRows());
}

base::Error dumpWorld(const base::Context& ctx, world& w, base::Duration d, std::FILE* out) {
  base::Ticker ticks(base::SystemClock(), std::chrono::milliseconds(100));
  // The duration becomes a deadline on a context derived from ctx, so one test in the loop covers
  // both the time limit and an outside cancel.
  auto [timer, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(d.Nanoseconds()));
  while (!timer.Done()) {
    // Receiving with timer lets the wait end at the deadline instead of at the next tick; nothing
    // is committed in that case.
    if (ticks.C().Recv(timer)) {
      w.flush();
      kernel::TrimAboveLimit();
    }
  }
  cancel();
  ticks.Stop();
  // Takes in what was queued after the last tick, which the summary would otherwise lack.
  w.settle();
  std::string text = w.summary();
  return writeAll(out, text, "write summary");
}

base::Error loadBenchWorld(const base::Context& ctx, world& w) {
  return w.coal().SubmitSnapshot(ctx, model::ModuleID("demo"), demo::World(1, 5));
}

}  // namespace vantrel::app
