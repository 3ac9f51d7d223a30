// The narration panel at the window's right edge (header with the question
// and the tokens note, the wrapped answer with bullets, code spans and
// links, the steps and the note, scrolled to its end) and the what-changed
// panel at its left (header with the count of new rows, one row per group).
#include <algorithm>
#include <charconv>

#include "base/utf8.h"
#include "internal/draw/list.h"
#include "internal/ui/ui.h"
#include "internal/ui/colour.h"

namespace vantrel::ui {

namespace {
constexpr float kHeader = 32;
constexpr std::string_view kThinking = "Thinking\xe2\x80\xa6";
constexpr std::string_view kBullet = "\xe2\x80\xa2";
constexpr std::string_view kNoChanges = "No changes at warn or above yet";
constexpr std::string_view kWhatChanged = "What changed";
}  // namespace

// One layout pass over a view: the pen, the current line and its margin.
struct narrationWrap {
  UI& u;
  narrationLayout& lay;
  float width = 0;
  narrationPen pen;
  bool marking = false;  // in the last block's last span: keep resume points

  // Pieces are reused slots: lay.n counts the live ones and the vector never shrinks, so strings
  // keep their capacity. Each field is therefore set anew. The reference holds only until the next
  // add, which may grow the vector.
  narrationPiece& add(std::string_view text, SpanKind kind, int link, float px, float py) {
    if (lay.n == lay.pieces.size()) lay.pieces.emplace_back();
    narrationPiece& p = lay.pieces[lay.n++];
    p.text.assign(text);
    p.kind = kind;
    p.link = link;
    p.x = px;
    p.y = py;
    p.w = 0;
    p.muted = p.warn = false;
    return p;
  }

  // Keeps the pen as it stands before a word, with the live piece count and the word's byte offset
  // in its span. The next layout can restart there if the text has grown.
  void mark(size_t at, bool inBroken = false) {
    if (!marking) return;
    pen.n = lay.n;
    lay.last = pen;
    lay.last.broken = inBroken;
    lay.lastAt = at;
  }

  // Goes on from a pen kept earlier.
  void resume(const narrationPen& at) {
    pen = at;
    // Setting the count back drops the later pieces; their slots are overwritten as layout goes
    // on.
    lay.n = at.n;
  }

  void block(const NarrationBlock& b, bool last) {
    pen.x = pen.indent = 0;
    pen.started = false;
    if (b.Item) {
      // The bullet sits at x 0 and does not count as started, so the first word lands on the
      // indent without a gap. Wrapped lines return to the same indent.
      add(kBullet, SpanText, -1, 0, pen.y).w = u.Measure(kBullet, u.uiBody_);
      pen.indent = pen.x = u.th_->Spacing.L;
    }
    for (size_t i = 0; i < b.Spans.size(); i++) {
      const NarrationSpan& s = b.Spans[i];
      // Streamed text grows at the end of the last span, so resume points are worth keeping only
      // there.
      marking = last && i + 1 == b.Spans.size();
      span(s.Text, s.Kind, s.Link, 0);
    }
    endBlock();
  }
  void endBlock() {
    marking = false;
    pen.y += lay.line;
  }

  // Words longer than this are measured a character at a time.
  static constexpr size_t kLongWord = 128;

