/*
 * Forwards static calls to a Lens's fields and methods, so a test can set up a state, run one step
 * and read the result without going through the whole lens.
 */
#pragma once
// Test and benchmark access to the treemap lens's steps and state.
//
// Threads: the lens's, the main thread.
#include "internal/draw/list.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/theme/theme.h"

namespace vantrel::treemap {

struct lensProbe {
  // This and the next two return references into the lens, so writing through them changes its
  // live state.
  static std::vector<shown>& tiles(Lens& l) { return l.tiles_; }
  static Tree& tree(Lens& l) { return l.tree_; }
  static treemap::Measure& measure(Lens& l) { return l.measure_; }
  static void describe(Lens& l) { l.describe(); }
  static void label(Lens& l) { l.label(); }
  static float t(const Lens& l) { return l.move_.t; }
  static int pend(const Lens& l) { return l.move_.pend; }
  // Sets a transition directly, bypassing startZoom and its size checks. affine divides by src's
  // width and height, so neither may be zero.
  static void setMove(Lens& l, draw::Rect src, draw::Rect dst, float t) {
    l.move_.src = src;
    l.move_.dst = dst;
    l.move_.t = t;
    l.move_.pend = 0;
  }
  static draw::Affine affine(const Lens& l) { return l.affine(); }
  static void bar(Lens& l, draw::List& list, const theme::Theme& th, double fill, draw::Rect r) {
    l.drawBar(list, th, fill, r);
  }
  static void edge(Lens& l, draw::List& list, const theme::Theme& th, model::StatusLevel s, draw::Rect r) {
    l.drawEdge(list, th, s, true, r);
  }
};

}  // namespace vantrel::treemap
