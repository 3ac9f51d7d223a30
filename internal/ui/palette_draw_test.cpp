/*
 * Draws palette views through a UI into a draw list and checks the recorded commands, with no
 * window involved. The rig resets the list for each frame, so its queries see only the latest one;
 * they find parts by fill colour, alpha and corner radius. The tests compare whole dumps with
 * stored files, check sizes and positions by arithmetic, and count allocations in a repeated
 * frame. Scenes with marks need pointMarks before drawing, because their spans refer to storage
 * inside the scene itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/alloc_counter.h"
#include "internal/draw/list.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/palette_fixture.h"
#include "internal/ui/ui.h"

namespace vantrel::ui {
namespace {

using testing::sys;

using testing::same;
using testing::th;

struct rig {
  draw::List l;
  UI ui{sys(), th()};
  Hints hints;
  rig() {
    hints.Command = [](std::string_view w) { return w == "view.home"; };
    hints.Key = [](std::string_view) { return false; };
    ui.SetHints(&hints);
  }
  void draw(const Palette& v, float w = 1280, float h = 800) {
    l.Reset();
    ui.Begin(l, w, h);
    ui.DrawPalette(v);
  }
  // The panel's backdrop: the fill with the panel's radius.
  draw::Rect panel() const {
    // The scrim is drawn earlier but has radius 0, so the first fill with radius M is the
    // backdrop.
    for (const auto& cmd : l.Commands())
      if (cmd.Kind == draw::KindFill && cmd.Radius == th().Radius.M) return cmd.Rect;
    return {};
  }
  std::vector<draw::Rect> fills(theme::Colour c, float alpha = 1) const {
    std::vector<draw::Rect> out;
    for (const auto& cmd : l.Commands())
      if (cmd.Kind == draw::KindFill && same(cmd.Color, c, alpha)) out.push_back(cmd.Rect);
    return out;
  }
  std::string dump() const {
    // Run ids are replaced by their text, which keeps the dumps readable and free of id values.
    return l.Dump([](draw::RunID id) {
      auto t = sys().RunText(id);
      return t ? std::string(*t) : std::string("?");
    });
  }
};

TEST(PaletteDraw, GoldenDumps) {
  for (float w : {1280.f, 600.f}) {
    for (auto& s : testing::paletteScenes()) {
      if (w == 600 && s.name != "rows") continue;
      // Done on the loop's reference, as moving or copying the scene afterwards could leave the
      // spans on other storage.
      testing::pointMarks(s);
      rig r;
      r.draw(s.v, w);
      ASSERT_FALSE(r.l.Validate());
      const std::string name = "palette_" + s.name + (w == 600 ? "_600" : "") + ".txt";
      const std::string path = std::string(VANTREL_TESTDATA) + "/" + name;
      const std::string got = r.dump();
      // With this variable set the test writes the files and compares nothing.
      if (std::getenv("VANTREL_UPDATE_GOLDEN")) {
        std::ofstream(path) << got;
        continue;
      }
      std::ifstream in(path);
      ASSERT_TRUE(in) << path;
      std::stringstream want;
      want << in.rdbuf();
      EXPECT_EQ(got, want.str()) << name;
    }
  }
}

TEST(PaletteDraw, PanelSizeAndPlace) {
  const float XL = th().Spacing.XL;
  rig r;
  Palette v = testing::paletteBase();
  // No rows: input, one separator, footer.
  r.draw(v);
  // 66 is the input's 40 plus the footer's 26.
  EXPECT_EQ(r.panel().H, 66 + r.ui.Hairline());
  EXPECT_EQ(r.panel().W, 640);
  EXPECT_EQ(r.panel().X, 320);
  EXPECT_EQ(r.panel().Y, 112);
  EXPECT_EQ(r.fills(th().Colours.Border).size(), 1u);
  // Narrow windows: 2 × XL narrower than the window, centred.
  r.draw(v, 500);
  EXPECT_EQ(r.panel().W, 500 - 2 * XL);
  EXPECT_EQ(r.panel().X, XL);
  // More than twelve rows: twelve from First are drawn and counted.
  auto scenes = testing::paletteScenes();
  auto& rows = scenes[1];
  testing::pointMarks(rows);
  rows.v.First = 2;
  r.ui.SetScale(2);
  r.draw(rows.v);
  // At scale 2 a hairline is 0.5, and there are two of them. Rows 2 to 13 hold two headings and
  // ten rows, 48 + 280, so the panel is 66 + 1 + 328 = 395 high.
  float want = 66 + 2 * 0.5f;
  for (int i = 2; i < 14; i++) want += rows.v.Rows[size_t(i)].Heading ? 24 : 28;
  EXPECT_EQ(r.panel().H, want);
  // The selection highlight sits on the selected row only, never a heading.
  rows.v.Selected = 8;  // the "Commands" heading
  r.draw(rows.v);
  EXPECT_TRUE(r.fills(th().Colours.Accent, 0.14f).empty());
}

TEST(PaletteDraw, CaretAndWrongRange) {
  rig r;
  Palette v = testing::paletteBase();
  v.Input = "/kind:host status:bad";
  v.Cursor = 5;
  v.Compose = "ab";
  v.ComposeCursor = 1;
  r.draw(v);
  const text::Style title{th().Type.UIFamily, theme::Weight::Regular, th().Type.Title};
  // Cursor 5 ends after "/kind" and the composition's cursor after "a", so both prefixes count,
  // plus the margin.
  float want = r.ui.MeasureBytes("/kind", title) + th().Spacing.M + r.ui.MeasureBytes("a", title);
  EXPECT_FLOAT_EQ(r.ui.Caret(v), want);
  EXPECT_TRUE(r.fills(th().Status.Warn).empty());  // no range
  v.WrongFrom = 11;
  v.WrongTo = 21;
  r.draw(v);
  auto under = r.fills(th().Status.Warn);
  ASSERT_EQ(under.size(), 1u);
  // Both ends of the underline are snapped separately, hence the tolerance of about a pixel.
  EXPECT_NEAR(under[0].W, r.ui.MeasureBytes("status:bad", title), 1.01);
  v.WrongTo = 22;  // past the end: nothing
  r.draw(v);
  EXPECT_TRUE(r.fills(th().Status.Warn).empty());
  // An empty input shows the prompt in TextMuted with the caret at its start.
  Palette e = testing::paletteBase();
  r.draw(e);
  auto carets = r.fills(th().Colours.Focus);
  ASSERT_EQ(carets.size(), 1u);
  EXPECT_EQ(carets[0].X, r.ui.PaletteInput(1280, 800).X + th().Spacing.M);
}

TEST(PaletteDraw, WarmFrameAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP();
  auto scenes = testing::paletteScenes();
  auto& s = scenes[1];
  testing::pointMarks(s);
  rig r;
  // Two frames warm the caches and grow the buffers; the counter is created after them, so only
  // the third frame is counted.
  r.draw(s.v);
  r.draw(s.v);
  base::AllocCounter allocs;
  r.draw(s.v);
  EXPECT_EQ(allocs.Count(), 0u);
}

}  // namespace
}  // namespace vantrel::ui
