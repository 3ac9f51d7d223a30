#pragma once
// Module package archives: exactly three regular files (the program,
// manifest.yaml and signature) in a gzip-compressed tar (.vtmod.tar.gz) or
// a zip (.vtmod.zip). Read refuses anything else with one of the fixed
// failures below, checks every entry's type, name and declared size before
// its body, and bounds every stream it reads; it never keeps part of a
// package. Write makes the one layout Read accepts.
//
// Threading: no shared state; any thread.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/packages/archive/archive.h"

namespace vantrel::vtmod {

enum class Format : int { TarGz = 0, Zip = 1 };
// "tar.gz" or "zip".
std::string FormatArg(Format f);
// The program member's name: "module" in a tar.gz, "module.exe" in a zip.
std::string_view Executable(Format f);

inline constexpr size_t kProgramLimit = 256u << 20;
inline constexpr size_t kManifestLimit = 64u << 10;
inline constexpr size_t kSignatureLimit = 16u << 10;
inline constexpr size_t kArchiveLimit = kProgramLimit + (1u << 20);

// The three members, in this order.
struct Package {
  std::string Program;
  std::string Manifest;
  std::string Signature;
  bool operator==(const Package&) const = default;
};

extern const base::Error ErrNotPackage;     // "not a module package"
extern const base::Error ErrLink;           // "the package holds a link"
extern const base::Error ErrDirectory;      // "the package holds a directory"
extern const base::Error ErrNotRegular;     // "the package holds an entry that isn't a regular file"
extern const base::Error ErrPath;           // "the package holds an entry with a path"
extern const base::Error ErrAbsolute;       // "the package holds an entry with an absolute path"
extern const base::Error ErrDriveLetter;    // "the package holds an entry with a drive letter"
extern const base::Error ErrBackslash;      // "the package holds an entry with a backslash"
extern const base::Error ErrUnexpected;     // "the package holds an unexpected entry"
extern const base::Error ErrMissing;        // "the package is missing an entry"
extern const base::Error ErrTwice;          // "the package holds an entry twice"
extern const base::Error ErrEntryTooLarge;  // "a package entry is too large"
extern const base::Error ErrTooLarge;       // "the package is too large"

// The form a file name ends in, case-sensitively.
[[nodiscard]] base::Result<Format> FormatOf(std::string_view name);

// Reads a package from outside; any value but Zip reads a tar.gz.
[[nodiscard]] base::Result<Package> Read(archive::Source& r, Format f);

// Appends the archive to out; nothing is appended on failure. Any value but
// Zip writes a tar.gz.
[[nodiscard]] base::Error Write(std::string& out, Format f, const Package& p);

// ---- the reader's steps ----

enum class entryType { regular, link, directory, other };

// The members read so far; one per Read.
class collector {
 public:
  explicit collector(Format f) : format_(f) {}
  // One entry in archive order: type, name, declared size, then its body,
  // which body(limit) reads (at most limit + 1 bytes).
  template <typename Body>
  [[nodiscard]] base::Error admit(entryType t, std::string_view name, int64_t size, Body&& body) {
    auto slot = check(t, name, size);
    if (!slot) return slot.error();
    auto bytes = body(limitOf(*slot));
    if (!bytes) return bytes.error();
    return keep(*slot, std::move(*bytes));
  }
  [[nodiscard]] base::Result<Package> done();

 private:
  base::Result<int> check(entryType t, std::string_view name, int64_t size);
  static size_t limitOf(int slot);
  base::Error keep(int slot, std::string bytes);

  Format format_;
  std::set<std::string, std::less<>> seen_;
  Package p_;
};

// Passes bytes through until n are used up, then fails with ErrTooLarge
// and remembers that it overflowed.
class capped : public archive::Source {
 public:
  capped(archive::Source& in, uint64_t n) : in_(in), left_(n) {}
  base::Result<size_t> Read(char* p, size_t n) override;
  bool overflowed() const { return over_; }

 private:
  archive::Source& in_;
  uint64_t left_;
  bool over_ = false;
};

// The name rules, in order: backslash, absolute, drive letter, path.
[[nodiscard]] base::Error checkName(std::string_view name);

}  // namespace vantrel::vtmod
