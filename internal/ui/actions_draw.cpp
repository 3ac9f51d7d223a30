// The actions panel: the list of actions offered on an entity at the
// window's left, and the confirm step centred between the lens bar and the
// bottom chrome. A confirm step too tall for the window keeps its title,
// proposer, facts, problem line and footer and cuts parameter rows; it then
// says so in the problem line and records that it was not drawn whole.
#include <algorithm>

#include "internal/draw/list.h"
#include "internal/ui/ui.h"
#include "internal/ui/colour.h"

namespace vantrel::ui {

namespace {
constexpr float kHeader = 32;
constexpr std::string_view kFooter = "Y runs it \xc2\xb7 N or Esc declines";
constexpr std::string_view kUnset = "set it with \xe2\x86\x90 \xe2\x86\x92";
constexpr std::string_view kTooShort = "the window is too short to show every value; make it taller to confirm";
}  // namespace

// value in one line of room, or its first line up to the last word that fits
// and the rest in a second, cut after a word with "…"; the lines it takes.
size_t UI::splitFact(factLines& fl, std::string_view value, float room) {
  if (fl.of == value && fl.room == room && fl.scale == scale_) return fl.lines;
  fl.of.assign(value);
  fl.room = room;
  fl.scale = scale_;
  fl.first = value.size();
  fl.lines = 1;
  if (txt_.MeasureBytes(value, uiBody_) <= room) return 1;
  // The longest start ending before a space that fits.
  size_t best = 0;
  for (size_t sp = value.find(' '); sp != std::string_view::npos; sp = value.find(' ', sp + 1)) {
    if (txt_.MeasureBytes(value.substr(0, sp), uiBody_) > room) break;
    best = sp;
  }
  if (best == 0) {
    (void)Fit(fl.rest, value, uiBody_, room);
    fl.first = 0;
    return 1;
  }
  fl.first = best;
  (void)Fit(fl.rest, value.substr(best + 1), uiBody_, room);
  fl.lines = 2;
  return 2;
}

const std::string& ConfirmParam::text() {
  if (shown.empty() || of != Value) {
    of = Value;
    shown.assign("\xe2\x80\xb9 ");
    shown.append(Value);
    shown.append(" \xe2\x80\xba");
  }
  return shown;
}

void UI::ActionsPanel(Actions& a) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const float hair = Hairline();
  const float rowH = observationRowHeight();
  const float width = Snap(std::min(26 * th_->Type.Body, w_ - 2 * sp.XL));
  const float natural = kHeader + hair + static_cast<float>(a.Rows.size()) * rowH + 2 * sp.S;
  const float room = h_ - Top() - ChromeHeight() - 2 * sp.M;
  a.panel = {Snap(sp.M), Snap(Top() + sp.M), width, Snap(std::max(0.f, std::min(natural, room)))};
  const draw::Rect& p = a.panel;
  Panel(p);
  Text(a.Title, uiCaption_, Snap(p.X + sp.M), Snap(Baseline(p.Y, kHeader, uiCaption_)), c.Text);
  l_->FillRect({p.X, p.Y + kHeader, p.W, hair}, col(c.Border), 0);
  const float start = p.Y + kHeader + hair + sp.S;
  const float bottom = p.Y + p.H;
  l_->PushClip({p.X, start, p.W, std::max(0.f, bottom - start)});
  for (size_t i = 0; i < a.Rows.size(); i++) {
    const float y = Snap(start + static_cast<float>(i) * rowH);
    if (y >= bottom) break;
    actionRow(a, static_cast<int>(i), y, rowH);
  }
  l_->PopClip();
}

void UI::actionRow(const Actions& a, int i, float y, float h) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const draw::Rect& p = a.panel;
  const ActionRow& row = a.Rows[static_cast<size_t>(i)];
  if (i == a.Cursor) l_->FillRect({p.X + sp.XS, y, p.W - 2 * sp.XS, h}, col(c.Accent, 0.18f), th_->Radius.S);
  const float x = p.X + sp.M;
  const float body = bodyLineHeight();
  const float room = std::max(0.f, p.W - 2 * sp.M);
  l_->PushClip({x, y, room, h});
  Text(row.Title, uiBody_, Snap(x), Snap(Baseline(y + sp.XS, body, uiBody_)), c.Text);
  // What it changes, cut after a word with "…"; the confirm step shows it whole.
  if (rowFits_.size() <= size_t(i)) rowFits_.resize(size_t(i) + 1);
  Text(Fit(rowFits_[size_t(i)], row.Changes, uiCaption_, room), uiCaption_, Snap(x),
       Snap(Baseline(y + sp.XS + body, stepLineHeight(), uiCaption_)), c.TextMuted);
  l_->PopClip();
}

