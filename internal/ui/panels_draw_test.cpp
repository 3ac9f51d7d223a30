// The narration panel's layout, scrolling and hits, and the what-changed
// panel's rows, over the real text system.
#include <gtest/gtest.h>

#include "base/format.h"
#include "internal/draw/list.h"
#include "internal/ui/chrome_fixture.h"
#include "internal/ui/ui.h"

namespace vantrel::ui {
namespace {

using testing::same;
using testing::sys;
using testing::th;

// The harness these tests share: one reused command list and one UI over the common text system
// and theme. draw builds the list anew, so texts and fills speak only of the last panel drawn. It
// also rewrites the layout kept inside the Narration, and that is where the tests read positions
// from.
struct PanelsDrawn {
  draw::List l;
  UI ui{sys(), th()};
  void draw(Narration& n, float w, float h, float scale = 1) {
    // Without the reset the commands of an earlier draw would still be in the list and be counted
    // again.
    l.Reset();
    ui.SetScale(scale);
    ui.Begin(l, w, h);
    ui.NarrationPanel(n);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    // The strings come in drawing order, so back() is the text drawn last. A run that gives no
    // text back becomes "?" instead of being skipped, which keeps the indices in step with the
    // text commands.
    for (const auto& c : l.Commands())
      if (c.Kind == draw::KindText) out.emplace_back(sys().RunText(c.Run).value_or("?"));
    return out;
  }
  int fills(theme::Colour c, float alpha) const {
    int n = 0;
    // Colour and alpha must both match; this tells the focus fill at 0.18 from a link's underline
    // in the same accent colour.
    for (const auto& cmd : l.Commands())
      if (cmd.Kind == draw::KindFill && same(cmd.Color, c, alpha)) n++;
    return n;
  }
};

NarrationBlock para(std::vector<NarrationSpan> spans, bool item = false) { return {item, std::move(spans)}; }
NarrationSpan text(std::string s) { return {std::move(s), SpanText, -1}; }
NarrationSpan link(std::string s, int n) { return {std::move(s), SpanLink, n}; }

std::vector<const narrationPiece*> pieces(const Narration& n) {
  std::vector<const narrationPiece*> out;
  // Only the first n pieces belong to the current layout, as the vector's storage is reused. The
  // pointers lead into n.layout, so they must be collected again after a draw that lays the text
  // out anew.
  for (size_t i = 0; i < n.layout.n; i++) out.push_back(&n.layout.pieces[i]);
  return out;
}

// Hit takes window points, but a piece is placed relative to the unscrolled body, so the body's
// corner is added and the scroll offset taken off. A piece at y 100 with an offset of 60 and a
// line of 20 has its centre 50 below the body's top.
draw::Point centre(const Narration& n, const narrationPiece& p) {
  const auto& lay = n.layout;
  return {lay.body.X + p.x + p.w / 2, lay.body.Y + p.y - lay.offset + lay.line / 2};
}

TEST(NarrationPanel, WidthIsThirtyFourBodiesOrTheWindowLessTheMargins) {
  PanelsDrawn d;
  const auto& t = th();
  EXPECT_EQ(d.ui.NarrationWidth(1280), std::min(34 * t.Type.Body, 1280 - 2 * t.Spacing.XL));
  EXPECT_EQ(d.ui.NarrationWidth(300), 300 - 2 * t.Spacing.XL);
  Narration n;
  n.Question = "q";
  d.draw(n, 300, 800);
  // The panel as drawn has to agree with NarrationWidth. Its right edge stays one M short of the
  // window's, although the width leaves room for two XL.
  EXPECT_EQ(n.layout.panel.W, 300 - 2 * t.Spacing.XL);
  EXPECT_EQ(n.layout.panel.X + n.layout.panel.W, 300 - t.Spacing.M);
}

TEST(NarrationPanel, AWrappedLinkIsTwoPiecesBothUnderlinedHighlightedAndHit) {
  PanelsDrawn d;
  Narration n;
  n.Blocks = {para({text("the service called"), link("payments gateway europe west", 0), text(" is slow")})};
  n.Focused = 0;
  // The first width at which the link's name breaks once.
  float w = 0;
  // The two margins are added so that the panel itself comes out cand wide while that is below its
  // full width. Version stays the same throughout, so the new width alone has to cause each new
  // layout.
  for (float cand = 120; cand < 600; cand += 2) {
    d.draw(n, cand + 2 * th().Spacing.XL, 800);
    int links = 0;
    for (auto* p : pieces(n)) links += p->kind == SpanLink;
    if (links == 2) {
      w = cand;
      break;
    }
  }
  ASSERT_GT(w, 0) << "no width wraps the link once";
  // Nothing was drawn since the loop stopped, so these pieces are those of the width it found.
  std::vector<const narrationPiece*> ls;
  for (auto* p : pieces(n))
    if (p->kind == SpanLink) ls.push_back(p);
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0]->link, 0);
  EXPECT_EQ(ls[1]->link, 0);
  EXPECT_LT(ls[0]->y, ls[1]->y);
  // The second half starts at the body's left margin, on a lower line, and still carries link
  // number 0.
  EXPECT_EQ(ls[1]->x, 0);
  EXPECT_EQ(d.fills(th().Colours.Accent, 0.18f), 2);  // the focus behind each
  // An underline is a fill in the plain accent colour, one hairline high. The focus fills do not
  // count here because their alpha differs.
  int underlines = 0;
  for (const auto& c : d.l.Commands())
    if (c.Kind == draw::KindFill && same(c.Color, th().Colours.Accent) && c.Rect.H == d.ui.Hairline()) underlines++;
  EXPECT_EQ(underlines, 2);
  for (auto* p : ls) EXPECT_EQ(n.Hit(centre(n, *p)), std::make_pair(0, true));
}

