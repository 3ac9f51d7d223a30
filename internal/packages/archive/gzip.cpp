/*
 * Feeds bytes through a chain of pull-style sources: a Read on GzipReader refills a 64 KiB buffer
 * from the source below it and inflates straight into the caller's memory. Its state lasts from
 * call to call, since one Read may stop in the middle of a member. An end from below is clean only
 * between members. In the other direction, Gzip compresses a whole string with one deflate call.
 */
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/syserr.h"
#include "internal/packages/archive/archive.h"

namespace vantrel::archive {

base::Result<size_t> StringSource::Read(char* p, size_t n) {
  // k is 0 once data_ is used up, which marks the end. The viewed bytes must outlive this object.
  size_t k = std::min(n, data_.size());
  std::memcpy(p, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

base::Result<size_t> FdSource::Read(char* p, size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, p, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return base::Fail(base::New("read: " + base::ErrnoText(errno)));
  }
}

base::Result<std::string> ReadUpTo(Source& src, size_t limit, size_t reserve) {
  std::string out;
  // The byte past limit shows that the input is too long: with limit 10, getting 11 bytes means
  // there were more than 10.
  size_t want = limit + 1;
  if (reserve > 0) out.reserve(std::min(reserve, want));
  char buf[65536];
  while (out.size() < want) {
    auto n = src.Read(buf, std::min(sizeof buf, want - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct GzipReader::Impl {
  Source& in;
  z_stream zs{};
  bool ok = false;
  bool inMember = false;  // a member has started and not ended
  bool members = false;   // at least one member ended
  bool inEnd = false;
  bool done = false;
  char buf[65536];

  // 16 + MAX_WBITS makes zlib accept only the gzip wrapper and check its trailer.
  explicit Impl(Source& s) : in(s) { ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Impl() {
    if (ok) inflateEnd(&zs);
  }
};

GzipReader::GzipReader(Source& in) : impl_(std::make_unique<Impl>(in)) {}
GzipReader::~GzipReader() = default;

base::Result<size_t> GzipReader::Read(char* p, size_t n) {
  Impl& s = *impl_;
  if (!s.ok) return base::Fail(base::New("gzip: no memory"));
  if (s.done || n == 0) return 0;
  // Keeps n within zlib's uInt counter.
  n = std::min<size_t>(n, 1u << 30);
  for (;;) {
    if (s.zs.avail_in == 0 && !s.inEnd) {
      auto k = s.in.Read(s.buf, sizeof s.buf);
      if (!k) return base::Fail(k.error());
      if (*k == 0) {
        s.inEnd = true;
      } else {
        s.zs.next_in = reinterpret_cast<Bytef*>(s.buf);
        s.zs.avail_in = static_cast<uInt>(*k);
      }
    }
    if (s.zs.avail_in == 0 && s.inEnd) {
      if (s.inMember || !s.members) return base::Fail(base::New("gzip: unexpected end"));
      s.done = true;
      return 0;
    }
    s.inMember = true;
    s.zs.next_out = reinterpret_cast<Bytef*>(p);
    s.zs.avail_out = static_cast<uInt>(n);
    int ret = inflate(&s.zs, Z_NO_FLUSH);
    size_t got = n - s.zs.avail_out;
    if (ret == Z_STREAM_END) {
      s.inMember = false;
      s.members = true;
      // Unused input stays in next_in and avail_in, so the next round starts on the following
      // member or fails on bytes that aren't one.
      inflateReset(&s.zs);
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return base::Fail(base::New(std::string("gzip: ") + (s.zs.msg ? s.zs.msg : "invalid data")));
    }
    // A header or trailer alone yields no bytes, and returning 0 for it would look like the end of
    // the stream.
    if (got > 0) return got;
  }
}

base::Result<std::string> Gzip(std::string_view data) {
  if (data.size() > (1u << 31)) return base::Fail(base::New("gzip: the data is too large"));
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail(base::New("gzip: no memory"));
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The buffer covers deflateBound's worst case, so one Z_FINISH call can complete the member.
  int ret = deflate(&zs, Z_FINISH);
  size_t len = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (ret != Z_STREAM_END) return base::Fail(base::New("gzip: compression failed"));
  out.resize(len);
  return out;
}

}  // namespace vantrel::archive
