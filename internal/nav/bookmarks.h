#pragma once
// Places saved under a name, in one YAML file (places.yaml) that people edit
// by hand and a second process (the bookmarks subcommand) changes too. The
// file is read again whenever its stamp changed before the list is used or
// changed; a file that cannot be read is never overwritten, so a bad edit
// stops all saving until it is fixed; every change rewrites the whole file
// through a rename. Changes hold an advisory lock on places.yaml.lock beside
// the file across the refresh and the write, so two processes never lose
// each other's change. An empty path keeps the list in memory only.
//
// The same document with another first line is the exchange file that
// Export writes and ReadBookmarks reads (share.cpp).
//
// Threads: a Bookmarks belongs to one thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/atomicfile.h"
#include "base/error.h"
#include "internal/nav/history.h"
#include "internal/nav/name.h"

namespace vantrel::nav {

struct Bookmark {
  std::string Name;
  nav::Place Place;
  bool operator==(const Bookmark&) const = default;
};

inline constexpr int kBookmarksVersion = 2;
inline constexpr size_t kMaxBookmarkFile = 1 << 20;

inline constexpr std::string_view kPlacesComment =
    "# Vantrel bookmarks, written by the app. Edits are kept; a bad edit stops saving until fixed.";
inline constexpr std::string_view kExchangeComment =
    "# Vantrel bookmarks, exported to share. Import them with: vantrel bookmarks import <this file>";

// What importing one bookmark did.
enum class Outcome : uint8_t { Added = 0, AddedAs = 1, Replaced = 2, Unchanged = 3 };

struct Imported {
  std::string Name;  // as in the file
  std::string As;    // as saved; Name but for AddedAs
  Outcome How = Outcome::Added;
  bool operator==(const Imported&) const = default;
};

class Bookmarks {
 public:
  // In memory only.
  Bookmarks() = default;

  const std::string& Path() const { return path_; }
  // The error of the last reading of the file; set, every change is refused.
  const base::Error& Bad() const { return bad_; }

  const std::vector<Bookmark>& All() const { return list_; }
  // Appends every name, in order.
  std::vector<std::string>& Names(std::vector<std::string>& out) const;
  // The place saved under exactly name, from the list as it is.
  std::pair<Place, bool> Get(std::string_view name) const;

  // Reads the file again when its stamp changed since it was last read or
  // written; the error of that reading (also kept in Bad), else none.
  [[nodiscard]] base::Error Refresh();
  // Replaces the place of the bookmark of that name where it stands, or
  // appends a new one.
  [[nodiscard]] base::Error Save(std::string_view name, const Place& p);
  [[nodiscard]] base::Error Rename(std::string_view from, std::string_view to);
  [[nodiscard]] base::Error Delete(std::string_view name);

  // share.cpp: the named bookmarks (all without names), written to an
  // exchange file at path; the count written.
  [[nodiscard]] std::pair<int64_t, base::Error> Export(const std::string& path, const std::vector<std::string>& names);
  // Merges the bookmarks in and saves the result once: one Imported each,
  // in order.
  [[nodiscard]] base::Result<std::vector<Imported>> Import(const std::vector<Bookmark>& in, bool replace);

 private:
  friend std::pair<Bookmarks, base::Error> OpenBookmarks(std::string path);

  // The index of the bookmark named name, or "no bookmark %q".
  [[nodiscard]] base::Result<size_t> find(std::string_view name) const;
  // Writes list as the new file (unless in memory) and takes it.
  [[nodiscard]] base::Error commit(std::vector<Bookmark> list);
  // Refreshes and commits what change makes of a copy of the list, under
  // the lock.
  [[nodiscard]] base::Error change(const std::function<base::Error(std::vector<Bookmark>&)>& edit);

  std::string path_;
  std::vector<Bookmark> list_;
  base::Error bad_;
  std::optional<base::FileStamp> seen_;
};

// Reads the file at path; the Bookmarks holds the error (in Bad) as well. A
// missing file is an empty list; an empty path keeps the list in memory.
[[nodiscard]] std::pair<Bookmarks, base::Error> OpenBookmarks(std::string path);

// Reads and checks an exchange file: "<path>: <reason>".
[[nodiscard]] base::Result<std::vector<Bookmark>> ReadBookmarks(const std::string& path);

// The document: the comment line, then version and places. A place whose
// camera or anchor numbers are not finite cannot be written.
[[nodiscard]] base::Result<std::string> formatBookmarks(const std::vector<Bookmark>& list, std::string_view comment);
// Reads a document strictly; "line %d: ..." names the entry at fault.
[[nodiscard]] base::Result<std::vector<Bookmark>> parseBookmarks(std::string_view text);
// A flow choice "source/unit".
[[nodiscard]] base::Error checkFlow(std::string_view text);
// An entity ref, brought up from a former name.
[[nodiscard]] base::Result<model::EntityRef> parseRef(std::string_view text);
// The file's stamp now differs from seen (a file that appeared or vanished
// changed; one missing both times did not).
bool changed(const std::optional<base::FileStamp>& seen, const std::string& path);
// Writes bytes to path through a synced temporary file and a rename, making
// the folder (0700) first; the new file is 0600. stamp gets the written file's.
[[nodiscard]] base::Error writeAtomic(const std::string& path, std::string_view bytes,
                                      base::FileStamp* stamp = nullptr);
// The first name-N (N from 2) that no bookmark of list has, the name cut
// at whole characters so that it stays within 64 bytes.
std::string freeName(const std::vector<Bookmark>& list, std::string_view name);
// Whether two paths name the same file.
bool samePath(const std::string& a, const std::string& b);

}  // namespace vantrel::nav
