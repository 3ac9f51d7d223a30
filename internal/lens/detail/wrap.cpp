// Value wrapping: at most three lines, broken after a blank or "/" in a
// line's second half, the third shortened for "…" when more follows.
#include "base/utf8.h"
#include "internal/lens/detail/styles.h"

namespace vantrel::detail {

size_t fitting(std::string_view text, const Measure& measure, float w) {
  size_t lo = 0, hi = text.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (measure(text.substr(0, mid)) <= w) lo = mid;
    else hi = mid - 1;
  }
  while (lo > 0 && lo < text.size() && (static_cast<unsigned char>(text[lo]) & 0xC0) == 0x80) lo--;
  if (lo > 0) return lo;
  if (text.empty()) return 0;
  if (static_cast<unsigned char>(text[0]) < 0x80) return 1;
  return base::DecodeRune(text).size;
}

size_t softBreak(std::string_view piece) {
  size_t half = piece.size() / 2;
  size_t j = piece.substr(half).find_last_of(" /");
  if (j == std::string_view::npos) return piece.size();
  return half + j + 1;
}

Wrapped wrapValue(std::string_view text, const Measure& measure, float width, float ew) {
  Wrapped out;
  std::string_view rest = text;
  while (out.N < 3 && !rest.empty()) {
    float w = width;
    if (out.N == 2 && measure(rest) > width) {
      w = width - ew;
      out.Cut = true;
    }
    size_t k = fitting(rest, measure, w);
    if (k < rest.size()) k = softBreak(rest.substr(0, k));
    out.Pieces[out.N++] = rest.substr(0, k);
    rest.remove_prefix(k);
  }
  // A third line that took all that was left is not cut, even when it
  // did not fit (one character wider than the width).
  if (rest.empty()) out.Cut = false;
  return out;
}

float Lens::wrapped(draw::List& list, std::string_view text, const text::Style& st, float x, float y, float width,
                    draw::Color col) {
  float ew = txt_->MeasureBytes("\u2026", st);
  text::System* sys = txt_;
  const text::Style* style = &st;
  Measure measure = [sys, style](std::string_view s) { return sys->MeasureBytes(s, *style); };
  Wrapped w = wrapValue(text, measure, width, ew);
  if (w.N == 0) return line(list, "", st, x, y, col);
  for (int i = 0; i < w.N; i++) {
    if (i == w.N - 1 && w.Cut) {
      tail_.assign(w.Pieces[i]);
      tail_.append("\u2026");
      y = line(list, tail_, st, x, y, col);
    } else {
      y = line(list, w.Pieces[i], st, x, y, col);
    }
  }
  return y;
}

}  // namespace vantrel::detail
