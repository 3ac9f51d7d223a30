// Texts from outside drawn as plain text.
#include "internal/ui/panels_view.h"

namespace vantrel::ui {

void appendShown(std::string& out, std::string_view s) {
  const size_t n = s.size();
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out.push_back(' ');
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls: U+0080 to U+009F.
    if (c == 0xc2 && i + 1 < n) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        i++;
        continue;
      }
    }
    // U+202A to U+202E and U+2066 to U+2069.
    if (c == 0xe2 && i + 2 < n) {
      const unsigned char d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
      if ((d == 0x80 && e >= 0xaa && e <= 0xae) || (d == 0x81 && e >= 0xa6 && e <= 0xa9)) {
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace vantrel::ui
