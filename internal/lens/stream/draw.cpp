// Drawing: the head line (state, floor, scope, arrivals) and the visible
// rows with their columns, snapped to device pixels.
#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/lens/stream/stream.h"
#include "internal/mark/mark.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "sdk/model/ref.h"

namespace vantrel::stream {

namespace {

draw::Color colour(const theme::Colour& c, float alpha = 1) { return {c.R, c.G, c.B, c.A * alpha}; }

constexpr std::string_view kSep = "  \u00b7  ";
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr size_t kNameBytes = 40, kMessageBytes = 300;

}  // namespace

// Rounds to a whole device pixel, in layout units: at scale 2, 10.3 becomes 20.6, then 21, then
// 10.5. The lower bound on the scale avoids a division by zero.
float Lens::snap(float v) const {
  double s = std::max(geom_.scale, 0.001f);
  return static_cast<float>(std::round(static_cast<double>(v) * s) / s);
}

// Puts the head line at the top and gives the list what remains, with a height of 0 when the area
// is too short. It uses snap(), so the scale has to be set first.
void Lens::layout(const theme::Theme& th, const draw::Rect& c) {
  const auto& sp = th.Spacing;
  text::LineMetrics m = txt_->Metrics({th.Type.UIFamily, theme::Weight::Regular, th.Type.Body});
  float headH = snap(m.Height() + sp.M);
  geom_.head = {c.X + sp.L, c.Y + sp.M, c.W - 2 * sp.L, headH};
  geom_.list = {c.X + sp.L, snap(c.Y + sp.M + headH), c.W - 2 * sp.L, std::max(0.0f, c.H - sp.M - sp.L - headH)};
  geom_.valid = true;
}

void Lens::Draw(draw::List& list, const theme::Theme& th, const lens::Frame& f) {
  // Rows are rebuilt when live mode is switched or a fixed window changes. While live, a changed
  // window alone rebuilds nothing and is just stored below.
  if (f.Live != live_ || (!f.Live && f.Window.key() != win_.key())) {
    live_ = f.Live;
    win_ = f.Window;
    if (world_) rebuild();
  }
  win_ = f.Window;
  geom_.scale = f.Scale;
  // The thickness of one device pixel in layout units: 0.5 at scale 2.
  geom_.hair = 1 / std::max(f.Scale, 0.001f);
  layout(th, f.Content);
  clampScroll();
  drawHead(list, th);
  const auto& ty = th.Type;
  if (pin_ == 0) {
    text::Style st{ty.UIFamily, theme::Weight::Regular, ty.Body};
    std::string_view s = "no events to show";
    const draw::Rect& l = geom_.list;
    text::LineMetrics m = txt_->Metrics(st);
    float x = l.X + (l.W - txt_->MeasureBytes(s, st)) / 2;
    // Text is placed by its baseline, so the ascent is added to the centred top edge.
    list.Text(txt_->ShapeBytes(s, st), {x, l.Y + (l.H - m.Height()) / 2 + m.Ascent}, colour(th.Colours.TextMuted));
    return;
  }
  drawRows(list, th);
}

// Falls back from the entity's name to the native part of its reference; a reference that cannot
// be parsed gives an empty text. The result lies in buf_, so it must be used before buf_ is
// written again.
std::string_view Lens::nameOf(const model::EntityRef& ref) {
  buf_.clear();
  if (ref.empty()) return buf_.append("\u2014");
  const model::Entity* e = world_ ? world_->Entity(ref) : nullptr;
  if (e && !e->Name.empty()) return lens::AppendShort(buf_, e->Name, kNameBytes);
  if (auto parts = model::ParseEntityRef(ref.view())) lens::AppendShort(buf_, parts->Native(), kNameBytes);
  return buf_;
}

void Lens::drawHead(draw::List& list, const theme::Theme& th) {
  const auto& ty = th.Type;
  const draw::Rect& h = geom_.head;
  text::Style bold{ty.UIFamily, theme::Weight::SemiBold, ty.Body}, regular{ty.UIFamily, theme::Weight::Regular, ty.Body};
  float base = h.Y + txt_->Metrics(bold).Ascent;
  // Being scrolled takes precedence over live mode.
  std::string_view word = scroll_ > 0 ? "Paused" : live_ ? "Live" : "Window";
  list.Text(txt_->ShapeBytes(word, bold), {h.X, base}, colour(th.Colours.Text));
  float x = h.X + txt_->MeasureBytes(word, bold);

  std::string_view scope = "everything";
  if (hasScope_) {
    scope = !selected_.empty() ? std::string_view("the selection and its neighbours")
                               : std::string_view(nameOf(focus_));
  }
  // The line is built in tbuf_ because scope may point into buf_, where nameOf() left the name.
  tbuf_.clear();
  tbuf_.append(kSep).append(FloorText(min_)).append(kSep).append(scope);
  if (hasScope_ && selected_.empty()) tbuf_.append(" and its neighbours");
  list.Text(txt_->ShapeBytes(tbuf_, regular), {x, base}, colour(th.Colours.TextMuted));

  int64_t n = Arrived();
  if (scroll_ <= 0 || n <= 0) return;
  std::string_view tail = " new above";
  float tailX = h.X + h.W - txt_->MeasureBytes(tail, regular);
  list.Text(txt_->ShapeBytes(tail, regular), {tailX, base}, colour(th.Colours.Focus));
  char digits[24];
  int len = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(n));
  text::Style value{ty.ValueFamily, theme::Weight::Regular, ty.Caption};
  float cell = txt_->MeasureBytes("0", value);
  // The count ends where the tail begins: three digits in cells 7 wide start 21 to its left.
  cells(list, {digits, static_cast<size_t>(len)}, tailX - cell * static_cast<float>(len), base,
        colour(th.Colours.Focus), ty.Caption, ty.ValueFamily, cell);
}

