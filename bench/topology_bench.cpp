#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/frames.h"
#include "internal/demo/world.h"
#include "internal/draw/list.h"
#include "internal/layout/layout.h"
#include "internal/lens/topology/topology.h"
#include "internal/render/sdlgpu/frame.h"
#include "internal/scene/camera.h"
#include "internal/text/fake_source.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/store.h"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;

// The demo world at a scale, laid out until settled or for at most 60 s.
struct placed {
  model::SnapshotPtr world;
  layout::PlacementPtr placement;
};

placed layOut(int scale, model::Store& store) {
  auto [snap, err] = store.Apply(demo::World(1, scale));
  if (err) return {};
  auto svc = layout::NewService(layout::ByGroup);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, c = ctx] { svc->Run(c); });
  svc->Update(snap);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  layout::PlacementPtr p;
  while (std::chrono::steady_clock::now() < deadline) {
    p = svc->Placement();
    if (p && p->Settled && svc->Idle()) break;
    std::this_thread::sleep_for(10ms);
  }
  p = svc->Placement();
  cancel();
  run.join();
  return {snap, p};
}

placed layOut(int scale) {
  model::Store store;
  return layOut(scale, store);
}

using bench::timeFrames;

// The box around every node.
scene::Box bounds(const scene::Nodes& nodes) {
  scene::Box all = nodes.Box(0);
  for (size_t i = 1; i < nodes.Len(); i++) all = all.Union(nodes.Box(i));
  return all;
}

