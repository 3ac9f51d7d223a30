/*
 * Times each lens in motion and at rest, and ends in an error if a frame at rest allocates while
 * rendering. benchLenses waits for the world to settle, picks one busy entity, and then for each
 * lens runs benchOpen, a scrubbed benchLens, calm and a still benchLens. The palette, narration,
 * ripple, control and two-window runs follow and put their figures in the same map, which
 * stillAllocs judges at the end. scrubbing is the frame loop under benchLens and calm. The runs
 * share one app and loop, so what a run changes there, such as the provider or the tick, it puts
 * back through a Defer.
 */
#include "internal/app/bench/bench_lenses.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/alloc_hook.h"
#include "base/defer.h"
#include "base/format.h"
#include "base/utf8.h"
#include "internal/app/app/app.h"
#include "internal/app/app/compare.h"
#include "internal/app/bench/bench.h"
#include "internal/app/loop/loop.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/serve.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/lens/compare/compare.h"
#include "internal/lens/grid/grid.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/provider.h"
#include "internal/lens/topology/pane.h"
#include "internal/layout/layout.h"
#include "internal/scene/camera.h"
#include "internal/search/index.h"

namespace vantrel::app {

namespace {
using steady = std::chrono::steady_clock;
constexpr int64_t kFlight = 1'500'000'000;  // ns
// A frame is slow only above this; one of exactly 16 ms is not.
constexpr int64_t kSlowNs = 16'000'000;
// The pause between two time steps of a moving run. A scrub above zero also turns off allocation
// counting in benchLens.
constexpr base::Duration kScrub = 500 * base::Millisecond;
// The longest a still run lasts, however long the moving runs are.
constexpr base::Duration kStill = 2 * base::Second;
constexpr auto kEmptyAfter = std::chrono::seconds(5);

double millis(base::Duration d) { return static_cast<double>(d.Nanoseconds()) / 1e6; }

base::Duration since(steady::time_point t) { return base::Duration((steady::now() - t).count()); }

// The end is inclusive, so a duration of zero is over at once and gives a run without frames.
bool over(steady::time_point began, base::Duration within) {
  return steady::now() - began >= std::chrono::nanoseconds(within.Nanoseconds());
}

// The view the benchmark times: the focused window's pane.
pane* shown(loop& lp) { return lp.focus ? lp.focus->pane : nullptr; }

// This and version give 0 while there is no world, so a before-and-after comparison then shows no
// change.
uint64_t layoutSteps(app& a) { return a.world ? a.world->layout().Steps() : 0; }
uint64_t version(app& a) { return a.world && a.world->snap() ? a.world->snap()->Version() : 0; }

// The entity offers a metric of the window's series feed.
std::function<bool(const model::Entity&)> offersMetric(app& a) {
  // The window's feed knows its own metrics; without one the app's catalogue stands in.
  std::vector<grid::Metric> cat = a.feed ? a.feed->catalogue() : a.catalogue;
  data::Offers offers = grid::Offering(cat);
  return [cat = std::move(cat), offers = std::move(offers)](const model::Entity& e) {
    return std::any_of(cat.begin(), cat.end(), [&](const grid::Metric& m) { return offers(e, m.Name); });
  };
}

// The entity's latency metric for the canned narration: one naming p95,
// else latency, else the first it offers.
std::string latencyMetric(app& a, const model::EntityRef& ref) {
  const model::Entity* e = a.world && a.world->snap() ? a.world->snap()->Entity(ref) : nullptr;
  std::vector<grid::Metric> cat = a.feed ? a.feed->catalogue() : a.catalogue;
  data::Offers offers = grid::Offering(cat);
  std::vector<std::string> names;
  if (e)
    for (const grid::Metric& m : cat)
      if (offers(*e, m.Name)) names.push_back(m.Name);
  // The words form the outer loop, so a p95 metric late in the catalogue beats a latency one early
  // in it: from latency_p50 and rtt_p95 this picks rtt_p95.
  for (const char* word : {"p95", "latency"})
    for (const std::string& n : names)
      if (n.find(word) != std::string::npos) return n;
  // With no entity, or one that offers nothing, the text still gets a metric name to show.
  return names.empty() ? "latency_p95" : names.front();
}

// The runs below send this to close what they opened.
input::Event escape() {
  input::Event k;
  k.Kind = input::Kind::KeyPress;
  k.Key = input::KeyEsc;
  return k;
}

}  // namespace

// ---- lines ----

uint64_t gcCounter() { return 0; }

// Gives text such as "12.50 ms: tick 0.20, pump 1.30, frame 11.00; a change applied, 2 layout
// steps, 0 gc".
std::string frameCause::String() const {
  std::string s = base::Sprintf("%.2f ms: tick %.2f, pump %.2f, frame %.2f; ", millis(total()), millis(tick),
                                millis(pump), millis(frame));
  if (applied) s += "a change applied, ";
  s += base::Sprintf("%d layout steps, %d gc", steps, gcs);
  return s;
}

// Reuses benchLine for the percentiles and swaps its node count for the lens figures. The zero
// passed as the node count is cut off again and never printed.
std::string lensBenchLine(const std::string& label, double process, double render,
                          const std::vector<base::Duration>& intervals, int64_t most, uint64_t changed, bool counted) {
  std::string timing = benchLine("bench-lenses " + label, intervals, 0);
  // Without intervals benchLine returns an empty text and the search finds nothing; taking the
  // smaller of that result and the size gives an empty cut instead of an out-of-range one.
  timing = timing.substr(0, std::min(timing.find("  up to"), timing.size()));
  // A dash marks a run whose render allocations were not counted, so it cannot be read as a
  // measured zero.
  std::string figure = counted ? base::Sprintf("%.2f", render) : "-";
  if (changed > 0) figure += base::Sprintf(" (+%d on change)", changed);
  return base::Sprintf("%s  up to %d draw commands  allocs/frame %s render, %.2f process\n", timing, most, figure,
                       process);
}

base::Error printLensBench(std::FILE* out, const std::string& label, double process, double render,
                           const std::vector<base::Duration>& intervals, int64_t most, uint64_t changed,
                           bool counted) {
  return writeAll(out, lensBenchLine(label, process, render, intervals, most, changed, counted), "bench-lenses");
}

// Each cause is counted twice, among the slow frames and among all of them, so the reader can tell
// a cause of slowness from something that happens all the time. "1 took a change (of 40)" hardly
// blames changes, while "5 took a change (of 5)" does.
std::string slowText(const std::vector<frameCause>& causes, size_t n) {
  std::vector<const frameCause*> slow;
  int64_t applied = 0, gcs = 0, layout = 0, slowApplied = 0, slowGcs = 0, slowLayout = 0;
  for (const frameCause& c : causes) {
    bool isSlow = c.total().Nanoseconds() > kSlowNs;
    if (isSlow) slow.push_back(&c);
    applied += c.applied;
    // Counts frames in which it happened, not how often it happened in them, so the figures
    // compare with the frame totals.
    gcs += c.gcs > 0;
    layout += c.steps > 0;
    if (!isSlow) continue;
    slowApplied += c.applied;
    slowGcs += c.gcs > 0;
    slowLayout += c.steps > 0;
  }
  if (slow.empty()) return "";
  std::string s = base::Sprintf(
      "  %d of %d frames over %d ms: %d took a change (of %d), %d ran a gc (of %d), %d during layout (of %d)\n",
      slow.size(), causes.size(), kSlowNs / 1'000'000, slowApplied, applied, slowGcs, gcs, slowLayout, layout);
  // A stable sort keeps frames of equal length in the order they were drawn. The pointers refer to
  // the caller's vector, which is not touched meanwhile.
  std::stable_sort(slow.begin(), slow.end(),
                   [](const frameCause* a, const frameCause* b) { return a->total() > b->total(); });
  for (size_t i = 0; i < slow.size() && i < n; i++) s += "  slow " + slow[i]->String() + "\n";
  return s;
}

base::Error printSlow(std::FILE* out, const std::vector<frameCause>& causes, size_t n) {
  std::string s = slowText(causes, n);
  // A run without slow frames writes nothing.
  return s.empty() ? base::Error() : writeAll(out, s, "bench-lenses");
}

// ---- choices ----

std::optional<model::EntityRef> busiest(const model::Snapshot* snap,
                                        const std::function<bool(const model::Entity&)>& keep) {
  if (!snap) return std::nullopt;
  std::optional<model::EntityRef> best;
  // Below any real count, so the first entity kept becomes the best even with no edges. From then
  // on best is set, which the tie test below relies on when it reads it.
  int64_t most = -1;
  snap->Entities([&](const model::Entity& e) {
    // An empty filter keeps every entity.
    if (keep && !keep(e)) return true;
    int64_t edges = 0;
    snap->Out(e.Ref, [&](const model::Edge&) { edges++; return true; });
    snap->In(e.Ref, [&](const model::Edge&) { edges++; return true; });
    // A tie goes to the smaller reference text, so the choice does not depend on the order in
    // which the snapshot lists its entities.
    if (edges > most || (edges == most && e.Ref.str() < best->str())) {
      most = edges;
      best = e.Ref;
    }
    return true;
  });
  return best;
}

// Names all offending runs in one error instead of stopping at the first. Only labels ending in "
// still" count, and anything above zero is too much: 0 for "grid still" passes, while 2.5 for
// "palette still" is reported as "palette still (2.50/frame)".
base::Error stillAllocs(const std::map<std::string, double>& still) {
  std::string named;
  for (const auto& [label, perFrame] : still) {
    if (perFrame <= 0 || !label.ends_with(" still")) continue;
    named += (named.empty() ? "" : ", ") + base::Sprintf("%s (%.2f/frame)", label, perFrame);
  }
  if (named.empty()) return base::Error();
  return base::Errorf("bench-lenses: a steady frame allocates in %s", named);
}

// Shortens a long run and leaves a short one alone: 10 s becomes 2 s, 1 s stays 1 s.
base::Duration stillFor(base::Duration d) { return std::min(d, kStill); }

// At most the first three bytes are typed, so a short name goes in whole.
std::string typedNative(std::string_view native) {
  if (native.size() <= 3) return std::string(native);
  // CutBytes ends a cut text with "…"; the cut itself is what is typed.
  std::string cut = base::CutBytes(native, 3);
  static constexpr std::string_view kEllipsis = "\u2026";
  // The size is in bytes, so the whole three-byte character goes and no broken UTF-8 is left
  // behind.
  if (cut.ends_with(kEllipsis)) cut.resize(cut.size() - kEllipsis.size());
  return cut;
}

// Contains a citation that resolves, one that does not, inline code and a list, so the still run
// draws each of these forms.
std::string cannedNarration(const model::EntityRef& ref, const std::string& metric) {
  return base::Sprintf(
      "[[%s]] has the most connections in view; its 95th-percentile latency (`%s`) has been steady over the "
      "window, and nothing it depends on reports a problem.\n\n"
      "- its neighbours are all live\n"
      "- no events above info in the last hour\n\n"
      "[[%s/missing]] is cited but not in the world, so it shows as unknown.",
      ref.str(), metric, ref.str());
}

// Gives 40 events at the first call, then 12 whenever the pause set by burst is over, and 0 in
// between.
int64_t rippleSender::due(steady::time_point now) const {
  if (!started) return 40;
  return now >= next ? 12 : 0;
}

// Adds only the events that were accepted. The next burst is timed from this one, so a late frame
// delays the rhythm and is not made up for by extra bursts.
void rippleSender::burst(int64_t accepted, steady::time_point now) {
  started = true;
  sent += accepted;
  next = now + std::chrono::milliseconds(100);
}

// Spreads n events over the entities in turn, numbered from first: with 5 entities, events 40 to
// 44 go to entities 0 to 4 and event 45 to entity 0 again. The caller moves first on between
// bursts so that IDs advance. Returns how many were accepted.
int64_t sendBenchEvents(const base::Context& ctx, app& a, const std::vector<model::EntityRef>& entities,
                        int64_t first, int64_t n) {
  if (!a.world || entities.empty()) return 0;
  // Submit takes the changes of one module at a time, so the events are gathered by instance
  // first.
  std::map<std::string, model::ChangeSet> sets;
  model::TimePoint at(std::chrono::duration_cast<std::chrono::nanoseconds>(a.now().time_since_epoch()));
  for (int64_t i = first; i < first + n; i++) {
    const model::EntityRef& ref = entities[static_cast<size_t>(i) % entities.size()];
    model::Event e;
    e.ID = "bench-ripple-" + std::to_string(i);
    e.Entity = ref;
    e.At = at;
    e.Severity = i % 2 == 0 ? model::Severity::Warn : model::Severity::Error;
    e.Source = model::ModuleID(ref.Instance());
    sets[ref.Instance()].Events.push_back(std::move(e));
  }
  int64_t accepted = 0;
  for (auto& [instance, cs] : sets) {
    // Counted before the set is moved into Submit, after which its size no longer tells anything.
    auto k = static_cast<int64_t>(cs.Events.size());
    if (!a.world->coal().Submit(ctx, model::ModuleID(instance), std::move(cs))) accepted += k;
  }
  return accepted;
}

// Lists up to 64 entities whose screen position lies within the pane, edges included, in node
// order. Entities without a position are passed over, and a pane without a topology gives an empty
// list.
std::vector<model::EntityRef> inView(app& a) {
  std::vector<model::EntityRef> out;
  pane& p = a.current();
  if (!p.topo) return out;
  for (const model::EntityRef& ref : p.topo->Topology().Nodes().Refs) {
    auto at = p.topo->ScreenOf(ref);
    if (!at || at->X < 0 || at->Y < 0 || at->X > p.w || at->Y > p.h) continue;
    out.push_back(ref);
    if (out.size() == 64) break;
  }
  return out;
}

// Compare needs an entity to work on, so it is opened through compareOn; the other lenses need
// just a switch.
base::Error benchOpen(app& a, const std::string& lens, const model::EntityRef& entity) {
  if (lens == "compare") {
    // The comparison on the entity alone over the window just before.
    compareOn(a, entity, {}, {});
    pane& p = a.current();
    // compareOn's result is not checked here, so the lens now showing tells whether it opened, and
    // the pane's note gives the reason if not.
    if (p.lensName() != "compare") return base::Errorf("bench-lenses: compare did not open: %s", p.note);
    // The sides' series, as the window's ticks would bring them (bounded).
    for (auto end = steady::now() + std::chrono::seconds(10);
         p.cmp && !(p.cmp->Have(0) && p.cmp->Have(1)) && steady::now() < end;) {
      (void)a.pollSeries();
      // Blocks without drawing frames. Reaching the ten-second limit is not an error: the run then
      // goes on with the series it has.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  return a.switchTo(lens);
}

// ---- runs ----

base::Error settle(const base::Context& ctx, loop& lp) {
  app& a = lp.application();
  if (!a.world) return base::New("bench-lenses: no world");
  world& w = *a.world;
  // The snapshot version serves as the sign of change; each new one restarts the one-second wait
  // below.
  uint64_t seen = version(a);
  auto began = steady::now();
  auto changedAt = began;
  while (!ctx.Done() && !a.quit) {
    a.syncWhy();
    if (uint64_t v = version(a); v != seen) {
      seen = v;
      changedAt = steady::now();
    }
    // A world that stays empty once every module reported is settled too,
    // after a while, so that it ends in a failure instead of waiting for ever.
    bool some = w.snap()->Len() > 0 || steady::now() - began > kEmptyAfter;
    // Four things must hold together: no module still to report, a world with entities or one
    // given up on as empty, an idle layout, and over a second without a new version.
    if (waitingModules(w).empty() && some && w.layout().Idle() && steady::now() - changedAt > std::chrono::seconds(1))
      return base::Error();
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.frame(cause::World)) return err;
  }
  // Being cut short also returns success, so the caller has to look at the context and the quit
  // flag itself.
  return base::Error();
}

base::Error calm(const base::Context& ctx, loop& lp) {
  app& a = lp.application();
  auto began = steady::now();
  // An open palette has settled once the index has caught up with the world
  // as it is now and the finder has answered from it: an answer that comes
  // later rebuilds the rows in the middle of the run that follows.
  const uint64_t now = version(a);
  auto answered = [&a, now] {
    if (!a.hooks->paletteOpen()) return true;
    if (a.hooks->paletteSearching()) return false;
    if (!a.world) return true;
    auto g = a.world->index().Current();
    return g && g->Version() >= now;
  };
  // Five seconds at most: a view that never comes to rest is measured as it is.
  while (!ctx.Done() && !a.quit && !over(began, 5 * base::Second)) {
    pane* p = shown(lp);
    if (!p) break;
    if (p->cam->Settled() && p->stage->Settled() && (!a.world || a.world->layout().Idle()) && answered()) break;
    lp.pump(*lp.win, base::Duration());
    if (base::Error err = lp.frame(cause::Animation)) return err;
  }
  // A quarter of a second of frames whose figures are thrown away, so that work done in the first
  // frames after settling falls outside the run that follows.
  auto r = scrubbing(ctx, lp, 250 * base::Millisecond, base::Duration(), {});
  return r ? base::Error() : r.error();
}

// Draws frames until the time is up and records for each one its length, its causes and the
// process's allocations on this thread. A scrub of zero leaves the time window alone, and an empty
// path leaves the camera alone. A run that is cut short returns the frames it has.
base::Result<lensRun> scrubbing(const base::Context& ctx, loop& lp, base::Duration within, base::Duration scrub,
                                const std::vector<scene::Place>& path) {
  app& a = lp.application();
  lensRun run;
  // Reserved ahead so that recording does not reallocate during the first 4096 frames.
  run.intervals.reserve(4096);
  run.causes.reserve(4096);
  auto began = steady::now();
  auto last = began;
  auto nextScrub = began + std::chrono::nanoseconds(scrub.Nanoseconds());
  bool back = true;
  // Forward never makes a window live again, so a scrubbed run puts back the
  // window it found: the next run starts from the view as it settled.
  timewin::Window found = a.win;
  base::Defer restored([&a, found, scrub] {
    if (scrub > base::Duration()) a.win = found;
  });
  while (!ctx.Done() && !a.quit && !over(began, within)) {
    pane* p = shown(lp);
    if (!p) break;
    // Read before the frame's work; the differences taken after it tell what happened within this
    // frame.
    uint64_t ver = version(a), steps = layoutSteps(a), gcs = gcCounter();
    uint64_t allocs = base::AllocsOnThread();
    if (scrub > base::Duration() && steady::now() >= nextScrub) {
      (void)a.runCommand(back ? "time.back" : "time.forward", {});
      back = !back;
      // Counted from after the command, so a slow one does not make the next follow at once.
      nextScrub = steady::now() + std::chrono::nanoseconds(scrub.Nanoseconds());
    }
    // The stop is picked by the number of frames drawn so far, not by flights: with three stops, a
    // camera that settles after 181 frames goes to stop 181 % 3 = 1.
    if (!path.empty() && p->cam->Settled()) p->cam->FlyTo(path[run.intervals.size() % path.size()], kFlight);
    if (lp.tick) lp.tick();
    auto ticked = steady::now();
    lp.pump(*lp.win, base::Duration());
    auto pumped = steady::now();
    if (base::Error err = lp.frame(cause::Animation)) return base::Fail(err);
    auto end = steady::now();
    // Read before the records are stored, so storing them is not charged to the frame.
    run.process += base::AllocsOnThread() - allocs;
    run.intervals.push_back(base::Duration((end - last).count()));
    frameCause c;
    // The three parts share their end points and add up to the interval. With the last frame
    // ending at 0, the tick at 0.2, the pump at 1.5 and the frame at 12.5 ms, they are 0.2, 1.3
    // and 11.0 ms.
    c.tick = base::Duration((ticked - last).count());
    c.pump = base::Duration((pumped - ticked).count());
    c.frame = base::Duration((end - pumped).count());
    c.applied = version(a) != ver;
    c.steps = layoutSteps(a) - steps;
    c.gcs = gcCounter() - gcs;
    run.causes.push_back(c);
    last = end;
    // The focus is tested again because pumping and drawing came after the check at the top of the
    // loop.
    if (lp.focus) run.most = std::max(run.most, static_cast<int64_t>(lp.focus->list.Len()));
  }
  return run;
}

// Runs scrubbing, prints the timing line, up to five allocation sites and the three slowest
// frames, and returns the render allocations per frame. Only a run without scrubbing counts them;
// a scrubbed one prints a dash.
base::Result<double> benchLens(const base::Context& ctx, loop& lp, std::FILE* out, const std::string& label,
                               base::Duration within, base::Duration scrub, const std::vector<scene::Place>& path) {
  lensRun run;
  if (scrub > base::Duration()) {
    auto r = scrubbing(ctx, lp, within, scrub, path);
    if (!r) return base::Fail(r.error());
    run = std::move(*r);
  } else {
    // The callback returns nothing, so a failure is carried out of it in this variable.
    base::Error failed;
    pathSites sites = allocsThrough([&] {
      auto r = scrubbing(ctx, lp, within, scrub, path);
      if (r) run = std::move(*r);
      else failed = r.error();
    });
    if (failed) return base::Fail(failed);
    run.changed = sites[0].total();
    // The total has to be read before the next line moves the sites away.
    run.allocs = sites[1].total();
    run.render = std::move(sites[1]);
    run.counted = true;
  }
  // A run cut short before its first frame divides by one instead of by zero.
  double frames = run.intervals.empty() ? 1.0 : static_cast<double>(run.intervals.size());
  double render = static_cast<double>(run.allocs) / frames;
  if (base::Error err = printLensBench(out, label, static_cast<double>(run.process) / frames, render, run.intervals,
                                       run.most, run.changed, run.counted))
    return base::Fail(err);
  for (const std::string& site : run.render.top(5))
    if (base::Error err = writeAll(out, base::Sprintf("  allocates at %s\n", site), "bench-lenses"))
      return base::Fail(err);
  if (base::Error err = printSlow(out, run.causes, 3)) return base::Fail(err);
  return render;
}

// Opens the palette over the topology, types the start of the entity's name, and measures only
// after calm has seen the finder answer.
base::Result<double> benchPalette(const base::Context& ctx, loop& lp, std::FILE* out, const model::EntityRef& focus) {
  app& a = lp.application();
  if (base::Error err = a.switchTo("topology")) return base::Fail(err);
  (void)a.runCommand("palette.open", {});
  // Set up before anything can fail, so the palette closes on every way out from here.
  base::Defer closing([&a] { a.handle(escape()); });
  input::Event typed;
  typed.Kind = input::Kind::TextInput;
  typed.Text = typedNative(focus.Native());
  if (lp.focus) typed.Window = lp.focus->surf->ID();
  a.handle(typed);
  if (base::Error err = calm(ctx, lp)) return base::Fail(err);
  return benchLens(ctx, lp, out, "palette still", kStill, base::Duration(), {});
}

namespace {

// Answers every chat at once with the text: streaming only, a closed queue
// holding the text, its usage and the end.
class cannedProvider : public nl::Provider {
 public:
  explicit cannedProvider(std::string text) : text_(std::move(text)) {}
  nl::Caps Caps() const override { return {false, true, false}; }
  nl::Events Chat(const base::Context&, const nl::Request&) override {
    // There is room for exactly the three events below, so none of the sends finds the queue full
    // although nobody reads yet.
    auto q = std::make_shared<base::Chan<nl::Event>>(3);
    (void)q->TrySend(nl::Event::OfText(text_));
    nl::Event usage;
    usage.Kind = nl::EventKind::Usage;
    // The second figure follows the text's length, a quarter of its bytes: 400 bytes give 100.
    usage.Usage = {2400, static_cast<int64_t>(text_.size()) / 4, 0, 0};
    (void)q->TrySend(std::move(usage));
    nl::Event done;
    done.Kind = nl::EventKind::Done;
    (void)q->TrySend(std::move(done));
    q->Close();
    // The thread is an empty one, since everything has been queued by now and there is nothing
    // left to produce.
    return nl::Events(std::move(q), std::jthread());
  }

 private:
  std::string text_;
};

}  // namespace

base::Result<double> benchNarration(const base::Context& ctx, loop& lp, std::FILE* out,
                                    const model::EntityRef& focus) {
  app& a = lp.application();
  if (base::Error err = a.switchTo("topology")) return base::Fail(err);
  // The assistant answers from the canned text; its own provider comes back.
  std::shared_ptr<nl::Provider> own = a.nl->provider;
  a.nl->useProvider(std::make_shared<cannedProvider>(cannedNarration(focus, latencyMetric(a, focus))));
  // Set up before the question is asked, so a failure also brings the provider back. Escape goes
  // first, while the canned provider is still in place.
  base::Defer kept([&a, own] {
    a.handle(escape());
    a.nl->useProvider(own);
  });
  if (base::Error err = a.nl->ask("what is the busiest entity doing?")) return base::Fail(err);
  // The frames keep running while the answer is taken in; the still run must not start until the
  // asking is over.
  while (!ctx.Done() && a.hooks->asking()) {
    if (base::Error err = lp.frame(cause::Animation)) return base::Fail(err);
    a.syncWhy();
  }
  if (base::Error err = calm(ctx, lp)) return base::Fail(err);
  return benchLens(ctx, lp, out, "narration still", kStill, base::Duration(), {});
}

// Measures a view that does not move while events keep arriving through the loop's tick.
base::Result<double> benchRipples(const base::Context& ctx, loop& lp, std::FILE* out) {
  app& a = lp.application();
  if (base::Error err = a.switchTo("topology")) return base::Fail(err);
  if (base::Error err = calm(ctx, lp)) return base::Fail(err);
  if (ctx.Done() || a.quit) return 0.0;
  // Listed after calm, when the camera has come to rest, so the positions hold for the run.
  std::vector<model::EntityRef> ents = inView(a);
  if (ents.empty()) return base::Fail(base::New("bench-lenses: no entities in view to ripple"));
  rippleSender sender;
  // Called once a frame from scrubbing. It refers to locals of this function, so it must not
  // outlive them.
  lp.tick = [&] {
    auto now = steady::now();
    int64_t n = sender.due(now);
    if (n == 0) return;
    // sent is read for the event numbers before burst adds to it: after a first burst of 40
    // accepted events the next one starts at number 40.
    sender.burst(sendBenchEvents(ctx, a, ents, sender.sent, n), now);
    a.syncWhy();
  };
  // Declared after the sender and the entity list, so it is destroyed before them and the tick
  // never sees them gone.
  base::Defer cleared([&lp] { lp.tick = nullptr; });
  // Half a second whose figures are dropped: the opening burst of 40 falls here, and the counted
  // run starts with ripples already under way at the regular rate.
  if (auto r = scrubbing(ctx, lp, 500 * base::Millisecond, base::Duration(), {}); !r) return base::Fail(r.error());
  return benchLens(ctx, lp, out, "ripples still", kStill, base::Duration(), {});
}

base::Error benchLenses(const base::Context& ctx, loop& lp, std::FILE* out, base::Duration within) {
  app& a = lp.application();
  // The pointer has left every window, and pointer and touch input are
  // ignored from here on.
  for (const auto& w : lp.wins) {
    input::Event left;
    left.Kind = input::Kind::PointerLeave;
    left.Window = w->surf->ID();
    a.use(w->pane);
    a.handle(left);
  }
  // The loop above made each pane current in turn; this goes back to the focused window.
  lp.useFocus();
  lp.still = true;
  auto began = steady::now();
  if (base::Error err = settle(ctx, lp)) return err;
  if (ctx.Done() || a.quit) return base::Error();
  // Restricted to entities that offer a metric, so that the lenses which draw series have
  // something to show.
  auto focus = busiest(a.world->snap().get(), offersMetric(a));
  if (!focus) return base::New("bench-lenses: the configured modules gave no entities");
  if (base::Error err = writeAll(out,
                                 base::Sprintf("bench-lenses: %d entities settled in %s; focus %s\n",
                                               a.world->snap()->Len(), ms(since(began)), focus->str()),
                                 "bench-lenses"))
    return err;
  a.overlay = true;
  a.focusOn(*focus);

  std::map<std::string, double> still;
  // Asked after each run, because a cut-short run returns success with partial figures; leaving
  // early keeps those from reaching stillAllocs.
  auto done = [&] { return ctx.Done() || a.quit; };
  for (const char* name : kLensNames) {
    if (base::Error err = benchOpen(a, name, *focus)) return err;
    std::vector<scene::Place> path;
    pane* p = shown(lp);
    if (std::string_view(name) == "topology" && p && p->topo)
      path = overview(p->topo->Topology().Nodes(), p->w, p->h);
    // Only success matters here: the moving run's figures are printed, while the map takes those
    // of the still run.
    if (auto r = benchLens(ctx, lp, out, name, within, kScrub, path); !r) return r.error();
    if (base::Error err = calm(ctx, lp)) return err;
    std::string label = std::string(name) + " still";
    auto r = benchLens(ctx, lp, out, label, kStill, base::Duration(), {});
    if (!r) return r.error();
    still[label] = *r;
    if (done()) return base::Error();
  }
  // The run is an argument, so it has finished before this body starts; a failed one leaves no
  // entry in the map.
  auto put = [&](const char* label, base::Result<double> r) -> base::Error {
    if (!r) return r.error();
    still[label] = *r;
    return base::Error();
  };
  if (base::Error err = put("palette still", benchPalette(ctx, lp, out, *focus))) return err;
  if (done()) return base::Error();
  if (base::Error err = put("narration still", benchNarration(ctx, lp, out, *focus))) return err;
  if (done()) return base::Error();
  if (base::Error err = put("ripples still", benchRipples(ctx, lp, out))) return err;
  if (done()) return base::Error();
  if (base::Error err = put("control idle still", benchControl(ctx, lp, out, *focus, within))) return err;
  if (done()) return base::Error();
  if (base::Error err = put("two windows still", benchFollow(ctx, lp, out, within))) return err;
  if (done()) return base::Error();
  // Comes last, so all the runs have printed their lines before an allocation turns the result
  // into a failure.
  return stillAllocs(still);
}

}  // namespace vantrel::app
