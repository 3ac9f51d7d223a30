#include "internal/text/raster.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace vantrel::text {

namespace {

// Curves are split into n lines so that no chord strays more than this many
// pixels from the curve.
constexpr float kTolerance = 0.1f;
constexpr int kMaxPieces = 256;

int pieces(float devsq, float factor) {
  // A chord over a parameter step 1/n misses by at most factor·|d²|/n².
  float n = std::ceil(std::sqrt(factor * std::sqrt(devsq) / kTolerance));
  if (!(n >= 1)) return 1;
  return n > kMaxPieces ? kMaxPieces : static_cast<int>(n);
}

float hypot2(float x, float y) { return x * x + y * y; }

}  // namespace

void Rasterizer::Reset(int w, int h) {
  w_ = std::max(w, 0);
  h_ = std::max(h, 0);
  // Two spare cells: a line touching the right edge writes one or two cells
  // past the row, which the running sum carries into the next row's start.
  acc_.assign(static_cast<size_t>(w_) * h_ + 2, 0.0f);
  penX_ = penY_ = startX_ = startY_ = 0;
}

void Rasterizer::MoveTo(float x, float y) {
  ClosePath();
  penX_ = startX_ = x;
  penY_ = startY_ = y;
}

void Rasterizer::LineTo(float x, float y) {
  line(penX_, penY_, x, y);
  penX_ = x;
  penY_ = y;
}

void Rasterizer::QuadTo(float bx, float by, float cx, float cy) {
  float ax = penX_, ay = penY_;
  // |B''| = 2·|a − 2b + c|; a chord misses by |B''|·h²/8.
  int n = pieces(hypot2(ax - 2 * bx + cx, ay - 2 * by + cy), 0.25f);
  for (int i = 1; i < n; i++) {
    float t = static_cast<float>(i) / n, u = 1 - t;
    LineTo(u * u * ax + 2 * u * t * bx + t * t * cx, u * u * ay + 2 * u * t * by + t * t * cy);
  }
  LineTo(cx, cy);
}

void Rasterizer::CubeTo(float bx, float by, float cx, float cy, float dx, float dy) {
  float ax = penX_, ay = penY_;
  // |B''| ≤ 6·max(|a − 2b + c|, |b − 2c + d|).
  float devsq = std::max(hypot2(ax - 2 * bx + cx, ay - 2 * by + cy), hypot2(bx - 2 * cx + dx, by - 2 * cy + dy));
  int n = pieces(devsq, 0.75f);
  for (int i = 1; i < n; i++) {
    float t = static_cast<float>(i) / n, u = 1 - t;
    float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    LineTo(a * ax + b * bx + c * cx + d * dx, a * ay + b * by + c * cy + d * dy);
  }
  LineTo(dx, dy);
}

void Rasterizer::ClosePath() {
  if (penX_ != startX_ || penY_ != startY_) line(penX_, penY_, startX_, startY_);
  penX_ = startX_;
  penY_ = startY_;
}

// Adds the signed area the line sweeps to the cells of each row it crosses:
// each cell gets the change in coverage from the cell to its left, so a
// running sum along the rows gives every pixel's covered area.
void Rasterizer::line(float x0, float y0, float x1, float y1) {
  if (y0 == y1 || w_ == 0 || h_ == 0) return;
  float dir = 1;
  if (y0 > y1) {
    dir = -1;
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  const float fw = static_cast<float>(w_);
  x0 = std::clamp(x0, 0.0f, fw);
  x1 = std::clamp(x1, 0.0f, fw);
  const float dxdy = (x1 - x0) / (y1 - y0);
  float x = x0;
  if (y0 < 0) x -= y0 * dxdy;
  const int yStart = std::max(0, static_cast<int>(std::floor(y0)));
  const int yEnd = std::min(h_, static_cast<int>(std::ceil(y1)));
  for (int y = yStart; y < yEnd; y++) {
    float* row = acc_.data() + static_cast<size_t>(y) * w_;
    const float dy = std::min(static_cast<float>(y + 1), y1) - std::max(static_cast<float>(y), y0);
    const float xnext = std::clamp(x + dxdy * dy, 0.0f, fw);
    const float d = dy * dir;
    const float xa = std::min(x, xnext), xb = std::max(x, xnext);
    const float xaFloor = std::floor(xa);
    const int xai = static_cast<int>(xaFloor);
    const float xbCeil = std::ceil(xb);
    const int xbi = static_cast<int>(xbCeil);
    if (xbi <= xai + 1) {
      // Within one cell: split at the line's mean x.
      const float xmf = 0.5f * (x + xnext) - xaFloor;
      row[xai] += d - d * xmf;
      row[xai + 1] += d * xmf;
    } else {
      // Across cells: a triangle in the first, trapezoids between, a
      // triangle in the last.
      const float s = 1.0f / (xb - xa);
      const float xaf = xa - xaFloor;
      const float a0 = 0.5f * s * (1 - xaf) * (1 - xaf);
      const float xbf = xb - xbCeil + 1;
      const float am = 0.5f * s * xbf * xbf;
      row[xai] += d * a0;
      if (xbi == xai + 2) {
        row[xai + 1] += d * (1 - a0 - am);
      } else {
        const float a1 = s * (1.5f - xaf);
        row[xai + 1] += d * (a1 - a0);
        for (int xi = xai + 2; xi < xbi - 1; xi++) row[xi] += d * s;
        const float a2 = a1 + static_cast<float>(xbi - xai - 3) * s;
        row[xbi - 1] += d * (1 - a2 - am);
      }
      row[xbi] += d * am;
    }
    x = xnext;
  }
}

void Rasterizer::Draw(uint8_t* dst, int stride) {
  ClosePath();
  float sum = 0;
  for (int y = 0; y < h_; y++) {
    const float* row = acc_.data() + static_cast<size_t>(y) * w_;
    uint8_t* out = dst + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < w_; x++) {
      sum += row[x];
      float a = std::min(std::fabs(sum), 1.0f);
      out[x] = static_cast<uint8_t>(a * 255.0f + 0.5f);
    }
  }
}

}  // namespace vantrel::text