float UI::factLabelWidth(const Confirm& c) {
  float w = 0;
  for (const ConfirmFact& f : c.Facts) w = std::max(w, Measure(f.Label, uiCaption_));
  for (const ConfirmParam& p : c.Params) w = std::max(w, Measure(p.Title, uiCaption_));
  return w;
}

float UI::confirmLine(std::string_view label, std::string_view value, float left, float valueLeft, float top,
                      theme::Colour colour) {
  const float body = bodyLineHeight();
  const float base = Snap(Baseline(top, body, uiBody_));
  Text(label, uiCaption_, Snap(left), base, th_->Colours.TextMuted);
  Text(value, uiBody_, Snap(valueLeft), base, colour);
  return top + body;
}

void UI::ConfirmPanel(Confirm& c) {
  const auto& col_ = th_->Colours;
  const auto& sp = th_->Spacing;
  const float hair = Hairline();
  const float body = bodyLineHeight(), step = stepLineHeight();
  const size_t params = c.Params.size();
  // Centred in the room left of the narration panel when both fit side by
  // side there; else over the whole window.
  float right = w_;
  if (c.Right > 0 && c.Right - 2 * sp.XL >= 20 * th_->Type.Body) right = c.Right;
  const float width = Snap(std::min(34 * th_->Type.Body, right - 2 * sp.XL));
  // A fact value too long for its line goes on into a second one, cut there.
  const float valueRoom = std::max(0.f, width - sp.M - factLabelWidth(c) - sp.M - sp.M);
  factLines_.resize(c.Facts.size());
  size_t lines = 0;
  for (size_t i = 0; i < c.Facts.size(); i++) lines += splitFact(factLines_[i], c.Facts[i].Value, valueRoom);
  // Everything but the parameter rows, with the problem line counted.
  const float fixed = kHeader + hair + sp.S + static_cast<float>(lines) * body + sp.S + step + sp.M +
                      (c.By.empty() ? 0 : step) + step;
  const float room = h_ - Top() - ChromeHeight();
  const float most = room - 2 * sp.M;
  size_t shownParams = params;
  float natural = fixed - (c.Problem.empty() ? step : 0) + static_cast<float>(params) * body;
  c.whole = natural <= most;
  if (!c.whole) {
    natural = fixed + static_cast<float>(params) * body;
    shownParams = std::min(params, static_cast<size_t>(std::max(0.f, most - fixed) / body));
  }
  const std::string_view problem = c.whole ? std::string_view(c.Problem) : kTooShort;

  const float top = Snap(Top() + std::max((room - natural) / 2, sp.M));
  c.panel = {Snap((right - width) / 2), top, width, Snap(std::max(0.f, std::min(natural, most)))};
  const draw::Rect& p = c.panel;
  Panel(p);
  l_->PushClip(p);
  const float x = Snap(p.X + sp.M);
  Text(c.Title, bodyBold_, x, Snap(Baseline(p.Y, kHeader, bodyBold_)), col_.Text);
  l_->FillRect({p.X, p.Y + kHeader, p.W, hair}, col(col_.Border), 0);
  float pen = p.Y + kHeader + hair + sp.S;
  if (!c.By.empty()) {
    Text(c.By, uiCaption_, x, Snap(Baseline(pen, step, uiCaption_)), th_->Status.Warn);
    pen += step;
  }
  const float vx = p.X + sp.M + factLabelWidth(c) + sp.M;
  for (size_t i = 0; i < c.Facts.size(); i++) {
    const factLines& fl = factLines_[i];
    const std::string_view v = c.Facts[i].Value;
    if (fl.lines == 1) {
      pen = confirmLine(c.Facts[i].Label, fl.first == 0 ? std::string_view(fl.rest.Out) : v, x, vx, pen, col_.Text);
    } else {
      pen = confirmLine(c.Facts[i].Label, v.substr(0, fl.first), x, vx, pen, col_.Text);
      pen = confirmLine("", fl.rest.Out, x, vx, pen, col_.Text);
    }
  }
  for (size_t i = 0; i < shownParams; i++) {
    ConfirmParam& param = c.Params[i];
    if (static_cast<int>(i) == c.Cursor)
      l_->FillRect({p.X + sp.XS, Snap(pen), p.W - 2 * sp.XS, body}, col(col_.Accent, 0.18f), th_->Radius.S);
    if (param.Set)
      pen = confirmLine(param.Title, param.text(), x, vx, pen, col_.Text);
    else
      pen = confirmLine(param.Title, kUnset, x, vx, pen, col_.TextMuted);
  }
  pen += sp.S;
  if (!problem.empty()) {
    Text(problem, uiCaption_, x, Snap(Baseline(pen, step, uiCaption_)), th_->Status.Fail);
    pen += step;
  }
  Text(kFooter, uiCaption_, Snap(p.X + p.W - sp.M - Measure(kFooter, uiCaption_)), Snap(Baseline(pen, step, uiCaption_)),
       col_.TextMuted);
  l_->PopClip();
}

}  // namespace vantrel::ui
