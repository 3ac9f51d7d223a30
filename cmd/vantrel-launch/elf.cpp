// Reads the interpreter a program names, bounded: a 64-byte header, at most
// 512 program header entries, offsets under 1 GiB, a path of at most 4,096
// bytes.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/vantrel-launch/launch.h"

namespace vantrel::launch {
namespace {

constexpr uint64_t kMaxOffset = 0x40000000;
constexpr uint64_t kMaxEntries = 512;
constexpr uint64_t kEntrySize = 56;
constexpr uint32_t kInterpType = 3;

// Put together byte by byte, so neither the host's byte order nor the pointer's alignment matters:
// the bytes 3e 00 read as 62.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

std::unexpected<std::string> notELF() { return std::unexpected(std::string(kNotELF)); }

}  // namespace

// Fills the whole of buf or fails; an empty string means success. pread may give less than asked,
// so the loop goes on from got, and a file that ends too early counts as not ELF.
std::string readAt(int fd, std::span<unsigned char> buf, uint64_t off) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = pread(fd, buf.data() + got, buf.size() - got, off_t(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::strerror(errno);
    }
    if (n == 0) return std::string(kNotELF);
    got += size_t(n);
  }
  return {};
}

// size includes the closing NUL, which must be the only one: a 27-character path has size 28 and
// its NUL at index 27.
std::expected<std::string, std::string> interpName(int fd, uint64_t off, uint64_t size) {
  if (off > kMaxOffset || size < 2 || size > 4096) return notELF();
  std::string buf(size, '\0');
  if (auto err = readAt(fd, std::span(reinterpret_cast<unsigned char*>(buf.data()), buf.size()), off);
      !err.empty()) {
    return std::unexpected(err);
  }
  if (buf.find('\0') != size - 1) return notELF();
  buf.pop_back();
  return buf;
}

// An empty string without an error means that no entry names an interpreter.
std::expected<std::string, std::string> interpreter(int fd, uint16_t machine) {
  unsigned char h[64];
  if (auto err = readAt(fd, h, 0); !err.empty()) return std::unexpected(err);
  if (std::memcmp(h, "\x7f" "ELF", 4) != 0 || h[4] != 2 || h[5] != 1 || le16(h + 18) != machine) {
    return notELF();
  }
  uint64_t phoff = le64(h + 32);
  uint64_t entSize = le16(h + 54);
  uint64_t count = le16(h + 56);
  // Entries may be longer than the 56 bytes read of each, so the loop steps by entSize. Within
  // these limits phoff + i * entSize can't overflow.
  if (phoff > kMaxOffset || entSize < kEntrySize || count > kMaxEntries) return notELF();
  for (uint64_t i = 0; i < count; i++) {
    unsigned char e[kEntrySize];
    if (auto err = readAt(fd, e, phoff + i * entSize); !err.empty()) return std::unexpected(err);
    if (le32(e) == kInterpType) return interpName(fd, le64(e + 8), le64(e + 32));
  }
  return std::string();
}

}  // namespace vantrel::launch
