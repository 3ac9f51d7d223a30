/*
 * Finds the file that holds the running code by looking up the address of one of its own functions
 * in /proc/self/maps. The listing is split into lines, each line is tested against the address,
 * and the first one covering it decides. When the listing can't be opened or gives no usable path,
 * the /proc/self/exe link answers instead. Comparing both answers tells whether the program was
 * started through a loader.
 */
#include "internal/selfpath/selfpath.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "base/format.h"

namespace vantrel::selfpath {

namespace {

constexpr size_t kMaxListing = 16 << 20;
constexpr size_t kMaxLine = 8192;
constexpr std::string_view kDeleted = " (deleted)";

std::string_view trimDeleted(std::string_view p) {
  if (p.size() >= kDeleted.size() && p.substr(p.size() - kDeleted.size()) == kDeleted)
    p.remove_suffix(kDeleted.size());
  return p;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view dropBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) i++;
  return s.substr(i);
}

bool readHex(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The end check refuses leftovers: "4z" parses as 4 but stops before the z.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<std::string> fileAt(std::string_view line, uint64_t addr) {
  size_t blank = line.find_first_of(" \t");
  std::string_view range = line.substr(0, blank);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  uint64_t lo = 0, hi = 0;
  if (!readHex(range.substr(0, dash), lo) || !readHex(range.substr(dash + 1), hi)) return std::nullopt;
  // The end is exclusive: 00400000-00450000 doesn't cover 0x00450000.
  if (addr < lo || addr >= hi) return std::nullopt;
  std::string_view rest = blank == std::string_view::npos ? std::string_view() : line.substr(blank);
  // Skips permissions, offset, device and inode. The remainder is taken whole, so a path with
  // spaces survives.
  for (int f = 0; f < 4; f++) {
    rest = dropBlanks(rest);
    size_t end = rest.find_first_of(" \t");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::string_view path = trimDeleted(dropBlanks(rest));
  // The kernel writes a line feed in a path as \012, so such text isn't the file's real name.
  if (path.empty() || path[0] != '/' || path.find("\\012") != std::string_view::npos) return std::string();
  return std::string(path);
}

std::string mappedFile(std::istream& in, uint64_t addr) {
  std::string line;
  size_t total = 0;
  char c;
  bool tooLong = false;
  auto finish = [&]() -> std::optional<std::string> {
    if (tooLong) return std::string();  // ends the reading as if nothing was found
    return fileAt(line, addr);
  };
  while (in.get(c)) {
    if (++total > kMaxListing) return {};
    if (c != '\n') {
      // A line of exactly 8192 bytes passes; one more byte ends the reading.
      if (line.size() >= kMaxLine) {
        tooLong = true;
        break;
      }
      line += c;
      continue;
    }
    // An empty string stops the search too; only nullopt moves on to the next line.
    if (auto p = finish()) return *p;
    line.clear();
  }
  if (tooLong) return {};
  if (!line.empty())
    if (auto p = finish()) return *p;
  return {};
}

base::Result<std::string> systemExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return base::Fail(base::Errorf("readlink /proc/self/exe: %s", std::strerror(errno)));
  // readlink cuts a long target without an error, so a full buffer may hold a partial path.
  if (static_cast<size_t>(n) == sizeof buf) return base::Fail(base::New("readlink /proc/self/exe: path too long"));
  return std::string(trimDeleted(std::string_view(buf, n)));
}

base::Result<std::string> Executable() {
  std::ifstream maps("/proc/self/maps", std::ios::binary);
  if (!maps) return systemExecutable();
  auto addr = reinterpret_cast<uint64_t>(&Executable);
  std::string p = mappedFile(maps, addr);
  if (!p.empty()) return p;
  return systemExecutable();
}

// If the listing yields no path, both sides come from the same link and the answer is false.
bool StartedByLoader() {
  auto exe = Executable();
  auto sys = systemExecutable();
  return exe && sys && *exe != *sys;
}

}  // namespace vantrel::selfpath
