// Module package archives: the refusals over fixtures python3 writes, the
// bounds, the round trip and mutations.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/pcg.h"
#include "base/process.h"
#include "base/readfile.h"
#include "base/testing/sanitizer.h"
#include "internal/packages/vtmod/vtmod.h"

namespace vantrel::vtmod {
namespace {

// Falls back to a search of PATH when the usual location has no executable.
std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Helpers the fixtures are written with: members are (name, data, kind).
constexpr const char* kPrelude = R"(
import io, sys, tarfile, zipfile, gzip
M, S = b'id: acme/widget\n', b'VANTREL-SIG-1.x'
def tgz(members, pax=None, raw=False):
    b = io.BytesIO()
    fmt = tarfile.PAX_FORMAT if pax else tarfile.USTAR_FORMAT
    with tarfile.open(fileobj=b, mode='w', format=fmt, pax_headers=pax or {}) as t:
        for m in members:
            name, data, kind = list(m) + [b'', 'file'][len(m) - 1:]
            ti = tarfile.TarInfo(name)
            ti.type = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'sym': tarfile.SYMTYPE,
                       'link': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE, 'old': tarfile.AREGTYPE}[kind]
            if kind in ('sym', 'link'): ti.linkname = 'module'
            if hasattr(data, 'read'): ti.size = data.size
            else: ti.size = len(data); data = io.BytesIO(data)
            t.addfile(ti, data if ti.isreg() else None)
    return b.getvalue() if raw else gzip.compress(b.getvalue(), 6)
def zp(members, comment=b''):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        for m in members:
            name, data, kind = list(m) + [b'', 'file'][len(m) - 1:]
            zi = zipfile.ZipInfo(name); zi.compress_type = zipfile.ZIP_DEFLATED; zi.create_system = 3
            zi.external_attr = {'file': 0o100644, 'dir': 0o040755, 'sym': 0o120777, 'fifo': 0o010644}[kind] << 16
            z.writestr(zi, data)
        z.comment = comment
    return b.getvalue()
class Zeros:
    def __init__(self, size): self.size, self.left = size, size
    def read(self, n=-1):
        n = self.left if n < 0 else min(n, self.left); self.left -= n; return bytes(n)
def lie(data, name, size):
    t = bytearray(gzip.decompress(data))
    at = 0
    while t[at:at + len(name) + 1] != name + b'\0': at += 512
    t[at + 124:at + 136] = b'%011o\0' % size
    t[at + 148:at + 156] = b' ' * 8
    t[at + 148:at + 156] = b'%06o\0 ' % sum(t[at:at + 512])
    return gzip.compress(bytes(t))
def zlie(data, index, size):
    import struct
    z, c = bytearray(data), -1
    for _ in range(index + 1): c = z.find(b'PK\x01\x02', c + 1)
    struct.pack_into('<I', z, c + 24, size)
    return bytes(z)
out = None
)";

// Runs the prelude followed by code, which must leave the archive bytes in out. The line added at
// the end writes them to the file named by sys.argv[1]. If code never sets out, it is still None,
// the write raises an exception and the status check fails. A fixture that fails is recorded and
// comes back as an empty string, since ASSERT macros can't be used in a function that returns a
// value.
std::string py(const std::string& code) {
  char tmpl[] = "/tmp/vtmod-fixture-XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  auto out = base::Output({python(), "-c", std::string(kPrelude) + code + "\nopen(sys.argv[1], 'wb').write(out)", tmpl},
                          1 << 16, std::chrono::seconds(300));
  EXPECT_TRUE(out.has_value());
  if (out) {
    EXPECT_EQ(out->Status, 0) << out->Stderr;
  }
  // Python truncates and fills the same file that mkstemp opened, so fd sees the new contents.
  // Nothing has been read or written through fd yet, so its offset is still 0.
  auto data = base::ReadAll(fd, tmpl);
  close(fd);
  unlink(tmpl);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

// The source lives only for this call, so data has to stay valid no longer than that.
base::Result<Package> readBytes(std::string_view data, Format f) {
  archive::StringSource in(data);
  return Read(in, f);
}

