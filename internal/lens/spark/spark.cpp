#include "internal/lens/spark/spark.h"

#include <algorithm>
#include <cmath>

#include "internal/draw/list.h"
#include "sdk/data/downsample.h"

namespace vantrel::spark {

Line Line::New(std::shared_ptr<const data::Series> series) {
  Line l;
  if (series != nullptr) {
    l.Ref = series->Ref;
    l.Unit = series->Unit;
    l.raw_ = series->Points;
  }
  l.series_ = std::move(series);
  return l;
}

bool Line::Fit(int px, const data::TimeWindow& window) {
  if (px == px_ && window.key() == window_.key()) return false;
  px_ = px;
  window_ = window;
  pts_ = data::Downsample(raw_, window, px, buf_);

  auto [from, to] = window.bounds();
  auto end = std::lower_bound(raw_.begin(), raw_.end(), to, [](const data::Point& p, int64_t t) { return p.T < t; });
  Last = std::numeric_limits<double>::quiet_NaN();
  if (end != raw_.begin() && std::prev(end)->T >= from) Last = std::prev(end)->V;

  if (pinned_) return true;
  lo_ = hi_ = 0;
  for (const data::Point& p : pts_) {
    if (std::isnan(p.V)) continue;
    lo_ = std::min(lo_, p.V);
    hi_ = std::max(hi_, p.V);
  }
  if (hi_ == lo_) hi_ = lo_ + 1;
  return true;
}

void Line::Pin(double lo, double hi) {
  lo_ = lo;
  hi_ = hi > lo ? hi : lo + 1;
  pinned_ = true;
}

float Line::X(const draw::Rect& rect, int64_t t) const {
  int64_t from = window_.From.time_since_epoch().count(), to = window_.To.time_since_epoch().count();
  if (to <= from) return rect.X + rect.W;
  return static_cast<float>(rect.X + rect.W * (static_cast<double>(t) - static_cast<double>(from)) /
                                         (static_cast<double>(to) - static_cast<double>(from)));
}

void Line::Draw(draw::List& list, const draw::Rect& rect, draw::Color colour, float alpha) const {
  colour.A *= alpha;
  auto y = [&](double v) { return static_cast<float>(rect.Y + rect.H * (1 - (v - lo_) / (hi_ - lo_))); };
  bool have = false;
  draw::Point prev;
  for (const data::Point& p : pts_) {
    if (std::isnan(p.V)) {
      have = false;
      continue;
    }
    draw::Point here{X(rect, p.T), y(p.V)};
    if (have) list.Line(prev, here, colour, 1.25f);
    prev = here;
    have = true;
  }
  if (!pts_.empty() && !std::isnan(pts_.back().V)) {
    const data::Point& p = pts_.back();
    list.FillRect({X(rect, p.T) - 1, y(p.V) - 1, 3, 3}, colour, 1);
  }
}

}  // namespace vantrel::spark
