/*
 * Lays out and draws a window's bars, cards and overlays: text is measured first, what fits is
 * chosen, then rectangles and text runs go into a draw list. Begin must come first in a frame,
 * since it stores the list and the window size the drawing methods use. StatusStrip and
 * DrawLensBar also store rectangles, which the hit methods test later. Chips pass from ScanHints
 * through findHints into hintBuf_, which DrawHinted or hintedRight consumes at once. That buffer,
 * buf_ and bins_ are scratch, good until their next use. FrameStats stands apart and feeds
 * FrameOverlay from a ring of intervals.
 */
#include "internal/ui/ui.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/draw/list.h"
#include "internal/mark/mark.h"
#include "internal/timewin/timewin.h"
#include "internal/ui/colour.h"

namespace vantrel::ui {

namespace {

theme::Colour fade(theme::Colour c, float alpha) { return {c.R, c.G, c.B, c.A * alpha}; }

// Off is tested before State, so a module turned off shows the border colour whatever its last
// state was. The mark kinds match those of levelMark.
std::pair<uint8_t, theme::Colour> dotMark(const theme::Theme& th, const ModuleDot& d) {
  if (d.Off) return {4, th.Colours.Border};
  switch (d.State) {
    case ModuleState::Live:
      return {0, th.Status.OK};
    case ModuleState::Stale:
      return {1, th.Status.Warn};
    case ModuleState::Error:
      return {2, th.Status.Fail};
    default:
      return {4, th.Status.Unknown};
  }
}

bool idByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'; }
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Both spans are half-open, so touching is not overlapping: [0, 5) and [5, 8) give false.
bool overlaps(const std::vector<Range>& rs, int from, int to) {
  for (const Range& r : rs)
    if (from < r.To && r.From < to) return true;
  return false;
}

// Milliseconds with one decimal.
void appendMs(std::string& out, base::Duration d) {
  char tmp[32];
  // A 64-bit nanosecond count has at most 13 digits before the point once divided by 1e6, so 32
  // bytes hold it with sign and decimal and the error code needs no test. 16666667 ns becomes
  // "16.7".
  auto res = std::to_chars(tmp, tmp + sizeof tmp, double(d.Nanoseconds()) / 1e6, std::chars_format::fixed, 1);
  out.append(tmp, res.ptr);
}

}  // namespace

// Crit and Down share the Fail colour and differ by the mark's kind alone. A level outside the
// four cases gets the Unknown mark.
std::pair<uint8_t, theme::Colour> levelMark(const theme::Theme& th, model::StatusLevel l) {
  switch (l) {
    case model::StatusLevel::OK:
      return {0, th.Status.OK};
    case model::StatusLevel::Warn:
      return {1, th.Status.Warn};
    case model::StatusLevel::Crit:
      return {2, th.Status.Fail};
    case model::StatusLevel::Down:
      return {3, th.Status.Fail};
    default:
      return {4, th.Status.Unknown};
  }
}

// ---- frame statistics ----

void FrameStats::Add(base::Duration d) {
  // Once the ring is full, next_ points at the oldest interval, so this write replaces it while n_
  // stays at kKept.
  ring_[next_] = d.Nanoseconds();
  next_ = (next_ + 1) % kKept;
  n_ = std::min(n_ + 1, kKept);
}

// The oldest interval lies n_ slots behind next_, and adding kKept keeps the index from going
// negative. With 3 stored and next_ at 3, i = 0 reads slot 0; when full with next_ at 5, it reads
// slot 5. i must be in [0, n_).
base::Duration FrameStats::At(int i) const { return base::Duration(ring_[(i + next_ - n_ + kKept) % kKept]); }

base::Duration FrameStats::Last() const {
  if (n_ == 0) return base::Duration(0);
  // next_ is the slot to be written, so the newest is one before it; with next_ at 0 this wraps to
  // slot 239.
  return base::Duration(ring_[(next_ + kKept - 1) % kKept]);
}

// Sorts a copy in scratch_, leaving the ring in time order for At and Last. Each call copies and
// sorts again.
base::Duration FrameStats::Percentile(double p) {
  if (n_ == 0) return base::Duration(0);
  // Written as a negated test so that NaN, which fails every comparison, becomes 0 along with
  // negative values.
  if (!(p >= 0)) p = 0;
  p = std::min(p, 1.0);
  for (int i = 0; i < n_; i++) scratch_[i] = At(i).Nanoseconds();
  std::sort(scratch_.begin(), scratch_.begin() + n_);
  // The small subtraction stops a product that lands a hair above a whole number from being
  // rounded up to the next rank. 20 intervals at p = 0.95 give rank 19, index 18; p = 0 gives
  // index -1, which the clamp lifts to 0, the shortest interval.
  int k = int(std::ceil(double(n_) * p - 1e-9)) - 1;
  k = std::clamp(k, 0, n_ - 1);
  return base::Duration(scratch_[k]);
}

// ---- chip scanning ----

namespace {

// A mention at i: (from, to, key, ok).
struct found {
  // The span is half-open and in bytes. For a command it includes the ">", for a key it leaves out
  // "press ". ok stays false when no mention starts here or the test refuses the word.
  int from = 0, to = 0;
  bool key = false, ok = false;
};

// Looks at position i alone and does not search ahead; ScanHints moves i. i must be inside s.
found hintFrom(std::string_view s, int i, const std::function<bool(std::string_view, bool)>& test) {
  const int n = int(s.size());
  if (s[i] == '>' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '(')) {
    int e = i + 1;
    while (e < n && idByte(s[e])) e++;
    while (e > i + 1 && s[e - 1] == '.') e--;
    // Trailing dots were given back to the sentence, so ">open." yields ">open". Nothing but dots,
    // or no id byte after ">", leaves no word to test.
    if (e == i + 1) return {};
    return {i, e, false, test(s.substr(i + 1, e - i - 1), false)};
  }
  // The letter test keeps "compress x" from being read as "press x". The match is case-sensitive,
  // so "Press" at the start of a sentence is not a mention.
  if (s.substr(i).starts_with("press ") && (i == 0 || !asciiLetter(s[i - 1]))) {
    // The key name starts 6 bytes on, after "press ", and runs to a space, ")", "," or ";". In
    // "press Esc, then" the span is [6, 9).
    int b = i + 6, e = b;
    while (e < n && s[e] != ' ' && s[e] != ')' && s[e] != ',' && s[e] != ';') e++;
    if (e == b) return {};
    return {b, e, true, test(s.substr(b, e - b), true)};
  }
  return {};
}

}  // namespace

