// The info panel at the window's left: a header, rows of a caption label
// and a wrapped value, and a key footer; the values are broken into lines
// again only when the rows, the value width or the scale changed.
#include <algorithm>

#include "base/utf8.h"
#include "internal/draw/list.h"
#include "internal/ui/ui.h"
#include "internal/ui/colour.h"

namespace vantrel::ui {

namespace {
constexpr float kHeader = 32;
}  // namespace

// Length in bytes of the longest start of s that fits, grown by whole UTF-8 characters. The first
// character is taken without asking fits, so a non-empty text never gives 0; wrapWidth relies on
// this to move forward even when the width is smaller than one character.
size_t fitPrefix(std::string_view s, const Fits& fits) {
  if (s.empty()) return 0;
  size_t n = std::max<size_t>(1, base::DecodeRune(s, 0).size);
  while (n < s.size()) {
    const size_t next = n + std::max<size_t>(1, base::DecodeRune(s, n).size);
    if (!fits(s.substr(0, next))) break;
    n = next;
  }
  return n;
}

// The lines are views into s, which must outlive them. Each pass either ends or takes at least one
// byte off rest, so the loop finishes.
std::vector<std::string_view> wrapWidth(std::string_view s, const Fits& fits) {
  std::vector<std::string_view> out;
  std::string_view rest = s;
  while (true) {
    // A break that took the last character ends the text: only an empty
    // text gives an empty line.
    if (rest.empty() && !out.empty()) return out;
    if (rest.empty() || fits(rest)) {
      out.push_back(rest);
      return out;
    }
    const size_t c = fitPrefix(rest, fits);
    // One byte more than fits, so that a space right after the fitting part can serve as the
    // break: "abc def" with room for three gives "abc" and "def", not a break further back.
    const std::string_view window = rest.substr(0, std::min(c + 1, rest.size()));
    const size_t i = window.find_last_of(" /");
    if (i != std::string_view::npos && i > 0 && rest[i] == ' ') {
      // The space is dropped from both lines. A space or slash at position 0 is no break, as it
      // would leave an empty line.
      out.push_back(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    } else if (i != std::string_view::npos && i > 0 && i < c) {
      // A slash stays at the end of its line, so it must itself fit, hence i < c. "ab/cd" with
      // room for two is cut to "ab" and "/cd" below.
      out.push_back(rest.substr(0, i + 1));
      rest.remove_prefix(i + 1);
    } else {
      out.push_back(rest.substr(0, c));
      rest.remove_prefix(c);
    }
  }
}

void UI::layoutRows(ui::InfoPanel& p, float width) {
  rowsLayout& lay = p.rows;
  // The rows are compared with the copy kept from the last pass, so a caller may edit p.Rows in
  // place and the change is still noticed.
  if (lay.width == width && lay.scale == scale_ && lay.rows == p.Rows) return;
  lay.rows = p.Rows;
  lay.width = width;
  lay.scale = scale_;
  lay.n = 0;
  lay.passes++;
  const Fits fits = [this, width](std::string_view piece) { return Measure(piece, uiBody_) <= width; };
  for (size_t r = 0; r < lay.rows.size(); r++) {
    bool first = true;
    for (std::string_view line : wrapWidth(lay.rows[r].Value, fits)) {
      // Lines from earlier passes are reused along with their string storage; only the first lay.n
      // are current, and whatever lies behind them is stale.
      if (lay.n == lay.lines.size()) lay.lines.emplace_back();
      rowLine& l = lay.lines[lay.n++];
      l.row = static_cast<int>(r);
      l.first = first;
      l.value.assign(line);
      first = false;
    }
  }
}

void UI::InfoPanel(ui::InfoPanel& p) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const float hair = Hairline();
  const float lineH = bodyLineHeight(), step = stepLineHeight();
  const float width = Snap(std::min(34 * th_->Type.Body, w_ - 2 * sp.XL));
  float labels = 0;
  for (const InfoRow& r : p.Rows)
    if (!r.Label.empty()) labels = std::max(labels, Measure(r.Label, uiCaption_));
  const float left = Snap(sp.M);
  const float labelX = left + sp.M;
  const float indent = Snap(labels + sp.M + sp.L);
  const float valueX = Snap(left + labels + sp.M + sp.L);
  // What is left for a value after the label column and the right margin. If width is 400, labels
  // 60, sp.M 10 and sp.L 20, then indent is 90 and values wrap at 300.
  layoutRows(p, std::max(0.f, width - sp.M - indent));
  const rowsLayout& lay = p.rows;

  const float keysRoom = std::max(0.f, width - 2 * sp.M);
  const float keys = static_cast<float>(FooterLines(p.Keys, keysRoom)) * step;
  const float natural = kHeader + hair + static_cast<float>(lay.n) * lineH + 2 * sp.S + keys + sp.S;
  const float room = h_ - Top() - ChromeHeight() - 2 * sp.M;
  // The height follows the content until the room between top bar and bottom chrome runs out, and
  // never drops below zero in a tiny window.
  p.panel = {left, Snap(Top() + sp.M), width, Snap(std::max(0.f, std::min(natural, room)))};
  const draw::Rect& r = p.panel;
  Panel(r);
  l_->PushClip(r);
  Text(p.Title, uiCaption_, Snap(r.X + sp.M), Snap(Baseline(r.Y, kHeader, uiCaption_)), c.Text);
  l_->FillRect({r.X, r.Y + kHeader, r.W, hair}, col(c.Border), 0);
  const float top = r.Y + kHeader + hair + sp.S;
  const float bottom = r.Y + r.H;
  for (size_t j = 0; j < lay.n; j++) {
    const float y = Snap(top + static_cast<float>(j) * lineH);
    // Lines starting at or below the edge are skipped; one that straddles it is cut by the clip.
    if (y >= bottom) break;
    const rowLine& l = lay.lines[j];
    drawInfoRow(lay.rows[static_cast<size_t>(l.row)], l.first, l.value, labelX, valueX, y, lineH);
  }
  const float footer = bottom - sp.S - keys;
  FooterKeys(p.Keys, r.X + r.W - sp.M, Snap(Baseline(footer, step, uiCaption_)), keysRoom);
  l_->PopClip();
}

void UI::drawInfoRow(const InfoRow& row, bool first, std::string_view line, float labelX, float valueX, float top,
                     float lineH) {
  const auto& c = th_->Colours;
  // Only the first line of a wrapped value carries the label.
  if (first && !row.Label.empty())
    Text(row.Label, uiCaption_, labelX, Snap(Baseline(top, lineH, uiCaption_)), c.TextMuted);
  // Wrong wins over Muted when a row has both.
  const theme::Colour colour = row.Wrong ? th_->Status.Fail : row.Muted ? c.TextMuted : c.Text;
  const float base = Snap(Baseline(top, lineH, uiBody_));
  if (row.Hinted)
    DrawHinted(line, none_, uiBody_, valueX, base, colour);
  else
    Text(line, uiBody_, valueX, base, colour);
}

}  // namespace vantrel::ui
