// Installing packages into the store and testing an installed one.
#include "internal/packages/remote/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/syserr.h"
#include "internal/module/host.h"
#include "internal/packages/archive/archive.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/revocation/store.h"

namespace vantrel::remote {

// Turns a package archive into a version folder, and later decides whether that folder's program
// may run. Install passes what readArchive returns through the signature check, the digest
// comparison and the revocation lookup, and only then do installedAlready and unpack touch the
// store. check starts from the folder instead: verify reads the manifest and signature back from
// disk, and the result is tested for platform, program digest, revocation and contract in that
// order. The two paths share no memory, only the files on disk and helpers such as readBounded,
// sumMatches and revoked.
const base::Error ErrTooLarge = base::New("too large");
const base::Error ErrCantRead = base::New("can't read the package");
const base::Error ErrUnknownKey = base::New("the package was signed under a key this build doesn't know");
const base::Error ErrProgramMismatch = base::New("the package's program isn't the one its manifest names");
const base::Error ErrOtherPackage = base::New("is installed from another package");

namespace {

// Shared by the refusals in verify that aren't about namespaces, so a missing file, a missing
// verifier and a failed check read the same.
constexpr std::string_view kBadSignature = "its package signature doesn't verify";

// Callers pass errno as an argument, so it is read before a destructor or a cleanup can overwrite
// it.
base::Error sysErr(std::string_view op, const std::string& path, int e) {
  return base::Errorf("%s %s: %s", op, path, base::ErrnoText(e));
}

// Adapts the store to the interface check and Install ask. Sharing ownership keeps the store alive
// as long as an adapter refers to it.
class storeRevocations final : public Revocations {
 public:
  explicit storeRevocations(std::shared_ptr<revocation::Store> s) : s_(std::move(s)) {}
  std::optional<revocation::Entry> Check(const revocation::Package& p) override { return s_->Check(p); }

 private:
  std::shared_ptr<revocation::Store> s_;
};

// Closes its descriptor at the end of the scope; a negative n means there is none. It must not be
// copied, since both copies would close the same number.
struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

// Writes a new file with exactly this mode, flushed to disk.
base::Error writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // O_EXCL makes an existing name an error, a symbolic link included, so nothing already there is
  // overwritten.
  fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.n < 0) return sysErr("open", path, errno);
  // open takes the umask out of the mode: 0700 under a umask of 0177 would come out as 0600.
  // fchmod isn't subject to it and sets the exact bits.
  if (::fchmod(f.n, mode) != 0) return sysErr("chmod", path, errno);
  // write may take fewer bytes than offered, so the loop goes on from at until the whole text is
  // written.
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(f.n, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("write", path, errno);
    at += size_t(n);
  }
  if (::fsync(f.n) != 0) return sysErr("sync", path, errno);
  // The guard gives up the number before the explicit close. That way a failing close is reported,
  // and the destructor can't close a number that was handed out again.
  int n = f.n;
  f.n = -1;
  if (::close(n) != 0) return sysErr("close", path, errno);
  return {};
}

// Syncing a file flushes its contents but not necessarily its name in the folder; the folder needs
// an fsync of its own.
base::Error syncDir(const std::string& path) {
  fd f{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.n < 0) return sysErr("open", path, errno);
  if (::fsync(f.n) != 0) return sysErr("sync", path, errno);
  return {};
}

// mkdir -p with 0700 for every folder it makes.
base::Error makeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir %s: %s", path, base::ErrnoText(ENOTDIR));
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  // The recursion ends at an existing folder, at a relative name without a parent, or at the root,
  // whose parent is itself.
  if (!parent.empty() && parent != path)
    if (base::Error err = makeDirs(parent)) return err;
  // Another thread or process may make the folder between the stat and this call, so EEXIST isn't
  // an error.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir", path, errno);
  return {};
}

// A file that is missing, irregular or over the limit becomes "", so installedAlready can treat it
// as plain differing contents.
std::string readOrEmpty(const std::string& path, size_t limit) {
  auto b = readBounded(path, limit);
  return b ? *b : std::string();
}

// Wraps a reason as the error type the module host knows. Only the revocation case in check gives
// a state.
base::Error refused(std::string reason, std::string state = "") {
  return modhost::NewRefused(modhost::Refused{std::move(reason), std::move(state)});
}

