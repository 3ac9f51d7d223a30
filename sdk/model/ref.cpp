/*
 * Builds, parses and sorts entity refs, texts of the form instance/kind/native. Building checks
 * the parts and escapes them; parsing splits the text, decodes it, applies the same checks and
 * rebuilds the text to confirm it is spelled the one accepted way. That lets refs be compared and
 * ordered as plain texts. Sorting works on indices with two 8-byte words per text, and moves the
 * refs once the order is known.
 */
#include "sdk/model/ref.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/format.h"

namespace vantrel::model {

const base::Error ErrInvalidRef = base::New("invalid entity ref");

namespace {

// The slash is escaped because it separates segments, and the percent sign so that decoding is
// unambiguous: "a/b" becomes "a%2Fb", while a literal "a%2Fb" becomes "a%252Fb".
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
}

// Must agree with appendEscaped, where an escaped byte grows from one to three.
size_t escapedSize(std::string_view s) {
  size_t n = s.size();
  for (char c : s) {
    if (c == '%' || c == '/') n += 2;
  }
  return n;
}

// Checks the parts as NewEntityRef does.
base::Error checkParts(std::string_view instance, std::string_view kind, std::string_view native) {
  if (!validInstance(instance)) return instanceError(instance);
  if (base::Error err = validTerm("kind", kind)) return err;
  if (native.empty()) return base::Errorf("%w: empty native id", ErrInvalidRef);
  return {};
}

// Decodes one escaped segment into out, or fails at the offending "%".
base::Error decode(std::string_view seg, std::string& out) {
  out.clear();
  out.reserve(seg.size());
  for (size_t i = 0; i < seg.size(); i++) {
    char c = seg[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Accepts just the two escapes appendEscaped writes, with a capital F. The bound keeps a
    // cut-off "%2" at the end from reading past the segment.
    if (i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == '5' || seg[i + 2] == 'F')) {
      out += seg[i + 2] == '5' ? '%' : '/';
      i += 2;
      continue;
    }
    // The offset counts from the start of the segment, not of the whole ref.
    return base::Errorf("bad escape at byte %d", i);
  }
  return {};
}

}  // namespace

// Checks nothing and writes the instance unescaped, so callers must have validated the parts. For
// "p", "host", "a/b" it reserves 1 + 4 + 5 + 2 = 12 bytes, the length of "p/host/a%2Fb".
void appendRef(std::string& out, std::string_view instance, std::string_view kind, std::string_view native) {
  out.reserve(out.size() + instance.size() + escapedSize(kind) + escapedSize(native) + 2);
  out += instance;
  out += '/';
  appendEscaped(out, kind);
  out += '/';
  appendEscaped(out, native);
}

base::Result<EntityRef> NewEntityRef(std::string_view instance, std::string_view kind, std::string_view native) {
  if (base::Error err = checkParts(instance, kind, native)) return base::Fail(std::move(err));
  std::string s;
  appendRef(s, instance, kind, native);
  return EntityRef(std::move(s));
}

