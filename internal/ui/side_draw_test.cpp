// The actions panel's list and confirm step and the sources panel: where
// their texts land, what is cut, highlights and hits, over the real text
// system.
#include <gtest/gtest.h>

#include <deque>

#include "internal/draw/list.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/ui.h"

namespace vantrel::ui {
namespace {

using testing::same;
using testing::sys;
using testing::th;

// A drawn text with the clip it was drawn under (the intersection of the
// pushed clips).
struct shownText {
  std::string text;
  draw::Point at;
  draw::Color colour;
  draw::Rect clip;
};

// Draws one panel into a command list and answers questions about what landed there. The UI is
// given the address of the hints member, so the fixture has to stay where it was made; each test
// holds it as a local.
struct SideDrawn {
  draw::List l;
  UI ui{sys(), th()};
  Hints hints;
  SideDrawn() {
    // Just two words are known here: the command view.home and the key Space. The chip tests below
    // use them in their texts, and any other word stays plain.
    hints.Command = [](std::string_view w) { return w == "view.home"; };
    hints.Key = [](std::string_view w) { return w == "Space"; };
    ui.SetHints(&hints);
  }
  template <typename F>
  void draw(float w, float h, F f) {
    // Emptying the list first means that texts, fills and outlines see only the latest draw, so a
    // test can draw twice and compare.
    l.Reset();
    ui.Begin(l, w, h);
    f(ui);
    ASSERT_FALSE(l.Validate());
  }
  // Replays the command list in order with its own clip stack, so each text is paired with the
  // clip in force when it was drawn.
  std::vector<shownText> texts() const {
    std::vector<shownText> out;
    // The bottom entry reaches a million units each way, so a text drawn before any push has a
    // clip and the first push has something to intersect with.
    std::vector<draw::Rect> clips = {{-1e6f, -1e6f, 2e6f, 2e6f}};
    for (const auto& c : l.Commands()) {
      if (c.Kind == draw::KindPushClip) {
        const draw::Rect& o = clips.back();
        const float x0 = std::max(o.X, c.Rect.X), y0 = std::max(o.Y, c.Rect.Y);
        const float x1 = std::min(o.X + o.W, c.Rect.X + c.Rect.W), y1 = std::min(o.Y + o.H, c.Rect.Y + c.Rect.H);
        // Clips that don't meet would give a negative size, so it is held at 0: an outer clip
        // ending at 100 and a pushed one starting at 120 give width 0, not -20.
        clips.push_back({x0, y0, std::max(0.f, x1 - x0), std::max(0.f, y1 - y0)});
      } else if (c.Kind == draw::KindPopClip) {
        clips.pop_back();
      } else if (c.Kind == draw::KindText) {
        // A run the text system can't resolve shows up as "?", so it fails a comparison instead of
        // vanishing.
        out.push_back({std::string(sys().RunText(c.Run).value_or("?")), c.P0, c.Color, clips.back()});
      }
    }
    return out;
  }
  // Mutable because find is const yet stores its answer here. A deque's push_back leaves the
  // elements already in it where they are.
  mutable std::deque<std::vector<shownText>> kept;
  const shownText* find(std::string_view s) const {
    // Each answer is kept as long as the fixture, so that pointers from
    // earlier calls stay valid.
    kept.push_back(texts());
    // Only a whole text matches, and of several equal ones the first drawn is returned.
    for (const shownText& t : kept.back())
      if (t.text == s) return &t;
    return nullptr;
  }
  // The tests call this with the accent at 0.18, the fill behind the cursor's row, to count
  // highlights.
  int fills(theme::Colour c, float alpha) const {
    int n = 0;
    for (const auto& cmd : l.Commands())
      if (cmd.Kind == draw::KindFill && same(cmd.Color, c, alpha)) n++;
    return n;
  }
  // Counts every stroke, whatever drew it, so a test should compare two draws and not rely on the
  // number itself.
  int outlines() const {
    int n = 0;
    for (const auto& cmd : l.Commands()) n += cmd.Kind == draw::KindStroke;
    return n;
  }
};

// ---- the list step ----

TEST(ActionsPanel, AListTallerThanTheWindowIsCutAtTheBottomAndLongTitlesAtTheRow) {
  SideDrawn d;
  Actions a;
  a.Title = "Actions on api";
  for (int i = 0; i < 30; i++) a.Rows.push_back({"Row " + std::to_string(i), "changes " + std::to_string(i)});
  // Far wider than the panel, so the title has to be cut by its clip.
  a.Rows[0].Title = std::string(200, 'W');
  a.Cursor = 29;  // below the cut: the list does not scroll
  d.draw(1280, 500, [&](UI& u) { u.ActionsPanel(a); });
  const auto& sp = th().Spacing;
  const draw::Rect& p = a.panel;
  EXPECT_EQ(p.X, sp.M);
  EXPECT_EQ(p.Y, d.ui.Top() + sp.M);
  // The width is 26 body sizes unless the window, less its margins, is narrower.
  EXPECT_EQ(p.W, std::min(26 * th().Type.Body, 1280 - 2 * sp.XL));
  EXPECT_FLOAT_EQ(p.Y + p.H, 500 - d.ui.ChromeHeight() - sp.M);
  int rows = 0;
  for (const shownText& t : d.texts()) {
    // Row 0 now bears the long title, so at most 29 texts can match here, and fewer than 29 below
    // proves that some rows were left out.
    if (!t.text.starts_with("Row ")) continue;
    rows++;
    // The small slack absorbs float rounding.
    EXPECT_LE(t.clip.Y + t.clip.H, p.Y + p.H + 1e-3f) << t.text;
  }
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 29) << "rows below the panel are not drawn";
  EXPECT_EQ(d.fills(th().Colours.Accent, 0.18f), 0) << "the cursor's row lies below the cut";
  const shownText* wide = d.find(a.Rows[0].Title);
  ASSERT_NE(wide, nullptr);
  // The title's clip is inset by the same margin on both sides, so the long text ends inside the
  // panel's edge.
  EXPECT_FLOAT_EQ(wide->clip.X, p.X + sp.M);
  EXPECT_FLOAT_EQ(wide->clip.X + wide->clip.W, p.X + p.W - sp.M);
  const shownText* changes = d.find("changes 0");
  ASSERT_NE(changes, nullptr);
  EXPECT_GT(changes->at.Y, wide->at.Y);
  EXPECT_TRUE(same(changes->colour, th().Colours.TextMuted));
}

// ---- the confirm step ----

Confirm confirm(bool by, bool problem, int params) {
  // Builds a step with three facts and the given number of parameters. Param 1 alone gets false as
  // its last field, so it shows the prompt to set it where the others show a bracketed value. With
  // no parameters the cursor is -1 and no row is highlighted.
  Confirm c;
  c.Title = "Scale api";
  c.Facts = {{"On", "k8s/deployment api"}, {"Through", "kube"}, {"Changes", "sets the replicas"}};
  for (int i = 0; i < params; i++) c.Params.push_back({"Param " + std::to_string(i), std::to_string(i), i != 1});
  c.Cursor = params ? 0 : -1;
  if (by) c.By = "Proposed by the model";
  if (problem) c.Problem = "scale: replicas: want 0 to 20";
  return c;
}

TEST(ConfirmPanel, TheProposerBeforeTheFactsTheProblemAfterTheParametersNoBlankLines) {
  SideDrawn d;
  Confirm bare = confirm(false, false, 2);
  d.draw(1280, 800, [&](UI& u) { u.ConfirmPanel(bare); });
  // Drawing writes whole and panel back into the model, so they can be read only after a draw.
  EXPECT_TRUE(bare.whole);
  const float plain = bare.panel.H;
  EXPECT_FLOAT_EQ(bare.panel.X, std::round((1280 - bare.panel.W) / 2));
  EXPECT_EQ(d.find("Proposed by the model"), nullptr);

  Confirm both = confirm(true, true, 2);
  d.draw(1280, 800, [&](UI& u) { u.ConfirmPanel(both); });
  // The proposer and the problem add one step line each, and a text that is absent takes no room.
  EXPECT_FLOAT_EQ(both.panel.H, plain + 2 * d.ui.stepLineHeight());
  const auto texts = d.texts();
  std::vector<std::string> order;
  for (const shownText& t : texts) order.push_back(t.text);
  const std::vector<std::string> want = {"Scale api",   "Proposed by the model", "On", "k8s/deployment api",
                                         "Through",     "kube",  "Changes", "sets the replicas", "Param 0",
                                         "\xe2\x80\xb9 0 \xe2\x80\xba", "Param 1", "set it with \xe2\x86\x90 \xe2\x86\x92",
                                         "scale: replicas: want 0 to 20", "Y runs it \xc2\xb7 N or Esc declines"};
  EXPECT_EQ(order, want);
  // Equal heights are allowed because a label and its value share a line.
  for (size_t i = 1; i < texts.size(); i++) EXPECT_GE(texts[i].at.Y, texts[i - 1].at.Y) << texts[i].text;
  EXPECT_TRUE(same(d.find("Proposed by the model")->colour, th().Status.Warn));
  EXPECT_TRUE(same(d.find("scale: replicas: want 0 to 20")->colour, th().Status.Fail));
  EXPECT_TRUE(same(d.find("set it with \xe2\x86\x90 \xe2\x86\x92")->colour, th().Colours.TextMuted));
  // Values share one column right of the widest label.
  EXPECT_EQ(d.find("kube")->at.X, d.find("\xe2\x80\xb9 0 \xe2\x80\xba")->at.X);
  EXPECT_EQ(d.fills(th().Colours.Accent, 0.18f), 1);
}

TEST(ConfirmPanel, NoHighlightWithoutParameters) {
  SideDrawn d;
  Confirm c = confirm(false, false, 0);
  d.draw(1280, 800, [&](UI& u) { u.ConfirmPanel(c); });
  EXPECT_TRUE(c.whole);
  EXPECT_EQ(d.fills(th().Colours.Accent, 0.18f), 0);
}

TEST(ConfirmPanel, AShortWindowCutsParameterRowsKeepsTheRestAndSaysSo) {
  SideDrawn d;
  Confirm c = confirm(true, false, 6);
  const auto& sp = th().Spacing;
  const float body = d.ui.bodyLineHeight(), step = d.ui.stepLineHeight();
  // Room for everything but two and a half parameter rows.
  const float need = 32 + 1 + sp.S + 9 * body + sp.S + step + sp.M + step;
  // The extra step makes room for the line about the short window. Of the six parameter rows 3.5
  // would then fit, and as only whole rows are drawn, Param 0 to Param 2 appear and Param 3 does
  // not.
  const float h = d.ui.Top() + d.ui.ChromeHeight() + 2 * sp.M + need - 2.5f * body + step;
  d.draw(1280, h, [&](UI& u) { u.ConfirmPanel(c); });
  EXPECT_FALSE(c.whole);
  EXPECT_FLOAT_EQ(c.panel.Y, d.ui.Top() + sp.M);
  EXPECT_LE(c.panel.Y + c.panel.H, h - d.ui.ChromeHeight() - sp.M + 1e-3f);
  EXPECT_NE(d.find("Param 2"), nullptr);
  EXPECT_EQ(d.find("Param 3"), nullptr);
  EXPECT_EQ(d.find("Param 5"), nullptr);
  // The title, proposer, facts and key line keep their places; parameter rows are what gives way.
  for (const char* kept : {"Scale api", "Proposed by the model", "sets the replicas",
                           "the window is too short to show every value; make it taller to confirm",
                           "Y runs it \xc2\xb7 N or Esc declines"}) {
    const shownText* t = d.find(kept);
    ASSERT_NE(t, nullptr) << kept;
    EXPECT_LE(t->at.Y, c.panel.Y + c.panel.H) << kept;
  }
  // Taller again: whole, and the problem line is the model's.
  d.draw(1280, 800, [&](UI& u) { u.ConfirmPanel(c); });
  // The same model is drawn again, so whole is worked out afresh in each draw and doesn't stick at
  // false.
  EXPECT_TRUE(c.whole);
  EXPECT_EQ(d.find("the window is too short to show every value; make it taller to confirm"), nullptr);
}

TEST(ConfirmParam, TheBracketedTextIsMadeOnlyWhenTheValueChanges) {
  ConfirmParam p{"Replicas", "3", true};
  const std::string* first = &p.text();
  EXPECT_EQ(*first, "\xe2\x80\xb9 3 \xe2\x80\xba");
  const char* bytes = first->data();
  EXPECT_EQ(p.text().data(), bytes);
  // Value is a plain field with no setter, so text() has to notice the change by itself on the
  // next call.
  p.Value = "12";
  EXPECT_EQ(p.text(), "\xe2\x80\xb9 12 \xe2\x80\xba");
}

// ---- the sources panel ----

Sources sources() {
  // Only gauge has detail rows, two of them, which the height and hit tests below count on. The
  // true in kube's row marks it as off.
  Sources v;
  v.Rows = {{"web", "file \xc2\xb7 live \xc2\xb7 3 entities", {}, ModuleState::Live, false, {}},
            {"gauge", "acme/gauge \xc2\xb7 stale", {}, ModuleState::Stale, false,
             {"signed by the marketplace", "run >view.home now"}},
            {"kube", "kubernetes \xc2\xb7 off", {}, ModuleState::Error, true, {}}};
  v.Cursor = 1;
  return v;
}

TEST(SourcesPanel, RowsNoteInstalledSectionFooterAndHeight) {
  SideDrawn d;
  Sources v = sources();
  v.Note = "the revocation list is 3 days old";
  v.Installed = {"acme/dial 1.0.0", "Dial; a config names it with module: acme/dial", {}, ModuleState::Live, false,
                 {"version 1.0.0"}};
  d.draw(1280, 800, [&](UI& u) { u.SourcesPanel(v); });
  const auto& sp = th().Spacing;
  const float rowH = d.ui.observationRowHeight(), step = d.ui.stepLineHeight();
  const float rows = 3 * rowH + 2 * step;
  // After the header come three rows with gauge's two details, the note's step line, the installed
  // section with its heading, row and one detail, and the footer's step line. The total is rounded
  // to a whole number.
  EXPECT_FLOAT_EQ(v.panel.H, std::round(32 + 1 + rows + step + (sp.S + 1 + step + rowH + step) + step + 3 * sp.S));
  EXPECT_EQ(v.panel.W, std::min(30 * th().Type.Body, 1280 - 2 * sp.XL));
  std::vector<std::string> order;
  for (const shownText& t : d.texts()) order.push_back(t.text);
  // A text that wasn't drawn gets order.size(). The chain of comparisons below ends with a check
  // against that size, which proves that every text in the chain was drawn and not just that the
  // order holds.
  auto at = [&](std::string_view s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_EQ(order.front(), "Sources");
  EXPECT_LT(at("kube"), at("the revocation list is 3 days old"));
  EXPECT_LT(at("the revocation list is 3 days old"), at("Installed"));
  EXPECT_LT(at("Installed"), at("acme/dial 1.0.0"));
  EXPECT_LT(at("acme/dial 1.0.0"), at("version 1.0.0"));
  EXPECT_LT(at("version 1.0.0"), static_cast<long>(order.size()));
  EXPECT_NE(at("Space"), static_cast<long>(order.size())) << "the footer's keys";
  // A declaration row is plain text, not chips.
  EXPECT_NE(at("run >view.home now"), static_cast<long>(order.size()));
  // The switch's word and the name both follow the source's state: the accent and normal text when
  // on, muted when off.
  EXPECT_TRUE(same(d.find("on")->colour, th().Colours.Accent));
  EXPECT_TRUE(same(d.find("off")->colour, th().Colours.TextMuted));
  EXPECT_TRUE(same(d.find("kube")->colour, th().Colours.TextMuted));
  EXPECT_TRUE(same(d.find("web")->colour, th().Colours.Text));
  // The cursor's row alone is highlighted; the installed row adds no second fill.
  EXPECT_EQ(d.fills(th().Colours.Accent, 0.18f), 1);
}

TEST(SourcesPanel, AboutKeepsChipsButNotInItsOutsideRanges) {
  SideDrawn d;
  Sources v;
  v.Rows = {{"web", "file \xc2\xb7 press Space", {}, ModuleState::Live, false, {}}};
  d.draw(1280, 800, [&](UI& u) { u.SourcesPanel(v); });
  // The footer may have outlines of its own, so the count from this first draw is the baseline.
  const int chipped = d.outlines();
  const std::string& about = v.Rows[0].About;
  // The range is in bytes, and the dot in the text takes two: it runs from 8 to 19, one past the
  // last byte. Space lies inside it and loses its chip, hence one outline fewer.
  v.Rows[0].AboutOutside = {{static_cast<int>(about.find("press")), static_cast<int>(about.size())}};
  d.draw(1280, 800, [&](UI& u) { u.SourcesPanel(v); });
  EXPECT_EQ(d.outlines(), chipped - 1);
}

TEST(SourcesPanel, HitsWalkTheRowsWithTheirDetails) {
  SideDrawn d;
  Sources v = sources();
  // Hit reads the rectangles that drawing stores, so the panel is drawn first.
  d.draw(1280, 800, [&](UI& u) { u.SourcesPanel(v); });
  const float rowH = d.ui.observationRowHeight(), step = d.ui.stepLineHeight();
  const float x = v.panel.X + 40;
  EXPECT_EQ(v.Hit({x, v.body.Y + 1}), std::make_pair(0, true));
  EXPECT_EQ(v.Hit({x, v.body.Y + rowH + 1}), std::make_pair(1, true));
  // Row 1 owns its two detail lines, so it reaches to 2 * rowH + 2 * step; one unit before that is
  // still row 1 and one unit after is row 2.
  EXPECT_EQ(v.Hit({x, v.body.Y + 2 * rowH + 2 * step - 1}), std::make_pair(1, true));
  EXPECT_EQ(v.Hit({x, v.body.Y + 2 * rowH + 2 * step + 1}), std::make_pair(2, true));
  // The second value says whether the point is on the panel at all, so a press here hits no row
  // but still belongs to the panel.
  EXPECT_EQ(v.Hit({x, v.body.Y + 3 * rowH + 2 * step + 1}), std::make_pair(-1, true)) << "below the last row";
  EXPECT_EQ(v.Hit({x, v.panel.Y + 5}), std::make_pair(-1, true)) << "the header";
  EXPECT_EQ(v.Hit({v.panel.X + v.panel.W + 1, v.body.Y + 1}), std::make_pair(-1, false));
}

}  // namespace
}  // namespace vantrel::ui
