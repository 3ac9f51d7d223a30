/*
 * Reading sends each archive entry through one collector, which applies the same checks to both
 * formats and hands over the package once all three members are there. A tar.gz is streamed, with
 * one cap on the compressed bytes and another on the expanded ones; a zip is first read whole
 * under a cap, then walked by its directory. Failures of the archive layer are folded into the
 * fixed errors before they leave. Writing checks the member sizes first and touches the output
 * last.
 */
#include "internal/packages/vtmod/vtmod.h"

#include <sys/stat.h>

#include "base/format.h"

namespace vantrel::vtmod {

// A new refusal must also be added to isRefusal, or formatError will turn it into this error.
const base::Error ErrNotPackage = base::New("not a module package");
const base::Error ErrLink = base::New("the package holds a link");
const base::Error ErrDirectory = base::New("the package holds a directory");
const base::Error ErrNotRegular = base::New("the package holds an entry that isn't a regular file");
const base::Error ErrPath = base::New("the package holds an entry with a path");
const base::Error ErrAbsolute = base::New("the package holds an entry with an absolute path");
const base::Error ErrDriveLetter = base::New("the package holds an entry with a drive letter");
const base::Error ErrBackslash = base::New("the package holds an entry with a backslash");
const base::Error ErrUnexpected = base::New("the package holds an unexpected entry");
const base::Error ErrMissing = base::New("the package is missing an entry");
const base::Error ErrTwice = base::New("the package holds an entry twice");
const base::Error ErrEntryTooLarge = base::New("a package entry is too large");
const base::Error ErrTooLarge = base::New("the package is too large");

namespace {

constexpr std::string_view kTarGzEnd = ".vtmod.tar.gz";
constexpr std::string_view kZipEnd = ".vtmod.zip";

// Slots: 0 the program, 1 the manifest, 2 the signature.
std::string_view nameOf(Format f, int slot) {
  switch (slot) {
    case 0:
      return Executable(f);
    case 1:
      return "manifest.yaml";
    default:
      return "signature";
  }
}

// base::Is looks through wrapping, so "the package holds an entry twice: signature" counts and
// keeps its member name.
bool isRefusal(const base::Error& err) {
  for (const base::Error* e : {&ErrLink, &ErrDirectory, &ErrNotRegular, &ErrPath, &ErrAbsolute, &ErrDriveLetter,
                               &ErrBackslash, &ErrUnexpected, &ErrMissing, &ErrTwice, &ErrEntryTooLarge,
                               &ErrTooLarge})
    if (base::Is(err, *e)) return true;
  return false;
}

// The overflow flag comes first because the cap's error passes through other readers, which may
// report a failure of their own instead.
base::Error formatError(const base::Error& err, bool overflowed) {
  if (overflowed) return ErrTooLarge;
  if (isRefusal(err)) return err;
  return ErrNotPackage;
}

entryType tarType(char flag, std::string_view name) {
  switch (flag) {
    case '0':
      return entryType::regular;
    case '\0':
      // The old tar format has no flag for directories and marks them by a trailing slash in the
      // name.
      return name.ends_with('/') ? entryType::directory : entryType::regular;
    case '1':
    case '2':
      return entryType::link;
    case '5':
      return entryType::directory;
    default:
      // Fifos, devices and pax headers end up here, so an archive with a pax global header is
      // refused as not regular.
      return entryType::other;
  }
}

entryType zipType(uint32_t mode, std::string_view name) {
  // The link test comes before the name test, so a link whose name ends in a slash is still
  // reported as a link. A mode without type bits is other, unless the name ends in a slash.
  if (S_ISLNK(mode)) return entryType::link;
  if (S_ISDIR(mode) || name.ends_with('/')) return entryType::directory;
  if (!S_ISREG(mode)) return entryType::other;
  return entryType::regular;
}

base::Result<Package> readTar(archive::Source& in, collector& col) {
  archive::TarReader tr(in);
  for (;;) {
    archive::TarEntry e;
    auto more = tr.Next(e);
    if (!more) return base::Fail(more.error());
    if (!*more) return col.done();
    // The body is passed as a callback so that admit can refuse the entry before a byte of it is
    // read.
    if (base::Error err = col.admit(tarType(e.Type, e.Name), e.Name, e.Size,
                                    [&tr](size_t limit) { return tr.Body(limit); }))
      return base::Fail(err);
  }
}

base::Result<Package> readTarGz(archive::Source& r) {
  // Bytes flow from r through in, gz and out to the tar reader. The second cap stops a small input
  // that expands hugely. Each allows 257 MiB: the largest program plus 1 MiB for the other members
  // and the framing.
  capped in(r, kArchiveLimit);
  archive::GzipReader gz(in);
  capped out(gz, kArchiveLimit);
  collector col(Format::TarGz);
  auto p = readTar(out, col);
  if (!p) return base::Fail(formatError(p.error(), in.overflowed() || out.overflowed()));
  return p;
}

base::Result<Package> readZipFrom(std::string_view data) {
  // The count is checked before the directory is parsed, so a huge directory costs nothing. Up to
  // 16 entries pass, which lets the collector give the precise reason, such as a repeated
  // signature among four entries.
  int count = archive::ZipEndCount(data);
  if (count < 0) return base::Fail(ErrNotPackage);
  if (count >= 17) return base::Fail(ErrUnexpected);
  auto dir = archive::ReadZipDirectory(data);
  if (!dir) return base::Fail(dir.error());
  collector col(Format::Zip);
  for (const archive::ZipEntry& e : *dir) {
    if (base::Error err = col.admit(zipType(e.Mode, e.Name), e.Name, e.Size,
                                    [&](size_t limit) { return archive::ZipBody(data, e, limit); }))
      return base::Fail(err);
  }
  return col.done();
}

base::Result<Package> readZip(archive::Source& r) {
  capped in(r, kArchiveLimit);
  auto data = archive::ReadUpTo(in, kArchiveLimit);
  if (!data) return base::Fail(formatError(data.error(), in.overflowed()));
  auto p = readZipFrom(*data);
  if (!p) return base::Fail(formatError(p.error(), in.overflowed()));
  return p;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string FormatArg(Format f) { return f == Format::Zip ? "zip" : "tar.gz"; }

std::string_view Executable(Format f) { return f == Format::Zip ? "module.exe" : "module"; }

base::Result<Format> FormatOf(std::string_view name) {
  if (name.ends_with(kTarGzEnd)) return Format::TarGz;
  if (name.ends_with(kZipEnd)) return Format::Zip;
  return base::Fail(base::Errorf("%w: the name ends in neither .vtmod.tar.gz nor .vtmod.zip", ErrNotPackage));
}

base::Error checkName(std::string_view name) {
  // The order picks the refusal: "C:\x" is a backslash, "/a/b" absolute and "C:/x" a drive letter.
  // An empty name passes here and is refused in check as unexpected.
  if (name.find('\\') != std::string_view::npos) return ErrBackslash;
  if (name.starts_with('/')) return ErrAbsolute;
  if (name.size() >= 2 && isLetter(name[0]) && name[1] == ':') return ErrDriveLetter;
  if (name.find('/') != std::string_view::npos) return ErrPath;
  return {};
}

base::Result<int> collector::check(entryType t, std::string_view name, int64_t size) {
  // The type is judged before the name, so a directory called "../etc/" is refused as a directory
  // and not for its path.
  switch (t) {
    case entryType::link:
      return base::Fail(ErrLink);
    case entryType::directory:
      return base::Fail(ErrDirectory);
    case entryType::other:
      return base::Fail(ErrNotRegular);
    case entryType::regular:
      break;
  }
  if (base::Error err = checkName(name)) return base::Fail(err);
  int slot = -1;
  for (int i = 0; i < 3; ++i)
    if (name == nameOf(format_, i)) slot = i;
  if (slot < 0) return base::Fail(ErrUnexpected);
  // Names reach this point only after matching a slot, so seen_ holds at most three.
  if (seen_.contains(name)) return base::Fail(base::Errorf("%w: %s", ErrTwice, name));
  if (size < 0 || static_cast<uint64_t>(size) > limitOf(slot))
    return base::Fail(base::Errorf("%w: %s", ErrEntryTooLarge, name));
  seen_.emplace(name);
  return slot;
}

size_t collector::limitOf(int slot) {
  return slot == 0 ? kProgramLimit : slot == 1 ? kManifestLimit : kSignatureLimit;
}

base::Error collector::keep(int slot, std::string bytes) {
  // The declared size has passed by now, but the body may be longer. Its reader may return limit +
  // 1 bytes, which is how an overrun shows here.
  if (bytes.size() > limitOf(slot)) return ErrEntryTooLarge;
  (slot == 0 ? p_.Program : slot == 1 ? p_.Manifest : p_.Signature) = std::move(bytes);
  return {};
}

base::Result<Package> collector::done() {
  // Slots are tried in order, so an empty archive is reported as missing the program.
  for (int i = 0; i < 3; ++i) {
    std::string_view name = nameOf(format_, i);
    if (!seen_.contains(name)) return base::Fail(base::Errorf("%w: %s", ErrMissing, name));
  }
  // This moves the members out, so done can be called only once per collector.
  return std::move(p_);
}

base::Result<size_t> capped::Read(char* p, size_t n) {
  if (n == 0) return 0;
  // With the allowance used up, one more byte tells an exact fit from an overflow. With a limit of
  // 4, a 4-byte input ends normally and a 5-byte one fails. The probe is consumed, so a later call
  // may find the end, but over_ stays set.
  if (left_ == 0) {
    char probe;
    auto k = in_.Read(&probe, 1);
    if (!k) return k;
    if (*k == 0) return 0;
    over_ = true;
    return base::Fail(ErrTooLarge);
  }
  // The request never exceeds left_, which keeps the subtraction below from wrapping.
  auto k = in_.Read(p, static_cast<size_t>(std::min<uint64_t>(n, left_)));
  if (!k) return k;
  left_ -= *k;
  return k;
}

base::Result<Package> Read(archive::Source& r, Format f) {
  return f == Format::Zip ? readZip(r) : readTarGz(r);
}

base::Error Write(std::string& out, Format f, const Package& p) {
  // Same order as the slots, so when several members are too large the first of them is named.
  const std::string* members[3] = {&p.Program, &p.Manifest, &p.Signature};
  for (int i = 0; i < 3; ++i)
    if (members[i]->size() > (i == 0 ? kProgramLimit : i == 1 ? kManifestLimit : kSignatureLimit))
      return base::Errorf("%w: %s", ErrEntryTooLarge, nameOf(f, i));
  base::Result<std::string> bytes;
  if (f == Format::Zip) {
    bytes = archive::WriteZip({{std::string(Executable(f)), 0755, p.Program},
                               {"manifest.yaml", 0644, p.Manifest},
                               {"signature", 0644, p.Signature}});
  } else {
    auto tar = archive::WriteTar({{std::string(Executable(f)), 0755, p.Program},
                                  {"manifest.yaml", 0644, p.Manifest},
                                  {"signature", 0644, p.Signature}});
    if (!tar) return tar.error();
    bytes = archive::Gzip(*tar);
  }
  if (!bytes) return bytes.error();
  out += *bytes;
  return {};
}

}  // namespace vantrel::vtmod