// The parts are views into text wherever nothing was decoded, so text must outlive the result.
base::Result<RefParts> ParseEntityRef(std::string_view text) {
  RefParts p;
  // Without a percent sign there is nothing to decode and the spelling is already canonical, so
  // this path skips the buffers and the rebuild.
  if (text.find('%') == std::string_view::npos) {
    size_t a = text.find('/');
    size_t b = a == std::string_view::npos ? a : text.find('/', a + 1);
    if (b == std::string_view::npos || text.find('/', b + 1) != std::string_view::npos) {
      return base::Fail(base::Errorf("%w %q: want 3 segments", ErrInvalidRef, text));
    }
    p.instance_ = text.substr(0, a);
    p.kind_ = text.substr(a + 1, b - a - 1);
    p.native_ = text.substr(b + 1);
    if (base::Error err = checkParts(p.instance_, p.kind_, p.native_)) return base::Fail(std::move(err));
    return p;
  }
  size_t a = text.find('/');
  size_t b = a == std::string_view::npos ? a : text.find('/', a + 1);
  if (b == std::string_view::npos || text.find('/', b + 1) != std::string_view::npos) {
    return base::Fail(base::Errorf("%w %q: want 3 segments", ErrInvalidRef, text));
  }
  p.instance_ = text.substr(0, a);
  p.kind_ = text.substr(a + 1, b - a - 1);
  p.native_ = text.substr(b + 1);
  base::Error kindErr, nativeErr;
  if (p.kind_.find('%') != std::string_view::npos) {
    // kind_ keeps viewing the escaped segment. A view into kindBuf_ could dangle once p is moved,
    // since short strings may live inside the string object.
    kindErr = decode(p.kind_, p.kindBuf_);
    p.kindOwned_ = true;
  }
  if (p.native_.find('%') != std::string_view::npos) {
    nativeErr = decode(p.native_, p.nativeBuf_);
    p.nativeOwned_ = true;
  }
  // Both segments are decoded before failing, so one error can report two bad escapes.
  if (kindErr || nativeErr) {
    return base::Fail(base::Errorf("%w %q: %w", ErrInvalidRef, text, base::JoinErrors(kindErr, nativeErr)));
  }
  // Checks the decoded parts, as NewEntityRef does, not their escaped spelling.
  if (base::Error err = checkParts(p.Instance(), p.Kind(), p.Native())) return base::Fail(std::move(err));
  std::string canon;
  appendRef(canon, p.Instance(), p.Kind(), p.Native());
  // Keeps one spelling per ref. If decode were widened to take "%2f", such a text would still be
  // refused here.
  if (canon != text) {
    return base::Fail(base::Errorf("%w %q: not canonical (want %q)", ErrInvalidRef, text, canon));
  }
  return p;
}

namespace {

// Bytes [at, at+8) of s as a big-endian number, zero past its end: numbers
// order as the bytes do, and a tie leaves the order to the whole texts.
uint64_t bytesAt(std::string_view s, size_t at) {
  uint64_t k;
  if (at + 8 <= s.size()) {
    std::memcpy(&k, s.data() + at, 8);
  } else {
    // Fewer than eight bytes remain, perhaps none: the missing ones stay zero, so a shorter text
    // never ranks above its extension.
    unsigned char b[8] = {};
    if (at < s.size()) std::memcpy(b, s.data() + at, s.size() - at);
    std::memcpy(&k, b, 8);
  }
  // Puts the first byte in the most significant place: "ab" gives 0x6162000000000000. Unswapped, a
  // little-endian machine would let the last byte weigh most.
  if constexpr (std::endian::native == std::endian::little) k = __builtin_bswap64(k);
  return k;
}

struct keyed {
  uint64_t hi, lo;
  uint32_t at;
};

// Orders items by hi alone, a stable counting pass per byte of hi that
// varies among them, lowest first; tmp is scratch of the same size.
void radixByHi(std::vector<keyed>& items, std::vector<keyed>& tmp) {
  // Collects the bits in which any item differs from the first; a byte with none set can't change
  // the order, and its pass is skipped.
  uint64_t varies = 0;
  for (const keyed& k : items) varies |= k.hi ^ items[0].hi;
  for (unsigned shift = 0; shift < 64; shift += 8) {
    if (((varies >> shift) & 0xff) == 0) continue;
    // Counts sit one slot up, so after summing, count[v] is where the first item with byte v goes.
    // Bytes 2, 0, 2 give start 0 for 0 and start 1 for 2, and the two 2s keep their order.
    uint32_t count[257] = {};
    for (const keyed& k : items) count[((k.hi >> shift) & 0xff) + 1]++;
    for (size_t b = 1; b < 257; b++) count[b] += count[b - 1];
    for (const keyed& k : items) tmp[count[(k.hi >> shift) & 0xff]++] = k;
    items.swap(tmp);
  }
}

}  // namespace

