/*
 * Fills every piece of the window's chrome with fixed content, so that two runs draw from the same
 * input. Chrome's constructor sets the data, and draw empties the list, begins a frame of the
 * given size and paints the pieces in one fixed order. Tests may change the public members between
 * the two. The text system and the theme are made on first use and then shared by all callers in
 * the binary.
 */
#pragma once
// Test-only: the text system and one window's full chrome content, shared
// by the layout tests and the pictures.
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "internal/draw/list.h"
#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace vantrel::ui::testing {

// The real text system, one per test binary.
inline text::System& sys() {
  static std::unique_ptr<text::System> s = [] {
    auto r = text::System::New();
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return std::move(*r);
  }();
  return *s;
}

inline const theme::Theme& th() {
  static theme::Theme t = theme::Default();
  return t;
}

// A list colour against a theme colour at an opacity.
inline bool same(draw::Color a, theme::Colour b, float alpha = 1) {
  // Scales b's alpha as col() does, so a fill made with col(c, 0.18f) matches when alpha is 0.18;
  // the tolerance absorbs float rounding.
  return std::abs(a.R - b.R) < 1e-6 && std::abs(a.G - b.G) < 1e-6 && std::abs(a.B - b.B) < 1e-6 &&
         std::abs(a.A - b.A * alpha) < 1e-6;
}

inline LensBar entries() {
  LensBar b;
  const char* names[] = {"Topology", "Timeline", "Grid", "Stream", "Detail", "Treemap", "Flow", "Geo"};
  // Flow, at index 6, gets no key. Its number is skipped, not passed on, so Geo still has "8".
  for (int i = 0; i < 8; i++) b.Entries.push_back({i == 6 ? "" : std::to_string(i + 1), names[i], i == 4});
  return b;
}
inline timeaxis::Time at(int h, int m = 0) {
  return timeaxis::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 7)) + std::chrono::hours(h) + std::chrono::minutes(m);
}
struct Chrome {
  Status st;
  LensBar bar = entries();
  std::vector<Hint> hints = {{"h j k l", "pan"}, {"+ -", "zoom"}, {"0", "home"}, {"Enter", "detail"}};
  FrameStats stats;
  TimeBar tb;
  Peek peek;

  Chrome() {
    st.Left = "12 entities";
    st.Right = "press Ctrl+K for commands, >view.home";
    st.Action = "restarting api";
    st.ActionLevel = model::StatusLevel::Warn;
    st.News = "2 new alerts";
    st.NewsLevel = model::StatusLevel::Crit;
    st.Version = "v0.4.1";
    st.VersionLevel = model::StatusLevel::OK;
    st.Modules = {{"localhost", ModuleState::Live, false}, {"prom", ModuleState::Stale, false},
                  {"files", ModuleState::Error, false}, {"demo", ModuleState::Disconnected, false},
                  {"self", ModuleState::Live, true}};
    // Cycles through seven values, from 4000000 up to 4000000 + 6 * 3000000 = 22000000.
    for (int i = 0; i < 240; i++) stats.Add(base::Duration(int64_t(4000000 + (i % 7) * 3000000)));
    tb.From = at(10);
    tb.To = at(11);
    tb.Span = base::Hour;
    tb.Live = true;
    // Squares make the gaps grow: events crowd at the start, and the last falls at 49 * 49 = 2401
    // seconds, about 40 minutes into the hour shown.
    for (int i = 0; i < 50; i++) tb.Events.push_back(at(10) + std::chrono::seconds(i * i));
    peek.Title = "api-7";
    peek.Status = "warn";
    peek.StatusColour = theme::Default().Status.Warn;
    peek.Rows = {{"kind", "service"}, {"cpu", "41 %"}};
  }
  void draw(UI& ui, draw::List& l, float w, float h) {
    l.Reset();
    ui.Begin(l, w, h);
    // Changes the member itself, so the entry stays dimmed after draw; bar needs at least five
    // entries.
    bar.Entries[4].Dim = true;
    ui.DrawLensBar(bar, 0);
    ui.HintBar(hints);
    ui.FrameOverlay(stats, base::Duration(8333333), "input 3/s");
    ui.DrawTimeBar(tb);
    ui.StatusStrip(st);
    ui.PeekCard(peek, {w - 5, h - 100});
  }
};


}  // namespace vantrel::ui::testing