// Every error that Read may end in. The mutation test accepts nothing outside this list, so a new
// refusal has to be added here too.
const std::vector<const base::Error*>& refusals() {
  static const std::vector<const base::Error*> all = {
      &ErrNotPackage, &ErrLink,       &ErrDirectory, &ErrNotRegular, &ErrPath,          &ErrAbsolute, &ErrDriveLetter,
      &ErrBackslash,  &ErrUnexpected, &ErrMissing,   &ErrTwice,      &ErrEntryTooLarge, &ErrTooLarge};
  return all;
}

TEST(FormatOf, EndingsAreExactAndCaseSensitive) {
  struct Case {
    std::string name;
    int want;  // -1: refused
  } cases[] = {
      {"acme-widget-1.0.0-linux-amd64.vtmod.tar.gz", 0},
      {"w.vtmod.zip", 1},
      {".vtmod.tar.gz", 0},
      {".vtmod.zip", 1},
      {"x.VTMOD.ZIP", -1},
      {"x.tar.gz", -1},
      {"x.vtmod.zip.part", -1},
  };
  for (const Case& c : cases) {
    auto f = FormatOf(c.name);
    if (c.want < 0) {
      ASSERT_FALSE(f.has_value()) << c.name;
      // The error wraps ErrNotPackage with an explanation: this line checks the identity and the
      // next one the full wording.
      EXPECT_TRUE(base::Is(f.error(), ErrNotPackage));
      EXPECT_EQ(f.error().Text(), "not a module package: the name ends in neither .vtmod.tar.gz nor .vtmod.zip");
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(f.has_value()) << c.name;
      EXPECT_EQ(static_cast<int>(*f), c.want) << c.name;
    }
  }
  // Formatting a Format with %s prints its FormatArg text, not its number.
  EXPECT_EQ(base::Sprintf("%s %s", Format::TarGz, Format::Zip), "tar.gz zip");
}

