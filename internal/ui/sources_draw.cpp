// The sources panel at the window's left: one row per source with its state
// mark, its name, a line about it and its declaration rows, the word "on" or
// "off"; the note; the package just installed in a section of its own; the
// key footer.
#include <algorithm>

#include "internal/draw/list.h"
#include "internal/ui/ui.h"
#include "internal/ui/colour.h"

namespace vantrel::ui {

namespace {
constexpr float kHeader = 32;
// Measured by FooterLines and drawn by FooterKeys with the same room, so the height set aside fits
// the lines drawn.
constexpr std::string_view kFooter = "Space turns on or off \xc2\xb7 Enter shows in Grid \xc2\xb7 Esc";

// Hit repeats this sum from the stored heights; change both together, or clicks land on the wrong
// row.
float heightOf(const SourceRow& r, float rowH, float step) {
  return rowH + static_cast<float>(r.Details.size()) * step;
}
}  // namespace

// Measures everything first, then draws from the top down. It also writes the row heights, panel
// and body into v, and Hit reads these, so Hit answers for the last drawn layout.
void UI::SourcesPanel(Sources& v) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const float hair = Hairline();
  const float rowH = observationRowHeight(), step = stepLineHeight();
  v.rowHeight = rowH;
  v.stepHeight = step;
  float rows = 0;
  for (const SourceRow& r : v.Rows) rows += heightOf(r, rowH, step);
  const bool installed = !v.Installed.Name.empty();
  // Thirty body sizes wide, or less in a narrow window, where an XL margin is kept on both sides.
  const float width = Snap(std::min(30 * th_->Type.Body, w_ - 2 * sp.XL));
  const float keysRoom = std::max(0.f, width - 2 * sp.M);
  // The keys may wrap in a narrow panel, and each further line makes the panel one step taller.
  const float keys = static_cast<float>(FooterLines(kFooter, keysRoom)) * step;
  // The three S gaps lie above the body, between body and footer, and under the footer. The
  // installed part must add up to what installedSection uses.
  const float natural = kHeader + hair + rows + (v.Note.empty() ? 0 : step) +
                        (installed ? sp.S + hair + step + heightOf(v.Installed, rowH, step) : 0) + keys + 3 * sp.S;
  const float content = h_ - Top() - ChromeHeight();
  // Capped to the room between the top and bottom chrome, less an M margin at both ends; what
  // doesn't fit is clipped.
  v.panel = {Snap(sp.M), Snap(Top() + sp.M), width, Snap(std::max(0.f, std::min(natural, content - 2 * sp.M)))};
  const draw::Rect& p = v.panel;
  Panel(p);
  Text("Sources", uiCaption_, Snap(p.X + sp.M), Snap(Baseline(p.Y, kHeader, uiCaption_)), c.Text);
  l_->FillRect({p.X, p.Y + kHeader, p.W, hair}, col(c.Border), 0);

  // Placed from the bottom edge up, so the keys stay in view when the rows are cut short.
  const float footer = p.Y + p.H - sp.S - keys;
  const float top = p.Y + kHeader + hair + sp.S;
  v.body = {p.X, top, p.W, std::max(0.f, footer - sp.S - top)};
  l_->PushClip(v.body);
  float y = top;
  const float bottom = v.body.Y + v.body.H;
  // A row that starts above the bottom is drawn and clipped; those after it are skipped.
  for (size_t i = 0; i < v.Rows.size() && y < bottom; i++) {
    const SourceRow& r = v.Rows[i];
    // Only the drawn position is snapped; y itself stays exact, so rounding doesn't build up from
    // row to row.
    sourceRow(v, static_cast<int>(i), Snap(y));
    y += heightOf(r, rowH, step);
  }
  if (!v.Note.empty() && y < bottom) {
    DrawHinted(v.Note, none_, uiCaption_, Snap(p.X + sp.M), Snap(Baseline(y, step, uiCaption_)), c.TextMuted);
    y += step;
  }
  if (installed && y < bottom) installedSection(v, Snap(y));
  l_->PopClip();

  // The footer lies below the body, so it needs a clip of its own.
  l_->PushClip(p);
  FooterKeys(kFooter, p.X + p.W - sp.M, Snap(Baseline(footer, step, uiCaption_)), keysRoom);
  l_->PopClip();
}

