// Warm frames of the side panels, which must not allocate: the actions
// panel's confirm step (six parameters, through the panel's model), the
// sources panel (forty sources, two with their declaration rows) and the
// info panel (20 wrapped rows).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/measured.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/actions/panel.h"
#include "internal/ui/sources/sources.h"
#include "internal/ui/ui.h"

namespace {

using namespace vantrel;

// Prepares the state of one panel per benchmark and redraws it through warmFrames, which owns the
// theme, the UI and the draw list. Set-up such as proposing an action or filling rows happens
// once, before the first frame. warmFrames wraps the panel's callback in a complete frame, draws
// it once and hands it to bench::measured. The text system is built on first use and shared by the
// benchmarks here.
text::System& sys() {
  static std::unique_ptr<text::System> s = std::move(*text::System::New());
  return *s;
}

// Draws f on a warm drawer, counting the allocations of each frame.
template <typename F>
void warmFrames(benchmark::State& state, F draw) {
  const theme::Theme th = theme::Default();
  ui::UI u(sys(), th);
  draw::List l;
  auto frame = [&] {
    // Emptying the same list for each frame keeps a frame's size constant however many are run.
    l.Reset();
    u.Begin(l, 1280, 800);
    draw(u);
  };
  frame();
  vantrel::bench::measured(state, frame);
}

void BM_ConfirmFrame(benchmark::State& state) {
  module::Action a{"scale", "Scale", "sets the number of replicas and how long the change holds", {"k8s/deployment"}, {}};
  a.Params = {module::IntParam("replicas", "Replicas", 0, 100),
              module::DurationParam("for", "For", base::Minute, 24 * base::Hour).WithDefault("1h"),
              module::IntParam("surge", "Surge", 0, 10),
              module::DurationParam("grace", "Grace period", base::Second, base::Hour),
              module::IntParam("budget", "Disruption budget", 0, 5)};
  // The sixth parameter, set field by field: a choice between two values beside the integers and
  // durations.
  module::Param mode;
  mode.Name = "mode";
  mode.Title = "Mode";
  mode.Type = module::ParamChoice;
  mode.Choices = {"rolling", "recreate"};
  a.Params.push_back(mode);
  actions::Panel p;
  auto ref = *model::NewEntityRef("kube", "k8s/deployment", "shop/api");
  (void)p.Propose(ref, "api", {{"replicas", "3"}}, "model", {model::ModuleID("kube"), a}, {});
  // ConfirmView is called inside the frame, so building the view counts towards the frame's time
  // and allocations.
  warmFrames(state, [&](ui::UI& u) { u.ConfirmPanel(p.ConfirmView()); });
}
BENCHMARK(BM_ConfirmFrame);

void BM_SourcesFrame(benchmark::State& state) {
  sources::Panel p;
  p.Open();
  manifest::Manifest m;
  m.ID = "acme/gauge";
  m.Version = "1.4.0";
  m.Actions = {{"restart", "Restart", "restarts the gauge", {}}, {"calibrate", "Calibrate", "resets its zero", {}}};
  m.Kinds = {{"acme.gauge", "", "", ""}};
  m.Network = {"api.acme.example:443"};
  std::vector<ui::SourceRow> rows;
  for (int i = 0; i < 40; i++) {
    ui::SourceRow r;
    r.Name = "source-" + std::to_string(i);
    r.About = "file \xc2\xb7 live \xc2\xb7 " + std::to_string(i * 10) + " entities";
    r.State = static_cast<ui::ModuleState>(i % 4);
    // True for rows 3, 10, 17, 24, 31 and 38.
    r.Off = i % 7 == 3;
    // Rows 5 and 9 use the same manifest and differ only in the first argument.
    if (i == 5 || i == 9) r.Details = sources::Declaration{i == 5 ? "the marketplace" : "", m}.Rows();
    rows.push_back(std::move(r));
  }
  (void)p.Set(rows);
  (void)p.SetNote("the revocation list is 3 days old");
  warmFrames(state, [&](ui::UI& u) { u.SourcesPanel(p.View()); });
}
BENCHMARK(BM_SourcesFrame);

void BM_InfoFrame(benchmark::State& state) {
  ui::InfoPanel p;
  p.Title = "Updates";
  p.Keys = "u download \xc2\xb7 Esc";
  // The first field is filled for rows 0, 4, 8, 12 and 16. The three flags follow their own
  // cycles: the first is set on 4, 9, 14 and 19, the second on 6 and 13, the third on multiples of
  // 3, so row 9 has the first and third together.
  for (int i = 0; i < 20; i++)
    p.Rows.push_back({i % 4 == 0 ? "Module" : "",
                      "acme.probe-" + std::to_string(i) + " 1.4." + std::to_string(i) +
                          " adds the actions restart and drain, the kinds probe and route, and talks to "
                          "https://probe.example.com/api/v2/" + std::to_string(i),
                      i % 5 == 4, i % 7 == 6, i % 3 == 0});
  // The panel is plain data finished beforehand; no view is built within the frame.
  warmFrames(state, [&](ui::UI& u) { u.InfoPanel(p); });
}
BENCHMARK(BM_InfoFrame);

}  // namespace