// Each row builds one archive in Python, reads it and checks both which error came back and its
// exact text, including the member name where there is one. Tuples in the rows may leave out
// trailing parts: ('x',) gets empty data and the kind 'file', while ('x', b'p') gets just the
// kind.
TEST(Read, RefusalsOfHostileAndBrokenArchives) {
  struct Case {
    const char* name;
    Format format;
    std::string code;       // python that sets out
    // For rows that expect a successful read, text isn't looked at.
    const base::Error* is;  // nullptr: read
    std::string text;
  };
  // The two valid members that most rows share, so that a row differs from a good package only in
  // what it tests. Rows that need a bad manifest or signature, or another order, spell the members
  // out.
  const std::string base3 = "('manifest.yaml', M), ('signature', S)";
  // Some rows fix the order of the checks. The one with 17 entries starts with a directory, yet
  // expects the unexpected-entry error, because the count is judged before any entry. The programs
  // one byte over the limit have no such body: lie rewrites the size in the tar header, as 11
  // octal digits at offset 124, and recomputes the checksum with its own field counted as spaces.
  // Likewise, zlie changes the uncompressed size at offset 24 of one central directory record.
  std::vector<Case> cases = {
      {"tar.gz", Format::TarGz, "out = tgz([('module', b'prog'), " + base3 + "])", nullptr, ""},
      {"zip", Format::Zip, "out = zp([('module.exe', b'prog'), " + base3 + "])", nullptr, ""},
      {"any order", Format::TarGz, "out = tgz([('signature', S), ('module', b'p'), ('manifest.yaml', M)])", nullptr, ""},
      {"any order zip", Format::Zip, "out = zp([('signature', S), ('manifest.yaml', M), ('module.exe', b'p')])",
       nullptr, ""},
      {"old regular flag", Format::TarGz, "out = tgz([('module', b'p', 'old'), " + base3 + "])", nullptr, ""},
      {"two gzip members", Format::TarGz,
       "t = tgz([('module', b'p' * 5000), " + base3 + "], raw=True)\nout = gzip.compress(t[:3000]) + gzip.compress(t[3000:])",
       nullptr, ""},
      {"module.exe in a tar.gz", Format::TarGz, "out = tgz([('module.exe', b'p'), " + base3 + "])", &ErrUnexpected,
       "the package holds an unexpected entry"},
      {"module in a zip", Format::Zip, "out = zp([('module', b'p'), " + base3 + "])", &ErrUnexpected,
       "the package holds an unexpected entry"},
      {"dot slash", Format::TarGz, "out = tgz([('./module', b'p'), " + base3 + "])", &ErrPath,
       "the package holds an entry with a path"},
      {"drive letter", Format::Zip, "out = zp([('C:module', b'p'), " + base3 + "])", &ErrDriveLetter,
       "the package holds an entry with a drive letter"},
      {"absolute", Format::TarGz, "out = tgz([('/module', b'p'), " + base3 + "])", &ErrAbsolute,
       "the package holds an entry with an absolute path"},
      {"backslash", Format::Zip, "out = zp([('..\\\\module.exe', b'p'), " + base3 + "])", &ErrBackslash,
       "the package holds an entry with a backslash"},
      {"upper-case ending", Format::TarGz, "out = tgz([('module', b'p'), ('manifest.YAML', M), ('signature', S)])",
       &ErrUnexpected, "the package holds an unexpected entry"},
      {"directory with a bad name", Format::TarGz, "out = tgz([('../etc/', b'', 'dir'), " + base3 + "])",
       &ErrDirectory, "the package holds a directory"},
      {"zip directory", Format::Zip, "out = zp([('/abs/', b'', 'dir'), " + base3 + "])", &ErrDirectory,
       "the package holds a directory"},
      {"symlink", Format::TarGz, "out = tgz([('module', b'', 'sym'), " + base3 + "])", &ErrLink,
       "the package holds a link"},
      {"hard link", Format::TarGz, "out = tgz([('module', b'', 'link'), " + base3 + "])", &ErrLink,
       "the package holds a link"},
      {"zip symlink", Format::Zip, "out = zp([('module.exe', b'/bin/sh', 'sym'), " + base3 + "])", &ErrLink,
       "the package holds a link"},
      {"fifo", Format::TarGz, "out = tgz([('module', b'', 'fifo'), " + base3 + "])", &ErrNotRegular,
       "the package holds an entry that isn't a regular file"},
      {"zip fifo", Format::Zip, "out = zp([('module.exe', b'', 'fifo'), " + base3 + "])", &ErrNotRegular,
       "the package holds an entry that isn't a regular file"},
      {"pax global header", Format::TarGz, "out = tgz([('module', b'p'), " + base3 + "], pax={'comment': 'hi'})",
       &ErrNotRegular, "the package holds an entry that isn't a regular file"},
      {"twice", Format::TarGz, "out = tgz([('module', b'p'), " + base3 + ", ('signature', S)])", &ErrTwice,
       "the package holds an entry twice: signature"},
      {"no signature", Format::TarGz, "out = tgz([('module', b'p'), ('manifest.yaml', M)])", &ErrMissing,
       "the package is missing an entry: signature"},
      {"nothing at all", Format::TarGz, "out = tgz([])", &ErrMissing, "the package is missing an entry: module"},
      {"nothing at all zip", Format::Zip, "out = zp([])", &ErrMissing, "the package is missing an entry: module.exe"},
      {"17 entries", Format::Zip, "out = zp([('d/', b'', 'dir')] + [('x%d' % i, b'') for i in range(16)])",
       &ErrUnexpected, "the package holds an unexpected entry"},
      {"trailing comment", Format::Zip, "out = zp([('module.exe', b'p'), " + base3 + "], comment=b'hi')",
       &ErrNotPackage, "not a module package"},
      {"empty input", Format::TarGz, "out = b''", &ErrNotPackage, "not a module package"},
      {"empty input zip", Format::Zip, "out = b''", &ErrNotPackage, "not a module package"},
      {"truncated gzip", Format::TarGz,
       "t = tgz([('module', bytes(range(256)) * 40), " + base3 + "])\nout = t[:len(t) // 2]", &ErrNotPackage,
       "not a module package"},
      {"truncated after the tar end", Format::TarGz, "t = tgz([('module', b'p'), " + base3 + "])\nout = t[:-6]",
       &ErrNotPackage, "not a module package"},
      {"not gzip", Format::TarGz, "out = b'x' * 1000", &ErrNotPackage, "not a module package"},
      {"a zip as a tar.gz", Format::TarGz, "out = zp([('module.exe', b'p'), " + base3 + "])", &ErrNotPackage,
       "not a module package"},
      {"zip with a bad crc", Format::Zip,
       "z = bytearray(zp([('module.exe', b'p' * 100), " + base3 + "]))\nc = z.find(b'PK\\x01\\x02')\n"
       "z[c + 16] ^= 1\nout = bytes(z)",
       &ErrNotPackage, "not a module package"},
      // Limits: each member at its limit, and one byte over.
      {"manifest at its limit", Format::TarGz, "out = tgz([('module', b'p'), ('manifest.yaml', bytes(65536)), ('signature', S)])",
       nullptr, ""},
      {"manifest over", Format::TarGz, "out = tgz([('module', b'p'), ('manifest.yaml', bytes(65537)), ('signature', S)])",
       &ErrEntryTooLarge, "a package entry is too large: manifest.yaml"},
      {"signature at its limit", Format::Zip,
       "out = zp([('module.exe', b'p'), ('manifest.yaml', M), ('signature', bytes(16384))])", nullptr, ""},
      {"signature over", Format::Zip,
       "out = zp([('module.exe', b'p'), ('manifest.yaml', M), ('signature', bytes(16385))])", &ErrEntryTooLarge,
       "a package entry is too large: signature"},
      {"signature over tar", Format::TarGz,
       "out = tgz([('module', b'p'), ('manifest.yaml', M), ('signature', bytes(16385))])", &ErrEntryTooLarge,
       "a package entry is too large: signature"},
      {"manifest over zip", Format::Zip,
       "out = zp([('module.exe', b'p'), ('manifest.yaml', bytes(65537)), ('signature', S)])", &ErrEntryTooLarge,
       "a package entry is too large: manifest.yaml"},
      {"program at its limit", Format::TarGz, "out = tgz([('module', Zeros(268435456)), " + base3 + "])", nullptr, ""},
      {"program over", Format::TarGz, "out = lie(tgz([('module', b''), " + base3 + "]), b'module', 268435457)",
       &ErrEntryTooLarge,
       "a package entry is too large: module"},
      {"program at its limit zip", Format::Zip, "out = zp([('module.exe', bytes(268435456)), " + base3 + "])",
       nullptr, ""},
      {"program over zip", Format::Zip, "out = zlie(zp([('module.exe', b'p'), " + base3 + "]), 0, 268435457)",
       &ErrEntryTooLarge, "a package entry is too large: module.exe"},
      // A zip directory that understates a body: read to the limit + 1, then refused.
      {"zip body past its declared size", Format::Zip,
       "out = zlie(zp([('module.exe', b'p'), ('manifest.yaml', bytes(70000)), ('signature', S)]), 1, 100)",
       &ErrNotPackage, "not a module package"},
  };
  for (const Case& c : cases) {
    std::string data = py(c.code);
    auto p = readBytes(data, c.format);
    if (c.is == nullptr) {
      // A failed ASSERT ends the whole test, so the rows after it don't run.
      ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().Text();
      EXPECT_FALSE(p->Program.empty()) << c.name;
    } else {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_TRUE(base::Is(p.error(), *c.is)) << c.name << ": " << p.error().Text();
      EXPECT_EQ(p.error().Text(), c.text) << c.name;
    }
  }
}

