// Bookmarks in the window: opening the places file at start, the four
// place commands and their notes, going to a bookmark or a saved place
// (centred on its focus), view.home, and the palette's rows of bookmarks
// and recent places.
#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/app/palette.h"
#include "internal/kernel/log.h"
#include "internal/lens/lens.h"
#include "internal/ui/palette/palette.h"

namespace vantrel::app {

namespace {

// Keeps just the parts a label shows; the camera, the anchors and the comparison are left behind.
placeView viewOf(const nav::Place& p) { return placeView{p.Lens, p.Focus, p.Window, p.Filter}; }

}  // namespace

void app::openBookmarks(const base::Result<std::string>& path, kernel::Logger& log) {
  if (!path) {
    log.Warn("bookmarks kept in memory only", {{"err", path.error()}});
    return;
  }
  auto [b, err] = nav::OpenBookmarks(*path);
  // Taken over even when err is set, so the object that met the bad file is the one later changes
  // go through.
  bookmarks = std::move(b);
  if (err) {
    log.Warn("bookmarks", {{"err", err}});
    pane_->note = "bookmarks: " + err.Text();
  }
}

void app::bookmarkNames(std::vector<std::string>& out) const { bookmarks.Names(out); }

// Turns the outcome of a bookmark change into the window's note. On failure the returned error
// carries the note's text, so the command fails with the same words the window shows.
base::Error app::noteResult(const base::Error& err, std::string_view done) {
  if (!err) {
    pane_->note = "bookmark " + std::string(done);
    return {};
  }
  pane_->note = "bookmarks: " + err.Text();
  return base::New(pane_->note);
}

base::Error app::saveBookmark(const command::Args& a) {
  const std::string* name = a.Get("name");
  if (!name) return {};
  nav::Place p = kept();
  // The comparison is never saved: the lens beneath it is.
  if (p.Lens == "compare") {
    // The other entity, the time shift and the swap belong to the comparison, so they are cleared
    // along with its lens.
    p.Lens = pane_->stage->Back().Name;
    p.Other = model::EntityRef();
    p.Ago = base::Duration();
    p.Swapped = false;
  }
  return noteResult(bookmarks.Save(*name, p), base::Sprintf("saved %q", *name));
}

base::Error app::renameBookmark(const command::Args& a) {
  const std::string* from = a.Get("name");
  const std::string* to = a.Get("to");
  if (!from || !to) return {};
  return noteResult(bookmarks.Rename(*from, *to), base::Sprintf("renamed %q to %q", *from, *to));
}

base::Error app::deleteBookmark(const command::Args& a) {
  const std::string* name = a.Get("name");
  if (!name) return {};
  return noteResult(bookmarks.Delete(*name), base::Sprintf("deleted %q", *name));
}

void app::goBookmark(std::string_view name) {
  auto [p, ok] = bookmarks.Get(name);
  if (!ok) {
    pane_->note = base::Sprintf("no bookmark %q", name);
    return;
  }
  goSaved(std::move(p));
}

// Centres on where the focus stands now, since the layout may have moved after the save. If the
// focus cannot be placed although a world is there, it is dropped with a note; without a world the
// place is visited as it was saved.
void app::goSaved(nav::Place p) {
  if (!p.Focus.empty()) {
    if (auto cam = ops->focusPlace(*pane_, p.Focus)) {
      // Anchors place the camera themselves.
      if (p.Anchors[0].Ref.empty()) p.Camera = *cam;
    } else if (pane_->view.World) {
      pane_->note = p.Focus.Native() + " is no longer in the world; opened without focus";
      p.Focus = model::EntityRef();
    }
  }
  visit(p);
}

// An empty home, or one naming no bookmark, falls through to framing everything; the second also
// leaves a note.
void app::goHome() {
  if (!home.empty()) {
    if (bookmarks.Get(home).second) {
      goBookmark(home);
      return;
    }
    pane_->note = base::Sprintf("no bookmark %q for home; framing everything", home);
  }
  // Not every lens need have a mover, hence the test.
  if (lens::Mover* m = mover()) m->Home();
  pane_->moved = true;
}

// Each row is pushed together with its place, so a row's index is also its index in places, and
// marked is where the bookmarks end. choosePlace relies on both.
std::vector<palette::Place> app::palettePlaces() {
  std::vector<palette::Place> rows;
  const model::Snapshot* world = pane_->view.World.get();
  places.clear();
  for (const nav::Bookmark& b : bookmarks.All()) {
    places.push_back(b.Place);
    rows.push_back({b.Name, placeLabel(viewOf(b.Place), world, loc), b.Name == home ? "home" : "bookmark"});
  }
  marked = places.size();
  pane_->history.Recent(recent);
  for (const nav::Place& r : recent) {
    bool saved = false;
    // A recent place equal to a bookmark is skipped, as it already has a row.
    for (const nav::Bookmark& b : bookmarks.All()) saved = saved || b.Place.Same(r);
    if (saved) continue;
    places.push_back(r);
    rows.push_back({placeLabel(viewOf(r), world, loc), "", ""});
  }
  return rows;
}

// Takes an index into the last palettePlaces result and ignores one out of range. With two
// bookmarks, 1 goes through goSaved and is centred anew, while 2 is a recent place and is visited
// as it was left.
void app::choosePlace(int64_t i) {
  if (i < 0 || size_t(i) >= places.size()) return;
  nav::Place p = places[size_t(i)];
  if (size_t(i) < marked) goSaved(std::move(p));
  else visit(p);
}

}  // namespace vantrel::app
