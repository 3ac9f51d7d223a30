// The side panel: header, metrics with event ticks, last events, and the
// attributes or the merged sources, in a card that slides in from the right.
#include "base/strconv.h"
#include "internal/draw/list.h"
#include "internal/lens/detail/styles.h"
#include "internal/mark/mark.h"
#include "sdk/units/units.h"

namespace vantrel::detail {

namespace {

constexpr size_t kTextCap = 512;
constexpr size_t kValueCap = 2048;
constexpr float kSparkHeight = 28;

}  // namespace

// Picks the unit first, then rounds to the nearest whole by adding half a unit before the
// division: 900 s is (900 + 30) / 60 = 15 min, and 90 min is (90 + 30) / 60 = 2 h. Appends to what
// buf already holds.
std::string& appendSpan(std::string& buf, base::Duration d) {
  int64_t ns = d.Nanoseconds();
  const int64_t s = base::Second.Nanoseconds(), m = base::Minute.Nanoseconds(), h = base::Hour.Nanoseconds();
  if (ns >= h) {
    base::AppendInt(buf, (ns + 30 * m) / h);
    return buf.append(" h");
  }
  if (ns < m) {
    base::AppendInt(buf, (ns + s / 2) / s);
    return buf.append(" s");
  }
  base::AppendInt(buf, (ns + 30 * s) / m);
  return buf.append(" min");
}

// Takes y as the top of the line and adds the ascent to reach the baseline that Text draws on.
// Returns the top of the next line, which callers pass on to stack rows.
float Lens::line(draw::List& list, std::string_view text, const text::Style& st, float x, float y,
                 draw::Color col) {
  text::LineMetrics m = txt_->Metrics(st);
  list.Text(txt_->ShapeBytes(text, st), {x, y + m.Ascent}, col);
  return y + m.Height();
}

float Lens::heading(draw::List& list, const theme::Theme& th, std::string_view text, float x, float y, float e) {
  return line(list, text, st_->heading, x, y, fade(colour(th.Colours.TextMuted), e)) + th.Spacing.XS;
}

// e is the opening progress. It drives both the slide and the fade: at 0.5 the card stands 12 to
// the right of its place with half its final opacity.
void Lens::drawPanel(draw::List& list, const theme::Theme& th, float e) {
  const float L = th.Spacing.L;
  const draw::Rect& p = geom_.panel;
  float x = p.X + 24 * (1 - e), y = p.Y, w = p.W, h = p.H;
  draw::Color fill = colour(th.Colours.SurfaceRaised);
  fill.A *= 0.94f * e;
  list.FillRect({x, y, w, h}, fill, th.Radius.M);
  list.StrokeRect({x, y, w, h}, fade(colour(th.Colours.Border), e), th.Radius.M, 1);
  // The sections below don't check the height left. This clip cuts what runs past the padding, and
  // needs the PopClip at the end.
  list.PushClip({x + L, y + L, w - 2 * L, h - 2 * L});
  float x0 = x + L, W = w - 2 * L;
  // Each section starts where the one before ended, plus a gap, so a longer header pushes all the
  // rest down.
  float yy = drawHeader(list, th, x0, W, y + L, e);
  yy = drawMetrics(list, th, x0, W, yy + L, e);
  yy = drawEvents(list, th, x0, W, yy + L, e);
  if (merged_) drawSources(list, th, x0, W, yy + L, e);
  else drawAttrs(list, th, x0, W, yy + L, e);
  list.PopClip();
}

// buf_ is scratch shared by the draw methods: each row is built in it and drawn before the next
// row overwrites it. The gone_ and acts_ rows take no height when empty.
float Lens::drawHeader(draw::List& list, const theme::Theme& th, float x0, float, float y, float e) {
  draw::Color muted = fade(colour(th.Colours.TextMuted), e);
  y = line(list, nameBytes(), st_->title, x0, y, fade(colour(th.Colours.Text), e));
  buf_.clear();
  buf_.append(model::String(status_.Level));
  if (!status_.Reason.empty()) {
    buf_.append(" \u00b7 ");
    lens::AppendShort(buf_, status_.Reason, kTextCap);
  }
  y = line(list, buf_, st_->body, x0, y, fade(statusColour(th, status_.Level), e));
  if (!gone_.empty()) y = line(list, gone_, st_->caption, x0, y, muted);
  buf_.clear();
  buf_.append(entity_->Kind.view());
  buf_.append(" \u00b7 ");
  if (merged_) {
    base::AppendInt(buf_, static_cast<int64_t>(members_.size()));
    buf_.append(" sources");
  } else {
    buf_.append(entity_->Source.view());
  }
  y = line(list, buf_, st_->caption, x0, y, muted);
  if (!acts_.empty()) y = line(list, acts_, st_->caption, x0, y, muted);
  return y;
}

// Draws one block per series: metric name on the left, last value on the right, sparkline below.
// vals_ runs parallel to sparks_ and must have an entry for each.
float Lens::drawMetrics(draw::List& list, const theme::Theme& th, float x0, float W, float y, float e) {
  draw::Color muted = fade(colour(th.Colours.TextMuted), e);
  y = heading(list, th, "metrics", x0, y, e);
  // have_ tells an entity without series from one whose series have not come yet.
  if (sparks_.empty()) return line(list, have_ ? "none" : "loading\u2026", st_->caption, x0, y, muted);
  // The sparkline is fitted to device pixels, so the layout width is multiplied by the text scale.
  int px = static_cast<int>(txt_->Scale() * W);
  draw::Color accent = colour(th.Colours.Accent);
  accent.A = e;
  for (size_t i = 0; i < sparks_.size(); i++) {
    spark::Line& sp = sparks_[i];
    // The value text is formatted again only when Fit returns true; otherwise the text kept in
    // vals_ from an earlier frame is drawn.
    if (sp.Fit(px, win_)) {
      vals_[i].clear();
      units::Append(vals_[i], sp.Unit.view(), sp.Last);
    }
    buf_.clear();
    buf_.append(sp.Ref.Metric);
    // Sources of a merged entity can report the same metric, so the module is added to tell their
    // lines apart.
    if (merged_) {
      buf_.append(" \u00b7 ");
      buf_.append(sp.Ref.Entity.ModuleView());
    }
    // The returned y is dropped because the value shares this row; it is measured first so that it
    // ends at the right edge.
    line(list, buf_, st_->caption, x0, y, muted);
    float vw = txt_->MeasureBytes(vals_[i], st_->value);
    float b = line(list, vals_[i], st_->value, x0 + W - vw, y, fade(colour(th.Colours.Text), e)) + th.Spacing.XS;
    // Ticks go first so that the curve lies over them.
    drawTicks(list, th, sp, x0, b, W, kSparkHeight, e);
    sp.Draw(list, {x0, b, W, kSparkHeight}, accent, e);
    y = b + kSparkHeight + th.Spacing.S;
  }
  buf_.assign("last ");
  appendSpan(buf_, win_.Span());
  return line(list, buf_, st_->caption, x0, y - th.Spacing.XS, muted);
}

// Uses the sparkline's own time mapping on the same rectangle, so a tick stands at the moment of
// its event on the curve. Events outside the window are skipped.
void Lens::drawTicks(draw::List& list, const theme::Theme& th, const spark::Line& sp, float x, float y, float w,
                     float h, float e) {
  draw::Rect r{x, y, w, h};
  for (const model::Event* ev : events_) {
    int64_t t = ev->At.time_since_epoch().count();
    if (!win_.Contains(t)) continue;
    float tx = sp.X(r, t);
    auto [m, c] = mark::OfSeverity(th, ev->Severity);
    draw::Color col = colour(c);
    col.A *= 0.5f * e;
    // The line starts at y + 5, just below the mark, which has its centre at y + 2.5 and radius
    // 2.5.
    list.Line({tx, y + 5}, {tx, y + h}, col, 1);
    mark::Draw(m, list, c, {tx, y + 2.5f}, 2.5f, e);
  }
}

// Lays out rows of time, severity mark and text. evTime_ and evText_ run parallel to events_ and
// must be rebuilt with it.
float Lens::drawEvents(draw::List& list, const theme::Theme& th, float x0, float, float y, float e) {
  draw::Color muted = fade(colour(th.Colours.TextMuted), e);
  y = heading(list, th, "events", x0, y, e);
  if (events_.empty()) return line(list, "none", st_->caption, x0, y, muted);
  float S = th.Spacing.S;
  // One sample time sets the column width for all rows, so marks and texts line up whatever each
  // row's own time measures.
  float tw = txt_->MeasureBytes("Sep 30 23:59", st_->value);
  float lh = st_->captionM.Height();
  for (size_t i = 0; i < events_.size(); i++) {
    line(list, evTime_[i], st_->value, x0, y, muted);
    auto [m, c] = mark::OfSeverity(th, events_[i]->Severity);
    mark::Draw(m, list, c, {x0 + tw + S + 3, y + lh / 2}, 3, e);
    // The mark ends 6 past the start of its column; the text begins at 7 plus another gap S.
    y = line(list, evText_[i], st_->caption, x0 + tw + S + 7 + S, y, fade(colour(th.Colours.Text), e));
  }
  return y;
}

void Lens::drawAttrs(draw::List& list, const theme::Theme& th, float x0, float W, float y, float e) {
  y = heading(list, th, "attributes", x0, y, e);
  drawAttrsOf(list, th, *entity_, attrs_, x0, W, y, e);
}

// Serves both a single entity and each source of a merged one. Keys take the left 40% and values
// the rest: with W = 400 values start at 160 and have 240 to wrap in. Keys the entity lacks take
// no row. Uses buf_ for the full value and val_ for the shortened one, so callers must not keep
// text in either across the call.
float Lens::drawAttrsOf(draw::List& list, const theme::Theme& th, const model::Entity& ent,
                        const std::vector<std::string>& keys, float x0, float W, float y, float e) {
  draw::Color muted = fade(colour(th.Colours.TextMuted), e), text = fade(colour(th.Colours.Text), e);
  float xv = x0 + 0.4f * W, vw = W - 0.4f * W;
  for (const std::string& k : keys) {
    auto it = ent.Attrs.find(k);
    if (it == ent.Attrs.end()) continue;
    line(list, k, st_->caption, x0, y, muted);
    buf_.clear();
    units::AppendValue(buf_, it->second);
    val_.clear();
    // Shortened before wrapping, since wrapping measures prefixes of the text again and again.
    lens::AppendShort(val_, buf_, kValueCap);
    y = wrapped(list, val_, st_->value, xv, y, vw, text);
  }
  if (!ent.Tags.empty()) {
    line(list, "tags", st_->caption, x0, y, muted);
    buf_.clear();
    // Joining stops once the text is longer than 512 bytes, so a very long tag list costs little;
    // the cut itself is left to AppendShort.
    for (size_t i = 0; i < ent.Tags.size() && buf_.size() <= kTextCap; i++) {
      if (i > 0) buf_.append(", ");
      buf_.append(ent.Tags[i]);
    }
    val_.clear();
    lens::AppendShort(val_, buf_, kTextCap);
    y = line(list, val_, st_->value, xv, y, text);
  }
  return y;
}

// Each source gets its module and kind, its name, and then its own attributes. The entity pointers
// in sources_ must be valid while this draws.
void Lens::drawSources(draw::List& list, const theme::Theme& th, float x0, float W, float y, float e) {
  draw::Color muted = fade(colour(th.Colours.TextMuted), e), text = fade(colour(th.Colours.Text), e);
  float xv = x0 + 0.4f * W;
  y = heading(list, th, "sources", x0, y, e);
  for (size_t i = 0; i < sources_.size(); i++) {
    const model::Entity& s = *sources_[i].e;
    if (i > 0) y += th.Spacing.S;
    buf_.assign(s.Ref.ModuleView());
    buf_.append(" \u00b7 ");
    buf_.append(s.Kind.view());
    line(list, buf_, st_->caption, x0, y, muted);
    val_.clear();
    lens::AppendShort(val_, s.Name, kTextCap);
    y = line(list, val_, st_->value, xv, y, text);
    // Only a source that is not OK gets a status row, so in a merged entity it shows which source
    // is in trouble.
    if (s.Status.Level != model::StatusLevel::OK) {
      buf_.assign(model::String(s.Status.Level));
      if (!s.Status.Reason.empty()) {
        buf_.append(" \u00b7 ");
        lens::AppendShort(buf_, s.Status.Reason, kTextCap);
      }
      y = line(list, buf_, st_->caption, xv, y, fade(statusColour(th, s.Status.Level), e));
    }
    y = drawAttrsOf(list, th, s, sources_[i].attrs, x0, W, y, e);
  }
}

}  // namespace vantrel::detail
