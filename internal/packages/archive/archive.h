#pragma once
// Strict archive framing for packages that come from outside: gzip (several
// members in a row read as one stream), tar (ustar, GNU and old headers;
// every entry, extended headers too, is handed out with its raw type flag)
// and zip (read from its bytes in memory; stored and Deflate entries, every
// CRC checked). Nothing here decides which entries are acceptable: callers
// check each entry's type, name and declared size before reading its body,
// and bound the streams they hand in.
//
// Writers make the layouts the program publishes: ustar in gzip, and zip
// with Deflate, no dates, no extra fields and no comment.
//
// Threading: every object belongs to one caller; nothing is shared.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::archive {

// A stream of bytes: Read gives up to n bytes, 0 at the end.
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual base::Result<size_t> Read(char* p, size_t n) = 0;
};

class StringSource : public Source {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* p, size_t n) override;

 private:
  std::string_view data_;
};

// Reads an open descriptor (not owned).
class FdSource : public Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* p, size_t n) override;

 private:
  int fd_;
};

// Reads at most limit + 1 bytes of src (fewer at its end), growing the
// result only as bytes arrive; reserve is a size hint for the first growth.
[[nodiscard]] base::Result<std::string> ReadUpTo(Source& src, size_t limit, size_t reserve = 0);

// ---- gzip ----

// Decompresses a gzip stream; members that follow one another are read as
// one stream, and anything after a member that isn't another is damage.
// Failures read "gzip: ..." (a truncated stream: "gzip: unexpected end").
class GzipReader : public Source {
 public:
  explicit GzipReader(Source& in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  base::Result<size_t> Read(char* p, size_t n) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One gzip member of data at zlib's default level, no name and no time.
[[nodiscard]] base::Result<std::string> Gzip(std::string_view data);

// ---- tar ----

struct TarEntry {
  char Type = '0';   // the raw type flag ('\0' for the oldest headers)
  std::string Name;  // ustar's prefix and name joined with "/"
  int64_t Mode = 0;  // permission and mode bits as written
  int64_t Size = 0;  // declared size; may be negative or huge
};

// Reads entries in archive order. Failures read "tar: ...".
class TarReader {
 public:
  explicit TarReader(Source& in) : in_(in) {}
  // The next header, or false at the end of the archive (two zero blocks,
  // or the stream's end between entries). The rest of the previous body is
  // skipped. After the end, the rest of the stream is read and dropped, so
  // its framing (a gzip trailer) is checked too.
  [[nodiscard]] base::Result<bool> Next(TarEntry& e);
  // At most limit + 1 bytes of the current entry's body.
  [[nodiscard]] base::Result<std::string> Body(size_t limit);

 private:
  base::Error skipRest();
  base::Error readFull(char* p, size_t n, bool* atEnd);

  Source& in_;
  uint64_t left_ = 0;  // body bytes of the current entry not read yet
  uint64_t pad_ = 0;   // padding after it
  bool ended_ = false;
};

struct TarFile {
  std::string Name;
  int64_t Mode = 0644;
  std::string_view Data;
};
// A ustar stream of regular files: modification time 0, owner and group 0
// without names, then the end of the archive.
[[nodiscard]] base::Result<std::string> WriteTar(const std::vector<TarFile>& files);

// ---- zip ----

// What a zip directory entry says; Mode is a Unix st_mode (type and
// permission bits) made from the entry's attributes.
struct ZipEntry {
  std::string Name;
  uint32_t Mode = 0;
  int64_t Size = 0;  // uncompressed; sizes past int64's range count as its maximum
  uint64_t CompressedSize = 0;
  uint64_t Offset = 0;  // of the local header
  uint16_t Method = 0;
  uint16_t Flags = 0;
  uint32_t CRC = 0;
};

// The end record's total entry count, at the record that ends data exactly
// (no comment), or -1 when data doesn't end with one.
int ZipEndCount(std::string_view data);

// The central directory of a whole zip file held in memory (with zip64
// records). Failures read "zip: ...".
[[nodiscard]] base::Result<std::vector<ZipEntry>> ReadZipDirectory(std::string_view data);

// At most limit + 1 bytes of the entry's uncompressed body; when the body
// is read to its end its length and CRC must match the directory.
[[nodiscard]] base::Result<std::string> ZipBody(std::string_view data, const ZipEntry& e, size_t limit);

struct ZipFile {
  std::string Name;
  uint32_t Mode = 0644;  // permission bits; written as a regular Unix file
  std::string_view Data;
};
// A zip of Deflate entries: Unix modes, zero dates, no extra fields, no comment.
[[nodiscard]] base::Result<std::string> WriteZip(const std::vector<ZipFile>& files);

}  // namespace vantrel::archive