  // Wraps greedily, word by word. Words of one span on one line share a piece, opened at the first
  // word and filled by close; pen.from is the byte where that piece begins, npos when none is
  // open. An offset above 0 resumes an earlier pass and trusts the pen's restored state.
  void span(std::string_view text, SpanKind kind, int link, size_t at) {
    const text::Style& st = *u.pieceStyle(kind, false).first;
    const float gap = u.Measure(" ", st);
    if (at == 0) {
      pen.afterSpace = false;
      pen.from = std::string_view::npos;
    }
    size_t i = at;
    if (pen.broken) {
      // Resumed within a broken word: the rest of it is broken the same way.
      pen.broken = false;
      const size_t j = std::min(text.find(' ', i), text.size());
      broken(text, i, j, kind, link, st);
      i = j;
    }
    while (i < text.size()) {
      if (text[i] == ' ') {
        pen.afterSpace = true;
        i++;
        continue;
      }
      size_t j = text.find(' ', i);
      if (j == std::string_view::npos) j = text.size();
      // Marked before the word is placed, because the last word may still grow and has to be
      // measured and wrapped again.
      mark(i);
      const std::string_view word = text.substr(i, j - i);
      const float adv = word.size() <= kLongWord ? u.Measure(word, st) : -1;
      // A run of spaces counts as one gap, and none at a line's start. Spans that meet without a
      // space stay joined.
      float g = pen.started && pen.afterSpace ? gap : 0;
      if (adv < 0 || adv > width - pen.indent) {
        broken(text, i, j, kind, link, st);
        i = j;
        continue;
      }
      // With width 100, the pen at 70, a gap of 4 and a word of 30, the end would be 104, so the
      // word moves to the next line and loses its gap.
      if (pen.started && pen.x + g + adv > width) {
        if (pen.from != std::string_view::npos) close(text, pen.from, i, st);
        newLine();
        pen.from = std::string_view::npos;
        g = 0;
      }
      if (pen.from == std::string_view::npos) {
        // Only the position is known yet; close fills in text and width once the line or the span
        // ends.
        add({}, kind, link, pen.x + g, pen.y);
        pen.from = i;
      }
      pen.x += g + adv;
      pen.started = true;
      pen.afterSpace = false;
      i = j;
    }
    if (pen.from != std::string_view::npos) close(text, pen.from, text.size(), st);
    // A trailing space moves the pen for the next span, which clears afterSpace at its start, so
    // the gap is not added twice.
    if (pen.afterSpace && pen.started) pen.x += gap;
  }

  void newLine() {
    pen.y += lay.line;
    pen.x = pen.indent;
    pen.started = false;
  }

  // A word wider than a line, from a line of its own: as many characters
  // as fit on each line, each line a piece and a resume point.
  void broken(std::string_view text, size_t i, size_t j, SpanKind kind, int link, const text::Style& st) {
    // The open piece must be closed before a new one is added, since close writes to the last
    // piece.
    if (pen.from != std::string_view::npos) close(text, pen.from, i, st);
    pen.from = std::string_view::npos;
    if (pen.started) newLine();
    pen.afterSpace = false;
    for (size_t k = i; k < j;) {
      mark(k, true);
      float w = 0;
      size_t e = k;
      while (e < j) {
        const size_t n = std::max<size_t>(base::DecodeRune(text, e).size, 1);
        const float cw = u.Measure(text.substr(e, n), st);
        // The first character is taken even when it is wider than the line, otherwise the loop
        // would never advance. Seven characters 30 wide on a line of 100 split as 3, 3 and 1.
        if (e > k && pen.x + w + cw > width) break;
        w += cw;
        e += n;
      }
      add(text.substr(k, e - k), kind, link, pen.x, pen.y).w = w;
      pen.x += w;
      pen.started = true;
      // No new line follows the last part, so the next word can go on beside it.
      if (e < j) newLine();
      k = e;
    }
  }

  // Expects the open piece to be the last live one. Trailing spaces are trimmed so that underlines
  // and code boxes end with the word.
  void close(std::string_view text, size_t from, size_t to, const text::Style& st) {
    std::string_view t = text.substr(from, to - from);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    narrationPiece& p = lay.pieces[lay.n - 1];
    p.text.assign(t);
    p.w = u.Measure(t, st);
  }

