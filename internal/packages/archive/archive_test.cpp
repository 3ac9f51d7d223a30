// The framing against Debian's python3, GNU tar and bsdtar.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/context.h"
#include "base/process.h"
#include "internal/packages/archive/archive.h"

namespace vantrel::archive {
namespace {

namespace fs = std::filesystem;

std::string python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// EXPECT failures don't stop the caller, so a process that can't be run still yields an empty
// ProcessOutput for it to go on with.
base::ProcessOutput run(std::vector<std::string> argv, const std::string& input = {}) {
  std::string path;
  if (!input.empty()) {
    char tmpl[] = "/tmp/archive-in-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fd);
    path = tmpl;
    for (auto& a : argv)
      if (a == "@in") a = path;
  }
  auto out = base::Output(argv, 64 << 20, std::chrono::seconds(60));
  if (!path.empty()) unlink(path.c_str());
  EXPECT_TRUE(out.has_value()) << argv[0];
  return out.value_or(base::ProcessOutput{});
}

// What a python snippet writes to standard output.
std::string py(const std::string& code) {
  // The imports take the first line, so a snippet must start at column 0.
  auto out = run({python(), "-c", "import io, sys, tarfile, zipfile, gzip\n" + code});
  EXPECT_EQ(out.Status, 0) << out.Stderr;
  return out.Stdout;
}

// bodies[i] belongs to entries[i]. When err is set, what was read before the failure is still
// there.
struct TarList {
  std::vector<TarEntry> entries;
  std::vector<std::string> bodies;
  base::Error err;
};

// The three readers hold references to one another, so they live side by side in this frame. Each
// body is taken before the next call of Next, which would skip it.
TarList readTar(std::string_view gz) {
  StringSource in(gz);
  GzipReader z(in);
  TarReader tr(z);
  TarList out;
  for (;;) {
    TarEntry e;
    auto more = tr.Next(e);
    if (!more) {
      out.err = more.error();
      return out;
    }
    if (!*more) return out;
    // A body over 1 MiB would come back as 1 MiB plus one byte, which is far above what these
    // tests store.
    auto body = tr.Body(1 << 20);
    if (!body) {
      out.err = body.error();
      return out;
    }
    out.entries.push_back(e);
    out.bodies.push_back(*body);
  }
}

// Python writes two complete members with headers and trailers of their own, and the reader must
// give their texts joined.
TEST(Gzip, MembersInARowAreOneStreamAndDamageIsRefused) {
  std::string two = py("sys.stdout.buffer.write(gzip.compress(b'hello, ') + gzip.compress(b'world'))");
  StringSource in(two);
  GzipReader z(in);
  auto all = ReadUpTo(z, 1 << 20);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(*all, "hello, world");

  std::string one = py("sys.stdout.buffer.write(gzip.compress(b'x' * 100000))");
  // An empty stream fails because no member ever ended. "no trailer" loses 4 of the trailer's 8
  // bytes, so all the data inflates but the member never finishes. "junk" is taken for the start
  // of another member and fails as a header.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"truncated", one.substr(0, one.size() / 2)},
      {"no trailer", one.substr(0, one.size() - 4)},
      {"garbage after a member", one + "junk"},
      {"not gzip", std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    StringSource s(c.data);
    GzipReader g(s);
    auto r = ReadUpTo(g, 1 << 20);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The prefix is what callers can count on; the rest of the text may come from zlib.
    EXPECT_TRUE(r.error().Text().starts_with("gzip: ")) << c.name << ": " << r.error().Text();
  }
}

TEST(Tar, EntriesComeWithTheirRawTypes) {
  // The pax_headers argument makes Python start with a global header, and the last name, at 211
  // characters, is too long for a plain name field.
  std::string gz = py(R"(
b = io.BytesIO()
with tarfile.open(fileobj=b, mode='w:gz', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'x'}) as t:
    def add(name, data=b'', **kw):
        ti = tarfile.TarInfo(name); ti.size = len(data)
        for k, v in kw.items(): setattr(ti, k, v)
        t.addfile(ti, io.BytesIO(data) if ti.isreg() else None)
    add('module', b'\x7fELF' * 300, mode=0o755)
    add('d/', type=tarfile.DIRTYPE)
    add('s', type=tarfile.SYMTYPE, linkname='/etc/passwd')
    add('h', type=tarfile.LNKTYPE, linkname='module')
    add('f', type=tarfile.FIFOTYPE)
    add('p' * 120 + '/' + 'n' * 90, b'deep')
sys.stdout.buffer.write(b.getvalue()))");
  TarList l = readTar(gz);
  ASSERT_FALSE(l.err) << l.err.Text();
  std::string types;
  for (const TarEntry& e : l.entries) types += e.Type;
  // The global header first, then the entries; the long name comes with a pax header of its own.
  EXPECT_EQ(types, std::string("g0521" "6x0", 8));
  // Index 0 is the global header, so the first real file is at 1.
  EXPECT_EQ(l.entries[1].Name, "module");
  EXPECT_EQ(l.entries[1].Mode, 0755);
  // The repeated text is four bytes long, and 4 * 300 is 1200.
  EXPECT_EQ(l.bodies[1].size(), 1200u);
  EXPECT_EQ(l.entries[2].Name, "d/");
  // Index 6 is the pax header of the long name, and the file it describes follows at 7.
  EXPECT_EQ(l.bodies[7], "deep");