// Works inwards from both ends: the word at the right and the mark at the left are placed first,
// and the text gets the room between.
void UI::sourceRow(const Sources& v, int i, float y) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const SourceRow& r = v.Rows[static_cast<size_t>(i)];
  const draw::Rect& p = v.panel;
  const float h = heightOf(r, v.rowHeight, v.stepHeight);
  const float body = bodyLineHeight();
  // h includes the declaration rows, so the highlight covers them too.
  if (i == v.Cursor) l_->FillRect({p.X + sp.XS, y, p.W - 2 * sp.XS, h}, col(c.Accent, 0.18f), th_->Radius.S);
  const std::string_view word = r.Off ? "off" : "on";
  const float first = y + sp.XS;
  const float wordX = Snap(p.X + p.W - sp.M - Measure(word, uiCaption_));
  Text(word, uiCaption_, wordX, Snap(Baseline(first, body, uiCaption_)), r.Off ? c.TextMuted : c.Accent);
  // What a source that is off gets, whatever its State says. Disconnected has the same mark in
  // another colour.
  uint8_t kind = 4;
  theme::Colour colour = c.Border;
  if (!r.Off) {
    switch (r.State) {
      case ModuleState::Live: kind = 0, colour = th_->Status.OK; break;
      case ModuleState::Stale: kind = 1, colour = th_->Status.Warn; break;
      case ModuleState::Error: kind = 2, colour = th_->Status.Fail; break;
      case ModuleState::Disconnected: kind = 4, colour = th_->Status.Unknown; break;
    }
  }
  const float markRight = p.X + sp.M + Mark(kind, p.X + sp.M, first + body / 2, colour);
  const float x = markRight + sp.S;
  rowText(r, {x, y, std::max(0.f, wordX - sp.S - x), h}, r.Off ? c.TextMuted : c.Text);
}

void UI::rowText(const SourceRow& r, draw::Rect at, theme::Colour name) {
  const auto& sp = th_->Spacing;
  const theme::Colour muted = th_->Colours.TextMuted;
  const float body = bodyLineHeight(), step = stepLineHeight();
  const float x = Snap(at.X);
  l_->PushClip(at);
  float y = at.Y + sp.XS;
  Text(r.Name, uiBody_, x, Snap(Baseline(y, body, uiBody_)), name);
  y += body;
  DrawHinted(r.About, r.AboutOutside, uiCaption_, x, Snap(Baseline(y, step, uiCaption_)), muted);
  // y still stands on the About line here, so it moves down before each row is drawn.
  for (const std::string& d : r.Details) {
    y += step;
    Text(d, uiCaption_, x, Snap(Baseline(y, step, uiCaption_)), muted);
  }
  l_->PopClip();
}

// Has no mark or on/off word, so the text may use the full width between the margins.
void UI::installedSection(const Sources& v, float y) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const draw::Rect& p = v.panel;
  const float hair = Hairline(), step = stepLineHeight();
  l_->FillRect({p.X, y, p.W, hair}, col(c.Border), 0);
  const float label = y + hair + sp.S;
  Text("Installed", uiCaption_, Snap(p.X + sp.M), Snap(Baseline(label, step, uiCaption_)), c.TextMuted);
  rowText(v.Installed,
          {p.X + sp.M, label + step, std::max(0.f, p.W - 2 * sp.M), heightOf(v.Installed, v.rowHeight, step)},
          c.Text);
}

// Gives the row under p, or -1, and whether p is on the panel at all. The header, footer, note and
// installed section give -1 and true.
std::pair<int, bool> Sources::Hit(draw::Point p) const {
  if (!panel.Contains(p)) return {-1, false};
  if (!body.Contains(p)) return {-1, true};
  float bottom = body.Y;
  for (size_t i = 0; i < Rows.size(); i++) {
    bottom += rowHeight + static_cast<float>(Rows[i].Details.size()) * stepHeight;
    // With heights 40 and 16 and rows of 0 and 6 details, the bottoms are 40 and 176 below the
    // body's top, so a point 100 down is in row 1. A point right on a bottom edge belongs to the
    // next row.
    if (bottom > p.Y) return {static_cast<int>(i), true};
  }
  return {-1, true};
}

}  // namespace vantrel::ui