void ScanHints(std::string_view text, const std::function<bool(std::string_view, bool)>& test,
               std::vector<HintSpan>& out) {
  const int n = int(text.size());
  for (int i = 0; i < n;) {
    found f = hintFrom(text, i, test);
    if (f.ok) {
      out.push_back({f.from, f.to, f.key});
      // Going on from the end of the span keeps spans ascending and free of overlap, which the
      // drawing loops need to slice the text between them. A refused mention advances one byte, so
      // a mention starting later inside it can still be found.
      i = f.to;
    } else {
      i++;
    }
  }
}

// ---- the drawer ----

UI::UI(text::System& txt, const theme::Theme& th) : txt_(txt), th_(&th) {
  // DrawTimeBar and FrameOverlay build their texts in this buffer, clearing it but keeping its
  // capacity.
  buf_.reserve(256);  // the longest texts built in it; it never grows while drawing
  styles();
  // Both tests capture this, so they belong to this object at this address. They read hints_ when
  // called, and findHints returns before scanning when it is null.
  cachedTest_ = [this](std::string_view w, bool key) { return knownWord(w, key); };
  // Asks the application directly, so words drawn through DrawHinted do not fill the strip's
  // caches. An unset function counts as a no.
  directTest_ = [this](std::string_view w, bool key) {
    const auto& f = key ? hints_->Key : hints_->Command;
    return f && f(w);
  };
}

// The lower bound keeps the divisions by scale_ in Snap and Hairline away from zero.
void UI::SetScale(float scale) { scale_ = std::max(scale, 0.001f); }

void UI::Begin(draw::List& list, float w, float h) {
  l_ = &list;
  w_ = w;
  h_ = h;
  // The styles are copies of theme values; refreshing them here picks up changes made inside the
  // theme object since the last frame, without a SetTheme call.
  styles();
  list.SetLayer(draw::LayerOverlay);
}

void UI::styles() {
  const auto& ty = th_->Type;
  uiCaption_.Family = ty.UIFamily;
  uiCaption_.Weight = theme::Weight::Regular;
  uiCaption_.Size = ty.Caption;
  valueCaption_.Family = ty.ValueFamily;
  valueCaption_.Weight = theme::Weight::Regular;
  valueCaption_.Size = ty.Caption;
  bodyBold_.Family = ty.UIFamily;
  bodyBold_.Weight = theme::Weight::SemiBold;
  bodyBold_.Size = ty.Body;
  // The loop gives all three the regular weight; the semi-bold one is set after it and would be
  // lost if moved above.
  for (text::Style* st : {&uiTitle_, &uiBody_, &uiBodySemi_}) {
    st->Family = ty.UIFamily;
    st->Weight = theme::Weight::Regular;
  }
  uiTitle_.Size = ty.Title;
  uiBody_.Size = ty.Body;
  uiBodySemi_.Size = ty.Body;
  uiBodySemi_.Weight = theme::Weight::SemiBold;
}

// 74 equals the strip, time bar and hint bar heights together (26 + 22 + 26). HintBar puts one gap
// S under its panel, and the second S stays clear above it, so a change to those constants or to
// that layout must be carried over here.
float UI::ChromeHeight() const { return 74 + 2 * th_->Spacing.S; }

// Moves a length or position to a whole device pixel: at scale 2, 10.3 becomes 20.6, rounds to 21
// and returns 10.5.
float UI::Snap(float v) const { return std::round(v * scale_) / scale_; }

// y is the baseline, not the top. The returned advance lets callers place what follows; it is 0
// for empty text or when the run can't be looked up.
float UI::Text(std::string_view s, const text::Style& style, float x, float y, theme::Colour c) {
  if (s.empty()) return 0;
  text::RunID id = txt_.Shape(s, style);
  l_->Text(id, {x, y}, col(c));
  const text::Run* r = txt_.Run(id);
  return r ? r->Advance : 0;
}

// The counterpart of Text that goes through Compose instead of Shape. Pair it with MeasureBytes,
// as Text is paired with Measure, so that the width laid out comes from the same path as the run
// drawn.
float UI::TextBytes(std::string_view s, const text::Style& style, float x, float y, theme::Colour c) {
  if (s.empty()) return 0;
  text::RunID id = txt_.Compose(s, style);
  l_->Text(id, {x, y}, col(c));
  const text::Run* r = txt_.Run(id);
  return r ? r->Advance : 0;
}

float UI::MeasureBytes(std::string_view s, const text::Style& style) {
  if (s.empty()) return 0;
  const text::Run* r = txt_.Run(txt_.Compose(s, style));
  return r ? r->Advance : 0;
}

float UI::Measure(std::string_view s, const text::Style& style) { return s.empty() ? 0 : txt_.Measure(s, style); }

float UI::LineHeight(const text::Style& style) const { return txt_.Metrics(style).Height(); }

float UI::Baseline(float y, float h, const text::Style& style) const {
  text::LineMetrics m = txt_.Metrics(style);
  // Centres the box from ascent to descent in the band. With h 26, ascent 10 and descent 3 the
  // baseline is 16.5 below y, leaving 6.5 above and below the text.
  return y + (h + m.Ascent - m.Descent) / 2;
}