// Draws one byte per cell of equal width, so digits keep their places when the value changes. It
// suits single-byte characters, as a longer one would be split. Each glyph is snapped but the
// running x is not, so rounding errors do not add up. Returns the x after the last cell.
float Lens::cells(draw::List& list, std::string_view s, float x, float y, draw::Color c, float size,
                  const std::string& family, float cell) {
  text::Style st{family, theme::Weight::Regular, size};
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != ' ') list.Text(txt_->ShapeBytes(s.substr(i, 1), st), {snap(x), y}, c);
    x += cell;
  }
  return x;
}

// The result points into tbuf_ and lasts until that is written again.
std::string_view Lens::timeText(model::TimePoint t, bool dated) {
  tbuf_.clear();
  timeaxis::AppendDateTime(tbuf_, t, loc_);  // "2026-03-07 09:05:30"
  // The fixed offsets below need all 19 bytes, so a shorter text is returned as it is.
  if (tbuf_.size() < 19) return tbuf_;
  if (!dated) return std::string_view(tbuf_).substr(11, 8);
  int month = (tbuf_[5] - '0') * 10 + (tbuf_[6] - '0');
  std::string_view mon = month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
  // "Mar 07 09:05:30" in place of the date's first bytes.
  tbuf_[0] = mon[0], tbuf_[1] = mon[1], tbuf_[2] = mon[2], tbuf_[3] = ' ';
  // The day is read from bytes 8 and 9 before the time is copied over them. The time then moves
  // from bytes 11-18 to 7-14; source and target overlap, which std::copy allows because the target
  // starts earlier.
  tbuf_[4] = tbuf_[8], tbuf_[5] = tbuf_[9], tbuf_[6] = ' ';
  std::copy(tbuf_.begin() + 11, tbuf_.begin() + 19, tbuf_.begin() + 7);
  return std::string_view(tbuf_).substr(0, 15);
}

void Lens::drawRows(draw::List& list, const theme::Theme& th) {
  auto [first, last] = visible();
  // Dated when a visible row falls on another day than the window's end.
  bool dated = false;
  {
    // The first ten bytes are the date, such as 2026-03-07. They are kept apart because the loop
    // reuses tbuf_ for each row.
    char end[10];
    tbuf_.clear();
    timeaxis::AppendDateTime(tbuf_, win_.To, loc_);
    std::copy_n(tbuf_.begin(), std::min<size_t>(10, tbuf_.size()), end);
    for (int64_t i = first; i < last && !dated; i++) {
      tbuf_.clear();
      timeaxis::AppendDateTime(tbuf_, rowOf(i).ev->At, loc_);
      dated = !std::equal(end, end + 10, tbuf_.begin());
    }
  }
  geom_.dated = dated;
  const auto& ty = th.Type;
  const auto& sp = th.Spacing;
  const draw::Rect& l = geom_.list;
  text::Style value{ty.ValueFamily, theme::Weight::Regular, ty.Caption};
  // The samples have the same 15 and 8 characters as the texts timeText() returns, so one width
  // serves the whole column.
  float timeW = txt_->MeasureBytes(dated ? "Jan 02 15:04:05" : "15:04:05", value);
  geom_.timeX = l.X + sp.S;
  // 3.5 is the size drawRow() passes to the mark; adding it before and after the centre keeps the
  // spacing clear on both sides.
  geom_.dotX = snap(geom_.timeX + timeW + sp.M + 3.5f);
  geom_.nameX = snap(geom_.dotX + 3.5f + sp.M);
  // 16% of the width within limits: a list 1000 wide gives 160, 600 gives 120 instead of 96, and
  // 2000 gives 220 instead of 320.
  geom_.nameW = snap(std::clamp(0.16f * l.W, 120.0f, 220.0f));
  geom_.msgX = geom_.nameX + geom_.nameW + sp.M;
  // Cuts off rows that reach past the top or bottom of the list.
  list.PushClip(l);
  for (int64_t i = first; i < last; i++) drawRow(list, th, i, dated);
  list.PopClip();
}

