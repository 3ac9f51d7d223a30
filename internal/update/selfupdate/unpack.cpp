// Release packages walked entry by entry: one top folder, plain files and
// folders with clean relative paths, each once, within fixed limits, the
// installation's files present, and the archive's size and digest as
// listed. The same walk is a dry run and then the unpacking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/utf8.h"
#include "internal/update/selfupdate/internal.h"

namespace vantrel::selfupdate {

// Checks a release package against its listing and passes each accepted entry below the top folder
// to a visitor. walkTar and walkZip turn the archive into entries, one Count per walk accepts or
// refuses them, and complete() then looks for the required files. discard() only reads the bodies,
// while writeInto() writes them. A tarball is hashed during the walk, so its visitor runs before
// the digest is known; a zip is hashed first. That is why unpack() deletes its output folder when
// a walk fails.
const base::Error ErrLayout = base::New("the package isn't laid out as a release");

namespace {

constexpr size_t kBuffer = 65536;

// Reads at most limit bytes of a descriptor, hashing and counting them.
class Checked : public archive::Source {
 public:
  Checked(int fd, int64_t limit) : in_(fd), left_(limit) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    if (left_ <= 0 || n == 0) return size_t{0};
    auto k = in_.Read(p, static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n))));
    if (!k) return k;
    left_ -= static_cast<int64_t>(*k);
    count_ += static_cast<int64_t>(*k);
    hash_.Write(std::string_view(p, *k));
    return k;
  }
  int64_t Count() const { return count_; }
  std::string Hex() { return hash_.Hex(); }

 private:
  archive::FdSource in_;
  int64_t left_;
  int64_t count_ = 0;
  Hash hash_;
};

