#pragma once
// Test-only: temporary folders, files with modes, snapshots of trees (bytes,
// modes and links) and archives written by python3 at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/format.h"
#include "base/http/http.h"
#include "base/process.h"
#include "base/readfile.h"
#include "base/testing/child.h"
#include "internal/signing/revocation/store.h"
#include "internal/signing/revocation/testindex.h"
#include "internal/signing/testkeys.h"
#include "internal/update/selfupdate/selfupdate.h"

namespace vantrel::selfupdate::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vantrel-update-XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) path_ = t;
    EXPECT_FALSE(path_.empty());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void put(const std::string& path, std::string_view data, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string read(const std::string& path) {
  auto d = base::ReadFile(path);
  return d ? *d : "<missing>";
}

inline bool there(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every entry under root: "d 755", "f 644 <bytes>", "l <target>". With
// skipHidden, hidden top-level names (the update's work files) are left out.
inline std::map<std::string, std::string> snapshot(const std::string& root, bool skipHidden = true) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (skipHidden && rel.starts_with('.')) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "l " + std::filesystem::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("d ") + mode;
    } else {
      out[rel] = std::string("f ") + mode + " " + read(it->path().string());
    }
  }
  return out;
}

// Runs a python3 program with arguments; its failure fails the test.
inline void python(const std::string& program, const std::vector<std::string>& args = {}) {
  // Debian's interpreter, never a version manager's wrapper.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = base::Output(argv, 1 << 20, std::chrono::seconds(120));
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->Status, 0) << out->Stderr;
}

// ---- archives ----

// One archive entry: "file" (data, then zeros more zero bytes), "dir",
// "symlink" and "hardlink" (to link), "fifo", "global" (a pax global
// header). A declared size other than -1 is written in the header instead of
// the data's, and truncate ends the archive right after this entry's bytes.
struct Entry {
  std::string name;
  std::string type = "file";
  std::string data;
  unsigned mode = 0644;
  int64_t zeros = 0;
  int64_t declared = -1;
  std::string link;
  bool truncate = false;
};

inline std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') {
      out += base::Sprintf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline const char* const kArchiver = R"(
import gzip, json, stat, sys, tarfile, zipfile
enc = lambda s: s.encode('utf-8', 'surrogateescape')
def tar(out, entries):
    g = gzip.GzipFile(out, 'wb', compresslevel=1, mtime=0)
    types = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'symlink': tarfile.SYMTYPE,
             'hardlink': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE, 'global': tarfile.XGLTYPE}
    for e in entries:
        data = bytes_of(e)
        ti = tarfile.TarInfo(e['name'])
        ti.type = types[e['type']]
        ti.mode = e['mode']
        ti.linkname = e['link']
        ti.size = len(data) + e['zeros'] if e['type'] in ('file', 'global') else 0
        if e['declared'] >= 0:
            ti.size = e['declared']
        g.write(ti.tobuf(tarfile.USTAR_FORMAT, 'utf-8', 'surrogateescape'))
        g.write(data)
        left = e['zeros']
        while left > 0:
            n = min(left, 1 << 20)
            g.write(bytes(n))
            left -= n
        if e['truncate']:
            break
        written = len(data) + e['zeros']
        if written % 512:
            g.write(bytes(512 - written % 512))
    else:
        g.write(bytes(1024))
    g.close()
def zip(out, entries):
    z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)
    for e in entries:
        name = e['name'] + ('/' if e['type'] == 'dir' and not e['name'].endswith('/') else '')
        zi = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
        zi.create_system = 3
        t = {'file': stat.S_IFREG, 'dir': stat.S_IFDIR, 'symlink': stat.S_IFLNK, 'fifo': stat.S_IFIFO}[e['type']]
        zi.external_attr = (t | e['mode']) << 16 | (0x10 if e['type'] == 'dir' else 0)
        z.writestr(zi, enc(e['link']) if e['type'] == 'symlink' else bytes_of(e))
    z.close()
kind, listing, blob = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb')
def bytes_of(e):
    blob.seek(e['at'])
    return blob.read(e['size'])
for out, entries in json.loads(open(listing, 'rb').read().decode('utf-8', 'surrogateescape')):
    (tar if kind == 'tar' else zip)(out, entries)
)";