void Lens::drawRow(draw::List& list, const theme::Theme& th, int64_t i, bool dated) {
  const row& r = rowOf(i);
  const model::Event& e = *r.ev;
  const auto& ty = th.Type;
  const auto& c = th.Colours;
  const draw::Rect& l = geom_.list;
  const float y = rowY(i), hair = geom_.hair;
  draw::Rect whole{l.X, y, l.W, kRowH};
  // Without the check for empty, events that have no entity would count as focused whenever focus_
  // is empty.
  bool focused = !e.Entity.empty() && e.Entity == focus_;
  if (focused) {
    list.FillRect(whole, colour(c.SurfaceRaised), 0);
  } else if (!e.Entity.empty() && std::find(selected_.begin(), selected_.end(), e.Entity) != selected_.end()) {
    list.FillRect(whole, colour(c.Surface), 0);
  }
  // The severity tint is nearly transparent and goes over the focus or selection fill, so both
  // remain visible.
  if (e.Severity == model::Severity::Error || e.Severity == model::Severity::Critical) {
    list.FillRect(whole, colour(th.Status.Fail, 0.08f), 0);
  } else if (e.Severity == model::Severity::Warn) {
    list.FillRect(whole, colour(th.Status.Warn, 0.04f), 0);
  }
  base::Duration age = clock_ - r.born;
  if (!reduce_ && age < kHighlight) {
    // Falls evenly from 1 for a new row to 0 at kHighlight; halfway, the fill has an alpha of
    // 0.025 and the bar at the left edge 0.4.
    float h = static_cast<float>((kHighlight - age).Seconds() / kHighlight.Seconds());
    list.FillRect(whole, colour(c.Focus, 0.05f * h), 0);
    list.FillRect({l.X, y, 2, kRowH - hair}, colour(c.Focus, 0.8f * h), 0);
  }

  text::Style value{ty.ValueFamily, theme::Weight::Regular, ty.Caption};
  text::LineMetrics vm = txt_->Metrics(value);
  float cell = txt_->MeasureBytes("0", value);
  cells(list, timeText(e.At, dated), geom_.timeX, snap(y + (kRowH - vm.Height()) / 2 + vm.Ascent),
        colour(c.TextMuted), ty.Caption, ty.ValueFamily, cell);

  auto [m, mc] = mark::OfSeverity(th, e.Severity);
  mark::Draw(m, list, mc, {geom_.dotX, y + kRowH / 2}, 3.5f, 1);

  text::Style regular{ty.UIFamily, theme::Weight::Regular, ty.Body};
  text::LineMetrics bm = txt_->Metrics(regular);
  float base = snap(y + (kRowH - bm.Height()) / 2 + bm.Ascent);
  // Keeps a long name from running into the message column.
  list.PushClip({geom_.nameX, y, geom_.nameW, kRowH});
  text::Style nameSt{ty.UIFamily, focused ? theme::Weight::SemiBold : theme::Weight::Regular, ty.Body};
  list.Text(txt_->ShapeBytes(nameOf(e.Entity), nameSt), {geom_.nameX, base},
            colour(e.Entity.empty() ? c.TextMuted : c.Text));
  list.PopClip();

  std::string_view msg = e.Message;
  // Shows the first line of the message; without a newline find() gives npos and the whole message
  // is kept.
  msg = msg.substr(0, msg.find('\n'));
  buf_.clear();
  lens::AppendShort(buf_, msg, kMessageBytes);
  if (!buf_.empty()) {
    list.PushClip({geom_.msgX, y, l.X + l.W - geom_.msgX, kRowH});
    list.Text(txt_->ShapeBytes(buf_, regular), {geom_.msgX, base},
              colour(e.Severity == model::Severity::Debug ? c.TextMuted : c.Text));
    list.PopClip();
  }
  // Drawn last so that the separator lies over the row's fills.
  list.FillRect({l.X, y + kRowH - hair, l.W, hair}, colour(c.Border, 0.5f), 0);
}

}  // namespace vantrel::stream
