// The overlay chrome of one window through the real text system, warm.
// BM_OverlayFrame: the drawer alone with lens bar, hint bar, frame-time
// overlay with 240 intervals, a live time bar with 10,000 event times, a
// status strip with action, news, 12 module dots, chips and version, a peek
// card and a tour card. BM_WindowChrome: the application's chrome of a
// window, its records refilled from a world of 12 sources and 10,000 events,
// with the frame-time overlay and the tour on. allocs is heap allocations
// per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/testing/alloc_counter.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace ui = vantrel::ui;
namespace base = vantrel::base;

namespace {

// Two frames to warm up, then one per iteration, with the list's length and
// the allocations per frame.
template <typename F>
void warmFrames(benchmark::State& state, F& frame, const vantrel::draw::List& l) {
  frame();
  frame();
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    frame();
    allocated += allocs.Count();
    benchmark::DoNotOptimize(l.Commands().data());
  }
  state.counters["commands"] = double(l.Len());
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}

void BM_OverlayFrame(benchmark::State& state) {
  auto sys = vantrel::text::System::New();
  if (!sys) {
    state.SkipWithError(sys.error().Text().c_str());
    return;
  }
  const vantrel::theme::Theme th = vantrel::theme::Default();
  ui::UI u(**sys, th);
  ui::Hints hints;
  hints.Command = [](std::string_view w) { return w == "view.home"; };
  hints.Key = [](std::string_view w) { return w == "Ctrl+K"; };
  u.SetHints(&hints);

  ui::LensBar bar;
  for (const char* n : {"Topology", "Timeline", "Grid", "Stream", "Detail", "Treemap", "Flow", "Geo"})
    bar.Entries.push_back({std::to_string(bar.Entries.size() + 1), n, false});
  const std::vector<ui::Hint> hintBar = {{"h j k l", "pan"}, {"+ -", "zoom"}, {"0", "home"}};
  ui::FrameStats stats;
  for (int i = 0; i < 240; i++) stats.Add(base::Duration(int64_t(3000000 + (i * 7919) % 20000000)));

  ui::TimeBar tb;
  tb.To = ui::TimeBar{}.From + std::chrono::hours(24 * 365 * 56);
  tb.From = tb.To - std::chrono::hours(1);
  tb.Span = base::Hour;
  tb.Live = true;
  for (int i = 0; i < 10000; i++) tb.Events.push_back(tb.From + std::chrono::milliseconds(int64_t(i) * 360));

  ui::Status st;
  st.Left = "1,204 entities";
  st.Right = "press Ctrl+K for commands, >view.home";
  st.Action = "restarting api";
  st.ActionLevel = vantrel::model::StatusLevel::Warn;
  st.News = "2 new alerts";
  st.NewsLevel = vantrel::model::StatusLevel::Crit;
  st.Version = "v0.4.1";
  for (int i = 0; i < 12; i++)
    st.Modules.push_back({"mod" + std::to_string(i), ui::ModuleState(i % 4), i == 5});
  ui::Peek peek;
  peek.Title = "api-7";
  peek.Status = "warn";
  peek.Rows = {{"kind", "service"}, {"cpu", "41 %"}};
  const ui::TourCard card{"Moving around",
                          {{"drag", "pan"}, {"wheel", "zoom"}, {"h j k l", "pan by a step"}, {"0", "go home"}},
                          "1 of 5 \xC2\xB7 try a key, or Enter for the next \xC2\xB7 Esc ends the tour",
                          {640, 42},
                          true,
                          0.5f,
                          false};

  vantrel::draw::List l;
  auto frame = [&] {
    l.Reset();
    u.SetScale(1);
    u.Begin(l, 1280, 800);
    u.DrawLensBar(bar, 0);
    u.HintBar(hintBar);
    u.FrameOverlay(stats, base::Duration(8333333), "input 3/s");
    u.DrawTimeBar(tb);
    u.StatusStrip(st);
    u.PeekCard(peek, {900, 300});
    u.DrawTourCard(card);
  };
  warmFrames(state, frame, l);
}
BENCHMARK(BM_OverlayFrame)->Unit(benchmark::kMicrosecond);

void BM_WindowChrome(benchmark::State& state) {
  std::vector<std::string> names = {"demo"};
  for (int i = 1; i < 12; i++) names.push_back("source-" + std::to_string(i));
  vantrel::app::twelveWorld tw(names);
  vantrel::app::shellRig r(1, 1280, 800, true);
  if (!r.real) return state.SkipWithError("no text system");
  r.surf(0).dumps = false;
  vantrel::app::app& a = r.a();
  a.world = tw.w.get();
  vantrel::model::ChangeSet cs;
  const auto now = a.now();
  for (int i = 0; i < 10000; i++) {
    vantrel::model::Event e;
    e.ID = "e" + std::to_string(i);
    e.At = vantrel::model::TimePoint(now - std::chrono::milliseconds(int64_t(i) * 90));
    e.Kind = "note";
    e.Message = "changed";
    e.Source = vantrel::model::ModuleID("demo");
    cs.Events.push_back(std::move(e));
  }
  if (tw.w->coal().Submit(vantrel::base::Background(), vantrel::model::ModuleID("demo"), std::move(cs)))
    return state.SkipWithError("events not taken");
  a.overlay = true;
  a.startTour();
  for (int i = 0; i < 4; i++) {
    r.clock.Advance(std::chrono::milliseconds(10));
    if (r.lp->pass(i == 0)) return state.SkipWithError("pass failed");
  }
  if (a.strip.Modules.size() != 12) return state.SkipWithError("not 12 dots");
  vantrel::draw::List l;
  auto frame = [&] {
    l.Reset();
    a.drawChrome(l, 1);
  };
  warmFrames(state, frame, l);
  int64_t events = 0;
  if (const auto& w = a.current().view.World) w->Events([&](const vantrel::model::Event&) { events++; });
  state.counters["events"] = double(events);
}
BENCHMARK(BM_WindowChrome)->Unit(benchmark::kMicrosecond);

}  // namespace
