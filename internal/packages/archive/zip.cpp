/*
 * Works on whole zip files in memory, from the back: the end record leads to the central
 * directory, and each directory entry leads to a local header and its body. ReadZipDirectory turns
 * the directory into ZipEntry values, and ZipBody takes one of them with the same data to unpack
 * and check the body. Offsets and lengths from the file are compared with the bytes at hand before
 * they are used. WriteZip goes the other way, collecting bodies and directory in two strings and
 * joining them at the end.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "internal/packages/archive/archive.h"

namespace vantrel::archive {

namespace {

// These are the values u32 gives for the little-endian bytes in the file: 0x06054b50 is "PK"
// followed by 5 and 6.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndLen = 22;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;

base::Error errFormat() { return base::New("zip: not a valid zip file"); }

// The casts keep bytes above 127 from being sign-extended. Callers must have checked that the
// bytes are there; 0x34 0x12 reads as 0x1234.
uint16_t u16(std::string_view d, size_t off) {
  return static_cast<uint16_t>(static_cast<unsigned char>(d[off]) | static_cast<unsigned char>(d[off + 1]) << 8);
}
uint32_t u32(std::string_view d, size_t off) { return u16(d, off) | static_cast<uint32_t>(u16(d, off + 2)) << 16; }
uint64_t u64(std::string_view d, size_t off) { return u32(d, off) | static_cast<uint64_t>(u32(d, off + 4)) << 32; }

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// An st_mode from the creator's attributes.
uint32_t modeOf(uint16_t madeBy, uint32_t external) {
  unsigned creator = madeBy >> 8;
  if (creator == 3 || creator == 19) {  // Unix, macOS
    // Unix creators keep st_mode in the upper half. A mode without a type becomes a regular file,
    // so callers always find a type to test.
    uint32_t m = external >> 16;
    if ((m & S_IFMT) == 0) m |= S_IFREG;
    return m;
  }
  if (creator == 0 || creator == 11 || creator == 14) {  // FAT, NTFS, VFAT
    // In DOS attributes 0x10 marks a directory and 0x01 a read-only file.
    if (external & 0x10) return S_IFDIR | 0777;
    return S_IFREG | ((external & 0x01) ? 0444 : 0666);
  }
  return S_IFREG | 0644;
}

}  // namespace

int ZipEndCount(std::string_view data) {
  if (data.size() < kEndLen) return -1;
  size_t at = data.size() - kEndLen;
  if (u32(data, at) != kEndSig) return -1;
  // This is the 16-bit field as it stands; zip64 records aren't consulted.
  return u16(data, at + 10);
}

base::Result<std::vector<ZipEntry>> ReadZipDirectory(std::string_view data) {
  if (data.size() < kEndLen) return base::Fail(errFormat());
  // The end record, with a comment that runs exactly to the end.
  size_t end = std::string::npos;
  size_t lowest = data.size() >= kEndLen + 65535 ? data.size() - kEndLen - 65535 : 0;
  // The search runs backwards over the 65536 places that the longest comment allows. The start is
  // one too high because at-- lowers it before the body runs, which also lets the loop stop at 0
  // without wrapping. The comment length must reach exactly to the end, so a stray signature
  // inside a comment is normally passed over.
  for (size_t at = data.size() - kEndLen + 1; at-- > lowest;) {
    if (u32(data, at) == kEndSig && at + kEndLen + u16(data, at + 20) == data.size()) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) return base::Fail(errFormat());
  uint64_t count = u16(data, end + 10);
  uint64_t dirSize = u32(data, end + 12);
  uint64_t dirOffset = u32(data, end + 16);
  size_t dirEnd = end;
  // A field with all bits set says that the real value is in the zip64 record, which the 20-byte
  // locator just before the end record points to. Without a locator the values count as they are.
  if ((count == 0xffff || dirSize == 0xffffffff || dirOffset == 0xffffffff) && end >= 20 &&
      u32(data, end - 20) == kLocator64Sig) {
    uint64_t at = u64(data, end - 20 + 8);
    // The first test keeps the subtraction from wrapping, and the second keeps at + 56 within
    // range for the third.
    if (at > data.size() || data.size() - at < 56 || at + 56 > end - 20 || u32(data, at) != kEnd64Sig)
      return base::Fail(errFormat());
    count = u64(data, at + 32);
    dirSize = u64(data, at + 40);
    dirOffset = u64(data, at + 48);
    dirEnd = static_cast<size_t>(at);
  }
  // Written as a subtraction because dirOffset + dirSize could overflow with 64-bit values.
  if (dirOffset > dirEnd || dirSize > dirEnd - dirOffset) return base::Fail(errFormat());
  // Each entry takes at least 46 bytes, so a directory of 100 bytes can hold two. This bounds the
  // reserve below by the data's real size.
  if (count > dirSize / kCentralLen) return base::Fail(errFormat());

  std::vector<ZipEntry> out;
  out.reserve(static_cast<size_t>(count));
  std::string_view dir = data.substr(static_cast<size_t>(dirOffset), static_cast<size_t>(dirSize));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (dir.size() - pos < kCentralLen || u32(dir, pos) != kCentralSig) return base::Fail(errFormat());
    ZipEntry e;
    uint16_t madeBy = u16(dir, pos + 4);
    e.Flags = u16(dir, pos + 8);
    e.Method = u16(dir, pos + 10);
    e.CRC = u32(dir, pos + 16);
    uint64_t csize = u32(dir, pos + 20), usize = u32(dir, pos + 24);
    size_t nameLen = u16(dir, pos + 28), extraLen = u16(dir, pos + 30), commentLen = u16(dir, pos + 32);
    uint32_t external = u32(dir, pos + 38);
    uint64_t offset = u32(dir, pos + 42);
    pos += kCentralLen;
    if (dir.size() - pos < nameLen + extraLen + commentLen) return base::Fail(errFormat());
    e.Name = std::string(dir.substr(pos, nameLen));
    std::string_view extra = dir.substr(pos + nameLen, extraLen);
    pos += nameLen + extraLen + commentLen;

    bool needU = usize == 0xffffffff, needC = csize == 0xffffffff, needO = offset == 0xffffffff;
    // Extra data is a row of records, each an id and a length before its content. Fewer than 4
    // bytes left over are ignored.
    while (extra.size() >= 4) {
      uint16_t id = u16(extra, 0), len = u16(extra, 2);
      if (extra.size() - 4 < len) return base::Fail(errFormat());
      std::string_view f = extra.substr(4, len);
      extra.remove_prefix(4 + len);
      if (id != 0x0001) continue;
      auto take = [&f](uint64_t& v) {
        if (f.size() < 8) return false;
        v = u64(f, 0);
        f.remove_prefix(8);
        return true;
      };
      // The zip64 record holds only the values whose 32-bit fields were marked, in this order, and
      // take moves f past each one read. The flag is cleared before the read, so a second zip64
      // record can't replace the value.
      if (needU && !(needU = false, take(usize))) return base::Fail(errFormat());
      if (needC && !(needC = false, take(csize))) return base::Fail(errFormat());
      if (needO && !(needO = false, take(offset))) return base::Fail(errFormat());
    }
    // An uncompressed size without a zip64 value stays at 0xffffffff, while the other two are
    // needed to find the body.
    if (needC || needO) return base::Fail(errFormat());
    e.Size = usize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(usize);
    e.CompressedSize = csize;
    e.Offset = offset;
    e.Mode = modeOf(madeBy, external);
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::string> ZipBody(std::string_view data, const ZipEntry& e, size_t limit) {
  if (e.Offset > data.size() || data.size() - e.Offset < kLocalLen) return base::Fail(errFormat());
  size_t at = static_cast<size_t>(e.Offset);
  if (u32(data, at) != kLocalSig) return base::Fail(errFormat());
  // The local header has its own name and extra lengths, which may differ from the directory's, so
  // the body's start must come from here.
  uint64_t start = at + kLocalLen + uint64_t{u16(data, at + 26)} + u16(data, at + 28);
  if (start > data.size() || data.size() - start < e.CompressedSize) return base::Fail(errFormat());
  if (e.Flags & 0x1) return base::Fail(base::New("zip: encrypted entries aren't supported"));
  std::string_view in = data.substr(static_cast<size_t>(start), static_cast<size_t>(e.CompressedSize));
  // One byte more than the declared size shows a body that is too long, and one more than limit
  // shows the caller that the body was cut. With Size 100 and limit 1000, want is 101.
  uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(limit) + 1, static_cast<uint64_t>(e.Size) + 1);
  std::string out;
  if (e.Method == 0) {
    out.assign(in.substr(0, static_cast<size_t>(std::min<uint64_t>(in.size(), want))));
  } else if (e.Method == 8) {
    z_stream zs{};
    // Negative window bits mean raw Deflate, with no wrapper around it.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return base::Fail(base::New("zip: no memory"));
    out.resize(static_cast<size_t>(std::min<uint64_t>(want, 1 << 16)));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = 0;
    size_t fed = 0, made = 0;
    int ret = Z_OK;
    while (made < want) {
      if (zs.avail_in == 0 && fed < in.size()) {
        size_t k = std::min<size_t>(in.size() - fed, 1u << 30);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
        zs.avail_in = static_cast<uInt>(k);
        fed += k;
      }
      // The buffer grows with the output and not with the declared size: 70000 bytes start in
      // 65536, and the next step is want, 70001, not 131072.
      if (made == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(want, out.size() * 2)));
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + made);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - made, 1u << 30));
      size_t before = zs.avail_out;
      ret = inflate(&zs, Z_NO_FLUSH);
      made += before - zs.avail_out;
      if (ret == Z_STREAM_END) break;
      // No input is left and inflate can't go on, so the data is cut short; without this the loop
      // would never end.
      if (ret == Z_BUF_ERROR && zs.avail_in == 0 && fed == in.size()) break;
      if (ret != Z_OK && ret != Z_BUF_ERROR) break;
    }
    inflateEnd(&zs);
    out.resize(made);
    if (made < want && ret != Z_STREAM_END) return base::Fail(base::New("zip: damaged compressed data"));
  } else {
    return base::Fail(base::New("zip: unsupported compression method"));
  }
  // A body that was cut can't be compared with the directory, so it leaves before the checks.
  if (out.size() > limit) return out;
  if (out.size() != static_cast<uint64_t>(e.Size)) return base::Fail(base::New("zip: the size doesn't match"));
  if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.CRC)
    return base::Fail(base::New("zip: checksum error"));
  return out;
}

base::Result<std::string> WriteZip(const std::vector<ZipFile>& files) {
  std::string out, dir;
  for (const ZipFile& f : files) {
    if (f.Name.empty() || f.Name.size() > 0xffff) return base::Fail(base::Errorf("zip: the name %q doesn't fit", f.Name));
    // No zip64 records are written, and 0xffffffff itself would read as a zip64 mark.
    if (f.Data.size() >= 0xffffffffu) return base::Fail(base::Errorf("zip: %s is too large", f.Name));
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return base::Fail(base::New("zip: no memory"));
    std::string body(deflateBound(&zs, f.Data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.Data.data()));
    zs.avail_in = static_cast<uInt>(f.Data.size());
    zs.next_out = reinterpret_cast<Bytef*>(body.data());
    zs.avail_out = static_cast<uInt>(body.size());
    int ret = deflate(&zs, Z_FINISH);
    body.resize(body.size() - zs.avail_out);
    deflateEnd(&zs);
    if (ret != Z_STREAM_END) return base::Fail(base::New("zip: compression failed"));
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(f.Data.data()), static_cast<uInt>(f.Data.size()));
    // Checked before the cast, so the local header's offset fits 32 bits.
    if (out.size() + body.size() >= 0xffffffffu) return base::Fail(base::New("zip: the archive is too large"));
    uint32_t offset = static_cast<uint32_t>(out.size());
    // Both headers share these 26 bytes in the same order. With the signature they make the 30
    // bytes of a local header; the directory adds 2 before and 14 after to reach 46.
    auto common = [&](std::string& s) {
      put16(s, 20);  // version needed
      put16(s, 0);   // flags
      put16(s, 8);   // Deflate
      put16(s, 0);   // time
      put16(s, 0);   // date
      put32(s, crc);
      put32(s, static_cast<uint32_t>(body.size()));
      put32(s, static_cast<uint32_t>(f.Data.size()));
      put16(s, static_cast<uint16_t>(f.Name.size()));
      put16(s, 0);  // extra
    };
    put32(out, kLocalSig);
    common(out);
    out += f.Name;
    out += body;
    put32(dir, kCentralSig);
    put16(dir, 3 << 8 | 20);  // made on Unix
    common(dir);
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    // Mode 0755 becomes 0100755 in the upper half, where modeOf looks for it.
    put32(dir, static_cast<uint32_t>(S_IFREG | (f.Mode & 07777)) << 16);
    put32(dir, offset);
    dir += f.Name;
  }
  if (files.size() > 0xffff || out.size() + dir.size() >= 0xffffffffu)
    return base::Fail(base::New("zip: the archive is too large"));
  uint32_t dirOffset = static_cast<uint32_t>(out.size());
  out += dir;
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  // The count is written for this disk and then as the total, the field ZipEndCount reads at
  // offset 10.
  put16(out, static_cast<uint16_t>(files.size()));
  put16(out, static_cast<uint16_t>(files.size()));
  put32(out, static_cast<uint32_t>(dir.size()));
  put32(out, dirOffset);
  put16(out, 0);  // comment
  return out;
}

}  // namespace vantrel::archive