  // Captions are a single line and are not wrapped. Either flag, muted or warn, makes the drawing
  // use the caption style.
  void caption(std::string_view text, bool warn) {
    narrationPiece& p = add(text, SpanText, -1, 0, pen.y);
    p.w = u.Measure(text, u.uiCaption_);
    p.muted = !warn;
    p.warn = warn;
    pen.y += u.stepLineHeight();
  }
};

float UI::bodyLineHeight() const { return Snap(txt_.Metrics(uiBody_).Height() + th_->Spacing.XS); }

float UI::stepLineHeight() const { return Snap(txt_.Metrics(uiCaption_).Height()); }

// One body line over one caption line, with XS above and below.
float UI::observationRowHeight() const { return Snap(bodyLineHeight() + stepLineHeight() + 2 * th_->Spacing.XS); }

float UI::NarrationWidth(float w) const { return Snap(std::min(34 * th_->Type.Body, w - 2 * th_->Spacing.XL)); }

// The pointer refers to a style member of this UI. Code spans take the body's line height, so they
// can share a line with plain text.
std::pair<const text::Style*, float> UI::pieceStyle(SpanKind kind, bool caption) const {
  if (caption) return {&uiCaption_, stepLineHeight()};
  if (kind == SpanCode) return {&valueCaption_, bodyLineHeight()};
  return {&uiBody_, bodyLineHeight()};
}

// Lays out as little as it can: it resumes in the last word, reuses all blocks, or starts again at
// the first changed block. Captions are redone each time. Saved pens are valid only for the same
// width and scale, so a change of either starts from block 0.
void UI::layoutNarration(Narration& n, float width) {
  narrationLayout& lay = n.layout;
  const bool same = lay.laid && lay.width == width && lay.scale == scale_;
  lay.laid = true;
  lay.version = n.Version;
  lay.width = width;
  lay.scale = scale_;
  lay.line = bodyLineHeight();
  const float S = th_->Spacing.S;
  narrationWrap w{*this, lay, width};
  const size_t blocks = n.Blocks.size();
  // The blocks the model left alone since the last layout keep their pieces.
  size_t from = same ? std::min({n.Kept, lay.blocks.size(), blocks}) : 0;
  size_t next = from;  // the first block laid afresh
  // Taken when the first block not kept is also the last one laid out and has a resume point
  // within its text. With three blocks laid and Kept at 2, block 2 goes on from its last word and
  // any newer blocks follow in the loop below.
  if (same && n.Grown && from < blocks && lay.blocks.size() == from + 1 && lay.lastAt != std::string::npos &&
      !n.Blocks[from].Spans.empty() && lay.lastAt <= n.Blocks[from].Spans.back().Text.size()) {
    // Only the last span of what was the last block grew: on from its
    // last word.
    const NarrationSpan& s = n.Blocks[from].Spans.back();
    const size_t at = lay.lastAt;
    w.resume(lay.last);
    w.marking = from + 1 == blocks;
    w.span(s.Text, s.Kind, s.Link, at);
    w.endBlock();
    next = from + 1;
  } else if (same && from == blocks && lay.blocks.size() == blocks) {
    w.resume(lay.blocksEnd);  // the blocks as they were
    next = blocks;
  } else {
    if (from < lay.blocks.size()) {
      // The saved start of this block restores pen and piece count together, which discards
      // everything laid from there on.
      w.resume(lay.blocks[from]);
    } else {
      // No start was saved for this block, so the layout begins again from the top.
      from = next = 0;
      w.resume({});
    }
    lay.blocks.resize(from);
    if (blocks == 0) lay.lastAt = std::string::npos;
  }
  for (size_t i = next; i < blocks; i++) {
    w.pen.n = lay.n;
    // Saved before the gap is added, so a later restart at this block adds the gap exactly once.
    lay.blocks.push_back(w.pen);
    // Forgets the resume point of an earlier last block; a last block without words then leaves
    // none.
    if (i == blocks - 1) lay.lastAt = std::string::npos;
    if (i > 0) w.pen.y += S;
    w.block(n.Blocks[i], i == blocks - 1);
  }
  // The blocks end here; the captions are laid afresh every time.
  lay.blocksEnd = w.pen;
  // The pen's own count is refreshed only at marks and block starts, so the true one is stored
  // here. Resuming from it also drops the old captions.
  lay.blocksEnd.n = lay.n;
  // Marks all blocks as unchanged for the next layout, until these fields are set otherwise.
  n.Kept = blocks;
  n.Grown = true;
  if (n.Thinking && n.Blocks.empty()) w.caption(kThinking, false);
  for (size_t i = 0; i < n.Steps.size(); i++) {
    if (i == 0 && w.pen.y > 0) w.pen.y += S;
    w.caption(n.Steps[i], false);
  }
  if (!n.Note.empty()) {
    if (w.pen.y > 0) w.pen.y += S;
    w.caption(n.Note, true);
  }
  lay.height = w.pen.y;
}

void UI::NarrationPanel(Narration& n) {
  narrationLayout& lay = n.layout;
  const float M = th_->Spacing.M;
  const float hair = Hairline();
  const float width = NarrationWidth(w_);
  if (!lay.laid || lay.version != n.Version || lay.width != width - 2 * M || lay.scale != scale_)
    layoutNarration(n, width - 2 * M);
  const float natural = kHeader + hair + lay.height + 2 * M;
  const float room = h_ - Top() - ChromeHeight() - 2 * M;
  // The panel is as tall as its text needs but no taller than the room left, and never negative in
  // a very low window.
  const float ph = Snap(std::max(0.f, std::min(natural, room)));
  lay.panel = {Snap(w_ - width - M), Snap(Top() + M), width, ph};
  Panel(lay.panel);
  narrationHeader(n, lay.panel);
  const draw::Rect& p = lay.panel;
  l_->FillRect({p.X, p.Y + kHeader, p.W, hair}, col(th_->Colours.Border), 0);
  lay.body = {p.X + M, p.Y + kHeader + hair + M, width - 2 * M, std::max(0.f, ph - kHeader - hair - 2 * M)};
  const float most = std::max(0.f, lay.height - lay.body.H);
  // Scroll counts up from the end of the text. With text 500 high and a body of 300, Scroll 0
  // gives offset 200 and shows the end, 200 shows the top, and 250 is cut to 200.
  n.Scroll = std::clamp(n.Scroll, 0.f, most);
  lay.offset = Snap(most - n.Scroll);
  // As wide as the panel, so that highlights may reach into the side margins, but only as high as
  // the body.
  l_->PushClip({p.X, lay.body.Y, p.W, lay.body.H});
  for (size_t i = 0; i < lay.n; i++) narrationPiece(n, lay.pieces[i]);
  l_->PopClip();
}

void UI::narrationHeader(const Narration& n, draw::Rect p) {
  const auto& c = th_->Colours;
  const float M = th_->Spacing.M;
  float end = p.X + p.W - M;
  if (!n.Tokens.empty()) {
    const float tw = Measure(n.Tokens, valueCaption_);
    const float tx = Snap(p.X + p.W - M - tw);
    Text(n.Tokens, valueCaption_, tx, Snap(Baseline(p.Y, kHeader, valueCaption_)), c.TextMuted);
    // The title gets only what the tokens note leaves, less a gap of L.
    end = tx - th_->Spacing.L;
  }
  // A title too long loses the middle of its path, then its end.
  const float room = std::max(0.f, end - p.X - M);
  Text(Fit(narrTitle_, n.Question, uiCaption_, room), uiCaption_, Snap(p.X + M),
       Snap(Baseline(p.Y, kHeader, uiCaption_)), c.Text);
}

void UI::narrationPiece(const Narration& n, const ui::narrationPiece& piece) {
  const narrationLayout& lay = n.layout;
  const auto& c = th_->Colours;
  const bool caption = piece.muted || piece.warn;
  auto [style, line] = pieceStyle(piece.kind, caption);
  const float left = Snap(lay.body.X + piece.x);
  const float top = Snap(lay.body.Y + piece.y - lay.offset);
  // Pieces wholly above or below the body are skipped before any drawing.
  if (lay.body.Y > top + line || top > lay.body.Y + lay.body.H) return;
  // Code spans also use the body style's baseline, so mixed pieces on a line stand level.
  const float base = Snap(Baseline(top, line, caption ? uiCaption_ : uiBody_));
  const float hair = Hairline();
  theme::Colour colour = c.Text;
  if (piece.warn) {
    colour = th_->Status.Warn;
  } else if (piece.muted || piece.kind == SpanUnknown) {
    colour = c.TextMuted;
  } else if (piece.kind == SpanLink) {
    colour = c.Accent;
    const float XS = th_->Spacing.XS;
    // A link wrapped over several lines has a piece on each, and all of them light up.
    if (piece.link == n.Focused)
      l_->FillRect({left - XS / 2, top, Snap(piece.w + XS), line}, col(c.Accent, 0.18f), th_->Radius.S);
    l_->FillRect({left, Snap(base + 2 * hair), Snap(left + piece.w) - left, hair}, col(c.Accent), 0);
  } else if (piece.kind == SpanCode) {
    const float h = th_->Spacing.XS / 2, hs = Snap(h);
    const float x0 = Snap(left - h);
    l_->FillRect({x0, top + hs, Snap(piece.w + 2 * h), line - 2 * hs}, col(c.Border, 0.6f), th_->Radius.S);
  }
  Text(piece.text, *style, left, base, colour);
}

// Returns the link's index or -1, and whether the point is on the panel at all. It reads the
// rectangles and offset stored by NarrationPanel, so it answers for the last frame drawn.
std::pair<int, bool> Narration::Hit(draw::Point p) const {
  if (!layout.panel.Contains(p)) return {-1, false};
  if (layout.body.Contains(p)) {
    for (size_t i = 0; i < layout.n; i++) {
      const narrationPiece& q = layout.pieces[i];
      if (q.kind != SpanLink || q.muted) continue;
      draw::Rect box{layout.body.X + q.x, layout.body.Y + q.y - layout.offset, q.w, layout.line};
      if (box.Contains(p)) return {q.link, true};
    }
  }
  return {-1, true};
}

// ---- the what-changed panel ----

void UI::ObservationsPanel(Observations& v) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const float hair = Hairline();
  const float rowH = observationRowHeight();
  const int rows = static_cast<int>(v.Rows.size());
  const float width = Snap(std::min(30 * th_->Type.Body, w_ - 2 * sp.XL));
  const float content = h_ - Top() - ChromeHeight();
  // An empty list still gets one row's height, for the message.
  const float natural = kHeader + hair + rowH * static_cast<float>(std::max(rows, 1)) + 2 * sp.S;
  v.panel = {Snap(sp.M), Snap(Top() + sp.M), width, Snap(std::max(0.f, std::min(natural, content - 2 * sp.M)))};
  v.rowHeight = rowH;
  const draw::Rect& p = v.panel;
  Panel(p);