TEST(NarrationPanel, AShortWindowShowsTheEndAndTheWheelEarlierLinesClamped) {
  PanelsDrawn d;
  Narration n;
  // Forty one-line paragraphs are more than a window 400 high can show, so the body has to scroll.
  for (int i = 0; i < 40; i++) n.Blocks.push_back(para({text("line " + std::to_string(i))}));
  n.Note = "request cancelled";
  const float h = 400;
  d.draw(n, 1280, h);
  // A reference, not a copy: the checks after the later draws read the layout those draws wrote.
  const auto& lay = n.layout;
  EXPECT_EQ(lay.panel.Y + lay.panel.H, h - d.ui.ChromeHeight() - th().Spacing.M);
  auto shown = d.texts();
  // With Scroll at 0 the end of the text is in view, and the note comes after every block.
  EXPECT_EQ(shown.back(), "request cancelled");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "line 39"), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "line 0"), 0);

  n.Scroll = 1e6;  // clamped to the beginning
  d.draw(n, 1280, h);
  // The draw writes the clamped value back into Scroll, so 1e6 becomes the height that does not
  // fit. The offset is then 0, the top of the text. A later wheel step would start from this value
  // and not from the huge one.
  EXPECT_EQ(n.Scroll, lay.height - lay.body.H);
  EXPECT_EQ(lay.offset, 0);
  shown = d.texts();
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "line 0"), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "request cancelled"), 0);
  n.Scroll = -50;
  d.draw(n, 1280, h);
  EXPECT_EQ(n.Scroll, 0);
}

TEST(NarrationPanel, AnOverWideWordIsBrokenAcrossLinesAndListLinesIndent) {
  PanelsDrawn d;
  Narration n;
  const std::string wide(200, 'w');
  // The word of 200 letters fits on no line, so it has to start on a fresh line after "a" and be
  // split between letters.
  n.Blocks = {para({text("a " + wide + " b")}),
              para({text("one two three four five six seven eight nine ten eleven twelve thirteen")}, true)};
  d.draw(n, 400, 800);
  auto ps = pieces(n);
  ASSERT_GE(ps.size(), 4u);
  EXPECT_EQ(ps[0]->text, "a");
  // The word from a line of its own, as many characters a line as fit.
  std::string joined;
  // Piece 0 is "a", so the word starts at 1. After the loop i is the index of "b", which the later
  // checks count on from.
  size_t i = 1;
  for (; i < ps.size() && ps[i]->text != "b"; i++) {
    EXPECT_EQ(ps[i]->x, 0) << i;
    EXPECT_LE(ps[i]->w, n.layout.width) << i;
    EXPECT_GT(ps[i]->y, ps[i - 1]->y) << i;
    // The word's last line may be short, so only the lines before it must be filled to within 20
    // pixels of the width.
    if (i + 1 < ps.size() && ps[i + 1]->text != "b") {
      EXPECT_GT(ps[i]->w, n.layout.width - 20) << i;
    }
    joined += ps[i]->text;
  }
  // The split must neither lose nor repeat a letter.
  EXPECT_EQ(joined, wide);
  // i started at 1, so a value above 2 means the word took at least two pieces.
  EXPECT_GT(i, 2u) << "the word is not broken";
  ASSERT_LT(i, ps.size());
  EXPECT_EQ(ps[i]->y, ps[i - 1]->y) << "b follows the word's last line";
  // The body is clipped to the panel.
  bool clipped = false;
  for (const auto& c : d.l.Commands())
    if (c.Kind == draw::KindPushClip && c.Rect.Y == n.layout.body.Y && c.Rect.W == n.layout.panel.W) clipped = true;
  EXPECT_TRUE(clipped);
  // The bullet at 0, every line of the item at L.
  const size_t bullet = i + 1;
  ASSERT_LT(bullet, ps.size());
  EXPECT_EQ(ps[bullet]->text, "\xe2\x80\xa2");
  EXPECT_EQ(ps[bullet]->x, 0);
  // The bullet and at least two pieces of text are needed, or the indent of a wrapped line would
  // go untested.
  ASSERT_GE(ps.size(), bullet + 3) << "the item does not wrap";
  for (size_t k = bullet + 1; k < ps.size(); k++) {
    // Only the piece that opens a line tells the indent. The first text piece is checked although
    // it shares its line with the bullet; later ones are skipped when their y equals that of the
    // piece before.
    if (k > bullet + 1 && ps[k]->y == ps[k - 1]->y) continue;
    EXPECT_EQ(ps[k]->x, th().Spacing.L) << ps[k]->text;
  }
}