// Compares size and digest last. An error from inner is returned before that, so a badly laid out
// package with a wrong digest reports its layout.
base::Error readChecked(const std::string& package, const revocation::AppPackage& listed,
                        const std::function<base::Error(archive::Source&)>& inner) {
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return osError("open", package, errno);
  // One byte above the listed size is enough to expose a longer file: with 1000 listed and 1500 on
  // disk, reading stops at 1001, which doesn't match.
  Checked src(fd, listed.Size + 1);
  base::Error err = inner(src);
  // inner may stop before the end of the file, for example at the tar end marker. The rest is read
  // here, otherwise the digest would cover only part of the package.
  if (!err) {
    char buf[kBuffer];
    for (;;) {
      auto n = src.Read(buf, sizeof buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
    }
  }
  ::close(fd);
  if (err) return err;
  if (!matches(listed, src.Count(), src.Hex())) return ErrNotOffered;
  return {};
}

// The checks of one walk.
class Count {
 public:
  explicit Count(const Layout& layout) : layout_(layout) {}

  base::Error visit(std::string_view name, bool folder, int64_t mode, int64_t size, archive::Source* body,
                    const Visitor& visitor) {
    if (++entries_ > kMaxEntries) return layoutError("too many entries");
    std::string_view n = name;
    if (n.ends_with('/')) n.remove_suffix(1);
    // The top folder itself is neither recorded nor handed to the visitor. As a plain file it
    // falls through, lacks the prefix with its slash, and is refused.
    if (n == layout_.Top && folder) return {};
    std::string prefix = layout_.Top + "/";
    if (!name.starts_with(prefix)) return layoutError("a path outside its folder");
    std::string rel(name.substr(prefix.size()));
    // Without the closing slash, top/bin/ and top/bin share the key bin, so the second counts as a
    // repeat.
    if (rel.ends_with('/')) rel.pop_back();
    if (!inside(rel)) return layoutError("a path outside its folder");
    if (hidden(rel)) return layoutError("a hidden file");
    if (seen_.contains(rel)) return layoutError("a repeated path");
    // Each size is bounded before it is added, so a huge or negative declared size can neither
    // overflow total_ nor lower it.
    if (size < 0 || size > kMaxFile) return layoutError("a file over the size limit");
    total_ += size;
    if (total_ > kMaxTotal) return layoutError("over the size limit unpacked");
    seen_.emplace(rel, folder);
    return visitor(rel, folder, mode, size, body);
  }

  // Call it after the last entry. A required path that came as a folder counts as absent, which is
  // why seen_ keeps the flag.
  base::Error complete() const {
    for (const std::string& r : layout_.Required) {
      auto it = seen_.find(r);
      if (it == seen_.end() || it->second) return layoutError("no " + r);
    }
    return {};
  }

 private:
  const Layout& layout_;
  int64_t entries_ = 0;
  int64_t total_ = 0;
  std::map<std::string, bool, std::less<>> seen_;  // path -> is a folder
};

// The current tar entry's bytes.
class TarBody : public archive::Source {
 public:
  explicit TarBody(archive::TarReader& tr) : tr_(tr) {}
  base::Result<size_t> Read(char* p, size_t n) override {
    // Zero is answered first, because n - 1 would wrap round to the largest size_t.
    if (n == 0) return size_t{0};
    auto chunk = tr_.Body(n - 1);
    if (!chunk) return base::Fail(chunk.error());
    std::copy(chunk->begin(), chunk->end(), p);
    return chunk->size();
  }

 private:
  archive::TarReader& tr_;
};

// Copies exactly size bytes of r into w.
base::Error copySized(const revocation::Writer& w, archive::Source& r, int64_t size) {
  int64_t copied = 0;
  std::string buf(kBuffer, '\0');
  for (;;) {
    // Asks for up to one byte more than declared, so a longer body shows. For size 3 the first
    // request is 4 bytes: if 3 arrive, the next request is 1 and meets the end; if 4 arrive, the
    // next is 0 and the loop stops with copied at 4, a mismatch.
    size_t want = static_cast<size_t>(std::min<int64_t>(size + 1 - copied, static_cast<int64_t>(buf.size())));
    if (want == 0) break;
    auto n = r.Read(buf.data(), want);
    if (!n) return layoutError("a file that doesn't read");
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    if (w(std::string_view(buf.data(), *n))) return layoutError("a file that doesn't read");
  }
  if (copied != size) return layoutError("a file larger or smaller than it says");
  return {};
}

bool endsWith(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

}  // namespace

base::Error layoutError(std::string_view detail) { return base::Errorf("%w: %s", ErrLayout, detail); }

bool inside(std::string_view rel) {
  if (rel.empty() || rel == "." || rel.starts_with('/')) return false;
  // Cleaning changes a/, a//b, a/./b and a/../b, so the comparison refuses them. A leading ../
  // survives cleaning and is left to the loop over the elements below.
  if (base::CleanPath(rel) != rel) return false;
  if (rel.find('\\') != std::string_view::npos || rel.find(':') != std::string_view::npos) return false;
  for (size_t i = 0; i < rel.size();) {
    base::Rune r = base::DecodeRune(rel, i);
    // A byte that isn't UTF-8 decodes to kRuneError with size 1 and is let through; control
    // characters, DEL included, are refused.
    bool invalid = r.r == base::kRuneError && r.size == 1;
    if (!invalid && (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F))) return false;
    i += r.size ? r.size : 1;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view elem = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Tests the start of every element, so .config/x and a/.b are hidden and a./b isn't. The elements
// . and .. count too, but visit() asks inside() first and reports those as outside.
bool hidden(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view elem = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.starts_with('.')) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// The top folder is the file name without its suffix, or the whole name if the suffix is missing.
// Every kind other than zip gets the tarball's layout, so a bundle needs bundleLayout() instead.
Layout layoutOf(const Offer& offer) {
  const std::string& file = offer.Package.File;
  if (offer.Package.Kind == "zip") {
    return Layout{endsWith(file, ".zip") ? file.substr(0, file.size() - 4) : file, {"vantrel.exe", "SDL3.dll"}};
  }
  return Layout{endsWith(file, ".tar.gz") ? file.substr(0, file.size() - 7) : file,
                {"bin/vantrel", "lib/vantrel/libSDL3.so.0"}};
}

const Layout& bundleLayout() {
  static const Layout l{"Vantrel.app",
                        {"Contents/Info.plist", "Contents/MacOS/vantrel", "Contents/Frameworks/libSDL3.0.dylib"}};
  return l;
}

base::Error walkTar(const std::string& package, const revocation::AppPackage& listed, const Layout& layout,
                    const Visitor& visit) {
  return readChecked(package, listed, [&](archive::Source& src) -> base::Error {
    archive::GzipReader gz(src);
    archive::TarReader tr(gz);
    Count count(layout);
    for (;;) {
      archive::TarEntry e;
      auto more = tr.Next(e);
      if (!more) return layoutError("not a tarball");
      if (!*more) return count.complete();
      char type = e.Type;
      // Old tar headers may leave the type as a zero byte, and a closing slash in the name then
      // marks a folder. From here on 0 is a file and 5 a folder.
      if (type == '\0') type = e.Name.ends_with('/') ? '5' : '0';
      if (type != '0' && type != '5') return layoutError("a link or special file");
      TarBody body(tr);
      bool folder = type == '5';
      if (base::Error err = count.visit(e.Name, folder, e.Mode, e.Size, folder ? nullptr : &body, visit)) return err;
    }
  });
}

base::Error walkZip(const std::string& package, const revocation::AppPackage& listed, const Layout& layout,
                    const Visitor& visit) {
  // The archive is parsed from the very bytes whose size and digest were checked.
  auto data = base::ReadFile(package, static_cast<size_t>(std::max<int64_t>(listed.Size, 0)));
  if (!data) return data.error();
  Hash h;
  h.Write(*data);
  // Checked before parsing, the reverse of walkTar: with a wrong digest no layout error is ever
  // reported.
  if (!matches(listed, static_cast<int64_t>(data->size()), h.Hex())) return ErrNotOffered;
  auto entries = archive::ReadZipDirectory(*data);
  if (!entries) return layoutError("not a zip");
  Count count(layout);
  for (const archive::ZipEntry& e : *entries) {
    bool folder = S_ISDIR(e.Mode) || e.Name.ends_with('/');
    if (!folder && !S_ISREG(e.Mode)) return layoutError("a link or special file");
    if (e.Size > kMaxFile) return layoutError("a file over the size limit");
    if (folder) {
      if (base::Error err = count.visit(e.Name, true, e.Mode, 0, nullptr, visit)) return err;
      continue;
    }
    auto body = archive::ZipBody(*data, e, static_cast<size_t>(e.Size));
    if (!body) return layoutError("a file that doesn't read");
    archive::StringSource src(*body);
    if (base::Error err = count.visit(e.Name, false, e.Mode, e.Size, &src, visit)) return err;
  }
  return count.complete();
}

Walk walkerOf(std::string_view kind) {
  if (kind == "zip") return walkZip;
  if (kind == "tarball") return walkTar;
  return nullptr;
}

// Reads each file through, so a dry run also finds bodies that don't read or differ from their
// declared size. Folders come with a null body and must return first.
Visitor discard() {
  return [](const std::string&, bool folder, int64_t, int64_t size, archive::Source* body) -> base::Error {
    if (folder) return {};
    return copySized([](std::string_view) { return base::Error(); }, *body, size);
  };
}

Visitor writeInto(std::string folder) {
  return [folder = std::move(folder)](const std::string& rel, bool isFolder, int64_t mode, int64_t size,
                                      archive::Source* body) -> base::Error {
    std::string target = base::JoinPath({folder, rel});
    if (isFolder) return mkdirAll(target, 0755);
    if (base::Error err = mkdirAll(base::DirPath(target), 0755)) return err;
    // Files get one of two modes: any execute bit gives 0755, so 0001 does too, and 0600 becomes
    // 0644. The process's umask still applies.
    unsigned perm = (mode & 0111) ? 0755 : 0644;
    // O_EXCL refuses a path that exists and O_NOFOLLOW a symlink as its last element, so no file
    // already there is written over.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, perm);
    if (fd < 0) return osError("open", target, errno);
    base::Error copied = copySized(
        [&](std::string_view p) -> base::Error {
          while (!p.empty()) {
            ssize_t n = ::write(fd, p.data(), p.size());
            if (n < 0) {
              if (errno == EINTR) continue;
              return osError("write", target, errno);
            }
            p.remove_prefix(static_cast<size_t>(n));
          }
          return {};
        },
        *body, size);
    // Sync and close run after a failed copy as well, so the descriptor is released, and the three
    // errors are joined.
    base::Error flushed, closed;
    if (::fsync(fd) != 0) flushed = osError("sync", target, errno);
    if (::close(fd) != 0) closed = osError("close", target, errno);
    return base::JoinErrors(copied, flushed, closed);
  };
}

base::Error unpack(Walk walk, const std::string& package, const Layout& layout, const revocation::AppPackage& listed,
                   const std::string& out) {
  // Leftovers go first, since writeInto refuses files that exist and other old ones would stay
  // among the new.
  if (base::Error err = removeAll(out)) return err;
  if (base::Error err = mkdirOne(out, 0755)) return err;
  base::Error err = walk(package, listed, layout, writeInto(out));
  if (err) (void)removeAll(out);
  return err;
}

base::Result<std::string> UnpackBundle(std::string_view folder, const Offer& offer, const Trust& trust) {
  auto files = Saved(folder, offer, trust);
  if (!files || offer.Package.Kind != "bundle") return base::Fail(ErrNotOffered);
  // The dry run comes before mkdirAll, so a bundle refused here creates no macos folder. unpack()
  // then repeats the whole walk, digest included.
  if (base::Error err = walkZip(files->Package, files->Listed, bundleLayout(), discard())) return base::Fail(err);
  std::string macos = base::JoinPath({folder, "macos"});
  if (base::Error err = mkdirAll(macos, 0700)) return base::Fail(err);
  std::string out = base::JoinPath({macos, "Vantrel.app"});
  // On failure rmdir takes the macos folder only if it is empty, so anything else in it stays.
  if (base::Error err = unpack(walkZip, files->Package, bundleLayout(), files->Listed, out)) {
    (void)::rmdir(macos.c_str());
    return base::Fail(err);
  }
  return out;
}

}  // namespace vantrel::selfupdate
