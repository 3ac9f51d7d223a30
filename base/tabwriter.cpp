#include "base/tabwriter.h"

#include <algorithm>

#include "base/utf8.h"

namespace vantrel::base {

void TabWriter::Write(std::string_view text) {
  for (char c : text) {
    if (c != '\n') {
      partial_ += c;
      continue;
    }
    std::vector<std::string> cells;
    size_t start = 0;
    for (size_t i = 0; i <= partial_.size(); i++) {
      if (i == partial_.size() || partial_[i] == '\t') {
        cells.emplace_back(partial_.substr(start, i - start));
        start = i + 1;
      }
    }
    partial_.clear();
    bool hasTab = cells.size() > 1;
    run_.push_back(std::move(cells));
    if (!hasTab) emitRun();
  }
}

// Lines [from, to) all have a tab-terminated cell at column: pad it to the
// widest, then recurse into the sub-blocks that go on to the next column.
void TabWriter::layout(size_t from, size_t to, size_t column) {
  size_t width = 0;
  for (size_t l = from; l < to; l++) width = std::max(width, RuneCount(run_[l][column]));
  for (size_t l = from; l < to; l++) widths_[l][column] = width + padding_;
  size_t l = from;
  while (l < to) {
    if (run_[l].size() <= column + 2) {
      l++;
      continue;
    }
    size_t end = l;
    while (end < to && run_[end].size() > column + 2) end++;
    layout(l, end, column + 1);
    l = end;
  }
}

void TabWriter::emitRun() {
  widths_.assign(run_.size(), {});
  for (size_t l = 0; l < run_.size(); l++) widths_[l].assign(run_[l].size(), 0);
  size_t l = 0;
  while (l < run_.size()) {
    if (run_[l].size() < 2) {
      l++;
      continue;
    }
    size_t end = l;
    while (end < run_.size() && run_[end].size() >= 2) end++;
    layout(l, end, 0);
    l = end;
  }
  for (size_t i = 0; i < run_.size(); i++) {
    const auto& cells = run_[i];
    for (size_t c = 0; c < cells.size(); c++) {
      out_ += cells[c];
      if (c + 1 < cells.size()) {
        size_t n = RuneCount(cells[c]);
        out_.append(widths_[i][c] > n ? widths_[i][c] - n : 0, ' ');
      }
    }
    out_ += '\n';
  }
  run_.clear();
}

std::string TabWriter::Flush() {
  if (!partial_.empty()) {
    // An unterminated last line is laid out with the run, without a newline.
    Write("\n");
    if (!out_.empty()) out_.pop_back();
  }
  emitRun();
  std::string out;
  out.swap(out_);
  return out;
}

}  // namespace vantrel::base
