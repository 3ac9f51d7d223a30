// The place.export and place.import commands and the work of the bookmarks
// subcommand, over nav's Export and Import.
#include "internal/app/app/share.h"

#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "internal/app/app/app.h"
#include "internal/kernel/paths.h"

namespace vantrel::app {

// Moves bookmarks to and from exchange files for two callers: the commands inside the application,
// which work on its open bookmarks, and the subcommand, which opens the places file itself. Both
// share importFile() and the summary texts. They differ in reporting: shareOwn() returns errors,
// while the app methods put success or failure in the pane's note and return no error.
base::Error checkFileArg(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return base::New("a file is needed");
  return {};
}

// With HOME as /home/u, "~/a.json" and "a.json" both give /home/u/a.json. A relative path is
// therefore not taken from the working directory unless HOME is unset or empty.
std::string homeFile(std::string_view text) {
  const char* env = std::getenv("HOME");
  std::string home = env ? env : "";
  if (home.empty()) return std::string(text);
  if (text.starts_with("~/")) return base::ExpandHome(text, home);
  if (text.starts_with('/')) return std::string(text);
  return base::JoinPath({home, text});
}

base::Result<std::vector<nav::Imported>> importFile(nav::Bookmarks& b, const std::string& path, bool replace) {
  auto list = nav::ReadBookmarks(path);
  // A file that cannot be read ends here, before the bookmarks are touched.
  if (!list) return base::Fail(list.error());
  return b.Import(*list, replace);
}

namespace {
// Only 1 takes the singular, so zero reads "0 bookmarks".
const char* bookmarksWord(int64_t n) { return n == 1 ? "bookmark" : "bookmarks"; }
}  // namespace

std::string exportSummary(int64_t count, std::string_view path) {
  return base::Sprintf("exported %d %s to %s", count, bookmarksWord(count), path);
}

// Counts three outcomes but spells out each rename, since the person needs the new name to find
// the bookmark.
std::string importSummary(const std::vector<nav::Imported>& done) {
  int64_t added = 0, replaced = 0, unchanged = 0;
  std::string renamed;
  for (const nav::Imported& i : done) {
    switch (i.How) {
      case nav::Outcome::Added: added++; break;
      case nav::Outcome::Replaced: replaced++; break;
      case nav::Outcome::Unchanged: unchanged++; break;
      case nav::Outcome::AddedAs:
        if (!renamed.empty()) renamed += ", ";
        renamed += i.Name + " saved as " + i.As;
        break;
    }
  }
  std::string counts;
  auto count = [&](int64_t n, const char* word) {
    // Outcomes that did not occur are left out, so two added and none replaced reads just "2
    // added".
    if (n == 0) return;
    if (!counts.empty()) counts += ", ";
    counts += base::Sprintf("%d %s", n, word);
  };
  count(added, "added");
  count(replaced, "replaced");
  count(unchanged, "already saved");
  std::string detail = counts;
  // The separator needs text on both sides: one renamed bookmark alone gives "imported 1 bookmark:
  // a saved as a-2".
  if (!counts.empty() && !renamed.empty()) detail += "; ";
  detail += renamed;
  int64_t n = int64_t(done.size());
  return base::Sprintf("imported %d %s: %s", n, bookmarksWord(n), detail);
}

// Any sub other than "export" is treated as an import, so the caller must have checked the word.
// The file is used as given, without homeFile(), and names matter only to an export.
base::Result<std::string> shareOwn(std::string_view sub, const std::string& file,
                                   const std::vector<std::string>& names, bool replace) {
  auto paths = kernel::hostPaths();
  if (!paths) return base::Fail(paths.error());
  auto [b, err] = nav::OpenBookmarks(paths->PlacesFile);
  if (err) return base::Fail(err);
  if (sub == "export") {
    auto [n, e] = b.Export(file, names);
    if (e) return base::Fail(e);
    return exportSummary(n, file);
  }
  auto done = importFile(b, file, replace);
  if (!done) return base::Fail(done.error());
  return importSummary(*done);
}

base::Error app::exportBookmarks(const command::Args& a) {
  const std::string* file = a.Get("file");
  if (!file) return {};
  std::vector<std::string> names;
  if (const std::string* list = a.Get("names")) {
    // Splits at each comma without trimming: "a,b" gives a and b, and "a,,b" has an empty name in
    // the middle. Without the argument the list stays empty.
    for (size_t i = 0;;) {
      size_t comma = list->find(',', i);
      names.push_back(list->substr(i, comma == std::string::npos ? std::string::npos : comma - i));
      if (comma == std::string::npos) break;
      i = comma + 1;
    }
  }
  std::string path = homeFile(*file);
  auto [n, err] = bookmarks.Export(path, names);
  pane_->note = err ? "bookmarks: " + err.Text() : exportSummary(n, path);
  return {};
}

base::Error app::importBookmarks(const command::Args& a) {
  const std::string* file = a.Get("file");
  if (!file) return {};
  const std::string* replace = a.Get("replace");
  // Only the exact text "true" turns replacing on; a missing argument or any other value leaves it
  // off.
  auto done = importFile(bookmarks, homeFile(*file), replace && *replace == "true");
  pane_->note = done ? importSummary(*done) : "bookmarks: " + done.error().Text();
  return {};
}

}  // namespace vantrel::app