void UI::Panel(draw::Rect r) {
  l_->FillRect(r, col(th_->Colours.SurfaceRaised, 0.92f), th_->Radius.M);
  l_->StrokeRect(r, col(th_->Colours.Border), th_->Radius.M, Hairline());
}

float UI::Mark(uint8_t kind, float x, float y, theme::Colour c) {
  float r = Snap(3);
  // x is the mark's left edge but y its vertical centre. The edges are snapped first and the
  // radius added after, so the mark's box starts on a pixel boundary even if its centre does not.
  draw::Point centre{Snap(x) + r, Snap(y - r) + r};
  mark::DrawOnGrid(mark::Mark(kind), *l_, c, centre, r, scale_);
  return MarkWidth();
}

// ---- status strip ----

void UI::ShapeNews(const Status& st) {
  // Family, weight and size are those of uiCaption_, the style in which StatusStrip measures and
  // draws the news.
  if (!st.News.empty()) txt_.ShapeBytes(st.News, {th_->Type.UIFamily, theme::Weight::Regular, th_->Type.Caption});
}

// Decides from the right edge inward and draws from the left. The widths of the version and right
// text are settled first, because the news and each module dot are admitted only if they stay
// clear of them.
void UI::StatusStrip(const Status& st) {
  const auto& sp = th_->Spacing;
  const float M = sp.M, L = sp.L, XS = sp.XS;
  const float y0 = h_ - kStripHeight;
  const float B = Baseline(y0, kStripHeight, uiCaption_);
  const float mw = MarkWidth();
  // What a chip takes besides its text: the gap L before it, the mark, and XS between mark and
  // text.
  const float chipExtra = mw + L + XS;

  l_->FillRect({0, y0, w_, kStripHeight}, col(th_->Colours.Surface), 0);
  l_->FillRect({0, y0, w_, Hairline()}, col(th_->Colours.Border), 0);

  float x = M + TextBytes(st.Left, uiCaption_, M, B, th_->Colours.TextMuted);

  float modW = 0;
  for (const ModuleDot& d : st.Modules) modW += Measure(d.Name, uiCaption_) + chipExtra;
  float rightW = MeasureBytes(st.Right, valueCaption_);
  float versionW = st.Version.empty() ? 0 : Measure(st.Version, uiCaption_) + chipExtra;
  // What remains for the right text and the version once the left text, all modules and the margin
  // are paid for. The action and the news are not counted here.
  float room = w_ - M - (x + modW) - (rightW > 0 ? L : 0);
  bool showRight = false, showVersion = false;
  size_t rightN = st.Right.size();
  std::string_view shortened;
  // The version goes before the right text. With room 200, a version of 50 and a right text of
  // 180, the total 230 is too wide, so the version stays and the right text is refitted into 150,
  // or dropped if RightLead is 0. Room under 50 drops both.
  if (room >= rightW + versionW) {
    showRight = rightW > 0;
    showVersion = versionW > 0;
  } else if (room >= versionW) {
    showVersion = versionW > 0;
    if (st.RightLead > 0) {
      std::tie(shortened, rightW) = fitRight(st, room - versionW);
      showRight = rightW > 0;
      // A view that starts at Right's own first byte is a plain prefix, so its byte offsets still
      // hold and chips can be drawn in it. Any other text was rebuilt with an ellipsis, its
      // offsets no longer match Right, and it is drawn without chips.
      if (shortened.data() == st.Right.data()) {
        rightN = shortened.size();
        shortened = {};
      }
    }
  }
  // The width kept free at the right end. versionW already contains its leading gap, so the right
  // text starts at w_ - M - R and the version at w_ - M - versionW.
  const float R = (showRight ? rightW : 0) + (showVersion ? versionW : 0);
  // Reset before the fit test, so news that is left out this time does not keep its old rectangle.
  newsAt_ = {};

  if (!st.Action.empty()) {
    float ax = x + L;
    auto [k, c] = levelMark(*th_, st.ActionLevel);
    Mark(k, ax, y0 + 13, c);
    // An Unknown level gives the words the normal text colour, while the mark keeps the colour of
    // levelMark.
    theme::Colour tc = st.ActionLevel == model::StatusLevel::Unknown ? th_->Colours.Text : c;
    float adv = Text(st.Action, uiCaption_, ax + mw + XS, B, tc);
    x += mw + XS + adv + L;
  }

  if (!st.News.empty()) {
    float newsW = Measure(st.News, uiCaption_) + chipExtra;
    // News is shown whole or not at all, and gives way if it would push out a module dot, the
    // right text or the version.
    if (x + newsW + modW + L + R + M <= w_) {
      float nx = x + L;
      auto [k, c] = levelMark(*th_, st.NewsLevel);
      // The fade covers both mark and text. News at alpha 0 still takes up its width, so its
      // neighbours do not move during a fade.
      theme::Colour nc = fade(c, std::clamp(st.NewsAlpha, 0.0f, 1.0f));
      Mark(k, nx, y0 + 13, nc);
      float adv = Text(st.News, uiCaption_, nx + mw + XS, B, nc);
      newsAt_ = {nx, y0, mw + XS + adv, kStripHeight};
      x += mw + XS + adv + L;
    }
  }

  modulesN_ = 0;
  for (const ModuleDot& d : st.Modules) {
    float dotW = Measure(d.Name, uiCaption_) + chipExtra;
    // Stops at the first module that does not fit, so those shown are an unbroken run from the
    // start of the list; a shorter one further on is not tried.
    if (x + dotW + R + M > w_) break;
    float dx = x + L;
    auto [k, c] = dotMark(*th_, d);
    Mark(k, dx, y0 + 13, c);
    theme::Colour nc = th_->Colours.TextMuted;
    if (d.Off) nc = fade(nc, 0.6f);
    float end = dx + mw + XS + Text(d.Name, uiCaption_, dx + mw + XS, B, nc);
    // The vector grows but does not shrink, so the name strings keep their storage between frames.
    // modulesN_ says how many entries are current; those beyond it are left from wider strips.
    if (modulesN_ == modulesAt_.size()) modulesAt_.emplace_back();
    moduleAt& m = modulesAt_[modulesN_++];
    m.Name.assign(d.Name);
    m.At = {dx, y0, end - dx, kStripHeight};
    x = end;
  }

  // hintedRight clears this too, but it does not run for a shortened or hidden right text, whose
  // old chips would otherwise remain clickable.
  hintsAt_.clear();
  if (showRight && !shortened.empty()) {
    TextBytes(shortened, valueCaption_, w_ - M - R, Baseline(y0, kStripHeight, valueCaption_), th_->Colours.TextMuted);
  } else if (showRight) {
    hintedRight(st, rightN, w_ - M - R, y0);
  }

  versionAt_ = {};
  if (showVersion) {
    float vx = w_ - M - versionW;
    auto [k, c] = levelMark(*th_, st.VersionLevel);
    Mark(k, vx + L, y0 + 13, c);
    theme::Colour tc = st.VersionLevel == model::StatusLevel::Unknown ? th_->Colours.TextMuted : c;
    float adv = Text(st.Version, uiCaption_, vx + L + mw + XS, B, tc);
    versionAt_ = {vx + L, y0, mw + XS + adv, kStripHeight};
  }
}

