// The release file and the package: fetched, proven against the held index
// and the release file's listing, and saved through temporary files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "internal/signing/signing.h"
#include "internal/update/selfupdate/internal.h"

namespace vantrel::selfupdate {

// Used for a wrong version, build date or listing, for bytes that don't match the listing, and
// when fetch returns no streamer.
const base::Error ErrNotOffered = base::New("the release isn't the one the index offers");
const base::Error ErrNoSignature = base::New("its signature doesn't verify");
const base::Error ErrWithdrawn = base::New("it was signed by a release key that was withdrawn");

namespace {

constexpr size_t kBuffer = 65536;

// The inner error is wrapped with %w, so base::Is still finds ErrWithdrawn or another cause behind
// the added words.
base::Error refused(const base::Error& inner) { return base::Errorf("release refused: %w", inner); }

// Writes all of p to fd.
base::Error writeAll(int fd, std::string_view p, const std::string& name) {
  // One write may take fewer bytes than asked, so the rest is offered again until nothing is left.
  while (!p.empty()) {
    ssize_t n = ::write(fd, p.data(), p.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return osError("write", name, errno);
    }
    p.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads at most limit bytes of src.
class Limited : public archive::Source {
 public:
  // Holds only a reference, so the source must outlive this object.
  Limited(archive::Source& src, int64_t limit) : src_(src), left_(limit) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    // A spent limit looks just like the end of the source. The caller has to tell them apart by
    // counting, as copyChecked does.
    if (left_ <= 0) return size_t{0};
    auto k = src_.Read(p, static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n))));
    if (k) left_ -= static_cast<int64_t>(*k);
    return k;
  }

 private:
  archive::Source& src_;
  int64_t left_;
};

}  // namespace

Hash::Hash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Hash::~Hash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Hash::Write(std::string_view p) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p.data(), p.size()); }
// Finishes the digest, so it may be called once, after the last Write.
std::string Hash::Hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // The high half of the byte comes first, so 0xa7 gives "a7".
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The digests are compared as text, so the listed one must be in lowercase hex, as Hex writes it.
bool matches(const revocation::AppPackage& listed, int64_t count, std::string_view hexDigest) {
  return count == listed.Size && hexDigest == listed.SHA256;
}

// Nothing in the text is used until its signature verifies. Then come the key's withdrawal, the
// version and build date, and last the listing for the offer's platform. What is returned comes
// from the signed text and not from the offer.
base::Result<revocation::AppPackage> checkRelease(std::string_view text, const Offer& offer, const Trust& trust) {
  if (trust.Verifier == nullptr) return base::Fail(refused(ErrNoSignature));
  auto rel = revocation::VerifyRelease(text, *trust.Verifier);
  if (!rel) return base::Fail(refused(rel.error()));
  if (!rel->SigningKey.empty() && trust.Index && trust.Index->WithdrawsKey(rel->SigningKey))
    return base::Fail(refused(ErrWithdrawn));
  if (rel->Version != offer.App.Version || rel->Built != offer.App.Built) return base::Fail(ErrNotOffered);
  for (const revocation::ReleasePackage& p : rel->Packages) {
    if (p.Platform != offer.App.Platform) continue;
    // A bundle offer carries no size or digest, so kind and file name decide; for the other kinds
    // the index and the release file must agree on all four values.
    bool listed = offer.Package.Kind == "bundle"
                      ? p.Kind == "bundle" && p.File == offer.Package.File
                      : p.Kind == offer.Package.Kind && p.File == offer.Package.File &&
                            p.Size == offer.Package.Size && p.SHA256 == offer.Package.SHA256;
    if (listed) return revocation::AppPackage{.Kind = p.Kind, .File = p.File, .Size = p.Size, .SHA256 = p.SHA256};
  }
  return base::Fail(ErrNotOffered);
}

base::Error copyChecked(const revocation::Writer& w, archive::Source& r, const revocation::AppPackage& listed) {
  Hash h;
  int64_t copied = 0;
  // One byte more than listed is let through so that an overlong source shows: for a listed size
  // of 19, a source of 20 bytes counts 20 and fails. A limit of 19 would accept its first 19
  // bytes.
  Limited in(r, listed.Size + 1);
  std::string buf(kBuffer, '\0');
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    h.Write(chunk);
    copied += static_cast<int64_t>(*n);
    // The writer gets the bytes before they're proven, so its output counts only if this function
    // returns no error.
    if (base::Error err = w(chunk)) return err;
  }
  if (!matches(listed, copied, h.Hex())) return ErrNotOffered;
  return {};
}

base::Error fetchPackage(const base::Context& ctx, const revocation::Streamer& s, const revocation::Writer& w,
                         const revocation::AppPackage& listed) {
  Hash h;
  revocation::Copied got = s.FetchTo(ctx, [&](std::string_view chunk) {
    h.Write(chunk);
    return w(chunk);
  });
  // A broken fetch would fail the match as well, so its own error is returned first.
  if (got.Err) return got.Err;
  if (!matches(listed, got.Bytes, h.Hex())) return ErrNotOffered;
  return {};
}

