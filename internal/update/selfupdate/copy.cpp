// The running copy: its kind and place, its kept release, whether its
// folders take new files, the package that fits it and where that package
// is saved and fetched from.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "base/url.h"
#include "base/utf8.h"
#include "internal/kernel/state.h"
#include "internal/update/selfupdate/internal.h"

namespace vantrel::selfupdate {

// Writable returns this only when a probe can't be created; a probe that can't be removed again is
// reported by osError instead.
const base::Error ErrNotWritable = base::New("its folder can't be written");
// An index address that doesn't parse or has no host gives this error too, so callers see one
// refusal for all three.
const base::Error ErrNotHTTPS = base::New("the index's URL isn't https");

namespace {

// path lies in folder (or is folder), lexically.
bool within(std::string_view path, std::string_view folder) {
  // Cleaning resolves "." and ".." by text alone, so links on disk aren't followed.
  std::string p = base::CleanPath(path), f = base::CleanPath(folder);
  // An absolute path and a relative one can't be compared without a working folder, so such a pair
  // doesn't match.
  if (p.starts_with('/') != f.starts_with('/')) return false;
  // The folders "/" and "." are settled here because the prefix test below fails for both: "/"
  // already ends in its slash, and "." is no prefix of "bin/x".
  if (p == f || f == "/" || f == ".") return f != "." || !p.starts_with("..");
  // The byte after the prefix must be a slash: "/opt/app2/x" starts with "/opt/app" but isn't
  // inside it.
  return p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/';
}

// Child processes inherit both variables, so they count only if the executable itself lies under
// APPDIR. An unset or relative value fails the leading slash test.
bool appImage(std::string_view exe, const Getenv& getenv) {
  std::string image = getenv("APPIMAGE"), dir = getenv("APPDIR");
  if (!image.starts_with('/') || !dir.starts_with('/')) return false;
  return within(exe, dir) && regular(image);
}

// Two places lead to the same root: /opt/v/bin/vantrel, and /opt/v/lib/vantrel/vantrel, from whose
// folder the root is two levels up.
std::optional<std::string> tarballRoot(std::string_view exe) {
  if (base::BasePath(exe) != "vantrel") return std::nullopt;
  std::string dir = base::DirPath(exe);
  std::string root;
  if (base::BasePath(dir) == "bin") {
    root = base::DirPath(dir);
  } else if (base::BasePath(dir) == "vantrel" && base::BasePath(base::DirPath(dir)) == "lib") {
    root = base::DirPath(base::DirPath(dir));
  } else {
    return std::nullopt;
  }
  // A tree whose swap was cut off is recognised by its journal, whatever
  // file it lacks, so that its recovery runs.
  if (!regular(base::JoinPath({root, "lib", "vantrel", "libSDL3.so.0"})) && !exists(base::JoinPath({root, ".update"})) &&
      !exists(base::JoinPath({root, ".undo"})))
    return std::nullopt;
  return root;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each string keeps its own index because two case forms of a letter can differ in UTF-8
    // length.
    base::Rune ra = base::DecodeRune(a, i), rb = base::DecodeRune(b, j);
    if (ra.r != rb.r && base::FoldMin(ra.r) != base::FoldMin(rb.r)) return false;
    i += ra.size;
    j += rb.size;
  }
  // Both strings must be used up, or "vantrel" would equal "vantrel.exe".
  return i == a.size() && j == b.size();
}

// The name is matched without regard to case, as Windows treats file names; the library beside it
// marks the folder as an unpacked copy.
std::optional<Copy> windowsFolder(std::string_view exe) {
  if (!equalFold(base::BasePath(exe), "vantrel.exe")) return std::nullopt;
  std::string dir = base::DirPath(exe);
  if (!regular(base::JoinPath({dir, "SDL3.dll"}))) return std::nullopt;
  return Copy{"zip", dir};
}

std::optional<Copy> macBundle(std::string_view exe) {
  if (base::BasePath(exe) != "vantrel") return std::nullopt;
  // For /Applications/V.app/Contents/MacOS/vantrel the three steps up give MacOS, Contents and
  // V.app, and the last is the copy's path.
  std::string macos = base::DirPath(exe), contents = base::DirPath(macos), app = base::DirPath(contents);
  if (base::BasePath(macos) != "MacOS" || base::BasePath(contents) != "Contents") return std::nullopt;
  std::string last = base::BasePath(app);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || last.substr(dot) != ".app") return std::nullopt;
  if (!regular(base::JoinPath({contents, "Info.plist"}))) return std::nullopt;
  return Copy{"bundle", app};
}

// A path for a URL: everything but unreserved characters, sub-delimiters,
// ":", "@" and "/" escaped.
std::string escapePath(std::string_view p) {
  // "?", "#" and "%" aren't in the list, so a file name can't begin a query or fragment, or pass
  // for an escape.
  static const std::string_view keep = "-._~!$&'()*+,;=:@/";
  std::string out;
  // The byte is taken as unsigned so that one above 127 prints as two hex digits: "é" becomes
  // %C3%A9.
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || keep.find(c) != keep.npos) {
      out += static_cast<char>(c);
    } else {
      out += base::Sprintf("%%%02X", c);
    }
  }
  return out;
}