  Text(kWhatChanged, uiCaption_, Snap(p.X + sp.M), Snap(Baseline(p.Y, kHeader, uiCaption_)), c.Text);
  if (v.New > 0) {
    char num[24];
    auto res = std::to_chars(num, num + sizeof num, v.New);
    v.count.assign(num, res.ptr);
    v.count.append(" new");
    const float cw = Measure(v.count, valueCaption_);
    Text(v.count, valueCaption_, Snap(p.X + p.W - sp.M - cw), Snap(Baseline(p.Y, kHeader, valueCaption_)),
         c.TextMuted);
  }
  l_->FillRect({p.X, p.Y + kHeader, p.W, hair}, col(c.Border), 0);

  const float top = p.Y + kHeader + hair + sp.S;
  v.body = {p.X, top, p.W, std::max(0.f, p.Y + p.H - sp.S - top)};
  // Counts whole rows: a body of 100 with rows of 40 fits two. It is at least 1, so the scrolling
  // below still works in a tiny panel.
  v.fit = std::max(1, static_cast<int>(v.body.H / rowH));
  // Moves First just enough to show the cursor: with five rows fitting, First 0 and Cursor 7,
  // First becomes 3 and rows 3 to 7 show.
  if (v.Follow && v.Cursor >= 0) {
    v.First = std::min(v.First, v.Cursor);
    v.First = std::max(v.First, v.Cursor - v.fit + 1);
  }
  // Following is done once per request, so later scrolling is not pulled back to the cursor.
  v.Follow = false;
  // Comes after following and also corrects First when the list has become shorter.
  v.First = std::clamp(v.First, 0, std::max(0, rows - v.fit));

