/*
 * Works out how to start the program installed under the launcher's own root folder, and returns a
 * path and arguments instead of running them. launchFor leads: it derives that root from the
 * launcher's file, has Host find the loader that the system's programs name, builds the library
 * path and hands the results to plan, which picks a direct start or one through the loader.
 * Failures travel back as text, and the first one ends the work. Host puts its root before the
 * probe, loader and folder paths it looks up.
 */
#include "cmd/vantrel-launch/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef VANTREL_FLATPAK_URL
#define VANTREL_FLATPAK_URL "https://vantrel.example/flatpak"
#endif

namespace vantrel::launch {
namespace {

constexpr uint64_t kFirstUserNamespace = 0xEFFFFFFD;
constexpr uint32_t kDefaultOverflowUID = 65534;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Follows symbolic links. An empty result means failure, and only then is err written.
std::string realPath(const std::string& p, std::string* err) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    *err = std::strerror(errno);
    return {};
  }
  return buf;
}

}  // namespace

Platform ThisPlatform() {
#if defined(__x86_64__)
  return {62, "/lib64/ld-linux-x86-64.so.2"};
#elif defined(__aarch64__)
  return {183, "/lib/ld-linux-aarch64.so.1"};
#else
#error "no launcher platform row for this architecture"
#endif
}

uint32_t statOwner(const std::string&, const struct stat& st) { return st.st_uid; }

std::expected<std::string, std::string> ownFile() {
  std::string err;
  std::string p = realPath("/proc/self/exe", &err);
  if (p.empty()) return refuse(err);
  return p;
}

// Falls back to the default unless the file holds a plain decimal number that fits 32 bits. The
// limit is tested after each digit, so v can't overflow its 64 bits.
uint32_t overflowUID() {
  int fd = ::open("/proc/sys/kernel/overflowuid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultOverflowUID;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return kDefaultOverflowUID;
  std::string_view s(buf, size_t(n));
  while (!s.empty() && std::strchr(" \t\n\r\v\f", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\n\r\v\f", s.back())) s.remove_suffix(1);
  if (s.empty()) return kDefaultOverflowUID;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultOverflowUID;
    v = v * 10 + uint64_t(c - '0');
    if (v > UINT32_MAX) return kDefaultOverflowUID;
  }
  return uint32_t(v);
}

// The uid that stat shows here for files of the system's root. In a user namespace other than the
// first, an owner without a mapping shows as the overflow uid, so rootOnly has to compare with
// that instead of 0.
uint32_t rootUIDHere() {
  struct stat st;
  if (::stat("/proc/self/ns/user", &st) != 0 || st.st_ino == 0) return 0;
  if (st.st_ino == kFirstUserNamespace) return 0;
  return overflowUID();
}

Host Host::Here() {
  Host h;
  h.rootUID = rootUIDHere();
  return h;
}

// Any failure gives an empty string, the same as a program without an interpreter, so loader goes
// on to its next probe.
std::string Host::interpreterOf(std::string_view probe, uint16_t machine) const {
  std::string p = root + std::string(probe);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto got = interpreter(fd, machine);
  ::close(fd);
  return got ? *got : std::string();
}

bool Host::rootOnly(const std::string& path, bool wantFolder) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) != wantFolder) return false;
  if (!wantFolder && !S_ISREG(st.st_mode)) return false;
  // 022 is the write bits of group and others: mode 0755 passes, 0775 doesn't.
  return owner(path, st) == rootUID && (st.st_mode & 022) == 0;
}

std::expected<std::string, std::string> Host::trusted(const std::string& loaderPath) const {
  auto no = [&] {
    return refuse("Vantrel won't start through the loader " + loaderPath +
                  ": it must be a file, in a folder, that only root can change");
  };
  if (loaderPath.empty() || loaderPath[0] != '/') return no();
  std::string err;
  // Links are resolved first, so the checks look at the real file and the folder that holds it,
  // and the caller gets that same resolved path.
  std::string real = realPath(root + loaderPath, &err);
  if (real.empty() || !rootOnly(real, false) || !rootOnly(dirOf(real), true)) return no();
  return real;
}