// A layout that goes on from where the last one stood, as the answer's last
// span grows or its last block changes, matches one made afresh.
TEST(NarrationPanel, AGrowingAnswerIsLaidOutAsAFreshOne) {
  // Pieces and height become strings so that two layouts compare as plain vectors and a failure
  // prints the piece that differs.
  auto layout = [](const Narration& n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n.layout.n; i++) {
      const narrationPiece& p = n.layout.pieces[i];
      out.push_back(base::Sprintf("%s@%v,%v,%v", p.text, p.x, p.y, p.w));
    }
    out.push_back(base::Sprintf("height %v", n.layout.height));
    return out;
  };
  PanelsDrawn d, fresh;
  Narration n;
  // The same view laid out by a panel that never saw it.
  auto afresh = [&] {
    Narration again;
    again.Blocks = n.Blocks;
    again.Steps = n.Steps;
    again.Note = n.Note;
    fresh.draw(again, 1280, 800);
    return layout(again);
  };
  n.Blocks = {para({text("first paragraph with a few words")}), para({text("")})};
  n.Steps = {"showed Grid"};
  d.draw(n, 1280, 800);
  // The additions stop at awkward places: inside a word, after a space, and within a word too long
  // for a line. Each round also joins the one before: "words" followed by "x" becomes "wordsx", so
  // the last word laid out has to be taken up again.
  const std::string pieces[] = {"x", std::string(300, 'x'), "xx yy", " ", "zz", std::string(90, 'q'), " and words"};
  for (int round = 0; round < 3; round++) {
    for (const std::string& more : pieces) {
      n.Blocks.back().Spans.back().Text += more;
      n.Version++;
      // A draw sets Kept to the count of blocks, so it is lowered before each draw. With two
      // blocks it is 1: the first stands and the second, having only gained text, is marked Grown.
      n.Kept = n.Blocks.size() - 1;
      n.Grown = true;
      d.draw(n, 1280, 800);
      ASSERT_EQ(layout(n), afresh()) << round << " after " << more.size() << " bytes";
    }
  }
  // The last span grew and a block follows it; then a new block; then a
  // changed note: the blocks before stay.
  n.Blocks.back().Spans.back().Text += std::string(70, 'y');
  n.Blocks.push_back(para({text("next")}));
  n.Version++;
  // Of three blocks only the first is unchanged, so Kept is 1. Grown speaks of block 1; block 2 is
  // new and is laid out after it.
  n.Kept = n.Blocks.size() - 2;
  n.Grown = true;
  d.draw(n, 1280, 800);
  ASSERT_EQ(layout(n), afresh());
  n.Blocks.push_back(para({text("- item")}, true));
  n.Version++;
  n.Kept = n.Blocks.size() - 1;
  // Block 3 is new and has no earlier text to go on from, so it must not pass for a grown one.
  n.Grown = false;
  d.draw(n, 1280, 800);
  n.Note = "request cancelled";
  // Only the note changed. Kept stays as the last draw left it, at the count of all four blocks.
  n.Version++;
  d.draw(n, 1280, 800);
  EXPECT_EQ(layout(n), afresh());
}