// The hex digits of one byte, or -1.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A null store gives a null result rather than an adapter around nothing; revoked takes that as
// "nothing is revoked".
std::shared_ptr<Revocations> StoreRevocations(std::shared_ptr<revocation::Store> s) {
  if (!s) return nullptr;
  return std::make_shared<storeRevocations>(std::move(s));
}

std::string RevokedError::Text() const {
  return base::Sprintf("%s %s is revoked (%s): %s", ID, Version, Entry.Reason, Entry.Text);
}

base::Error NewRevokedError(RevokedError r) {
  // The text is made first because r is moved from in the next statement.
  std::string text = r.Text();
  return base::NewTyped(std::move(r), std::move(text));
}

OpenProgram& OpenProgram::operator=(OpenProgram&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and keep its number. Otherwise
  // the old descriptor is closed and the source is left at -1, so just one owner closes it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OpenProgram::~OpenProgram() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> readBounded(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the fstat below then turns
  // it away as not regular.
  fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.n < 0) return base::Fail(sysErr("open", path, errno));
  struct stat st;
  if (::fstat(f.n, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s isn't a regular file", path));
  if (uint64_t(st.st_size) > limit) return base::Fail(ErrTooLarge);
  std::string out;
  // The extra byte lets the end of the file be seen without growing the buffer. A file of 5 bytes
  // gets 6: one read returns 5, the next returns 0 and the loop ends.
  out.resize(std::min<size_t>(size_t(st.st_size), limit) + 1);
  size_t got = 0;
  // The size from fstat may be out of date, so reading goes on to one byte past the limit. With
  // limit 4, a file that grows from 4 to 6 bytes meanwhile yields 5, and 5 > 4 is refused below.
  while (got < limit + 1) {
    if (got == out.size()) out.resize(std::min(limit + 1, out.size() * 2 + 4096));
    ssize_t n = ::read(f.n, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysErr("read", path, errno));
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > limit) return base::Fail(ErrTooLarge);
  out.resize(got);
  return out;
}

// Returns the 32 raw digest bytes, not hex. The caller keeps ownership of the descriptor.
std::optional<std::string> fdSum(int f) {
  struct stat st;
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kProgramLimit) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(1 << 20);
  int64_t off = 0;
  while (off < kProgramLimit) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), kProgramLimit - off));
    // pread takes the offset as an argument, so hashing leaves the descriptor's own position where
    // it was.
    ssize_t n = ::pread(f, buf.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), buf.data(), size_t(n)) != 1) return std::nullopt;
    off += n;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum, &len) != 1 || len != 32) return std::nullopt;
  return std::string(reinterpret_cast<char*>(sum), len);
}

std::optional<std::string> fileSum(const std::string& path) {
  fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.n < 0) return std::nullopt;
  return fdSum(f.n);
}

bool sumMatches(std::string_view sum, std::string_view hex) {
  // The sizes come first so that the indexes below, up to 63 in hex and 31 in sum, stay in range.
  if (sum.size() != 32 || hex.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    // Two digits make one byte: "5a" gives hi 5 and lo 10, so 5 * 16 + 10 = 90. hexVal takes both
    // cases, hence so does the comparison.
    int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    if (static_cast<unsigned char>(sum[i]) != unsigned(hi * 16 + lo)) return false;
  }
  return true;
}

std::string_view programName(std::string_view os) { return os == "windows" ? "module.exe" : "module"; }

// The identifier holds a slash, so "acme/widget" adds two levels: <modules>/acme/widget/1.0.0.
std::string versionDir(const std::string& modulesDir, std::string_view id, std::string_view version) {
  return (std::filesystem::path(modulesDir) / std::string(id) / std::string(version)).string();
}

std::optional<revocation::Entry> revoked(Revocations* revs, const signing::PackageSigner& s,
                                         const manifest::Manifest& m) {
  if (!revs) return std::nullopt;
  return revs->Check(revocation::Package{m, s});
}

