/*
 * Reads a tar stream header by header and builds one in memory. Next skips whatever Body left of
 * the entry before, checks the new header's checksum before parsing its numbers, and sets left_
 * and pad_, the counts of body and padding bytes still ahead. Body takes from left_, and skipRest
 * clears both, so the stream always stands on a block boundary when a header is read. WriteTar
 * fills the same header offsets that the reader parses.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "internal/packages/archive/archive.h"

namespace vantrel::archive {

namespace {

constexpr size_t kBlock = 512;

base::Error errHeader(std::string_view why) { return base::New("tar: " + std::string(why)); }

// A name that fills its whole field has no NUL, so len ends the scan as well.
std::string field(const char* b, size_t off, size_t len) {
  const char* p = b + off;
  size_t n = 0;
  while (n < len && p[n] != '\0') ++n;
  return std::string(p, n);
}

// Octal with spaces or NULs around it, or GNU's base-256 form.
base::Result<int64_t> number(const char* b, size_t off, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b + off);
  // The top bit marks base 256 and the next one a negative number in two's complement. Negative
  // bytes are inverted while v is built and turned back as -v - 1, so twelve 0xff bytes give v = 0
  // and the result -1.
  if (p[0] & 0x80) {
    bool negative = p[0] & 0x40;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
      unsigned char c = negative ? static_cast<unsigned char>(~p[i]) : p[i];
      if (i == 0) c &= 0x7f;
      // A v below 2^55 stays below 2^63 after the shift by 8.
      if (v >> 55) return base::Fail(errHeader("a number is out of range"));
      v = v << 8 | c;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return base::Fail(errHeader("a number is out of range"));
    return negative ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
  }
  size_t i = 0, end = len;
  while (i < end && (p[i] == ' ' || p[i] == '\0')) ++i;
  while (end > i && (p[end - 1] == ' ' || p[end - 1] == '\0')) --end;
  uint64_t v = 0;
  for (; i < end; ++i) {
    if (p[i] < '0' || p[i] > '7') return base::Fail(errHeader("a number isn't octal"));
    if (v >> 60) return base::Fail(errHeader("a number is out of range"));
    v = v << 3 | (p[i] - '0');
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return base::Fail(errHeader("a number is out of range"));
  return static_cast<int64_t>(v);
}

bool checksumOK(const char* b) {
  auto want = number(b, 148, 8);
  if (!want) return false;
  // Some old writers summed signed chars, so either sum is accepted; the two differ only when a
  // byte is above 127. The checksum field itself counts as spaces.
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool sum = i >= 148 && i < 156;
    u += sum ? ' ' : static_cast<unsigned char>(b[i]);
    s += sum ? ' ' : static_cast<signed char>(b[i]);
  }
  return *want == u || *want == s;
}

// Types whose header carries no body whatever its size field says.
bool headerOnly(char t) { return t >= '1' && t <= '6'; }

}  // namespace

base::Error TarReader::readFull(char* p, size_t n, bool* atEnd) {
  size_t got = 0;
  while (got < n) {
    auto k = in_.Read(p + got, n - got);
    if (!k) return k.error();
    if (*k == 0) {
      // An end is clean only before the first byte, and only for a caller that passed atEnd. A
      // partial block is damage.
      if (got == 0 && atEnd) {
        *atEnd = true;
        return {};
      }
      return errHeader("unexpected end");
    }
    got += *k;
  }
  return {};
}

base::Error TarReader::skipRest() {
  char buf[65536];
  uint64_t n = left_ + pad_;
  left_ = pad_ = 0;
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    if (base::Error err = readFull(buf, want, nullptr)) return err;
    n -= want;
  }
  return {};
}

base::Result<bool> TarReader::Next(TarEntry& e) {
  if (ended_) return false;
  if (base::Error err = skipRest()) return base::Fail(err);
  char b[kBlock];
  bool atEnd = false;
  if (base::Error err = readFull(b, kBlock, &atEnd)) return base::Fail(err);
  static const char zero[kBlock] = {};
  if (!atEnd && std::memcmp(b, zero, kBlock) == 0) {
    // One zero block followed directly by the stream's end is accepted too.
    if (base::Error err = readFull(b, kBlock, &atEnd)) return base::Fail(err);
    if (!atEnd && std::memcmp(b, zero, kBlock) != 0) return base::Fail(errHeader("a zero block inside the archive"));
    atEnd = true;
  }
  if (atEnd) {
    ended_ = true;
    // Whatever follows the end is read through, so the stream's own end is checked.
    char buf[65536];
    for (;;) {
      auto k = in_.Read(buf, sizeof buf);
      if (!k) return base::Fail(k.error());
      if (*k == 0) return false;
    }
  }
  if (!checksumOK(b)) return base::Fail(errHeader("invalid header checksum"));
  e = TarEntry{};
  e.Type = b[156];
  e.Name = field(b, 0, 100);
  // GNU headers have another magic and keep other data at the prefix's place, so only this exact
  // magic lets the prefix be joined.
  if (std::memcmp(b + 257, "ustar\0" "00", 8) == 0) {
    std::string prefix = field(b, 345, 155);
    if (!prefix.empty()) e.Name = prefix + "/" + e.Name;
  }
  auto mode = number(b, 100, 8);
  if (!mode) return base::Fail(mode.error());
  auto size = number(b, 124, 12);
  if (!size) return base::Fail(size.error());
  e.Mode = *mode;
  e.Size = *size;
  left_ = e.Size > 0 && !headerOnly(e.Type) ? static_cast<uint64_t>(e.Size) : 0;
  // A size of 1200 gives 512 - 176 = 336. The outer modulo makes a size of 512 give 0 and not a
  // whole extra block.
  pad_ = (kBlock - left_ % kBlock) % kBlock;
  return true;
}

base::Result<std::string> TarReader::Body(size_t limit) {
  uint64_t want = std::min<uint64_t>(left_, static_cast<uint64_t>(limit) + 1);
  std::string out;
  out.reserve(static_cast<size_t>(want));
  char buf[65536];
  while (out.size() < want) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(want - out.size(), sizeof buf));
    if (base::Error err = readFull(buf, n, nullptr)) return base::Fail(err);
    out.append(buf, n);
  }
  // Another call goes on where this one stopped, and Next skips the remainder together with the
  // padding.
  left_ -= want;
  return out;
}

base::Result<std::string> WriteTar(const std::vector<TarFile>& files) {
  std::string out;
  size_t total = 2 * kBlock;
  for (const TarFile& f : files) total += kBlock + (f.Data.size() + kBlock - 1) / kBlock * kBlock;
  out.reserve(total);
  for (const TarFile& f : files) {
    if (f.Name.empty() || f.Name.size() > 100) return base::Fail(base::Errorf("tar: the name %q doesn't fit", f.Name));
    // The size field has room for 11 octal digits, which is 33 bits.
    if (f.Data.size() >= (uint64_t{1} << 33)) return base::Fail(base::Errorf("tar: %s is too large", f.Name));
    char b[kBlock] = {};
    std::memcpy(b, f.Name.data(), f.Name.size());
    auto octal = [&b](size_t off, size_t len, uint64_t v) {
      // Digits fill len - 1 bytes and the zeroed block supplies the closing NUL, so mode 0755
      // becomes "0000755".
      std::string s = base::Sprintf("%0*o", static_cast<int>(len - 1), v);
      std::memcpy(b + off, s.data(), len - 1);
    };
    octal(100, 8, static_cast<uint64_t>(f.Mode) & 07777);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, f.Data.size());
    octal(136, 12, 0);
    b[156] = '0';
    std::memcpy(b + 257, "ustar\0" "00", 8);
    octal(329, 8, 0);
    octal(337, 8, 0);
    // The sum needs every other field in place and its own field as spaces, the way checksumOK
    // counts it. It is at most 512 * 255 = 130560, octal 377000, so six digits are enough.
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::string s = base::Sprintf("%06o", sum);
    std::memcpy(b + 148, s.data(), 6);
    b[154] = '\0';
    b[155] = ' ';
    out.append(b, kBlock);
    out.append(f.Data);
    out.append((kBlock - f.Data.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

}  // namespace vantrel::archive