  // ustar splits a long name into prefix and name.
  std::string deep = std::string(120, 'p') + "/" + std::string(90, 'n');
  // The slash lets 120 characters go into the prefix (155 at most) and 90 into the name (100 at
  // most). No extended header is needed, so just one entry comes out, under the joined name.
  l = readTar(py("b = io.BytesIO()\nwith tarfile.open(fileobj=b, mode='w:gz', format=tarfile.USTAR_FORMAT) as t:\n"
                 "    ti = tarfile.TarInfo('" + deep + "'); ti.size = 2; t.addfile(ti, io.BytesIO(b'ok'))\n"
                 "sys.stdout.buffer.write(b.getvalue())"));
  ASSERT_FALSE(l.err) << l.err.Text();
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].Name, deep);
}

TEST(Tar, DamagedHeadersAreRefused) {
  auto tar = WriteTar({{"module", 0755, "abc"}});
  ASSERT_TRUE(tar.has_value());
  // 'M' for 'm' lowers the byte sum by 32 while the stored checksum stays as it was.
  std::string badSum = *tar;
  badSum[0] = 'M';
  std::string badSize = *tar;
  badSize[124] = '9';
  // The cut at 700 leaves the header and 188 bytes. The body "abc" can still be read, but its
  // padding has 185 bytes where 509 are due, so the failure comes from the second call of Next.
  for (const std::string& t : {badSum, badSize, tar->substr(0, 700)}) {
    auto gz = Gzip(t);
    ASSERT_TRUE(gz.has_value());
    TarList l = readTar(*gz);
    ASSERT_TRUE(l.err);
    EXPECT_TRUE(l.err.Text().starts_with("tar: ")) << l.err.Text();
  }
  // A declared size GNU writes in base 256.
  std::string big = *tar;
  std::string field(12, '\0');
  // The top bit of the first byte marks the base-256 form, and the last byte holds the value 3,
  // which is the length of "abc".
  field[0] = '\x80';
  field[11] = 3;
  big.replace(124, 12, field);
  unsigned sum = 0;
  // The header changed, so its checksum must be made again, with its own eight bytes counted as
  // spaces. snprintf then writes six digits and a NUL, and the last byte stays a space.
  std::memset(big.data() + 148, ' ', 8);
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(big[i]);
  std::snprintf(big.data() + 148, 8, "%06o", sum);
  auto gz = Gzip(big);
  TarList l = readTar(*gz);
  ASSERT_FALSE(l.err) << l.err.Text();
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].Size, 3);
}