std::pair<std::string_view, bool> UI::ModuleHit(draw::Point p) const {
  // Bounded by modulesN_, not by the vector's size, to pass over entries left from earlier strips.
  for (size_t i = 0; i < modulesN_; i++)
    if (modulesAt_[i].At.Contains(p)) return {modulesAt_[i].Name, true};
  return {"", false};
}

// ---- chips ----

bool UI::knownWord(std::string_view word, bool key) {
  auto& m = key ? keys_ : commands_;
  if (auto it = m.find(word); it != m.end()) return it->second;
  const auto& f = key ? hints_->Key : hints_->Command;
  bool ok = f && f(word);
  // A full cache keeps its 256 words; a further word is asked about each time instead of growing
  // the map without bound.
  if (m.size() < 256) m.emplace(std::string(word), ok);
  return ok;
}

// Leaves the result in hintBuf_, overwriting the previous one, so a caller must finish with its
// spans before the next call. Without hints_ the buffer stays empty and the text is drawn plain.
void UI::findHints(std::string_view s, const std::vector<Range>& outside, bool cached) {
  hintBuf_.clear();
  if (!hints_) return;
  if (cached && (cacheFrom_ != hints_ || cacheVersion_ != hints_->Version)) {
    commands_.clear();
    keys_.clear();
    cacheFrom_ = hints_;
    cacheVersion_ = hints_->Version;
  }
  // Outside ranges are applied after the scan: a chip that overlaps one by even a single byte is
  // removed whole.
  ScanHints(s, cached ? cachedTest_ : directTest_, hintBuf_);
  if (!outside.empty())
    std::erase_if(hintBuf_, [&](const HintSpan& h) { return overlaps(outside, h.From, h.To); });
}

float UI::hintRun(text::RunID run, bool key, float size, float x, float y) {
  l_->Text(run, {x, y}, col(th_->Colours.Accent));
  const text::Run* r = txt_.Run(run);
  float adv = r ? r->Advance : 0;
  if (key) {
    // The frame reaches XS / 2 beyond the text on both sides but is not part of the returned
    // advance, so callers that need clearance add it, as footerRun does. Vertically it runs from
    // one font size above the baseline to 0.3 of it below.
    float pad = th_->Spacing.XS / 2;
    l_->StrokeRect({Snap(x - pad), Snap(y - size), Snap(adv + 2 * pad), Snap(1.3f * size)}, col(th_->Colours.Accent),
                   th_->Radius.S, Hairline());
  }
  return adv;
}

// Alternates plain stretches and chips, with at as the first byte not yet drawn. In "see >open
// now" the span [4, 9) gives "see ", the chip ">open", then " now".
float UI::DrawHinted(std::string_view s, const std::vector<Range>& outside, const text::Style& style, float x,
                     float y, theme::Colour colour) {
  findHints(s, outside, false);
  float pen = x;
  int at = 0;
  for (const HintSpan& h : hintBuf_) {
    pen += Text(s.substr(at, h.From - at), style, pen, y, colour);
    pen += hintRun(txt_.Shape(s.substr(h.From, h.To - h.From), style), h.Key, style.Size, pen, y);
    at = h.To;
  }
  pen += Text(s.substr(at), style, pen, y, colour);
  return pen - x;
}

// The right text when it does not fit whole in room: its start up to the end
// of the lead or of a later piece, the most that fits, else the lead
// shortened; with its width (0: nothing fits).
std::pair<std::string_view, float> UI::fitRight(const Status& st, float room) {
  auto& f = rightFit_;
  std::string_view right = st.Right;
  // Measuring prefixes is the costly part, so the result is kept while text, room and scale stay
  // the same.
  if (f.room != room || f.scale != scale_ || f.right != right) {
    f.right.assign(right);
    f.room = room;
    f.scale = scale_;
    f.n = 0;
    f.w = 0;
    constexpr std::string_view sep = " \xC2\xB7 ";
    // Tries longer prefixes that end just before a separator. In "note · a · b" with a lead of 4,
    // the first is "note"; the search from byte 5 passes the separator at 4 and finds the next at
    // 9, giving "note · a". The whole text is not tried, since StatusStrip calls this after
    // finding it too wide.
    for (size_t n = std::min(size_t(st.RightLead), right.size()); n < right.size(); n = right.find(sep, n + 1)) {
      float w = MeasureBytes(right.substr(0, n), valueCaption_);
      // A longer prefix is wider still, so the last one stored is the best fit.
      if (w > room) break;
      f.n = n;
      f.w = w;
    }
  }
  if (f.n > 0) return {right.substr(0, f.n), f.w};
  // Reached when the lead alone is too wide, or is the entire text and the loop had nothing to
  // try.
  std::string_view lead = Fit(lead_, right.substr(0, std::min(size_t(st.RightLead), right.size())), valueCaption_, room);
  return {lead, lead.empty() ? 0 : MeasureBytes(lead, valueCaption_)};
}

