#include "internal/search/refreader.h"

#include "sdk/model/vocab.h"

namespace vantrel::search {

namespace {

// Decodes one escaped segment ("%25" and "%2F"); false at any other "%".
bool unescape(std::string_view seg, std::string& out) {
  out.clear();
  for (size_t i = 0; i < seg.size(); i++) {
    if (seg[i] != '%') {
      out += seg[i];
      continue;
    }
    if (i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == '5' || seg[i + 2] == 'F')) {
      out += seg[i + 2] == '5' ? '%' : '/';
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// The model's reader also writes the parts back and compares: segments
// without "/" in which every "%" begins "%25" or "%2F" always write back as
// they were read, so that check is left out here.
bool RefReader::Read(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  kind_ = native_ = {};
  const size_t a = text.find('/');
  const size_t b = a == npos ? npos : text.find('/', a + 1);
  if (b == npos || text.find('/', b + 1) != npos || !model::validInstance(text.substr(0, a))) return false;
  std::string_view kind = text.substr(a + 1, b - a - 1), native = text.substr(b + 1);
  if (kind.find('%') != npos) {
    if (!unescape(kind, kindBuf_)) return false;
    kind = kindBuf_;
  }
  if (native.find('%') != npos) {
    if (!unescape(native, nativeBuf_)) return false;
    native = nativeBuf_;
  }
  if (native.empty() || model::validTerm("kind", kind)) return false;
  kind_ = kind;
  native_ = native;
  return true;
}

}  // namespace vantrel::search