// Peak resident memory of a child that reads data; its result's text.
std::pair<long, std::string> readInChild(const std::string& data, Format f) {
  // The peak is a high-water mark of a whole process and never drops, so reading here would mix in
  // the earlier tests. A child does the read and sends the result text back through a pipe.
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    auto p = readBytes(data, f);
    std::string text = p ? "read" : p.error().Text();
    (void)!write(pipefd[1], text.data(), text.size());
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // and keeps the child from going on with the remaining tests.
    _exit(0);
  }
  // The parent must close its copy of the write end, or the loop below would never see the end of
  // the pipe.
  close(pipefd[1]);
  std::string text;
  char buf[256];
  // The pipe is drained before the wait, so a child blocked on a full pipe can't leave both sides
  // waiting for each other.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(pipefd[0]);
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child. A total over all children would include the Python
  // processes that built the fixtures.
  wait4(pid, &status, 0, &ru);
  // Linux gives ru_maxrss in KiB, so this turns it into bytes.
  return {ru.ru_maxrss * 1024, text};
}

// The first input is a complete package followed by 2 MiB of zeros. Its 256 MiB program and that
// tail together pass 257 MiB, so the reader has to go on after the end of the tar to notice. The
// second is 300 MiB of zeros with no entry at all. Both must give the same refusal.
TEST(Read, AStreamThatExpandsPastTheBoundStopsWithoutHoldingIt) {
  // A valid package whose stream goes on with zeros past 257 MiB, and plain zeros.
  for (const std::string& code : {std::string("out = gzip.compress(tgz([('module', Zeros(268435456)), ('manifest.yaml', M), "
                                              "('signature', S)], raw=True) + bytes(2 << 20))"),
                                  std::string("out = gzip.compress(bytes(300 << 20))")}) {
    std::string bomb = py(code);
    // Keeps the fixture honest: with under 400 KiB of compressed data, only the cap on the
    // expanded stream can be what stops the read.
    EXPECT_LT(bomb.size(), 400u << 10);
    // The limit on the peak is 300 MiB, which leaves 44 MiB beyond the 256 MiB program that the
    // first input may make the reader hold.
    auto [peak, text] = readInChild(bomb, Format::TarGz);
    EXPECT_EQ(text, "the package is too large");
    // The refusal text has been checked by now; only the memory limit is left out.
    if (base::kTSan) continue;
    // AddressSanitizer's shadow adds an eighth.
    EXPECT_LT(peak, base::kASan ? 340l << 20 : 300l << 20);
  }
  // The skip comes after the loop so that the refusals are still checked under ThreadSanitizer.
  if (base::kTSan)
    GTEST_SKIP() << "peak memory not checked: ThreadSanitizer's allocator keeps what the reader frees, and its shadow "
                    "multiplies it, so the peak measures the sanitizer";
}