fs::path tempDir() {
  // mkdtemp puts the real name into the array, so it can't be a literal. The caller removes the
  // directory.
  char tmpl[] = "/tmp/archive-test-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

TEST(Writers, OtherReadersSeeWhatWeWrote) {
  fs::path dir = tempDir();
  auto tar = WriteTar({{"module", 0755, "program"}, {"manifest.yaml", 0644, "id: x\n"}});
  ASSERT_TRUE(tar.has_value());
  auto gz = Gzip(*tar);
  ASSERT_TRUE(gz.has_value());
  std::ofstream(dir / "p.tar.gz", std::ios::binary) << *gz;

  for (std::vector<std::string> lister : {std::vector<std::string>{"tar", "--utc", "-tzvf"},
                                          std::vector<std::string>{"bsdtar", "-tvf"}}) {
    if (lister[0] == "bsdtar" && access("/usr/bin/bsdtar", X_OK) != 0) GTEST_SKIP() << "bsdtar is not installed";
    // The path must come last, since the f option takes the argument after it.
    lister.push_back(dir / "p.tar.gz");
    auto out = run(lister);
    EXPECT_EQ(out.Status, 0) << out.Stderr;
    EXPECT_NE(out.Stdout.find("-rwxr-xr-x"), std::string::npos) << out.Stdout;
    EXPECT_NE(out.Stdout.find("module"), std::string::npos) << out.Stdout;
    EXPECT_NE(out.Stdout.find("manifest.yaml"), std::string::npos) << out.Stdout;
  }
  // Python prints the fields that listings show poorly: raw modes, time, owner ids, the owner name
  // and the bodies.
  std::string seen = py("t = tarfile.open('" + (dir / "p.tar.gz").string() + R"(')
for m in t.getmembers(): print(m.name, oct(m.mode), m.mtime, m.uid, m.gid, repr(m.uname), m.type, t.extractfile(m).read()))");
  EXPECT_EQ(seen,
            "module 0o755 0 0 0 '' b'0' b'program'\n"
            "manifest.yaml 0o644 0 0 0 '' b'0' b'id: x\\n'\n");

  auto zip = WriteZip({{"module.exe", 0755, std::string(5000, 'z')}, {"signature", 0644, "sig"}});
  ASSERT_TRUE(zip.has_value());
  std::ofstream(dir / "p.zip", std::ios::binary) << *zip;
  // testzip reads every entry and gives None when all checksums match.
  std::string z = py("z = zipfile.ZipFile('" + (dir / "p.zip").string() + R"(')
print(z.testzip(), repr(z.comment))
for i in z.infolist(): print(i.filename, i.date_time, oct(i.external_attr >> 16), i.compress_type, repr(i.extra), len(z.read(i))))");
  // Zero date fields read as 1980 with month and day 0. 0o100755 is the regular-file type joined
  // with 0755, and 8 is Deflate, used for the three-byte body too.
  EXPECT_EQ(z,
            "None b''\n"
            "module.exe (1980, 0, 0, 0, 0, 0) 0o100755 8 b'' 5000\n"
            "signature (1980, 0, 0, 0, 0, 0) 0o100644 8 b'' 3\n");
  if (access("/usr/bin/bsdtar", X_OK) == 0) {
    auto out = run({"bsdtar", "-tvf", dir / "p.zip"});
    EXPECT_EQ(out.Status, 0) << out.Stderr;
    EXPECT_NE(out.Stdout.find("module.exe"), std::string::npos) << out.Stdout;
  }
  fs::remove_all(dir);
}

TEST(Zip, DirectoryAndBodiesOfWhatPythonWrites) {
  std::string data = py(R"(
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr(zipfile.ZipInfo('stored'), b'plain text', compress_type=zipfile.ZIP_STORED)
    z.writestr(zipfile.ZipInfo('packed'), b'a' * 70000, compress_type=zipfile.ZIP_DEFLATED)
    s = zipfile.ZipInfo('link'); s.create_system = 3; s.external_attr = 0o120777 << 16
    z.writestr(s, b'/etc/passwd')
    d = zipfile.ZipInfo('dir/'); z.writestr(d, b'')
    z.comment = b'a comment'
sys.stdout.buffer.write(b.getvalue()))");
  EXPECT_EQ(ZipEndCount(data), -1);  // the comment hides the record from the strict test
  // The full reader allows for the nine-byte comment, so it finds the record that ZipEndCount
  // passed over.
  auto dir = ReadZipDirectory(data);
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  ASSERT_EQ(dir->size(), 4u);
  EXPECT_EQ((*dir)[0].Name, "stored");
  // Python stores no file type for this entry, and a Unix mode without one is read as a regular
  // file.
  EXPECT_TRUE(S_ISREG((*dir)[0].Mode));
  EXPECT_TRUE(S_ISLNK((*dir)[2].Mode));
  EXPECT_EQ((*dir)[3].Name, "dir/");
  auto a = ZipBody(data, (*dir)[0], 100);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(*a, "plain text");
  auto b = ZipBody(data, (*dir)[1], 1 << 20);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(*b, std::string(70000, 'a'));
  // With limit 1000 the result stops at 1001 bytes, which tells the caller there is more. Length
  // and CRC aren't compared for a body that was cut short.
  auto cut = ZipBody(data, (*dir)[1], 1000);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->size(), 1001u);

  // A wrong checksum, and a size the directory understates.
  auto bad = (*dir)[1];
  // Only the copy of the directory entry is changed; the archive's bytes stay intact.
  bad.CRC ^= 1;
  auto r = ZipBody(data, bad, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "zip: checksum error");
  bad = (*dir)[1];
  // The reader asks for one byte more than the declared size, so it gets 101 bytes and sees that
  // the body is longer than 100.
  bad.Size = 100;
  r = ZipBody(data, bad, 1 << 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "zip: the size doesn't match");

  // The comment and the end record take 9 + 22 = 31 bytes, so cutting 30 leaves one byte of the
  // record. The second input has the signature but is shorter than a record.
  for (std::string_view broken : {std::string_view(data).substr(0, data.size() - 30), std::string_view("PK\x05\x06")}) {
    auto d = ReadZipDirectory(broken);
    EXPECT_FALSE(d.has_value());
  }
}