// Returns indices: order[0] is the position of the smallest text. heads must match texts in
// number, and heads[i] must be a beginning of texts[i]. Equal texts may come out in either order.
std::vector<uint32_t> byteOrder(std::span<const std::string_view> texts, std::span<const std::string_view> heads) {
  std::vector<uint32_t> order(texts.size());
  if (texts.empty()) return order;
  // What all heads share, all texts share: bytes before it decide nothing.
  // It stops where 16 bytes of every head still follow it.
  std::string_view first = heads[0];
  size_t common = std::min(first.size(), kHeadBytes - 16);
  bool found = false;
  if (common == 16) {
    // Two words a head when every head is that long: the bytes that differ
    // from the first head's are the bits set.
    uint64_t f0 = bytesAt(first, 0), f1 = bytesAt(first, 8), d0 = 0, d1 = 0;
    size_t i = 0;
    for (; i < heads.size() && heads[i].size() >= 16; i++) {
      d0 |= bytesAt(heads[i], 0) ^ f0;
      d1 |= bytesAt(heads[i], 8) ^ f1;
    }
    if (i == heads.size()) {
      // Leading zero bits divided by 8 give the bytes shared. "prom/host/web-01" and
      // "prom/pod/web-001" first differ at 'h' against 'p', with 43 zero bits ahead, so common is
      // 5.
      common = d0 ? size_t(std::countl_zero(d0)) / 8 : d1 ? 8 + size_t(std::countl_zero(d1)) / 8 : 16;
      found = true;
    }
  }
  // The general way, for short heads: common shrinks to the shortest shared beginning so far. The
  // test for n == 0 keeps memcmp away from the null pointer an empty view may hold.
  for (size_t i = 0; i < heads.size() && !found; i++) {
    std::string_view s = heads[i];
    size_t n = std::min(common, s.size());
    if (n == common && (n == 0 || std::memcmp(first.data(), s.data(), n) == 0)) continue;
    common = static_cast<size_t>(std::mismatch(first.begin(), first.begin() + n, s.begin()).first - first.begin());
  }
  std::vector<keyed> items;
  items.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); i++) {
    items.push_back({bytesAt(heads[i], common), bytesAt(heads[i], common + 8), static_cast<uint32_t>(i)});
  }
  // Comparing the whole texts settles what the words can't, including zero padding against a real
  // zero byte.
  auto less = [&](const keyed& a, const keyed& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return texts[a.at] < texts[b.at];
  };
  // Many texts: counting passes over the first eight bytes, then a sort of
  // each run those leave tied.
  constexpr size_t kRadixFrom = 64;
  if (items.size() < kRadixFrom) {
    std::sort(items.begin(), items.end(), less);
  } else {
    std::vector<keyed> tmp(items.size());
    radixByHi(items, tmp);
    // Runs of equal hi are already in their final range, so sorting inside them is enough.
    for (size_t a = 0; a < items.size();) {
      size_t b = a + 1;
      while (b < items.size() && items[b].hi == items[a].hi) b++;
      if (b - a > 1) std::sort(items.begin() + a, items.begin() + b, less);
      a = b;
    }
  }
  for (size_t i = 0; i < items.size(); i++) order[i] = items[i].at;
  return order;
}

void sortRefs(std::vector<EntityRef>& refs) {
  if (refs.size() < 2) return;
  std::vector<std::string_view> texts;
  texts.reserve(refs.size());
  for (const EntityRef& r : refs) texts.push_back(r.view());
  std::vector<EntityRef> out;
  out.reserve(refs.size());
  // The order is complete before the first move, so the views in texts are no longer read when the
  // refs they point into are emptied.
  for (uint32_t i : byteOrder(texts, texts)) out.push_back(std::move(refs[i]));
  refs = std::move(out);
}

// Parses on each call, and gives an empty string for a malformed ref. The result is a copy because
// p dies here.
std::string EntityRef::Instance() const {
  auto p = ParseEntityRef(str());
  return p ? std::string(p->Instance()) : std::string();
}

model::Kind EntityRef::Kind() const {
  auto p = ParseEntityRef(str());
  return p ? model::Kind(p->Kind()) : model::Kind();
}

std::string EntityRef::Native() const {
  auto p = ParseEntityRef(str());
  return p ? std::string(p->Native()) : std::string();
}

base::Error EntityRef::Validate() const {
  auto p = ParseEntityRef(str());
  return p ? base::Error() : p.error();
}

// Takes whatever precedes the first slash without validating: for "bad" it returns "bad", where
// Instance returns nothing. The view points into this ref.
std::string_view EntityRef::ModuleView() const {
  std::string_view s = view();
  return s.substr(0, s.find('/'));
}

ModuleID EntityRef::Module() const { return ModuleID(ModuleView()); }

}  // namespace vantrel::model
