#pragma once
// Aligns tab-separated cells with elastic tab stops: within a block of
// consecutive lines that all have a tab-terminated cell in a column, that
// cell is padded to the block's widest cell plus the padding. The last cell
// of a line is never padded; a line without tabs ends every block.
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::base {

class TabWriter {
 public:
  explicit TabWriter(int padding = 2) : padding_(padding) {}

  void Write(std::string_view text);
  // The aligned text of everything written so far; pending lines are laid out.
  std::string Flush();

 private:
  void layout(size_t from, size_t to, size_t column);
  void emitRun();

  int padding_;
  std::string partial_;
  std::vector<std::vector<std::string>> run_;  // lines of the current run, split at tabs
  std::vector<std::vector<size_t>> widths_;    // per line, the width of each padded cell
  std::string out_;
};

}  // namespace vantrel::base
