/*
 * Moves the topology lens's fades along by elapsed time: the weights of three detail bands, chosen
 * by a zoom measure x, and the emphasis and filter levels. The first fader step snaps to its band;
 * later ones blend towards it.
 */
#include <algorithm>
#include <cmath>

#include "internal/lens/topology/pieces.h"

namespace vantrel::topology {

namespace {

constexpr double kNear = 0.25;
constexpr double kHysteresis = 0.05;

float ease(float v, float target, float step) {
  return target > v ? std::min(target, v + step) : std::max(target, v - step);
}

float ratio(int64_t dt, int64_t duration) {
  return static_cast<float>(std::max<int64_t>(dt, 0)) / static_cast<float>(duration);
}

}  // namespace

Band fader::bandAt(double x) const {
  if (x < far()) return 0;
  return x < kNear ? 1 : 2;
}

void fader::snap(double x) {
  band = bandAt(x);
  from = lod{};
  now = lod{};
  now.w[band] = 1;
  t = 1;
  started = true;
}

void fader::step(int64_t dt, int64_t duration, double x) {
  if (!started) {
    snap(x);
    return;
  }
  Band cand = band;
  // Leaving a band takes 0.05 beyond its edge: band 1 gives way to 2 past about 0.3, and 2 to 1
  // below 0.2, so x hovering at 0.25 does not flicker.
  if (bandAt(x - kHysteresis) != band && bandAt(x + kHysteresis) != band) cand = bandAt(x);
  if (cand != band) {
    // Starting from the present weights keeps a switch in mid-fade from jumping.
    from = now;
    band = cand;
    t = 0;
  }
  t = (reduce || duration <= 0) ? 1 : std::min(t + ratio(dt, duration), 1.0f);
  float s = smoothstep(t);
  for (size_t i = 0; i < 3; i++) {
    float target = i == band ? 1 : 0;
    now.w[i] = from.w[i] + (target - from.w[i]) * s;
  }
}

void emphasis::step(int64_t dt, int64_t duration, bool reduce) {
  float lt = on ? 1 : 0, ft = filter ? 1 : 0;
  if (reduce || duration <= 0) {
    level = lt;
    flevel = ft;
    return;
  }
  float s = ratio(dt, duration);
  level = ease(level, lt, s);
  flevel = ease(flevel, ft, s);
}

}  // namespace vantrel::topology
