// Bookmarks shared through exchange files: Export, ReadBookmarks, Import
// and the free names that imports give a clashing bookmark.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/utf8.h"
#include "internal/nav/bookmarks.h"

namespace vantrel::nav {

namespace {

// Compares names byte for byte, so "Work" and "work" are two names.
bool taken(const std::vector<Bookmark>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const Bookmark& b) { return b.Name == name; });
}

// Gives "" when the working directory cannot be read; samePath then counts the two paths as
// different.
std::string absolute(const std::string& p) {
  if (p.starts_with('/')) return base::CleanPath(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return {};
  return base::CleanPath(std::string(buf) + "/" + p);
}

// Nothing at path, or a file this program wrote as bookmarks: either first line.
base::Error replaceable(const std::string& path) {
  // A file that exists but cannot be read falls through to the refusal below, so only a missing
  // file or a known first line lets Export write.
  auto text = base::ReadRegularFile(path, kMaxBookmarkFile);
  if (!text && base::IsNotExist(text.error())) return {};
  if (text) {
    std::string_view first(*text);
    // Without a line break find gives npos and the whole text counts as the first line.
    first = first.substr(0, first.find('\n'));
    if (first == kPlacesComment || first == kExchangeComment) return {};
  }
  return base::Errorf("%s exists and is not a bookmarks file: export to another file", path);
}

}  // namespace

// When both files exist, device and inode decide, so two links to one file are the same. Otherwise
// the cleaned absolute paths are compared, which also covers a file that is not there yet.
bool samePath(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::string x = absolute(a), y = absolute(b);
  return !x.empty() && !y.empty() && x == y;
}

std::string freeName(const std::vector<Bookmark>& list, std::string_view name) {
  // Where each whole character starts, and the end.
  std::vector<size_t> cuts;
  for (size_t i = 0; i < name.size();) {
    cuts.push_back(i);
    size_t n = base::DecodeRune(name, i).size;
    // Steps at least one byte, so the loop ends even if the decoder reports a size of 0.
    i += n ? n : 1;
  }
  cuts.push_back(name.size());
  // Tries "-2", "-3" and so on until one is free. The name is shortened to leave room for the
  // suffix: 64 one-byte characters become 62 plus "-2". With 21 three-byte characters, 62 bytes of
  // room cut at 60, because 62 would split a character.
  for (int64_t n = 2;; n++) {
    std::string suffix = "-" + std::to_string(n);
    size_t room = kMaxNameBytes > suffix.size() ? kMaxNameBytes - suffix.size() : 0;
    size_t cut = 0;
    for (size_t c : cuts)
      if (c <= room) cut = c;
    std::string candidate = std::string(name.substr(0, cut)) + suffix;
    if (!taken(list, candidate)) return candidate;
  }
}

std::pair<int64_t, base::Error> Bookmarks::Export(const std::string& path, const std::vector<std::string>& names) {
  // Checked before anything is read or written, as replaceable would accept the bookmarks file by
  // its first line.
  if (!path_.empty() && samePath(path, path_))
    return {0, base::New("that is the bookmarks file itself: export to another file")};
  (void)Refresh();
  // A bad places file says why there is nothing, rather than that there is nothing.
  if (bad_) return {0, bad_};
  std::vector<Bookmark> out;
  if (names.empty()) {
    out = list_;
  } else {
    for (const std::string& name : names) {
      // One unknown name fails the whole export before the target is touched.
      auto i = find(name);
      if (!i) return {0, i.error()};
      if (!taken(out, name)) out.push_back(list_[*i]);  // a name given twice is written once
    }
  }
  if (out.empty()) return {0, base::New("there are no bookmarks to export")};
  if (base::Error err = replaceable(path)) return {0, err};
  auto text = formatBookmarks(out, kExchangeComment);
  if (!text) return {0, text.error()};
  if (base::Error err = writeAtomic(path, *text)) return {0, err};
  return {int64_t(out.size()), {}};
}

base::Result<std::vector<Bookmark>> ReadBookmarks(const std::string& path) {
  auto text = base::ReadRegularFile(path, kMaxBookmarkFile);
  if (!text) return base::Fail(base::Errorf("%s: %w", path, text.error()));
  auto list = parseBookmarks(*text);
  if (!list) return base::Fail(base::Errorf("%s: %w", path, list.error()));
  return list;
}

base::Result<std::vector<Imported>> Bookmarks::Import(const std::vector<Bookmark>& in, bool replace) {
  std::vector<Imported> done;
  base::Error err = change([&](std::vector<Bookmark>& merged) -> base::Error {
    // Each run of the callback reports only its own outcomes.
    done.clear();
    done.reserve(in.size());
    for (const Bookmark& b : in) {
      if (base::Error e = CheckName(b.Name)) return e;
      // Searches the merged list, so entries added earlier in this import count too. If the input
      // holds "a" twice with different places and replace is off, the second is added as "a-2";
      // with replace on, the later place wins.
      auto it = std::find_if(merged.begin(), merged.end(), [&](const Bookmark& m) { return m.Name == b.Name; });
      if (it == merged.end()) {
        merged.push_back(b);
        done.push_back({b.Name, b.Name, Outcome::Added});
      } else if (it->Place.Same(b.Place)) {
        done.push_back({b.Name, b.Name, Outcome::Unchanged});
      } else if (replace) {
        it->Place = b.Place;
        done.push_back({b.Name, b.Name, Outcome::Replaced});
      } else {
        std::string as = freeName(merged, b.Name);
        merged.push_back(Bookmark{as, b.Place});
        done.push_back({b.Name, std::move(as), Outcome::AddedAs});
      }
    }
    return {};
  });
  if (err) return base::Fail(err);
  return done;
}

}  // namespace vantrel::nav