// n cuts Right from its end, so offsets in s are offsets in Right. RightOutside can be applied
// unchanged, and HintHit can later slice Right with the stored spans.
void UI::hintedRight(const Status& st, size_t n, float x, float top) {
  hintsAt_.clear();
  const float y = Baseline(top, kStripHeight, valueCaption_);
  const theme::Colour c = th_->Colours.TextMuted;
  std::string_view s = std::string_view(st.Right).substr(0, n);
  findHints(s, st.RightOutside, true);
  float pen = x;
  int at = 0;
  for (const HintSpan& h : hintBuf_) {
    pen += TextBytes(s.substr(at, h.From - at), valueCaption_, pen, y, c);
    float adv = hintRun(txt_.Compose(s.substr(h.From, h.To - h.From), valueCaption_), h.Key, valueCaption_.Size, pen, y);
    // The hit area is the chip's advance by the full strip height, taller than the chip looks.
    hintsAt_.push_back({h, {pen, top, adv, kStripHeight}});
    pen += adv;
    at = h.To;
  }
  TextBytes(s.substr(at), valueCaption_, pen, y, c);
}

// Works on the status as it is now, which may have been refilled since the strip was drawn, so the
// stored span is checked again before it is used to slice the text.
std::pair<Hinted, bool> UI::HintHit(const Status& st, draw::Point p) const {
  for (const hintAt& h : hintsAt_) {
    if (!h.At.Contains(p)) continue;
    const int n = int(st.Right.size());
    if (h.Span.From < 0 || h.Span.To > n || h.Span.From >= h.Span.To) return {{}, false};
    std::string_view t = std::string_view(st.Right).substr(h.Span.From, h.Span.To - h.Span.From);
    if (!h.Span.Key) {
      // A command chip began with ">" when drawn; if that byte is now something else, the text has
      // changed and the press is dropped. Otherwise ">open" is returned as "open".
      if (t.size() < 2 || t[0] != '>') return {{}, false};
      t.remove_prefix(1);
    }
    return {{std::string(t), h.Span.Key}, true};
  }
  return {{}, false};
}

namespace {
constexpr std::string_view kFooterSep = " \xC2\xB7 ";
}  // namespace

// The footer's pieces drawn (or measured) from x; the advance.
float UI::footerRun(std::string_view s, float x, float y, bool draw) {
  const text::Style& st = uiCaption_;
  const theme::Colour c = th_->Colours.TextMuted;
  // A keycap's frame reaches pad beyond its text on each side; a space's
  // width stays clear between the frame and the words beside it.
  const float pad = th_->Spacing.XS / 2, space = Measure(" ", st);
  const float from = x;
  std::string_view rest = s;
  bool first = true;
  while (true) {
    size_t cut = rest.find(kFooterSep);
    std::string_view piece = rest.substr(0, cut);
    if (!first) x += draw ? Text(kFooterSep, st, x, y, c) : Measure(kFooterSep, st);
    first = false;
    // The first space splits a piece into keycap and words: "Esc close" advances by pad, "Esc",
    // pad, a space, "close". Without a space the whole piece is a keycap; with a leading space
    // there is no keycap.
    size_t sp = piece.find(' ');
    std::string_view key = piece.substr(0, sp);
    if (!key.empty()) {
      x += pad;
      x += draw ? hintRun(txt_.Shape(key, st), true, st.Size, x, y) : Measure(key, st);
      x += pad;
    }
    if (sp != std::string_view::npos) {
      std::string_view words = piece.substr(sp + 1);
      x += space;
      x += draw ? Text(words, st, x, y, c) : Measure(words, st);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + kFooterSep.size());
  }
  return x - from;
}

// The end of the footer's first line: as many whole pieces as fit in room,
// at least one.
size_t UI::footerLineEnd(std::string_view s, float room) {
  size_t end = s.find(kFooterSep);
  if (end == std::string_view::npos || footerRun(s, 0, 0, false) <= room) return s.size();
  for (;;) {
    size_t next = s.find(kFooterSep, end + kFooterSep.size());
    size_t to = next == std::string_view::npos ? s.size() : next;
    // With pieces 40 wide, separators 10 and room 100, two pieces (90) fit and three (140) do not,
    // so the second separator is returned. A first piece wider than room is still returned, so
    // that each line makes progress.
    if (footerRun(s.substr(0, to), 0, 0, false) > room) return end;
    if (next == std::string_view::npos) return s.size();
    end = next;
  }
}

// Breaks lines with the same helper as FooterKeys, so the count equals the lines drawn for the
// same s and room. Empty text counts as one line.
int UI::FooterLines(std::string_view s, float room) {
  int n = 1;
  for (size_t end = footerLineEnd(s, room); end < s.size(); end = footerLineEnd(s, room)) {
    s.remove_prefix(end + kFooterSep.size());
    n++;
  }
  return n;
}

void UI::FooterKeys(std::string_view s, float right, float y, float room) {
  const float step = stepLineHeight();
  for (;;) {
    size_t end = footerLineEnd(s, room);
    std::string_view line = s.substr(0, end);
    (void)footerRun(line, Snap(right - footerRun(line, 0, 0, false)), y, true);
    if (end >= s.size()) return;
    s.remove_prefix(end + kFooterSep.size());
    y += step;
  }
}