TEST(NarrationPanel, ThinkingStepsAndNoteInOrder) {
  PanelsDrawn d;
  Narration n;
  n.Thinking = true;
  // The literal is split before "disk" because a hex escape takes in every hex digit that follows,
  // and the d would be read as part of it.
  n.Steps = {"showed Geo", "searched \xe2\x80\x9c" "disk\xe2\x80\x9d"};
  d.draw(n, 1280, 800);
  auto ps = pieces(n);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0]->text, "Thinking\xe2\x80\xa6");
  EXPECT_TRUE(ps[0]->muted);
  // Steps are placed by the step line's height and set off by a gap of S from what comes before.
  EXPECT_EQ(ps[1]->y, ps[0]->y + d.ui.stepLineHeight() + th().Spacing.S);

  n.Blocks = {para({text("answer")})};
  n.Note = "request: down";
  // Width and scale are the same as before, so raising Version is what makes the draw lay out the
  // new content. Thinking is still true; the block alone has to remove the mark.
  n.Version++;
  d.draw(n, 1280, 800);
  ps = pieces(n);
  ASSERT_EQ(ps.size(), 4u);  // no thinking mark with a block
  EXPECT_EQ(ps[0]->text, "answer");
  EXPECT_EQ(ps[1]->text, "showed Geo");
  EXPECT_EQ(ps[1]->y, d.ui.bodyLineHeight() + th().Spacing.S);
  EXPECT_TRUE(ps[1]->muted);
  EXPECT_EQ(ps[3]->text, "request: down");
  EXPECT_TRUE(ps[3]->warn);
  EXPECT_EQ(ps[3]->y, ps[2]->y + d.ui.stepLineHeight() + th().Spacing.S);
  // The flag on the piece is not enough: the colour has to reach a drawn text command too.
  bool warned = false;
  for (const auto& c : d.l.Commands())
    if (c.Kind == draw::KindText && same(c.Color, th().Status.Warn)) warned = true;
  EXPECT_TRUE(warned);
}

TEST(NarrationPanel, HitsOnTheHeaderAndBetweenWordsAreOnThePanelAndScaleReLaysOut) {
  PanelsDrawn d;
  Narration n;
  n.Question = "why is it slow";
  n.Tokens = "1,500 tokens";
  n.Blocks = {para({text("see "), link("db", 0), text(" and "), link("web", 1)})};
  n.Focused = 1;
  d.draw(n, 1280, 800);
  const auto& lay = n.layout;
  // A point on the header is on the panel but over no link, hence −1 with true.
  EXPECT_EQ(n.Hit({lay.panel.X + 20, lay.panel.Y + 10}), std::make_pair(-1, true));
  auto ps = pieces(n);
  ASSERT_EQ(ps.size(), 4u);
  const float between = lay.body.X + ps[2]->x + ps[2]->w / 2;  // over " and "
  EXPECT_EQ(n.Hit({between, centre(n, *ps[2]).Y}), std::make_pair(-1, true));
  EXPECT_EQ(n.Hit(centre(n, *ps[3])), std::make_pair(1, true));
  EXPECT_EQ(n.Hit(centre(n, *ps[1])), std::make_pair(0, true));
  EXPECT_EQ(n.Hit({lay.panel.X - 1, lay.panel.Y + 10}), std::make_pair(-1, false));
  // The right edge itself is already outside: the panel covers X up to, but not including, X + W.
  EXPECT_EQ(n.Hit({lay.panel.X + lay.panel.W, lay.panel.Y + 10}), std::make_pair(-1, false));

  EXPECT_EQ(lay.scale, 1);
  // Content and Version are unchanged here, so the new scale alone has to bring a new layout.
  d.draw(n, 1280, 800, 2);
  EXPECT_EQ(lay.scale, 2);
  EXPECT_EQ(lay.version, n.Version);
}

TEST(ObservationsPanel, RowsHeaderAndHits) {
  PanelsDrawn d;
  Observations v;
  v.Rows = {{"3 hosts went crit", "just now", "a, b, c", model::StatusLevel::Crit, false},
            {"1 host recovered", "09:05", "d", model::StatusLevel::OK, true}};
  v.New = 1;
  v.Cursor = 1;
  // draw serves the narration panel only, so the frame is set up by hand here.
  d.l.Reset();
  d.ui.Begin(d.l, 1280, 800);
  d.ui.ObservationsPanel(v);
  auto shown = d.texts();
  EXPECT_EQ(shown[0], "What changed");
  EXPECT_EQ(shown[1], "1 new");
  EXPECT_EQ(v.panel.W, std::min(30 * th().Type.Body, 1280 - 2 * th().Spacing.XL));
  const float rowH = d.ui.observationRowHeight();
  // Rows are counted from the body's top in steps of rowH: half a row down is row 0, one and a
  // half is row 1. The header above the body gives −1 but still counts as the panel.
  EXPECT_EQ(v.Hit({v.panel.X + 30, v.body.Y + rowH / 2}), std::make_pair(0, true));
  EXPECT_EQ(v.Hit({v.panel.X + 30, v.body.Y + rowH * 1.5f}), std::make_pair(1, true));
  EXPECT_EQ(v.Hit({v.panel.X + 30, v.panel.Y + 5}), std::make_pair(-1, true));
  EXPECT_EQ(v.Hit({v.panel.X + v.panel.W + 1, v.body.Y}), std::make_pair(-1, false));
  // Only the cursor's row has the highlight, though the other row is the new one.
  EXPECT_EQ(d.fills(th().Colours.Accent, 0.18f), 1);
}

}  // namespace
}  // namespace vantrel::ui