// Runs produce against a temporary file in the target's folder and renames it into place, so path
// holds either its old content or the whole new one. Any failure after the file is opened removes
// it.
base::Error save(const std::string& path, const std::function<base::Error(const revocation::Writer&)>& produce) {
  std::string dir = base::DirPath(path);
  if (base::Error err = mkdirAll(dir, 0700)) return err;
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; tries++) {
    tmp = base::JoinPath({dir, ".download-" + randomSuffix()});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another suffix; any other failure would just repeat.
    if (fd < 0 && errno != EEXIST) return osError("open", tmp, errno);
  }
  if (fd < 0) return osError("open", tmp, EEXIST);
  base::Error produced = produce([&](std::string_view chunk) { return writeAll(fd, chunk, tmp); });
  base::Error mode, flush, closed;
  // The umask may have taken bits from the mode given to open; this sets it exactly.
  if (::fchmod(fd, 0600) != 0) mode = osError("chmod", tmp, errno);
  // The data is flushed before the rename, so that after a crash the final name doesn't stand for
  // content that never reached the disk.
  if (::fsync(fd) != 0) flush = osError("sync", tmp, errno);
  if (::close(fd) != 0) closed = osError("close", tmp, errno);
  // All steps run even after a failed produce, so the descriptor is closed in every case and each
  // error is kept.
  if (base::Error err = base::JoinErrors(produced, mode, flush, closed)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (base::Error err = renamePath(tmp, path)) {
    ::unlink(tmp.c_str());
    return err;
  }
  syncDir(dir);
  return {};
}

base::Result<std::string> readAtMost(const std::string& path, size_t limit) {
  auto data = base::ReadFile(path, limit);
  if (!data) return data;
  if (data->size() > limit) return base::Fail(revocation::ErrReleaseTooLarge);
  return data;
}

// The release file comes first because its listing gives the package's size limit and digest. It's
// held in memory and checked before the folder is touched, and saved only after the package.
base::Result<ReleaseFiles> Download(const base::Context& ctx, const Fetch& fetch, std::string_view index,
                                    std::string_view folder, const Offer& offer, const Trust& trust) {
  auto urls = URLs(index, offer);
  if (!urls) return base::Fail(urls.error());
  std::string text;
  {
    std::unique_ptr<revocation::Streamer> s = fetch(urls->Release, static_cast<int64_t>(revocation::kMaxRelease));
    if (!s) return base::Fail(ErrNotOffered);
    revocation::Copied got = s->FetchTo(ctx, [&text](std::string_view chunk) {
      text.append(chunk);
      return base::Error();
    });
    // A release file over its limit reads as one found saved.
    const revocation::FetchError* fe = base::As<revocation::FetchError>(got.Err);
    if (fe && fe->Kind == "too large") return base::Fail(refused(revocation::ErrReleaseTooLarge));
    if (got.Err) return base::Fail(got.Err);
  }
  auto listed = checkRelease(text, offer, trust);
  if (!listed) return base::Fail(listed.error());
  ReleaseFiles files = Paths(folder, offer);
  files.Listed = *listed;
  base::Error err = save(files.Package, [&](const revocation::Writer& w) {
    // The listed size is also the fetch limit, so a longer package is cut off while it arrives.
    std::unique_ptr<revocation::Streamer> s = fetch(urls->Package, listed->Size);
    if (!s) return ErrNotOffered;
    return fetchPackage(ctx, *s, w, *listed);
  });
  if (err) return base::Fail(err);
  err = save(files.Release, [&](const revocation::Writer& w) { return w(text); });
  // Saved needs both files, so a package without its release file is of no use and is removed.
  if (err) {
    ::unlink(files.Package.c_str());
    return base::Fail(err);
  }
  return files;
}

std::optional<ReleaseFiles> Saved(std::string_view folder, const Offer& offer, const Trust& trust) {
  ReleaseFiles files = Paths(folder, offer);
  auto text = readAtMost(files.Release, revocation::kMaxRelease);
  if (!text) return std::nullopt;
  // The check is repeated with the trust held now, so a key withdrawn since the download rules out
  // files saved earlier.
  auto listed = checkRelease(*text, offer, trust);
  if (!listed) return std::nullopt;
  files.Listed = *listed;
  int fd = ::open(files.Package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  archive::FdSource src(fd);
  // The writer drops the bytes: the package is read only to count and hash it.
  base::Error err = copyChecked([](std::string_view) { return base::Error(); }, src, files.Listed);
  ::close(fd);
  if (err) return std::nullopt;
  return files;
}

}  // namespace vantrel::selfupdate