void UI::HintBar(const std::vector<Hint>& hints) {
  const auto& sp = th_->Spacing;
  const float M = sp.M, S = sp.S, L = sp.L, XS = sp.XS;
  float width = 2 * M;
  size_t shown = 0;
  for (size_t i = 0; i < hints.size(); i++) {
    float add = Measure(hints[i].Keys, valueCaption_) + XS + Measure(hints[i].Action, uiCaption_) + (i > 0 ? L : 0);
    // Hints are taken from the front until one would leave less than S clear on each side of the
    // panel; it and those after it are dropped. When even the first is too wide, no panel is
    // drawn.
    if (width + add > w_ - 2 * S) break;
    width += add;
    shown++;
  }
  if (shown == 0) return;
  const float x0 = (w_ - width) / 2;
  const float top = h_ - kStripHeight - kTimeBarHeight - S - kHintBarHeight;
  Panel({x0, top, width, kHintBarHeight});
  const float kb = Baseline(top, kHintBarHeight, valueCaption_), ab = Baseline(top, kHintBarHeight, uiCaption_);
  float x = x0 + M;
  for (size_t i = 0; i < shown; i++) {
    if (i > 0) x += L;
    x += Text(hints[i].Keys, valueCaption_, x, kb, th_->Colours.Text);
    x += XS;
    x += Text(hints[i].Action, uiCaption_, x, ab, th_->Colours.TextMuted);
  }
}

// ---- lens bar ----

float UI::LensBarWidth(const LensBar& bar) {
  const auto& sp = th_->Spacing;
  // Each entry adds a gap L after itself, and the last one's is taken back here in advance.
  float w = 2 * sp.M - sp.L;
  for (const LensEntry& e : bar.Entries) {
    w += Measure(e.Keys, valueCaption_) + Measure(e.Name, uiCaption_) + sp.L;
    if (!e.Keys.empty()) w += sp.XS;
  }
  return w;
}

void UI::DrawLensBar(LensBar& bar, int active) {
  // Set before the early return, so LensActive answers even while the bar is hidden. Emptying the
  // rectangles there as well keeps a hidden bar from taking presses.
  lensActive_ = active;
  barAt_.clear();
  bar_ = {};
  if (!lensBar_) return;
  const auto& sp = th_->Spacing;
  const float M = sp.M, L = sp.L, XS = sp.XS;
  bar_ = {0, 0, w_, kLensBarHeight};
  l_->FillRect(bar_, col(th_->Colours.Surface), 0);
  const float y1 = Snap(kLensBarHeight - Hairline());
  l_->FillRect({0, y1, w_, Hairline()}, col(th_->Colours.Border), 0);
  // Names are shown for all entries or for none. If the full bar is wider than the window, the
  // keys alone are drawn with the smaller gap M, and the clip cuts off what still runs over.
  const bool names = LensBarWidth(bar) <= w_;
  const float g = names ? L : M;
  const float kb = Baseline(0, kLensBarHeight, valueCaption_), nb = Baseline(0, kLensBarHeight, uiCaption_);
  l_->PushClip(bar_);
  float x = M;
  for (size_t i = 0; i < bar.Entries.size(); i++) {
    const LensEntry& e = bar.Entries[i];
    const float a = e.Dim ? 0.6f : 1;
    float end = x + Text(e.Keys, valueCaption_, x, kb, fade(th_->Colours.Text, a));
    if (names) {
      if (!e.Keys.empty()) end += XS;
      theme::Colour c = int(i) == active ? th_->Colours.Text : th_->Colours.TextMuted;
      end += Text(e.Name, uiCaption_, end, nb, fade(c, a));
    }
    if (int(i) == active)
      l_->FillRect({Snap(x), y1 - 2 / scale_, Snap(end) - Snap(x), 2 / scale_}, col(th_->Colours.Focus), 0);
    // Half a gap is added on each side, so neighbouring entries meet at end + g / 2 and there is
    // no dead strip between them.
    barAt_.push_back({x - g / 2, 0, end - x + g, kLensBarHeight});
    x = end + g;
  }
  l_->PopClip();
}

std::pair<int, bool> UI::LensBarHit(draw::Point p) const {
  if (!bar_.Contains(p)) return {-1, false};
  for (size_t i = 0; i < barAt_.size(); i++)
    if (barAt_[i].Contains(p)) return {int(i), true};
  return {-1, true};
}

// ---- time bar ----

float UI::legendWidth() {
  const auto& sp = th_->Spacing;
  return Measure("00d00h", valueCaption_) + sp.S +
         std::max(Measure("Mmm 00 00:00:00", valueCaption_), 6 + sp.XS + Measure("live", uiCaption_));
}

draw::Rect UI::TimeTrack(float w, float h) {
  const auto& sp = th_->Spacing;
  // Takes the size as arguments and does not read w_ and h_, so it can be called before Begin. In
  // a very narrow window the width can be zero or negative, which DrawTimeBar tests for.
  return {sp.M, h - kStripHeight - kTimeBarHeight, w - sp.M - sp.L - legendWidth() - sp.M, kTimeBarHeight};
}