std::expected<Loader, std::string> Host::loader(uint16_t machine, std::string_view platformLoader) const {
  std::string found;
  for (std::string_view probe : kProbes) {
    found = interpreterOf(probe, machine);
    if (!found.empty()) break;
  }
  // The first probe that names an interpreter decides. Only base names are compared, so the
  // platform's loader in another folder is accepted here, while a musl loader is refused.
  if (found.empty() || baseOf(found) != baseOf(platformLoader)) {
    return refuse(
        "Vantrel needs glibc 2.31 or later, which this system doesn't have. Use the Flatpak instead: " +
        std::string(VANTREL_FLATPAK_URL));
  }
  auto real = trusted(found);
  if (!real) return std::unexpected(real.error());
  return Loader{found, *real};
}

bool Host::hasFolder(std::string_view path) const {
  struct stat st;
  std::string p = root + std::string(path);
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone and never looks at the disk, so links aren't followed. "/a/./b/../c/"
// gives "/a/c"; a ".." at the root is dropped, but "../x" keeps its own, having nothing to cancel.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in, so that a file directly under the root gives "/" and not ".".
  return cleanPath(p.substr(0, slash + 1));
}

std::string baseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Drops the file name and the folder around it: "/opt/v/bin/x" gives "/opt/v".
std::string copyOf(std::string_view ownPath) { return dirOf(dirOf(ownPath)); }

// The loader searches from left to right, so the copy's own libraries come last. An empty part is
// left out together with its colon, because the loader reads an empty entry as the current folder.
std::string libraryPath(bool driverFolder, std::string_view envLibraryPath, std::string_view root) {
  std::string out;
  if (driverFolder) out += std::string(kDriverFolder) + ":";
  if (!envLibraryPath.empty()) out += std::string(envLibraryPath) + ":";
  out += cleanPath(std::string(root) + "/lib/vantrel");
  return out;
}

std::expected<Launch, std::string> plan(std::string_view root, std::string_view interp,
                                        std::string_view trustedLoader, std::string_view platformLoader,
                                        const std::vector<std::string>& args, std::string_view libPath) {
  std::string target = cleanPath(std::string(root) + "/lib/vantrel/vantrel");
  // argv is never empty from here on, which argv[0] and begin() + 1 below rely on.
  std::vector<std::string> argv = args.empty() ? std::vector<std::string>{target} : args;
  // The whole path is compared, not the base name. On a match the program starts directly and
  // libPath goes unused.
  if (interp == platformLoader) return Launch{target, std::move(argv)};
  // The library path is split at colons, so a root with one would come apart into two wrong
  // folders.
  if (root.find(':') != std::string_view::npos) {
    return refuse("Vantrel can't start from a folder whose path holds a ':' on this system; move it");
  }
  // The loader becomes the program run, and --argv0 passes on the name the caller used: {"v",
  // "-x"} turns into the loader, --argv0 v, --library-path with libPath, the target, then -x.
  Launch l{std::string(trustedLoader),
           {std::string(trustedLoader), "--argv0", argv[0], "--library-path", std::string(libPath), target}};
  l.argv.insert(l.argv.end(), argv.begin() + 1, argv.end());
  return l;
}

std::expected<Launch, std::string> launchFor(const Host& host, const std::vector<std::string>& args,
                                             std::string_view envLibraryPath) {
  auto own = host.self();
  if (!own) return refuse("Vantrel can't find its own folder: " + own.error());
  std::string root = copyOf(*own);
  Platform pf = ThisPlatform();
  auto ld = host.loader(pf.machine, pf.loader);
  if (!ld) return std::unexpected(ld.error());
  std::string libPath = libraryPath(host.hasFolder(kDriverFolder), envLibraryPath, root);
  return plan(root, ld->asRead, ld->real, pf.loader, args, libPath);
}

}  // namespace vantrel::launch