// The bytes of data, then zeros up to size.
class Padded : public archive::Source {
 public:
  // Only data is held in memory; the zeros are made as they are read, so a source of 257 MiB costs
  // no more than the small archive at its front.
  Padded(std::string data, size_t size) : data_(std::move(data)), size_(size) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    // At the end this makes n zero, which is how a source reports that nothing is left.
    n = std::min(n, size_ - at_);
    // The part of this read that still comes from data_. With 10 bytes of data, a size of 16 and
    // at_ at 8, a read of 8 copies 2 bytes and then fills in 6 zeros.
    size_t from = at_ < data_.size() ? std::min(n, data_.size() - at_) : 0;
    std::memcpy(p, data_.data() + at_, from);
    std::memset(p + from, 0, n - from);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t size_, at_ = 0;
};

TEST(Read, ZipOverTheBoundIsTooLarge) {
  std::string zip = py("out = zp([('module.exe', b'p'), ('manifest.yaml', M), ('signature', S)])");
  // One byte past the bound is enough: the cap uses up its allowance, probes once more and finds a
  // byte.
  Padded over(zip, kArchiveLimit + 1);
  auto p = Read(over, Format::Zip);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Same(ErrTooLarge)) << p.error().Text();
  // Exactly at the bound it is read as far as its framing goes.
  Padded at(zip, kArchiveLimit);
  // The cap lets this input through, so the refusal comes from the zip framing: the end record is
  // no longer at the end but followed by zeros.
  p = Read(at, Format::Zip);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Same(ErrNotPackage)) << p.error().Text();
}