TEST(Zip, SizesPastInt64CountAsItsMaximum) {
  // A zip64 entry whose extra field says 2^64 - 1.
  std::string data = py(R"(
import struct
b = io.BytesIO()
with zipfile.ZipFile(b, 'w') as z:
    z.writestr(zipfile.ZipInfo('module.exe'), b'x', compress_type=zipfile.ZIP_STORED)
d = bytearray(b.getvalue())
c = d.find(b'PK\x01\x02')
struct.pack_into('<I', d, c + 24, 0xffffffff)
struct.pack_into('<H', d, c + 30, 12)
name = c + 46 + struct.unpack_from('<H', d, c + 28)[0]
d[name:name] = struct.pack('<HHQ', 1, 8, 0xffffffffffffffff)
e = d.find(b'PK\x05\x06')
struct.pack_into('<I', d, e + 12, struct.unpack_from('<I', d, e + 12)[0] + 12)
sys.stdout.buffer.write(bytes(d)))");
  // The script marks the 32-bit size as 0xffffffff, inserts a 12-byte extra field after the name
  // with the real value, and adds 12 to the directory's size in the end record. Without that last
  // step the entry would no longer fit the directory.
  auto dir = ReadZipDirectory(data);
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_EQ((*dir)[0].Size, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace vantrel::archive
