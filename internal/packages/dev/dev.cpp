#include "internal/packages/dev/dev.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/flag.h"
#include "base/format.h"
#include "base/path.h"
#include "base/syserr.h"
#include "internal/packages/vtmod/vtmod.h"
#include "internal/signing/signing.h"
#include "internal/signing/steps.h"

namespace vantrel::dev {

const std::string_view kUsage =
    "usage:\n"
    "  vantrel dev keygen <path>   make your developer key pair; the private key is written to <path>\n"
    "  vantrel dev sign [--os OS] [--arch ARCH] <executable> <manifest.yaml> <out-dir>\n"
    "                              package and sign your module, with the key and certificate in the\n"
    "                              files VANTREL_DEV_KEY and VANTREL_DEV_CERT name";

const base::Error errUsage = base::New("usage");

namespace {

constexpr size_t kIdentityLimit = 16u << 10;
constexpr std::string_view kKeyVar = "VANTREL_DEV_KEY";
constexpr std::string_view kCertVar = "VANTREL_DEV_CERT";

void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

int usage(std::FILE* err) {
  std::fprintf(err, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

base::Error sysError(std::string_view op, std::string_view path, int e) {
  return base::Errorf("%s %s: %s", op, path, base::ErrnoText(e));
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

devIdentity::~devIdentity() { wipe(key); }

base::Error writeNew(const std::string& path, std::string_view bytes, unsigned mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return base::Errorf("%s already exists; refusing to overwrite it", path);
  std::string dir = base::DirPath(path);
  std::random_device rd;
  std::string temp = base::JoinPath({dir, base::Sprintf(".%s-%08x%08x", base::BasePath(path), rd(), rd())});
  int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return sysError("open", path, errno);
  base::Error first;
  if (::fchmod(fd, mode & 0777) != 0) first = sysError("chmod", path, errno);
  for (size_t done = 0; !first && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) first = sysError("write", path, errno);
    else done += static_cast<size_t>(n);
  }
  if (!first && ::fsync(fd) != 0) first = sysError("sync", path, errno);
  if (::close(fd) != 0 && !first) first = sysError("close", path, errno);
  // Into place only while the path is free: nothing there is ever replaced.
  if (!first && ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS) {
      if (::link(temp.c_str(), path.c_str()) != 0) e = errno;
      else e = 0;
    }
    if (e == EEXIST) first = base::Errorf("%s already exists; refusing to overwrite it", path);
    else if (e != 0) first = sysError("rename", path, e);
  }
  ::unlink(temp.c_str());  // gone after the rename; the second name of a link
  if (first) return first;
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {};
}

base::Result<std::string> makeDevKey(const std::string& path) {
  auto key = signing::GenerateKey();
  if (!key) return base::Fail(key.error());
  std::string pub = key->substr(signing::kPublicKeySize);
  auto pem = signing::MarshalPrivateKey(*key);
  wipe(*key);
  if (!pem) return base::Fail(pem.error());
  base::Error err = writeNew(path, *pem, 0600);
  wipe(*pem);
  if (err) return base::Fail(err);
  return pub;
}

base::Result<signArgs> parseSignArgs(const Args& args) {
  signArgs a;
  base::FlagSet fs("dev sign");
  fs.String("os", &a.os, "the operating system the program is built for");
  fs.String("arch", &a.arch, "the processor architecture the program is built for");
  fs.SetUsage([] { return std::string(); });
  std::vector<std::string> plain, rest = args;
  for (;;) {
    std::string ignored;
    if (fs.Parse(rest, ignored)) return base::Fail(errUsage);
    rest = fs.Args();
    if (rest.empty()) break;
    plain.push_back(rest.front());
    rest.erase(rest.begin());
  }
  if (plain.size() != 3) return base::Fail(errUsage);
  a.executable = plain[0];
  a.manifest = plain[1];
  a.outDir = plain[2];
  return a;
}

base::Result<std::string> readLimited(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Errorf("can't read %s", path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return base::Fail(base::Errorf("can't read %s", path));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A regular file's size tells in advance; a sparse giant is not read.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return base::Fail(base::Errorf("%s is too large", path));
  }
  std::string out;
  out.reserve(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 0);
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Fail(base::Errorf("can't read %s", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return base::Fail(base::Errorf("%s is too large", path));
  return out;
}

base::Result<std::string> readNamed(std::string_view variable) {
  const char* v = std::getenv(std::string(variable).c_str());
  if (v == nullptr || *v == '\0') return base::Fail(base::Errorf("%s isn't set; set it to your file's path", variable));
  auto bytes = readLimited(v, kIdentityLimit);
  if (!bytes) return base::Fail(base::Errorf("%s: %w", variable, bytes.error()));
  return bytes;
}

base::Result<std::string> parseDevKey(std::string_view bytes) {
  static const base::Error notPEM = base::New("not a PEM private key");
  static const base::Error notEd25519 = base::New("not an Ed25519 key");
  constexpr std::string_view begin = "-----BEGIN PRIVATE KEY-----", end = "-----END PRIVATE KEY-----";
  // The first block's opening line, at the start of a line.
  size_t at = 0;
  for (;;) {
    at = bytes.find("-----BEGIN ", at);
    if (at == std::string_view::npos) return base::Fail(notPEM);
    if (at == 0 || bytes[at - 1] == '\n') break;
    at += 1;
  }
  std::string_view rest = bytes.substr(at);
  if (!rest.starts_with(begin)) return base::Fail(notPEM);
  size_t stop = rest.find(end);
  if (stop == std::string_view::npos) return base::Fail(notPEM);
  std::string_view block = rest.substr(0, stop + end.size());
  for (char c : rest.substr(block.size()))
    if (!isSpace(c)) return base::Fail(notPEM);
  std::string one(block);
  one += "\n";
  auto key = signing::ParsePrivateKey(one);
  wipe(one);
  if (!key) return base::Fail(notEd25519);
  return key;
}

base::Result<devIdentity> readDevIdentity() {
  devIdentity id;
  auto keyFile = readNamed(kKeyVar);
  if (!keyFile) return base::Fail(keyFile.error());
  auto key = parseDevKey(*keyFile);
  wipe(*keyFile);
  if (!key) return base::Fail(base::Errorf("%s: the file isn't a Vantrel developer key", kKeyVar));
  id.key = std::move(*key);
  auto cert = readNamed(kCertVar);
  if (!cert) return base::Fail(cert.error());
  auto dev = signing::readDev(*cert);
  if (!dev) return base::Fail(base::Errorf("%s: %w", kCertVar, dev.error()));
  id.cert = std::move(*cert);
  return id;
}

std::string packageName(bool zip, const manifest::Manifest& m) {
  std::string_view id = m.ID;
  size_t slash = id.find('/');
  std::string ns(id.substr(0, slash)), name(slash == std::string_view::npos ? "" : id.substr(slash + 1));
  return ns + "-" + name + "-" + m.Version + "-" + m.OS + "-" + m.Arch + ".vtmod." + (zip ? "zip" : "tar.gz");
}

base::Result<std::string> writePackage(const std::string& outDir, const std::string& program,
                                       const manifest::Filled& filled, const std::string& signature) {
  bool zip = filled.Record.OS == "windows";
  std::string bytes;
  if (base::Error err = vtmod::Write(bytes, zip ? vtmod::Format::Zip : vtmod::Format::TarGz,
                                     vtmod::Package{program, filled.Text, signature}))
    return base::Fail(err);
  std::string path = base::JoinPath({outDir, packageName(zip, filled.Record)});
  if (base::Error err = writeNew(path, bytes, 0644)) return base::Fail(err);
  return path;
}

base::Result<std::string> signPackage(const signArgs& a) {
  auto id = readDevIdentity();
  if (!id) return base::Fail(id.error());
  auto program = readLimited(a.executable, vtmod::kProgramLimit);
  if (!program) return base::Fail(program.error());
  auto text = readLimited(a.manifest, vtmod::kManifestLimit);
  if (!text) return base::Fail(text.error());
  std::string digest = hex(signing::SHA256(*program));
  auto filled = manifest::Fill(*text, a.os, a.arch, digest);
  if (!filled) return base::Fail(filled.error());
  auto sig = signing::SignDevPackage(id->key, id->cert, filled->Text);
  if (!sig) return base::Fail(sig.error());
  return writePackage(a.outDir, *program, *filled, *sig);
}

int devSign(const Args& args, std::FILE* out, std::FILE* err) {
  auto a = parseSignArgs(args);
  if (!a) return usage(err);
  auto path = signPackage(*a);
  if (!path) {
    std::fprintf(err, "dev sign: %s\n", path.error().Text().c_str());
    return 1;
  }
  std::fprintf(out, "Wrote %s.\n", path->c_str());
  return 0;
}

int devCLI(const Args& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && args[0] == "sign") return devSign(Args(args.begin() + 1, args.end()), out, err);
  if (args.size() != 2 || args[0] != "keygen") return usage(err);
  const std::string& path = args[1];
  auto pub = makeDevKey(path);
  if (!pub) {
    std::fprintf(err, "dev keygen: %s\n", pub.error().Text().c_str());
    return 1;
  }
  std::fprintf(out,
               "Wrote your developer key to %s. Keep it private and backed up: it never leaves\n"
               "this machine, and a lost key means a new certificate.\n\n"
               "public key: %s\nkey ID:     %s\n\n"
               "Send the public key to the Vantrel makers to get your developer certificate.\n",
               path.c_str(), signing::EncodeStd(*pub).c_str(), signing::KeyID(*pub).c_str());
  return 0;
}

}  // namespace vantrel::dev
