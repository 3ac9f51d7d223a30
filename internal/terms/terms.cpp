/*
 * Turns the licence's Markdown, linked into the program as raw bytes, into plain text. Text runs
 * render on its first call and returns the same string from then on.
 */
#include "internal/terms/terms.h"

extern "C" {
// The second symbol marks the end; Text takes the length from their distance, so no terminating
// zero is needed.
extern const char vt_terms_license[], vt_terms_license_end[];
}

namespace vantrel::terms {

std::string render(std::string_view md) {
  std::string out;
  out.reserve(md.size());
  size_t pos = 0;
  while (pos < md.size()) {
    size_t nl = md.find('\n', pos);
    size_t end = nl == std::string_view::npos ? md.size() : nl + 1;
    std::string_view line = md.substr(pos, end - pos);
    pos = end;
    if (line.starts_with('#')) {
      size_t i = line.find_first_not_of('#');
      line.remove_prefix(i == std::string_view::npos ? line.size() : i);
      if (line.starts_with(' ')) line.remove_prefix(1);
    }
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '`') continue;
      // Pairs are taken from the left, so "***" leaves one "*".
      if (line[i] == '*' && i + 1 < line.size() && line[i + 1] == '*') {
        i++;
        continue;
      }
      out += line[i];
    }
  }
  return out;
}

const std::string& Text() {
  static const std::string text =
      render(std::string_view(vt_terms_license, static_cast<size_t>(vt_terms_license_end - vt_terms_license)));
  return text;
}

}  // namespace vantrel::terms
