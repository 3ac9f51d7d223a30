#pragma once
// The info panel's record: a title, rows of a label and a value wrapped over
// as many lines as it needs, and a footer of keys. Its owner fills Title,
// Rows and Keys; the drawing (UI::InfoPanel) keeps the layout and the
// rectangle it drew, for Hit.
//
// Threads: main thread only.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/draw/geom.h"

namespace vantrel::ui {

struct InfoRow {
  std::string Label;  // may be empty
  std::string Value;
  bool Muted = false;  // drawn in the muted text colour
  bool Wrong = false;  // drawn in the fail colour; wins over Muted
  // The value is the program's own text, so its key and command mentions
  // are drawn as chips; otherwise (texts of modules, manifests, the index)
  // it is drawn plain.
  bool Hinted = false;
  bool operator==(const InfoRow&) const = default;
};

// One drawn line: its row, whether it is the row's first, and its part of
// the value.
struct rowLine {
  int row = 0;
  bool first = false;
  std::string value;
};

// The rows as last laid out, and what they were laid out for.
struct rowsLayout {
  std::vector<InfoRow> rows;
  float width = -1;
  float scale = 0;
  std::vector<rowLine> lines;  // the first n are in use; storage reused
  size_t n = 0;
  int passes = 0;  // how many times the rows were laid out
};

struct InfoPanel {
  std::string Title;
  std::vector<InfoRow> Rows;
  std::string Keys;  // "Y install · Esc don't"

  // Whether p lies inside the rectangle last drawn (left and top edges
  // inside, right and bottom outside).
  bool Hit(draw::Point p) const { return panel.Contains(p); }

  // Written by the drawing.
  draw::Rect panel;
  rowsLayout rows;
};

// Whether a piece of text fits the width in question.
using Fits = std::function<bool(std::string_view)>;

// The length in bytes of the longest prefix of s that fits, taking whole
// code points one at a time; the first is taken even when it does not fit.
size_t fitPrefix(std::string_view s, const Fits& fits);

// s broken into lines that fit: at the last space (dropped), after a "/",
// else a word is cut at the width. An empty s gives one empty line.
std::vector<std::string_view> wrapWidth(std::string_view s, const Fits& fits);

}  // namespace vantrel::ui