void UI::DrawTimeBar(const TimeBar& bar) {
  const auto& sp = th_->Spacing;
  const draw::Rect tr = TimeTrack(w_, h_);
  const float tx = tr.X, ty = tr.Y, tw = tr.W;
  l_->FillRect({0, ty, w_, kTimeBarHeight}, col(th_->Colours.Surface), 0);
  l_->FillRect({0, ty, w_, Hairline()}, col(th_->Colours.Border), 0);
  const int64_t span = bar.Span.Nanoseconds();

  // Event marks.
  const int n = tw >= 3 ? int(tw / 3) : 0;
  if (n >= 1 && span > 0) {
    bins_.assign(size_t(n), 0);
    uint32_t most = 0;
    for (timeaxis::Time t : bar.Events) {
      if (t < bar.From || t > bar.To) continue;
      double f = double((t - bar.From).count()) / double(span) * n;
      // An event exactly at the end of the span gives f = n, one past the last bin, and the clamp
      // brings it back. With 100 bins over 60 s, an event at 15 s lands in bin 25.
      int b = int(std::clamp(f, 0.0, double(n - 1)));
      most = std::max(most, ++bins_[size_t(b)]);
    }
    const theme::Colour a = th_->Colours.Accent;
    for (int i = 0; i < n; i++) {
      uint32_t c = bins_[size_t(i)];
      if (c == 0) continue;
      // The right edge is computed just as the next bin's left edge is, so both round to the same
      // pixel and adjacent bins meet without a gap.
      float x0 = Snap(tx + 3.0f * float(i)), x1 = Snap(tx + 3.0f * float(i + 1));
      // Opacity is relative to the fullest bin, 0.7 for that one; the square root keeps sparse
      // bins visible, so a bin with 1 event against 4 gets 0.45. most is at least 1 here because c
      // is not 0.
      float alpha = 0.2f + 0.5f * std::sqrt(float(c) / float(most));
      l_->FillRect({x0, ty + 19, x1 - x0, 3}, {a.R, a.G, a.B, alpha}, 0);
    }
  }

  // Ticks.
  if (span > 0 && tw > 0) {
    base::Duration step = timeaxis::Step(bar.Span, tw);
    float room = Measure(timeaxis::Template(step), valueCaption_);
    float lb = Baseline(ty, kTimeBarHeight, valueCaption_);
    for (timeaxis::Tick t = timeaxis::First(bar.From, step, bar.Loc); t.At <= bar.To; t = timeaxis::Next(t, step)) {
      float x = Snap(tx + float(double((t.At - bar.From).count()) / double(span)) * tw);
      if (x > tx + tw + 1) break;  // a span shorter than From..To: the rest is off the track
      l_->FillRect({x, ty + 5, Hairline(), 12}, col(th_->Colours.Border), 0);
      // The room comes from the step's template, not from each label, so one width decides for all
      // ticks. A tick near the right end keeps its line and loses its label.
      if (tx + tw >= x + sp.XS + room) {
        buf_.clear();
        timeaxis::AppendLabel(buf_, t, step);
        TextBytes(buf_, valueCaption_, x + sp.XS, lb, th_->Colours.TextMuted);
      }
    }
  }

  // Legend.
  float r = w_ - sp.M;
  const float ub = Baseline(ty, kTimeBarHeight, uiCaption_), vb = Baseline(ty, kTimeBarHeight, valueCaption_);
  if (bar.Live) {
    float lw = Measure("live", uiCaption_);
    Text("live", uiCaption_, r - lw, ub, th_->Colours.Text);
    // Steps over the mark and its gap, using the same 6 + XS that legendWidth reserves.
    r = r - lw - (6 + sp.XS);
    Mark(0, r, ty + 11, th_->Colours.Accent);
  } else {
    buf_.clear();
    timeaxis::Tick end{bar.To, bar.Loc};
    timeaxis::AppendLabel(buf_, end, timeaxis::Day);
    buf_.push_back(' ');
    timeaxis::AppendLabel(buf_, end, base::Second);
    float ew = MeasureBytes(buf_, valueCaption_);
    TextBytes(buf_, valueCaption_, r - ew, vb, th_->Colours.Text);
    r -= ew;
  }
  buf_.clear();
  timewin::AppendSpan(buf_, bar.Span);
  float sw = MeasureBytes(buf_, valueCaption_);
  TextBytes(buf_, valueCaption_, r - sp.S - sw, vb, th_->Colours.TextMuted);
}

// ---- frame-time overlay ----

void UI::FrameOverlay(FrameStats& stats, base::Duration budget, std::string_view reasons) {
  const auto& sp = th_->Spacing;
  const float M = sp.M, S = sp.S;
  const float e = LineHeight(uiCaption_);
  const float x = w_ - 320 - M, y = Top() + M;
  // The height is the sum of the steps below: margin, a caption line, S, the 56-point graph, S,
  // another caption line, margin. Both must change together.
  Panel({x, y, 320, 2 * M + 2 * (S + e) + 56});
  const float b1 = Baseline(y + M, e, uiCaption_), v1 = Baseline(y + M, e, valueCaption_);
  Text("frame time", uiCaption_, x + M, b1, th_->Colours.TextMuted);
  buf_.clear();
  buf_.append("p50 ");
  appendMs(buf_, stats.Percentile(0.5));
  buf_.append("  p95 ");
  appendMs(buf_, stats.Percentile(0.95));
  buf_.append("  max ");
  appendMs(buf_, stats.Percentile(1));
  buf_.append(" ms");
  float lw = MeasureBytes(buf_, valueCaption_);
  TextBytes(buf_, valueCaption_, x + 320 - M - lw, v1, th_->Colours.Text);
  frameGraph(stats, budget, x + M, y + M + e + S, 320 - 2 * M, 56);
  const float ly = y + M + e + 2 * S + 56;
  Text("drawn for", uiCaption_, x + M, Baseline(ly, e, uiCaption_), th_->Colours.TextMuted);
  float rw = MeasureBytes(reasons, valueCaption_);
  TextBytes(reasons, valueCaption_, x + 320 - M - rw, Baseline(ly, e, valueCaption_), th_->Colours.Text);
}

void UI::frameGraph(FrameStats& stats, base::Duration budget, float gx, float gy, float gw, float gh) {
  const int n = stats.Len();
  const float o = gw / FrameStats::kKept;
  const double b = double(budget.Nanoseconds());
  for (int i = 0; i < n; i++) {
    double d = double(stats.At(i).Nanoseconds());
    // Twice the budget fills the height, so the line drawn last at half height marks the budget
    // itself. With a budget of 16 ms, 24 ms fills three quarters in the Warn colour; above 32 ms
    // the bar is capped and takes the Fail colour. A budget of 0 or less makes all bars full
    // height.
    float v = float(b > 0 ? std::min(d / (2 * b), 1.0) : 1.0) * gh;
    theme::Colour c = d > 2 * b ? th_->Status.Fail : d > b ? th_->Status.Warn : th_->Status.OK;
    // Columns are counted back from the right edge, where the newest interval sits. Until the ring
    // is full, the left part stays empty.
    float x0 = Snap(gx + gw - float(n - i) * o), x1 = Snap(gx + gw - float(n - i - 1) * o);
    l_->FillRect({x0, gy + gh - v, x1 - x0, v}, col(c), 0);
  }
  l_->FillRect({gx, gy + gh / 2, gw, Hairline()}, col(th_->Colours.TextMuted, 0.6f), 0);
}