// RFC 3986's remove_dot_segments over an absolute path.
std::string removeDots(std::string_view in) {
  std::vector<std::string_view> out;
  size_t i = 0;
  bool trailing = false;
  // The bound includes the end so that a final slash yields one last empty segment: "/v1/" gives
  // "v1" and "", which join to "/v1/" again.
  while (i <= in.size()) {
    size_t j = in.find('/', i);
    if (j == std::string_view::npos) j = in.size();
    std::string_view seg = in.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped.
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else if (i > 0 || !seg.empty()) {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string s;
  for (std::string_view seg : out) {
    s += '/';
    s += seg;
  }
  // A path ending in a dot segment names a folder and keeps its slash: "/a/b/.." becomes "/a/".
  if (trailing || s.empty()) s += '/';
  return s;
}

}  // namespace

std::string Copy::Dir() const {
  if (Kind == "tarball" || Kind == "zip") return Path;
  return base::DirPath(Path);
}

// A tarball's kept release may be inside the root or beside it. The one inside wins, and is also
// the answer when neither exists, so the result needn't be there.
std::string Copy::Previous() const {
  if (Kind == "tarball") {
    std::string in = base::JoinPath({Path, ".previous"}), beside = Path + ".previous";
    if (exists(in) || !exists(beside)) return in;
    return beside;
  }
  if (Kind == "zip") return base::JoinPath({Path, ".previous"});
  return Path + ".previous";
}

std::optional<Copy> Locate(std::string_view system, std::string_view executable, const Getenv& getenv) {
  if (!kernel::InstalledBy(executable).empty()) return std::nullopt;
  if (system == "linux") {
    // This runs before the tarball test, since a tree inside an image could have the tarball's
    // layout too.
    if (appImage(executable, getenv)) return Copy{"appimage", getenv("APPIMAGE")};
    if (auto root = tarballRoot(executable)) return Copy{"tarball", *root};
    return std::nullopt;
  }
  if (system == "darwin") return macBundle(executable);
  if (system == "windows") return windowsFolder(executable);
  return std::nullopt;
}

base::Error Writable(const Copy& c) {
  std::vector<std::string> folders;
  if (c.Kind == "zip" || c.Kind == "tarball") {
    folders.push_back(c.Path);
  } else {
    // An AppImage or a bundle is one entry in its parent, where Previous puts the kept release as
    // well.
    folders.push_back(base::DirPath(c.Path));
  }
  if (c.Kind == "tarball") {
    for (std::string& f : ownFolders(c.Path)) folders.push_back(std::move(f));
  }
  for (const std::string& f : folders) {
    std::string probe = base::JoinPath({f, ".vantrel-write-" + randomSuffix()});
    // Creating a file finds read-only mounts and immutable folders that mode bits don't show.
    // O_EXCL keeps the probe from opening a file that already exists.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ErrNotWritable;
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) return osError("remove", probe, errno);
  }
  return {};
}

std::optional<Offer> OfferFor(std::string_view kind, const revocation::App& app) {
  if (kind == "bundle") {
    // A bundle isn't looked up in the index's packages: its name is built from version and
    // platform, and size and digest stay unset until checkRelease takes them from the release
    // file.
    std::string name = revocation::AppPackageName(app.Version, app.Platform, "bundle");
    if (name.empty()) return std::nullopt;
    return Offer{app, revocation::AppPackage{.Kind = "bundle", .File = name}};
  }
  for (const revocation::AppPackage& p : app.Packages)
    if (p.Kind == kind) return Offer{app, p};
  return std::nullopt;
}

// Paths and URLs both use this name, so a release file is saved under the name it's fetched by.
std::string releaseName(const Offer& offer) {
  if (offer.Package.Kind == "bundle") return "vantrel-" + offer.App.Version + "-darwin.release";
  return "vantrel-" + offer.App.Version + ".release";
}

ReleaseFiles Paths(std::string_view folder, const Offer& offer) {
  return ReleaseFiles{.Package = base::JoinPath({folder, offer.Package.File}),
                      .Release = base::JoinPath({folder, releaseName(offer)}),
                      .Listed = {}};
}

base::Result<Addresses> URLs(std::string_view index, const Offer& offer) {
  auto u = base::ParseURL(index);
  if (!u || u->scheme != "https" || u->host.empty()) return base::Fail(ErrNotHTTPS);
  std::string authority;
  if (!u->userInfo.empty()) authority = u->userInfo + "@";
  // An IPv6 host contains colons and needs brackets to keep it apart from the port: "::1" with
  // port 8443 becomes "[::1]:8443".
  authority += u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) authority += ":" + u->port;
  // The index's own name is cut after the last slash, "/dir/index" to "/dir/", and its query and
  // fragment aren't carried over.
  std::string dir = u->path.empty() ? "/" : u->path.substr(0, u->path.rfind('/') + 1);
  if (!dir.starts_with('/')) dir = "/" + dir;
  auto address = [&](std::string_view file) {
    std::string ref = base::CleanPath("app/" + offer.App.Version + "/" + std::string(file));
    return "https://" + authority + escapePath(removeDots(dir + ref));
  };
  return Addresses{.Release = address(releaseName(offer)), .Package = address(offer.Package.File)};
}

}  // namespace vantrel::selfupdate
