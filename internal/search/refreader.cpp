#include "internal/search/refreader.h"

#include "sdk/model/vocab.h"

namespace vantrel::search {

namespace {

// Decodes one escaped segment ("%25" and "%2F"); false at any other "%".
// The bytes between escapes are copied a run at a time.
bool unescape(std::string_view seg, std::string& out) {
  out.clear();
  for (size_t i = 0;;) {
    const size_t pc = seg.find('%', i);
    out.append(seg.data() + i, (pc == std::string_view::npos ? seg.size() : pc) - i);
    if (pc == std::string_view::npos) return true;
    if (pc + 2 >= seg.size() || seg[pc + 1] != '2' || (seg[pc + 2] != '5' && seg[pc + 2] != 'F')) return false;
    out += seg[pc + 2] == '5' ? '%' : '/';
    i = pc + 3;
  }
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
  if (b == npos || text.find('/', b + 1) != npos) return false;
  const size_t pc = text.find('%', a + 1);
  const bool kindEsc = pc < b, nativeEsc = pc != npos && (pc > b || text.find('%', b + 1) != npos);
  // References come in runs of one instance and few kinds: the last valid
  // ones are not checked again.
  const std::string_view inst = text.substr(0, a);
  if (inst.empty()) return false;
  if (inst != lastInstance_) {
    if (!model::validInstance(inst)) return false;
    lastInstance_.assign(inst);
  }
  std::string_view kind = text.substr(a + 1, b - a - 1), native = text.substr(b + 1);
  if (kindEsc) {
    if (!unescape(kind, kindBuf_)) return false;
    kind = kindBuf_;
  }
  if (nativeEsc) {
    if (!unescape(native, nativeBuf_)) return false;
    native = nativeBuf_;
  }
  if (native.empty() || kind.empty()) return false;
  if (kind != lastKind_) {
    if (model::validTerm("kind", kind)) return false;
    lastKind_.assign(kind);
  }
  kind_ = kind;
  native_ = native;
  return true;
}

}  // namespace vantrel::search