// Writes gzip-compressed tars ("tar") or zips ("zip"), each of its entries,
// with one run of python3. The entries' bytes go to a file of their own, as
// they are: a packed program is hundreds of megabytes in a sanitizer build,
// too much to escape into the listing.
inline void archivesOf(const std::string& kind, const std::vector<std::pair<std::string, std::vector<Entry>>>& all) {
  if (all.empty()) return;
  const std::string file = all[0].first + ".json", blob = all[0].first + ".data";
  std::ofstream data(blob, std::ios::binary | std::ios::trunc);
  int64_t at = 0;
  std::string listing = "[";
  for (const auto& [path, entries] : all) {
    if (listing.size() > 1) listing += ",";
    listing += "[" + jsonText(path) + ",[";
    for (size_t i = 0; i < entries.size(); i++) {
      const Entry& e = entries[i];
      if (i > 0) listing += ",";
      listing += base::Sprintf("{\"name\":%s,\"type\":\"%s\",\"at\":%d,\"size\":%d,\"mode\":%d,\"zeros\":%d,"
                            "\"declared\":%d,\"link\":%s,\"truncate\":%t}",
                            jsonText(e.name), e.type, at, e.data.size(), e.mode, e.zeros, e.declared, jsonText(e.link),
                            e.truncate);
      data.write(e.data.data(), static_cast<std::streamsize>(e.data.size()));
      at += static_cast<int64_t>(e.data.size());
    }
    listing += "]]";
  }
  listing += "]";
  data.close();
  ASSERT_TRUE(data) << "cannot write " << blob;
  put(file, listing);
  python(kArchiver, {kind, file, blob});
  ::unlink(file.c_str());
  ::unlink(blob.c_str());
}

inline void archiveOf(const std::string& kind, const std::string& path, const std::vector<Entry>& entries) {
  archivesOf(kind, {{path, entries}});
}

// ---- releases ----

inline const revocation::Date kBuilt = signing::testing::day(2026, 12, 1);

inline std::string hexDigest(std::string_view data) {
  std::string out;
  for (unsigned char c : signing::SHA256(data)) out += base::Sprintf("%02x", c);
  return out;
}

inline revocation::AppPackage packageOf(std::string kind, std::string file, std::string_view data) {
  return revocation::AppPackage{std::move(kind), std::move(file), static_cast<int64_t>(data.size()), hexDigest(data)};
}

struct Listed {
  std::string platform;
  revocation::AppPackage p;
};

// A release body listing these packages; pad adds a comment of that many
// bytes (with its "#" and line feed).
inline std::string releaseBody(std::string_view version, std::string_view built, const std::vector<Listed>& list,
                               size_t pad = 0) {
  std::string b = base::Sprintf("version: %s\nbuilt: %s\npackages:\n", version, built);
  for (const Listed& l : list) {
    b += base::Sprintf("  - platform: %s\n    kind: %s\n    file: %s\n    size: %d\n    sha256: %s\n", l.platform,
                       l.p.Kind, l.p.File, l.p.Size, l.p.SHA256);
  }
  if (pad >= 2) b += "#" + std::string(pad - 2, 'x') + "\n";
  return b;
}

inline std::string signedRelease(std::string_view body) {
  return revocation::testing::signRelease(signing::testing::Keys::Get().release, body);
}

inline Trust trust() {
  return Trust{&signing::testing::Keys::Get().v, std::make_shared<const revocation::Index>()};
}

inline Offer offerOf(std::string platform, const revocation::AppPackage& p, std::string version = "1.5.0") {
  return Offer{revocation::App{std::move(platform), std::move(version), kBuilt, {p}}, p};
}

// fakeindex over a folder; fetch makes bounded HTTPS fetches trusting its CA.
class Index {
 public:
  explicit Index(const std::string& dir) : dir_(dir) {
    auto child = base::Child::Start({FAKEINDEX, "--root", dir + "/srv", "--ca-out", dir + "/ca.pem"});
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return;
    child_ = std::move(*child);
    auto url = child_->WaitFor("ready ", std::chrono::seconds(20));
    EXPECT_TRUE(url) << child_->Log();
    url_ = url.value_or("");
    http::ClientOptions o;
    o.CAPEM = base::ReadFile(dir + "/ca.pem").value_or("");
    auto cl = http::Client::New(o);
    EXPECT_TRUE(cl) << cl.error().Text();
    if (cl) client_ = *cl;
  }
  // The address of the index document.
  std::string url() const { return url_ + "/v1/index"; }
  // Puts a file where the index serves a release's files.
  void serve(std::string_view version, std::string_view file, std::string_view data) const {
    put(dir_ + "/srv/v1/app/" + std::string(version) + "/" + std::string(file), data);
  }
  Fetch fetch() const {
    return [client = client_](const std::string& url, int64_t limit) -> std::unique_ptr<revocation::Streamer> {
      auto h = std::make_unique<revocation::HTTP>();
      h->URL = url;
      h->Transport = client;
      h->Timeout = 20 * base::Second;
      h->Limit = limit;
      return h;
    };
  }

 private:
  std::string dir_, url_;
  std::unique_ptr<base::Child> child_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace vantrel::selfupdate::testing
