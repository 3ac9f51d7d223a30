// Warm frames of the side panels, which must not allocate: the info panel
// with 20 wrapped rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/testing/alloc_counter.h"
#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace {

using namespace vantrel;

text::System& sys() {
  static std::unique_ptr<text::System> s = std::move(*text::System::New());
  return *s;
}

void BM_InfoFrame(benchmark::State& state) {
  ui::InfoPanel p;
  p.Title = "Updates";
  p.Keys = "u download \xc2\xb7 Esc";
  for (int i = 0; i < 20; i++)
    p.Rows.push_back({i % 4 == 0 ? "Module" : "",
                      "acme.probe-" + std::to_string(i) + " 1.4." + std::to_string(i) +
                          " adds the actions restart and drain, the kinds probe and route, and talks to "
                          "https://probe.example.com/api/v2/" + std::to_string(i),
                      i % 5 == 4, i % 7 == 6, i % 3 == 0});
  const theme::Theme th = theme::Default();
  ui::UI u(sys(), th);
  draw::List l;
  auto frame = [&] {
    l.Reset();
    u.Begin(l, 1280, 800);
    u.InfoPanel(p);
  };
  frame();
  frame();
  size_t allocated = 0;
  for (auto _ : state) {
    base::AllocCounter allocs;
    frame();
    allocated += allocs.Count();
  }
  state.counters["allocs"] = double(allocated) / double(state.iterations());
}
BENCHMARK(BM_InfoFrame);

}  // namespace