  if (rows == 0) {
    Text(kNoChanges, uiCaption_, Snap(v.body.X + sp.M), Snap(Baseline(v.body.Y, rowH, uiCaption_)), c.TextMuted);
    return;
  }
  l_->PushClip(v.body);
  // One row more than fits is drawn, to fill the partial space at the bottom; the clip cuts it.
  const int last = std::min(rows, v.First + v.fit + 1);
  for (int i = v.First; i < last; i++) observationRow(v, i, Snap(v.body.Y + static_cast<float>(i - v.First) * rowH));
  l_->PopClip();
}

void UI::observationRow(const Observations& v, int i, float y) {
  const auto& c = th_->Colours;
  const auto& sp = th_->Spacing;
  const ObservationRow& row = v.Rows[static_cast<size_t>(i)];
  const draw::Rect& p = v.panel;
  const float body = bodyLineHeight(), step = stepLineHeight();
  if (i == v.Cursor) l_->FillRect({p.X + sp.XS, y, p.W - 2 * sp.XS, v.rowHeight}, col(c.Accent, 0.18f), th_->Radius.S);
  auto [kind, colour] = levelMark(*th_, row.Level);
  // Seen rows keep their level's colour at half its alpha.
  if (row.Seen) colour.A *= 0.5f;
  const float first = y + sp.XS;
  const float markRight = p.X + sp.M + Mark(kind, p.X + sp.M, first + body / 2, colour);
  const float ww = Measure(row.When, valueCaption_);
  const float whenX = Snap(p.X + p.W - sp.M - ww);
  Text(row.When, valueCaption_, whenX, Snap(Baseline(first, body, valueCaption_)), c.TextMuted);
  const float clipX = markRight + sp.S;
  // Both text lines are clipped between the mark and the time, so long ones never run under the
  // time.
  l_->PushClip({clipX, y, std::max(0.f, whenX - sp.S - clipX), v.rowHeight});
  Text(row.Text, uiBody_, Snap(clipX), Snap(Baseline(first, body, uiBody_)), row.Seen ? c.TextMuted : c.Text);
  Text(row.Names, uiCaption_, Snap(clipX), Snap(Baseline(first + body, step, uiCaption_)), c.TextMuted);
  l_->PopClip();
}

std::pair<int, bool> Observations::Hit(draw::Point p) const {
  if (!panel.Contains(p)) return {-1, false};
  // The height stays zero until a frame has set it, and the division below needs it nonzero.
  if (!body.Contains(p) || rowHeight == 0) return {-1, true};
  // With the body at 100, rows of 40 and First 3, a point at 190 is 2.25 rows down and gives row
  // 5.
  const int row = static_cast<int>((p.Y - body.Y) / rowHeight) + First;
  if (row < static_cast<int>(Rows.size())) return {row, true};
  // Space below the last row belongs to the panel but to no row.
  return {-1, true};
}

}  // namespace vantrel::ui
