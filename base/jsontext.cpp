/*
 * Walks the input once, escaping ASCII byte by byte and decoding the rest as UTF-8 runes.
 */
#include "base/jsontext.h"

#include "base/utf8.h"

namespace vantrel::base {

void AppendJSONString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else out += static_cast<char>(c);
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // Size 1 marks an invalid byte, which gets its own escape; a real U+FFFD takes three bytes and
    // is copied.
    if (r.r == kRuneError && r.size == 1) out += "\\ufffd";
    else if (r.r == 0x2028) out += "\\u2028";
    else if (r.r == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, r.size));
    i += r.size;
  }
  out += '"';
}

}  // namespace vantrel::base
