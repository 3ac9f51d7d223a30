// Texts made to fit a width: a path loses its middle first, then the text
// its end, each with "…"; the end is cut after a word when one ends in reach.
#include <cmath>

#include "internal/text/text.h"
#include "internal/ui/ui.h"

namespace vantrel::ui {

namespace {

constexpr std::string_view kEllipsis = "\xe2\x80\xa6";

// n moved back to the start of the UTF-8 character it points into.
size_t charStart(std::string_view s, size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return n;
}

// The first absolute path in s, [from, to): a "/" at the start or after a
// space, up to the next white space, without a trailing ":", "," or ".".
std::pair<size_t, size_t> pathIn(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '/' || (i > 0 && s[i - 1] != ' ')) continue;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') j++;
    while (j > i + 1 && (s[j - 1] == ':' || s[j - 1] == ',' || s[j - 1] == '.')) j--;
    if (j > i + 1) return {i, j};
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::string_view UI::Fit(Fitted& f, std::string_view s, const text::Style& style, float width) {
  if (f.Width == width && f.Scale == scale_ && f.In == s && f.Style == style) return f.Out;
  f.In.assign(s);
  f.Width = width;
  f.Scale = scale_;
  f.Style = style;
  auto fits = [&](std::string_view t) { return txt_.MeasureBytes(t, style) <= width; };
  std::string& out = f.Out;
  out.assign(s);
  if (s.empty() || fits(s)) return out;

  // The path's middle: the most of its bytes kept, a third from its start and
  // the rest from its end, that fits.
  auto [p0, p1] = pathIn(s);
  if (p0 != std::string_view::npos) {
    std::string_view path = s.substr(p0, p1 - p0);
    auto elided = [&](size_t keep) {
      size_t head = charStart(path, keep / 3);
      size_t tail = path.size() - charStart(path, path.size() - (keep - keep / 3));
      if (head + tail > path.size()) tail = path.size() - head;
      out.assign(s.substr(0, p0));
      out.append(path.substr(0, head)).append(kEllipsis).append(path.substr(path.size() - tail));
      out.append(s.substr(p1));
    };
    // The most kept that fits; -1 when even none does.
    int64_t lo = -1, hi = int64_t(path.size()) - 1;
    while (lo < hi) {
      int64_t mid = (lo + hi + 1) / 2;
      elided(size_t(mid));
      if (fits(out)) lo = mid;
      else hi = mid - 1;
    }
    if (lo >= 0) {
      elided(size_t(lo));
      return out;
    }
  }

  // The end: the longest start that fits with "…", cut after its last word
  // when it holds a space.
  auto cut = [&](size_t n) {
    out.assign(s.substr(0, n));
    out.append(kEllipsis);
  };
  size_t lo = 0, hi = s.size();
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    cut(charStart(s, mid));
    if (fits(out)) lo = mid;
    else hi = mid - 1;
  }
  size_t n = charStart(s, lo);
  if (size_t sp = s.substr(0, n).find_last_of(' '); sp != std::string_view::npos && sp > 0 && s[n] != ' ') n = sp;
  while (n > 0 && s[n - 1] == ' ') n--;
  cut(n);
  if (!fits(out)) out.clear();
  return out;
}

}  // namespace vantrel::ui
