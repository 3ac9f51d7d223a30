/*
 * Turns a marketplace index's offer into a checked package on disk, and lists the marketplace
 * modules that are installed. A package's address is built from the index's URL, its bytes are
 * fetched, and checkOffered compares them with the offer before anything is written. Saved puts a
 * file already on disk through the same check, so an earlier download counts only if it still
 * matches the offer. Marketplace walks the modules folder separately and verifies the newest
 * version of each module. No state is kept between calls.
 */
#include "internal/packages/remote/download.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/atomicfile.h"
#include "base/path.h"
#include "base/url.h"
#include "internal/packages/archive/archive.h"
#include "internal/packages/remote/store.h"
#include "internal/packages/vtmod/vtmod.h"
#include "sdk/manifest/names.h"

namespace vantrel::remote {

const base::Error ErrNotHTTPS = base::New("the index's URL isn't https");
// Also returned when the offered file name isn't plain, not just when the size or checksum
// differs.
const base::Error ErrNotOffered = base::New("the package isn't the one the index offers");
const base::Error ErrNotMarketplace = base::New("the package isn't signed by the marketplace");
const base::Error ErrDeclaresOther = base::New("the package declares other than the index says");

namespace {

constexpr size_t kMaxIDs = 1000;

// Lower case matters, as the result is compared as text with the index's checksum. The byte 0xAF
// gives "af".
std::string lowerHex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Unsigned, so that bytes from 0x80 up don't shift to a negative index.
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Characters a path segment may hold as they are (RFC 3986 pchar without escapes).
bool plain(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(char(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view p) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    // The slash counts as plain, so separators survive. A space becomes %20 and a percent sign
    // %25, so p is taken as unescaped text.
    if (plain(c)) {
      out += char(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The index module entry a manifest declares.
revocation::Module declared(const manifest::Manifest& m) {
  revocation::Module out;
  out.ID = m.ID;
  out.Version = m.Version;
  out.Contract = m.Contract;
  for (const auto& a : m.Actions) out.Actions.push_back(a.ID);
  for (const auto& k : m.Kinds) out.Kinds.push_back(k.Kind);
  out.Network = m.Network;
  out.Secrets = m.Secrets;
  return out;
}

// A file name that stays inside the downloads folder.
bool plainFile(std::string_view name) {
  // Refusing a leading dot covers "." and ".." as well as hidden names.
  return !name.empty() && name.find('/') == std::string_view::npos && name.front() != '.';
}

std::vector<std::string> listed(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  // readdir gives no fixed order. A folder that can't be opened yields an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// With the index at /v1/index, acme/widget 1.0.0 in x.vtmod.zip is found at
// /v1/modules/acme/widget/1.0.0/x.vtmod.zip. An index URL without a path is treated as if it were
// at the root.
base::Result<std::string> PackageURL(std::string_view indexURL, const Offer& o) {
  auto u = base::ParseURL(indexURL);
  if (!u || u->scheme != "https" || u->host.empty()) return base::Fail(ErrNotHTTPS);
  std::string authority;
  if (!u->userInfo.empty()) authority = u->userInfo + "@";
  // A host with a colon in it is an IPv6 address and needs brackets, or its last part would read
  // as a port.
  authority += u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  if (!u->port.empty()) authority += ":" + u->port;
  std::string rel = base::CleanPath("modules/" + o.Module.ID + "/" + o.Module.Version + "/" + o.Archive.File);
  // The reference replaces the last segment of the index's path.
  std::string dir = u->path.substr(0, u->path.rfind('/') + 1);
  if (!dir.starts_with('/')) dir = "/" + dir;
  return "https://" + authority + escapePath(base::CleanPath(dir + rel));
}

// Runs from the cheapest proof to the most specific: size and checksum come first, so bytes the
// index didn't offer never reach the archive reader. The manifest returned is the one the
// signature covers.
base::Result<manifest::Manifest> checkOffered(std::string_view bytes, const signing::Verifier* v, const Offer& o) {
  if (o.Archive.Size < 0 || bytes.size() != size_t(o.Archive.Size) ||
      lowerHex(signing::SHA256(bytes)) != o.Archive.SHA256)
    return base::Fail(ErrNotOffered);
  auto format = vtmod::FormatOf(o.Archive.File);
  if (!format) return base::Fail(format.error());
  archive::StringSource src(bytes);
  auto pkg = vtmod::Read(src, *format);
  if (!pkg) return base::Fail(pkg.error());
  if (!v) return base::Fail(ErrUnknownKey);
  auto got = v->VerifyPackage(pkg->Signature, pkg->Manifest);
  if (!got) return base::Fail(got.error());
  if (!got->Signer.Marketplace()) return base::Fail(ErrNotMarketplace);
  // The signature is checked over the manifest alone; this sum in the manifest is what ties the
  // program to it.
  if (!sumMatches(signing::SHA256(pkg->Program), got->Manifest.SHA256)) return base::Fail(ErrProgramMismatch);
  // A valid signature isn't enough: the actions, kinds, network and secrets the index showed must
  // be those the package declares, and the platform must match, such as "windows/amd64".
  if (!declared(got->Manifest).DeclaresTheSame(o.Module) ||
      got->Manifest.OS + "/" + got->Manifest.Arch != o.Archive.Platform)
    return base::Fail(ErrDeclaresOther);
  return std::move(got->Manifest);
}

base::Error saveNew(const std::string& path, std::string_view bytes) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (base::Error err = base::MakePrivateDirs(dir)) return err;
  return base::WriteFileAtomic(path, bytes, 0600, ".download-");
}

Downloaded Download(const base::Context& ctx, const revocation::Fetcher& f, const std::string& downloadsDir,
                    const signing::Verifier* v, const Offer& o) {
  // Checked before the fetch, so a bad name costs no request and never becomes a path.
  if (!plainFile(o.Archive.File)) return {{}, {}, ErrNotOffered};
  auto bytes = f.Fetch(ctx);
  if (!bytes) return {{}, {}, bytes.error()};
  auto m = checkOffered(*bytes, v, o);
  if (!m) return {{}, {}, m.error()};
  std::string path = (std::filesystem::path(downloadsDir) / o.Archive.File).string();
  base::Error err = saveNew(path, *bytes);
  // If saving fails, the path and manifest are still filled in, so callers must look at the error
  // first.
  return {std::move(path), std::move(*m), err};
}

// A missing, oversized or no longer matching file gives the same empty result, so the caller can
// simply download again.
SavedPackage Saved(const std::string& downloadsDir, const signing::Verifier* v, const Offer& o) {
  if (!plainFile(o.Archive.File)) return {};
  std::string path = (std::filesystem::path(downloadsDir) / o.Archive.File).string();
  auto bytes = readBounded(path, kSavedLimit);
  if (!bytes) return {};
  auto m = checkOffered(*bytes, v, o);
  if (!m) return {};
  return {std::move(path), std::move(*m), true};
}

std::vector<std::string> installedIDs(const std::string& modulesDir) {
  std::vector<std::string> ids;
  for (const std::string& ns : listed(modulesDir)) {
    std::string nsDir = modulesDir + "/" + ns;
    if (!isDir(nsDir)) continue;
    for (const std::string& name : listed(nsDir)) {
      std::string id = ns + "/" + name;
      if (!manifest::ValidID(id) || !isDir(nsDir + "/" + name)) continue;
      ids.push_back(std::move(id));
      // Bounds the walk however many folders there are; IDs past the limit are left out without an
      // error.
      if (ids.size() == kMaxIDs) return ids;
    }
  }
  return ids;
}

std::vector<manifest::Manifest> Marketplace(const std::string& modulesDir, const signing::Verifier* v) {
  std::vector<manifest::Manifest> out;
  if (!v) return out;
  // The caller keeps the verifier alive for the call.
  Trust t{std::shared_ptr<const signing::Verifier>(std::shared_ptr<void>(), v), nullptr};
  for (const std::string& id : installedIDs(modulesDir)) {
    // Only the newest version is looked at. If it fails to verify, the module is left out and
    // older versions aren't tried.
    std::string version = newestVersion(modulesDir, id);
    if (version.empty()) continue;
    VerifiedDir d = verify(t, versionDir(modulesDir, id, version));
    // The manifest must name the folder it lies in, or a package moved elsewhere would be listed
    // under the wrong place.
    if (d.Err || !d.Signer.Marketplace() || d.Manifest.ID != id) continue;
    out.push_back(std::move(d.Manifest));
  }
  // Folder order isn't ID order: "a" sorts before "a-b", yet "a-b/x" sorts before "a/x", because
  // '-' comes before '/'.
  std::sort(out.begin(), out.end(), [](const manifest::Manifest& a, const manifest::Manifest& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace vantrel::remote