// ---- peek card ----

draw::Rect UI::place(draw::Point p, float w, float h) const {
  const float M = th_->Spacing.M;
  const float b = h_ - kStripHeight - kTimeBarHeight - M;
  float x = p.X + 16;
  if (x + w > w_ - M) x = p.X - 16 - w;
  float y = p.Y + 16;
  if (y + h > b) y = p.Y - 16 - h;
  // Flipping can overshoot on the other side, so the position is clamped too. The left and top
  // margins are applied last and win when the card is larger than the space.
  x = std::max(std::min(x, w_ - M - w), M);
  y = std::max(std::min(y, b - h), M);
  return {x, y, w, h};
}

void UI::PeekCard(const Peek& peek, draw::Point p) {
  const auto& sp = th_->Spacing;
  const float M = sp.M, S = sp.S, XS = sp.XS;
  const float f = LineHeight(uiCaption_), g = LineHeight(bodyBold_);
  // The size must be known before place can choose a side, so the rows are measured in a first
  // pass and drawn in a second. The widest key fixes where the value column starts.
  float kw = 0, vw = 0;
  for (const PeekRow& r : peek.Rows) {
    kw = std::max(kw, Measure(r.Key, uiCaption_));
    vw = std::max(vw, MeasureBytes(r.Value, valueCaption_));
  }
  float W = 2 * M + std::max({Measure(peek.Title, bodyBold_), Measure(peek.Status, uiCaption_), S + kw + vw});
  // The status line counts only when there is one, matching the step of y below; the two must
  // agree or the rows leave the panel.
  float lines = float(peek.Rows.size()) + (peek.Status.empty() ? 0 : 1);
  float H = lines * f + g + 2 * M + XS;
  draw::Rect r = place(p, W, H);
  Panel(r);
  Text(peek.Title, bodyBold_, r.X + M, Baseline(r.Y + M, g, bodyBold_), th_->Colours.Text);
  float y = r.Y + M + g;
  if (!peek.Status.empty()) {
    Text(peek.Status, uiCaption_, r.X + M, Baseline(y, f, uiCaption_), peek.StatusColour);
    y += f;
  }
  y += XS;
  for (const PeekRow& row : peek.Rows) {
    Text(row.Key, uiCaption_, r.X + M, Baseline(y, f, uiCaption_), th_->Colours.TextMuted);
    TextBytes(row.Value, valueCaption_, r.X + M + kw + S, Baseline(y, f, valueCaption_), th_->Colours.Text);
    y += f;
  }
}

// ---- tour card ----

void UI::arrivalRing(const TourCard& card, draw::Rect r) {
  if (card.Arrival <= 0) return;
  float e = th_->Spacing.XS;
  if (!card.StillRing) {
    float f = std::min(card.Arrival, 1.0f);
    // The ring starts far out and closes in on the card as Arrival grows: 32 extra points near 0,
    // 28 at one half, none at 1. With StillRing the distance stays fixed and only the opacity
    // follows Arrival.
    e += 32 * (1 - f * f * f);
  }
  l_->SetLayer(draw::LayerEmissive);
  l_->StrokeRect({r.X - e, r.Y - e, r.W + 2 * e, r.H + 2 * e}, col(th_->Colours.Focus, 0.9f * std::min(card.Arrival, 1.0f)),
                 e + th_->Radius.M, 2);
  // The layer must be put back, as the card's panel and text are drawn next and belong on the
  // overlay.
  l_->SetLayer(draw::LayerOverlay);
}

void UI::DrawTourCard(const TourCard& card) {
  const auto& sp = th_->Spacing;
  const float M = sp.M, XS = sp.XS;
  const float b = LineHeight(uiCaption_), a = LineHeight(bodyBold_);
  float kw = 0, aw = 0;
  for (const Hint& h : card.Rows) {
    kw = std::max(kw, Measure(h.Keys, valueCaption_));
    aw = std::max(aw, Measure(h.Action, uiCaption_));
  }
  float W = 2 * M + std::max({Measure(card.Title, bodyBold_), Measure(card.Footer, uiCaption_), kw + M + aw});
  // The extra line is the footer's, counted even when its text is empty. The two XS gaps lie above
  // the rows and above the footer.
  float H = 2 * M + a + float(card.Rows.size() + 1) * b + 2 * XS;
  float y = card.Below ? card.At.Y : card.At.Y - H;
  float x = card.At.X - W / 2;
  // Here the right margin is applied last, so a card too wide for the window keeps its right side
  // in view; vertically the top margin wins. The lower limit is the strip alone, so a card may
  // cover the time bar.
  x = std::min(std::max(x, M), w_ - M - W);
  y = std::max(std::min(y, h_ - kStripHeight - M - H), M);
  draw::Rect r{Snap(x), Snap(y), W, H};
  arrivalRing(card, r);
  Panel(r);
  Text(card.Title, bodyBold_, r.X + M, Baseline(r.Y + M, a, bodyBold_), th_->Colours.Text);
  float ry = r.Y + M + a + XS;
  for (const Hint& h : card.Rows) {
    Text(h.Keys, valueCaption_, r.X + M, Baseline(ry, b, valueCaption_), th_->Colours.Text);
    Text(h.Action, uiCaption_, r.X + M + kw + M, Baseline(ry, b, uiCaption_), th_->Colours.TextMuted);
    ry += b;
  }
  Text(card.Footer, uiCaption_, r.X + M, Baseline(ry + XS, b, uiCaption_), th_->Colours.TextMuted);
}

}  // namespace vantrel::ui