std::string newestVersion(const std::string& modulesDir, std::string_view id) {
  std::vector<std::string> names;
  std::string folder = (std::filesystem::path(modulesDir) / std::string(id)).string();
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir has no fixed order. Sorting, together with the strict > below, makes the first name
  // win among versions that compare equal, so the answer is the same on every call.
  std::sort(names.begin(), names.end());
  std::string best;
  for (const std::string& n : names) {
    // This also drops ".", ".." and the ".install-" work folders. A folder that can't be opened
    // leaves the list empty and the result "".
    if (!manifest::ValidVersion(n)) continue;
    struct stat st;
    if (::stat((folder + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (best.empty() || manifest::CompareVersions(n, best) > 0) best = n;
  }
  return best;
}

std::string signerLabel(const signing::PackageSigner& s) {
  if (s.Marketplace()) return "the marketplace";
  // A signer that isn't the marketplace must have Dev set, since its ID is read here.
  return "developer cert " + s.Dev->ID;
}

namespace {

struct archiveRead {
  std::string bytes;  // the archive as read
  vtmod::Package pkg;
  base::Error err;
};

archiveRead readArchive(const std::string& path) {
  std::string base = std::filesystem::path(path).filename().string();
  // The format comes from the file name alone, so a name of no known format is refused before the
  // file is opened.
  auto format = vtmod::FormatOf(base);
  if (!format) return {{}, {}, format.error()};
  auto bytes = readBounded(path, kPackageLimit);
  if (!bytes) {
    // Swaps the reader's general error for the one worded for packages. Other read failures become
    // ErrCantRead with the path, without the system's cause.
    if (base::Is(bytes.error(), ErrTooLarge)) return {{}, {}, vtmod::ErrTooLarge};
    return {{}, {}, base::Errorf("%w at %s", ErrCantRead, path)};
  }
  archiveRead out;
  out.bytes = std::move(*bytes);
  archive::StringSource src(out.bytes);
  auto pkg = vtmod::Read(src, *format);
  if (!pkg) return {{}, {}, pkg.error()};
  out.pkg = std::move(*pkg);
  return out;
}

// Whether the folder holds this very package (true), does not exist
// (false), or holds another (the error).
base::Result<bool> installedAlready(const std::string& dir, const vtmod::Package& pkg, const manifest::Manifest& m) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(sysErr("stat", dir, errno));
  }
  namespace fs = std::filesystem;
  std::string man = readOrEmpty((fs::path(dir) / "manifest.yaml").string(), kManifestLimit);
  std::string sig = readOrEmpty((fs::path(dir) / "signature").string(), kSignatureLimit);
  // The program is compared by digest, so the installed one needn't be held in memory. The stored
  // archive isn't compared: a repacked archive with the same manifest, signature and program
  // counts as the same package.
  auto sum = fileSum((fs::path(dir) / std::string(programName(m.OS))).string());
  if (man == pkg.Manifest && sig == pkg.Signature && sum && *sum == signing::SHA256(pkg.Program)) return true;
  return base::Fail(base::Errorf("%s %s %w; remove its directory, %s, first", m.ID, m.Version, ErrOtherPackage, dir));
}

base::Error unpack(const std::string& dir, const std::string& packagePath, const vtmod::Package& pkg,
                   const manifest::Manifest& m, std::string_view archiveBytes) {
  namespace fs = std::filesystem;
  std::string parent = fs::path(dir).parent_path().string();
  if (base::Error err = makeDirs(parent)) return err;
  // The work folder sits beside its final place because rename can't cross file systems. The
  // leading dot keeps newestVersion from taking it for a version.
  std::string tmpl = (fs::path(parent) / ".install-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return sysErr("mkdir", tmpl, errno);
  std::string work = tmpl;
  // Removes the work folder on the way out. Its argument is built before the call, so the removal
  // can't disturb the errno it reports.
  auto fail = [&](base::Error err) {
    std::error_code ec;
    fs::remove_all(work, ec);
    return err;
  };
  struct file {
    std::string name;
    std::string_view bytes;
    mode_t mode;
  } files[] = {
      {std::string(programName(m.OS)), pkg.Program, 0700},
      {"manifest.yaml", pkg.Manifest, 0600},
      {"signature", pkg.Signature, 0600},
      {fs::path(packagePath).filename().string(), archiveBytes, 0600},
  };
  for (const auto& f : files)
    if (base::Error err = writeFile((fs::path(work) / f.name).string(), f.bytes, f.mode)) return fail(err);
  // Everything is on disk before the folder gets its name, so a crash never
  // leaves a version of empty files.
  if (base::Error err = syncDir(work)) return fail(err);
  // If another install gave the folder its name first, that folder isn't empty, so the rename
  // fails and this work folder is removed.
  if (::rename(work.c_str(), dir.c_str()) != 0) return fail(sysErr("rename", work, errno));
  (void)syncDir(parent);
  // The folder already has its name here, so a failed sync of the parent doesn't turn the install
  // into an error.
  return {};
}

}  // namespace

InstallResult Install(const std::string& modulesDir, const std::string& packagePath,
                      const signing::Verifier* verifier, Revocations* revs) {
  auto read = readArchive(packagePath);
  if (read.err) return {{}, read.err};
  if (!verifier) return {{}, ErrUnknownKey};
  auto v = verifier->VerifyPackage(read.pkg.Signature, read.pkg.Manifest);
  if (!v) return {{}, v.error()};
  // The signature is checked against the manifest, and the manifest names the program's digest;
  // this comparison is what ties the program to the signer.
  if (!sumMatches(signing::SHA256(read.pkg.Program), v->Manifest.SHA256)) return {{}, ErrProgramMismatch};
  // Asked before looking for an installed copy, so a revoked package is refused even when it is
  // already in the store.
  if (auto e = revoked(revs, v->Signer, v->Manifest))
    return {{}, NewRevokedError(RevokedError{v->Manifest.ID, v->Manifest.Version, *e})};
  // The path is built from the identifier and version of the verified manifest, not from the
  // archive's name. Platform and contract aren't tested here; check refuses those later.
  std::string dir = versionDir(modulesDir, v->Manifest.ID, v->Manifest.Version);
  auto again = installedAlready(dir, read.pkg, v->Manifest);
  if (!again) return {{}, again.error()};
  Installed got{dir, v->Manifest, v->Signer, *again};
  if (*again) return {std::move(got), {}};
  base::Error err = unpack(dir, packagePath, read.pkg, v->Manifest, read.bytes);
  return {std::move(got), err};
}

VerifiedDir verify(const Trust& t, const std::string& dir) {
  namespace fs = std::filesystem;
  auto man = readBounded((fs::path(dir) / "manifest.yaml").string(), kManifestLimit);
  auto sig = readBounded((fs::path(dir) / "signature").string(), kSignatureLimit);
  if (!man || !sig || !t.Verifier) return {{}, {}, refused(std::string(kBadSignature))};
  auto v = t.Verifier->VerifyPackage(*sig, *man);
  if (!v) {
    // These errors concern who may use a namespace, so they get a reason of their own instead of
    // the general signature text.
    if (base::Is(v.error(), signing::ErrNotSignersNamespace) || base::Is(v.error(), manifest::ErrReserved) ||
        base::Is(v.error(), signing::ErrReservedNamespace))
      return {{}, {}, refused("its namespace isn't its signer's")};
    return {{}, {}, refused(std::string(kBadSignature))};
  }
  return {std::move(v->Signer), std::move(v->Manifest), {}};
}

Checked check(const Trust& t, const std::string& dir) {
  Checked out;
  VerifiedDir v = verify(t, dir);
  if (v.Err) {
    out.Err = v.Err;
    return out;
  }
  const manifest::Manifest& m = v.Manifest;
  // Tested before the program is opened: a windows package holds module.exe, so opening "module"
  // would fail and give the wrong reason.
  if (m.OS != kOS || m.Arch != kArch) {
    out.Err = refused("its package is for " + m.OS + "/" + m.Arch);
    return out;
  }
  // Opened once, never through a link: this descriptor is hashed and run.
  std::string program = (std::filesystem::path(dir) / "module").string();
  OpenProgram file(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  std::optional<std::string> sum;
  // A failed open leaves sum empty, so a missing program or a link in its place gets the same
  // refusal as changed contents.
  if (file.Fd() >= 0) sum = fdSum(file.Fd());
  if (!sum || !sumMatches(*sum, m.SHA256)) {
    out.Err = refused("its program changed since it was signed");
    return out;
  }
  // Comes after the digest, so the entry is matched for an intact package, and before the
  // contract, so revocation is the reason given when both apply. Signer and Manifest are filled in
  // although the check fails; Program and File stay empty.
  if (auto e = revoked(t.Revocations.get(), v.Signer, m)) {
    out.Signer = v.Signer;
    out.Manifest = m;
    out.Tested = true;
    out.Err = refused(e->Text, "revoked (" + e->Reason + ")");
    return out;
  }
  if (m.Contract != kContract) {
    out.Err = refused(base::Sprintf("it needs contract %d; this Vantrel speaks %d", m.Contract, kContract));
    return out;
  }
  out.Program = std::move(program);
  out.File = std::move(file);
  // The label reads v.Signer, so it is made before the move below. m refers to v.Manifest and
  // mustn't be used once that is moved.
  out.Label = signerLabel(v.Signer);
  out.Signer = std::move(v.Signer);
  out.Manifest = std::move(v.Manifest);
  out.Tested = true;
  return out;
}

}  // namespace vantrel::remote