// One frame: Update, Step and Draw into a cleared list, then frame building
// of that list to the GPU's shape and glyph instance bytes and batches
// (1920 × 1080 pixels at scale 1), every node in view at the nodes band,
// with a focus set, links in mode all and 32 ripples that outlast the run.
// p99_ms is the 99th percentile frame time; allocs the heap allocations
// per frame once warm.
void BM_TopologyFrame(benchmark::State& state) {
  const int scale = state.range(0) == 10000 ? 6 : 53;
  model::Store store;
  placed w = layOut(scale, store);
  if (!w.world || !w.placement) {
    state.SkipWithError("no placement");
    return;
  }
  theme::Theme th = theme::Default();
  th.Motion.Slow = base::Duration(3600LL * 1000000000LL);
  scene::Camera cam = scene::NewCamera({});
  cam.SetViewport(1920, 1080);
  topology::Lens lens;
  lens.SetCamera(&cam);
  lens.SetBlobsBelow(0);
  lens.SetLinks(2);
  lens.SetClock([] { return int64_t(0); });
  model::Groups groups = model::GroupsOf(w.world);
  lens.Update(w.world, w.placement, groups);
  {
    model::ChangeSet cs;
    size_t k = 0;
    w.world->Entities([&](const model::Entity& e) {
      model::Event ev;
      ev.ID = "ripple-" + std::to_string(k);
      ev.Entity = e.Ref;
      ev.At = model::TimePoint(std::chrono::seconds(1));
      ev.Severity = model::Severity::Error;
      ev.Kind = "bench";
      ev.Source = e.Source;
      cs.Events.push_back(std::move(ev));
      return ++k < 32;
    });
    auto [next, err] = store.Apply(std::move(cs));
    if (err) {
      state.SkipWithError("events");
      return;
    }
    w.world = next;
    groups = model::GroupsOf(w.world);
    lens.Update(w.world, w.placement, groups);
  }
  const scene::Nodes& nodes = lens.Nodes();
  if (nodes.Len() == 0) {
    state.SkipWithError("no nodes");
    return;
  }
  scene::Box all = bounds(nodes);
  double zoom = std::min(1920 / (all.MaxX - all.MinX), 1080 / (all.MaxY - all.MinY));
  cam.JumpTo({{(all.MinX + all.MaxX) / 2, (all.MinY + all.MaxY) / 2}, std::min(std::log(zoom), 0.2)});
  lens.SetFocus(nodes.Refs[nodes.Len() / 2], std::vector<model::EntityRef>{nodes.Refs[0]});
  draw::List list;
  text::FakeSource glyphs;
  sdlgpu::frame built;
  bool failed = false;
  const base::Duration dt(16000000);
  auto frame = [&] {
    lens.Update(w.world, w.placement, groups);
    lens.Step(dt, th);
    list.Reset();
    lens.Draw(list, th);
    if (built.build(list, glyphs, 1920, 1080, 1)) failed = true;
  };
  for (int i = 0; i < 3; i++) frame();

  timeFrames(state, frame);
  if (failed) {
    state.SkipWithError("frame building failed");
    return;
  }
  state.counters["allocs"] = state.counters["allocs_per_frame"];
  state.counters["instances"] = static_cast<double>(built.shapes.size() + built.glyphs.size());
  state.counters["ripples"] = lens.rippling().n;
  state.counters["visible"] = static_cast<double>(lens.Visible());
  state.counters["commands"] = static_cast<double>(list.Len());
  state.counters["entities"] = static_cast<double>(w.world->Len());
}
BENCHMARK(BM_TopologyFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

// A laid-out demo world, a cold text system and a lens over a 1920 × 1080
// camera.
struct textRig {
  placed w;
  base::Result<std::unique_ptr<text::System>> sys = text::System::New();
  theme::Theme th = theme::Default();
  scene::Camera cam = scene::NewCamera({});
  topology::Lens lens;

  explicit textRig(int scale) : w(layOut(scale)) {
    cam.SetViewport(1920, 1080);
    lens.SetCamera(&cam);
    if (sys) lens.SetText(sys->get());
  }
  bool ok(benchmark::State& state) {
    if (w.world && w.placement && sys) return true;
    state.SkipWithError("no placement or text system");
    return false;
  }
};

// Band 2 over about 600 visible nodes of the 10,000 world: a cold text
// cache fills under the shaping budget, then settled frames are timed.
void BM_TopologyLabels(benchmark::State& state) {
  textRig r(6);
  if (!r.ok(state)) return;
  placed& w = r.w;
  theme::Theme& th = r.th;
  scene::Camera& cam = r.cam;
  topology::Lens& lens = r.lens;
  const float vw = 1920;
  lens.SetReduceMotion(true);
  model::Groups groups = model::GroupsOf(w.world);
  lens.Update(w.world, w.placement, groups);
  const scene::Nodes& nodes = lens.Nodes();
  if (nodes.Len() == 0) {
    state.SkipWithError("no nodes");
    return;
  }
  // The densest spot: around the node nearest the middle of the world,
  // zoomed out within the labels band until about 600 nodes show.
  scene::Box all = bounds(nodes);
  std::vector<model::EntityRef> mid;
  lens.Nearest({(all.MinX + all.MaxX) / 2, (all.MinY + all.MaxY) / 2}, mid, 1);
  const scene::Vec c = lens.PosOf(mid[0]).first;
  draw::List list;
  const base::Duration dt(16000000);
  auto frame = [&] {
    lens.Step(dt, th);
    list.Reset();
    lens.Draw(list, th);
  };
  double lz = 0.3;
  cam.JumpTo({c, lz});
  frame();
  while (lens.Visible() < 600 && cam.Viewport().first * 4 > vw && lz < 3) {
    cam.SetViewport(cam.Viewport().first * 0.9f, cam.Viewport().second * 0.9f);
    frame();
  }
  int shapesMax = lens.shapings(), frames = 1;
  while (lens.pending() && frames < 1000) {
    frame();
    shapesMax = std::max(shapesMax, lens.shapings());
    frames++;
  }
  timeFrames(state, frame);
  state.counters["band"] = lens.Band();
  state.counters["visible"] = static_cast<double>(lens.Visible());
  state.counters["labels"] = static_cast<double>(lens.placed().size());
  state.counters["shapes_max"] = shapesMax;
  state.counters["frames_to_settle"] = frames;
}
BENCHMARK(BM_TopologyLabels)->Unit(benchmark::kMillisecond)->Iterations(200);

// The 100,000 world framed whole in the far band: region discs and cell
// blobs, every node counted in a drawn disc.
void BM_TopologyFar(benchmark::State& state) {
  textRig r(53);
  if (!r.ok(state)) return;
  placed& w = r.w;
  theme::Theme& th = r.th;
  scene::Camera& cam = r.cam;
  topology::Lens& lens = r.lens;
  lens.SetBlobsBelow(0.03);
  lens.SetReduceMotion(true);
  model::Groups groups = model::GroupsOf(w.world);
  lens.Update(w.world, w.placement, groups);
  const scene::Nodes& nodes = lens.Nodes();
  auto [place, ok] = lens.FitPlace(nullptr);
  if (nodes.Len() == 0 || !ok) {
    state.SkipWithError("no nodes");
    return;
  }
  cam.JumpTo({place.Center, std::min(place.LogZoom, std::log(0.02))});
  draw::List list;
  const base::Duration dt(16000000);
  auto frame = [&] {
    lens.Update(w.world, w.placement, groups);
    lens.Step(dt, th);
    list.Reset();
    lens.Draw(list, th);
  };
  for (int i = 0; i < 200 && (i < 3 || !lens.Settled()); i++) frame();
  timeFrames(state, frame);
  int64_t aggregated = 0, regions = 0;
  for (const topology::farDisc& d : lens.discs()) {
    if (d.region >= 0) {
      aggregated += lens.regionList()[static_cast<size_t>(d.region)].n;
      regions++;
    } else {
      aggregated += lens.bins()[static_cast<size_t>(d.bin)].n;
    }
  }
  state.counters["band"] = lens.Band();
  state.counters["nodes"] = static_cast<double>(nodes.Len());
  state.counters["aggregated"] = static_cast<double>(aggregated);
  state.counters["region_discs"] = static_cast<double>(regions);
  state.counters["discs"] = static_cast<double>(lens.discs().size());
}
BENCHMARK(BM_TopologyFar)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
