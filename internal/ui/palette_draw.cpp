// The palette over a window: a scrim, a centred panel with the input line,
// up to twelve rows and a footer.
#include <algorithm>

#include "base/utf8.h"
#include "internal/draw/list.h"
#include "internal/ui/ui.h"
#include "internal/ui/colour.h"

namespace vantrel::ui {

namespace {
constexpr float kInputH = 40, kHeadingH = 24, kRowH = 28, kFooterH = 26;
constexpr int kRows = 12;
// Takes byte offsets straight from the view, so it clamps them: a negative offset gives an empty
// prefix and one past the end gives the whole text.
std::string_view upTo(std::string_view s, int64_t at) {
  return s.substr(0, static_cast<size_t>(std::clamp<int64_t>(at, 0, static_cast<int64_t>(s.size()))));
}
}  // namespace

// At 1280 by 800 this gives x 320, y 112 and width 640. A window too narrow for 640 keeps a margin
// of XL on each side.
draw::Rect UI::PaletteInput(float w, float h) const {
  float iw = std::min(640.f, w - 2 * th_->Spacing.XL);
  return {Snap(0.5f * (w - iw)), Snap(0.14f * h), iw, kInputH};
}

// The result is relative to the input's left edge and unsnapped. It must add up the same parts as
// paletteLine: the margin, the input before the cursor, then the composition before its own
// cursor.
float UI::Caret(const ui::Palette& v) {
  return MeasureBytes(upTo(v.Input, v.Cursor), uiTitle_) + th_->Spacing.M +
         MeasureBytes(upTo(v.Compose, v.ComposeCursor), uiTitle_);
}

void UI::DrawPalette(const ui::Palette& v) {
  const auto& c = th_->Colours;
  l_->FillRect({0, 0, w_, h_}, col(c.Background, 0.55f), 0);
  draw::Rect r = PaletteInput(w_, h_);
  const int64_t n = static_cast<int64_t>(v.Rows.size());
  // Clamping First to the row count keeps last at or above first, so the loops below index only
  // existing rows, and an empty list draws none.
  const int64_t first = std::clamp<int64_t>(v.First, 0, n);
  const int64_t last = std::min<int64_t>(n, first + kRows);
  float rowsH = 0;
  // The backdrop has to be drawn before the rows, so their heights are summed ahead. The sum must
  // agree with what paletteRow returns, or the footer leaves the panel.
  for (int64_t i = first; i < last; i++) rowsH += v.Rows[static_cast<size_t>(i)].Heading ? kHeadingH : kRowH;
  const float hair = Hairline();
  // The footer's separator is there in every case, the one under the input only with rows. Without
  // rows the height is 40 + 26 plus one hairline.
  float panelH = kInputH + kFooterH + hair + rowsH + (last > first ? hair : 0);
  Panel({r.X, r.Y, r.W, panelH});
  paletteLine(v, r);
  float y = r.Y + kInputH;
  if (last > first) {
    l_->FillRect({r.X, y, r.W, hair}, col(c.Border), 0);
    y += hair;
    for (int64_t i = first; i < last; i++)
      y += paletteRow(v.Rows[static_cast<size_t>(i)], i == v.Selected, r.X, y, r.W);
  }
  l_->FillRect({r.X, y, r.W, hair}, col(c.Border), 0);
  paletteFooter(v, r.X, y + hair);
}

void UI::paletteLine(const ui::Palette& v, draw::Rect r) {
  const auto& c = th_->Colours;
  const text::Style& st = uiTitle_;
  text::LineMetrics lm = txt_.Metrics(st);
  const float M = th_->Spacing.M;
  const float tx = Snap(r.X + M);
  // Centres the ascent and descent in the line: with height 40, ascent 16 and descent 4 the
  // baseline is 26 down and the text spans 10 to 30.
  const float base = Snap(r.Y + 0.5f * (r.H + lm.Ascent - lm.Descent));
  const float top = Snap(base - lm.Ascent);
  const float lh = Snap(lm.Ascent + lm.Descent);
  const float thick = std::max(Hairline(), Snap(1.5f));
  l_->PushClip({r.X, r.Y, r.W - M, r.H});
  float caret = tx;
  if (v.Input.empty() && v.Compose.empty()) {
    Text(v.Prompt, st, tx, base, c.TextMuted);
  } else {
    std::string_view in = v.Input;
    const int64_t len = static_cast<int64_t>(in.size());
    const int64_t cur = std::clamp<int64_t>(v.Cursor, 0, len);
    // An empty or reversed selection, or one that ends past the input, draws nothing. The fill
    // comes before the text so that the glyphs lie on top.
    if (v.SelFrom < v.SelTo && v.SelTo <= len) {
      float a = Snap(tx + MeasureBytes(upTo(in, v.SelFrom), st));
      float b = Snap(a + MeasureBytes(in.substr(static_cast<size_t>(v.SelFrom), static_cast<size_t>(v.SelTo - v.SelFrom)), st));
      l_->FillRect({a, top, b - a, lh}, col(c.Accent, 0.3f), 0);
    }
    caret = tx + TextBytes(in.substr(0, static_cast<size_t>(cur)), st, tx, base, c.Text);
    float restX = caret;
    if (!v.Compose.empty()) {
      float cx = Snap(caret);
      float cw = TextBytes(v.Compose, st, cx, base, c.Text);
      l_->FillRect({cx, Snap(base + 2 * Hairline()), cw, Hairline()}, col(c.Text), 0);
      // The caret stands inside the composition, while the rest of the input starts after the
      // whole of it.
      caret += MeasureBytes(upTo(v.Compose, v.ComposeCursor), st);
      restX = cx + cw;
    }
    TextBytes(in.substr(static_cast<size_t>(cur)), st, Snap(restX), base, c.Text);
    // The bounds are checked before the substr below: in a 21-byte input the range 11 to 21 is
    // underlined and 11 to 22 is not.
    if (v.WrongFrom < v.WrongTo && v.WrongTo <= len && v.WrongFrom >= 0) {
      float a = Snap(tx + MeasureBytes(upTo(in, v.WrongFrom), st));
      float b = Snap(tx + MeasureBytes(upTo(in, v.WrongFrom), st) +
                     MeasureBytes(in.substr(static_cast<size_t>(v.WrongFrom), static_cast<size_t>(v.WrongTo - v.WrongFrom)), st));
      l_->FillRect({a, Snap(base + 2 * Hairline()), b - a, thick}, col(th_->Status.Warn), 0);
    }
  }
  l_->FillRect({Snap(caret), top, thick, lh}, col(c.Focus), 0);
  l_->PopClip();
}

// Draws the text in runs, marked ones semibold, and returns the width with its snapping.
// "iad1-app-01" with marks 0 to 3 and 5 to 7 becomes "iad1", "-", "app", "-01". Marks must ascend
// and sit on character starts, since a mark that is never met holds back those after it.
float UI::markedText(std::string_view s, std::span<const int64_t> marks, float x, float y, theme::Colour c) {
  float pen = x;
  size_t at = 0, mi = 0;
  while (at < s.size()) {
    const bool marked = mi < marks.size() && marks[mi] == static_cast<int64_t>(at);
    size_t end = at;
    // A run of characters that are all marked, or all unmarked.
    while (end < s.size()) {
      bool m = mi < marks.size() && marks[mi] == static_cast<int64_t>(end);
      if (m != marked) break;
      if (m) mi++;
      // A step of at least one byte keeps the loop moving whatever the decoder reports.
      end += std::max<size_t>(1, base::DecodeRune(s, end).size);
    }
    pen += TextBytes(s.substr(at, end - at), marked ? uiBodySemi_ : uiBody_, pen, y, c);
    pen = Snap(pen);
    at = end;
  }
  return pen - x;
}

float UI::paletteRow(const PaletteRow& row, bool selected, float x, float y, float w) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  // Headings return before the highlight, so a selected heading shows none.
  if (row.Heading) {
    Text(row.Text, uiCaption_, Snap(x + sp.M), Baseline(y, kHeadingH, uiCaption_), c.TextMuted);
    return kHeadingH;
  }
  if (selected) l_->FillRect({x + sp.XS, y, w - 2 * sp.XS, kRowH}, col(c.Accent, 0.14f), th_->Radius.S);
  text::LineMetrics lm = txt_.Metrics(uiBody_);
  const float base = Snap(y + 0.5f * (kRowH + lm.Ascent - lm.Descent));
  float left = x + sp.M;
  if (row.Dot) {
    const auto& s = th_->Status;
    // Status 0 and values above 4 keep this default. Statuses 3 and 4 share a colour and differ
    // only in the mark's kind.
    uint8_t kind = 4;
    theme::Colour dc = s.Unknown;
    switch (row.Status) {
      case 1: kind = 0, dc = s.OK; break;
      case 2: kind = 1, dc = s.Warn; break;
      case 3: kind = 2, dc = s.Fail; break;
      case 4: kind = 3, dc = s.Fail; break;
      default: break;
    }
    Mark(kind, left, y + kRowH / 2, dc);
    left += MarkWidth() + sp.S;
  }
  float limit = x + w - sp.M;
  if (!row.Right.empty()) {
    float rw = Measure(row.Right, uiCaption_);
    float rx = Snap(x + w - sp.M - rw);
    Text(row.Right, uiCaption_, rx, Baseline(y, kRowH, uiCaption_), c.TextMuted);
    limit = rx - sp.L;
  }
  // Text and detail too long for the row are cut here, L short of the right-hand label. The width
  // is held at zero when the label leaves no room.
  l_->PushClip({left, y, std::max(0.f, limit - left), kRowH});
  float end = left + markedText(row.Text, row.Marks, left, base, row.Muted ? c.TextMuted : c.Text);
  if (!row.Detail.empty()) markedText(row.Detail, row.DetailMarks, end + sp.S, base, c.TextMuted);
  l_->PopClip();
  return kRowH;
}

void UI::paletteFooter(const ui::Palette& v, float x, float y) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  x += sp.M;
  const float base = Baseline(y, kFooterH, uiCaption_);
  // A note takes the place of the hints, so the two never share the footer.
  if (!v.Note.empty()) {
    DrawHinted(v.Note, none_, uiCaption_, x, base, v.Error ? th_->Status.Warn : c.Text);
    return;
  }
  for (const Hint& h : v.Hints) {
    x += Text(h.Keys, valueCaption_, x, base, c.TextMuted) + sp.XS;
    x += Text(h.Action, uiCaption_, x, base, c.TextMuted) + sp.L;
  }
}

}  // namespace vantrel::ui