TEST(Write, ReadGivesTheSameMembersAndOversizeIsRefused) {
  // The literal is split because a hex escape takes every hex digit that follows, so "\x7fELF"
  // would read the E as part of the number. The 100000 repeated bytes make the program far larger
  // than one tar block.
  Package pkg{std::string("\x7f" "ELF", 4) + std::string(100000, 'x'), "id: acme/widget\n", "VANTREL-SIG-1.abc"};
  for (Format f : {Format::TarGz, Format::Zip}) {
    std::string out;
    ASSERT_FALSE(Write(out, f, pkg));
    auto back = readBytes(out, f);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, pkg);

    // Two members are too large at once. The sizes are checked in member order, so the error has
    // to name the manifest and not the signature.
    Package over = pkg;
    over.Signature.assign(kSignatureLimit + 1, 's');
    over.Manifest.assign(kManifestLimit + 1, 'm');
    std::string none;
    base::Error err = Write(none, f, over);
    EXPECT_TRUE(base::Is(err, ErrEntryTooLarge));
    EXPECT_EQ(err.Text(), "a package entry is too large: manifest.yaml");
    // A failed Write must leave the caller's string as it was.
    EXPECT_TRUE(none.empty());
  }
}

// Damages valid archives at random and requires one of two outcomes: a package within its limits
// or one of the listed refusals. An error of the archive layer that came through unchanged would
// fail the test.
TEST(Read, MutationsEndInARefusalOrAValidPackage) {
  Package pkg{std::string(3000, 'p') + "tail", "id: acme/widget\nversion: 1.0.0\n", "VANTREL-SIG-1.abc.def"};
  // The seed is fixed, so each run makes the same mutations and a failure can be repeated.
  base::PCG rng(7, 102);
  int refused = 0, read = 0;
  for (Format f : {Format::TarGz, Format::Zip}) {
    std::string valid;
    ASSERT_FALSE(Write(valid, f, pkg));
    for (int i = 0; i < 5000; ++i) {
      // Each round starts again from the valid archive, so damage doesn't build up beyond three
      // edits.
      std::string m = valid;
      int edits = 1 + static_cast<int>(rng.Uint64() % 3);
      // An erase or a cut at position 0 can empty the string, and the modulo below would then
      // divide by zero.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        size_t at = rng.Uint64() % m.size();
        switch (rng.Uint64() % 4) {
          case 0:
            // Flips a single bit and keeps the length; the other three cases move or remove the
            // bytes that follow.
            m[at] = static_cast<char>(m[at] ^ (1 << (rng.Uint64() % 8)));
            break;
          case 1:
            m.insert(at, 1, static_cast<char>(rng.Uint64()));
            break;
          case 2:
            // Takes out 1 to 16 bytes; near the end erase removes just what is there.
            m.erase(at, 1 + rng.Uint64() % 16);
            break;
          default:
            // Cuts the archive off at this position, as an interrupted download would.
            m.resize(at);
        }
      }
      auto p = readBytes(m, f);
      // A read that succeeds is no failure, since an edit may hit bytes that don't affect the
      // contents. Only the program's limit is checked then.
      if (p) {
        ++read;
        EXPECT_LE(p->Program.size(), kProgramLimit);
        continue;
      }
      ++refused;
      bool listed = false;
      for (const base::Error* r : refusals()) listed = listed || base::Is(p.error(), *r);
      EXPECT_TRUE(listed) << p.error().Text();
    }
  }
  // Two formats with 5000 rounds each, so every round has to be counted exactly once.
  EXPECT_EQ(refused + read, 10000);
  // Guards the test itself: if the edits did little or the reader accepted damaged input widely,
  // fewer than nine in ten would be refused.
  EXPECT_GT(refused, 9000);
}

}  // namespace
}  // namespace vantrel::vtmod
