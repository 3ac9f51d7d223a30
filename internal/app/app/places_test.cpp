// Bookmarks in the window over a real places file: the place commands and
// their notes, going to saved places, view.home, the palette's place rows
// and their picture, and the built program's bookmarks subcommand working
// on the same file as a second process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/testing/png.h"
#include "internal/app/app/palette.h"
#include "internal/app/app/share.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/app/world/world.h"
#include "internal/kernel/paths.h"
#include "internal/lens/fake.h"
#include "internal/lens/topology/pane.h"
#include "internal/scene/camera.h"
#include "internal/ui/palette/palette.h"
#include "tools/sdl3-standin/hook_testing.h"

namespace vantrel::app {
namespace {

// The names must be ones NewEntityRef accepts, as the result is dereferenced unchecked.
model::EntityRef placeRef(const char* name) { return *model::NewEntityRef("demo", "host", name); }

// Sets an environment variable for a scope; the old value comes back after.
struct envSet {
  std::string name;
  std::optional<std::string> old;
  envSet(const char* n, const std::string& value) : name(n) {
    // Stays empty when the variable was not set, so that the destructor removes it again instead
    // of leaving an empty value.
    if (const char* v = std::getenv(n)) old = v;
    setenv(n, value.c_str(), 1);
  }
  ~envSet() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// A private folder for the state files (XDG_STATE_HOME) and the home folder.
struct stateDir {
  std::string dir;
  std::optional<envSet> state, home;
  stateDir() {
    // mkdtemp writes the chosen name over the X's, so the string has to be writable and dir is
    // taken from it only afterwards.
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vt-places-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // Built in place: a temporary envSet would put the old value back as soon as it was destroyed.
    state.emplace("XDG_STATE_HOME", dir + "/state");
    home.emplace("HOME", dir);
  }
  // The body runs before the members are destroyed, so the folder goes first and the variables are
  // restored after it.
  ~stateDir() { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
  // Spelled out by hand instead of asking kernel::PlacesPath, so that a test can check the one
  // against the other.
  std::string places() const { return dir + "/state/vantrel/places.yaml"; }
};

// Returns an empty string for a missing file as well as for an empty one.
std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// text is there for the next step to read.
void put(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The permission bits alone, without the file type; 0 when the file cannot be looked up.
unsigned placeModeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The built program's bookmarks subcommand, run in dir.
struct ran {
  // Stays -1 when the program was ended by a signal and so has no exit code.
  int code = -1;
  std::string out, err;
};
// Runs in the test's folder, so plain file names in args mean files there, and inherits the
// variables stateDir has set, so it finds the same places file. Two runs at once need different
// tags, or they would write over each other's output.
ran bookmarks(const stateDir& s, const std::string& args, const std::string& tag = "") {
  ran r;
  const std::string out = s.dir + "/.out" + tag, err = s.dir + "/.err" + tag;
  std::string cmd = "cd '" + s.dir + "' && '" VANTREL_BINARY_DIR "/cmd/vantrel/vantrel' bookmarks " + args + " >'" +
                    out + "' 2>'" + err + "'";
  int st = std::system(cmd.c_str());
  // system returns a wait status; the exit code has to be taken out of it.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readAll(out);
  r.err = readAll(err);
  return r;
}

// Compared with the end of the error output to the letter, final line break included.
const char* const kUsage =
    "usage: vantrel bookmarks export <file> [name ...]\n"
    "       vantrel bookmarks import [--replace] <file>\n";

TEST(Places, SavingOverCompareSavesTheLensBeneathAndNotesEachChange) {
  stateDir s;
  shellRig r;
  app& a = r.a();
  // A first pass gets the shell going before any command is run.
  ASSERT_FALSE(r.lp->pass(true));
  a.openBookmarks(kernel::PlacesPath(), r.log);
  ASSERT_EQ(a.bookmarks.Path(), s.places());
  pane& p = a.current();
  // The lens that will lie beneath the comparison, and so the one the bookmark must name.
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  // All three are given values other than their defaults, so the checks after saving prove that
  // they were cleared.
  p.other = placeRef("web-2");
  p.ago = base::Hour;
  p.swapped = true;
  p.stage->Show({"compare", std::make_shared<lens::FakeOverlay>("compare")}, p.view, {});
  ASSERT_EQ(a.here().Lens, "compare");
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "work"}}));
  EXPECT_EQ(p.note, "bookmark saved \"work\"");
  auto [work, ok] = a.bookmarks.Get("work");
  ASSERT_TRUE(ok);
  EXPECT_EQ(work.Lens, "grid");
  EXPECT_TRUE(work.Other.empty());
  EXPECT_EQ(work.Ago, base::Duration());
  EXPECT_FALSE(work.Swapped);
  // Moves to another lens first, so that place.go has something to change.
  ASSERT_FALSE(a.runCommand("lens.stream", {}));
  ASSERT_FALSE(a.runCommand("place.go", {{"name", "work"}}));
  EXPECT_EQ(p.lensName(), "grid");

  // Saving again under the name keeps its position.
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "incident"}}));
  ASSERT_FALSE(a.runCommand("lens.treemap", {}));
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "work"}}));
  std::vector<std::string> names;
  // "work" was saved last but still comes first: saving under a known name replaces the bookmark
  // where it stands.
  EXPECT_EQ(a.bookmarks.Names(names), (std::vector<std::string>{"work", "incident"}));
  EXPECT_EQ(a.bookmarks.Get("work").first.Lens, "treemap");

  // The rows run in order on the same bookmarks: the refused rename leaves "work" in place, the
  // next one makes it "job", and the last deletes "job".
  const struct {
    const char* id;
    command::Args args;
    std::string note;
  } notes[] = {
      {"place.rename", {{"name", "work"}, {"to", "incident"}}, "bookmarks: bookmark \"incident\" already exists"},
      {"place.rename", {{"name", "work"}, {"to", "job"}}, "bookmark renamed \"work\" to \"job\""},
      {"place.delete", {{"name", "job"}}, "bookmark deleted \"job\""},
  };
  for (const auto& n : notes) {
    // A change refused fails the command with the note's text.
    base::Error err = a.runCommand(n.id, n.args);
    // rfind at position 0 is a test for a prefix. A note beginning "bookmarks: " is a failure and
    // must also be the error's text; one beginning "bookmark " is a success, so no error text is
    // expected.
    EXPECT_EQ(err.Text(), n.note.rfind("bookmarks: ", 0) == 0 ? n.note : "") << n.id;
    EXPECT_EQ(p.note, n.note) << n.id;
  }
  // The registry refuses a name no bookmark has, and a name that breaks the rule.
  EXPECT_TRUE(a.runCommand("place.go", {{"name", "job"}}));
  EXPECT_TRUE(a.runCommand("place.save", {{"name", "a=b"}}));
  // A bad file refuses every change and stays as it is.
  put(s.places(), "# cleared\n");
  // A file with nothing but a comment holds no document, so reading it ends at EOF. The save is
  // refused, and the comment is still there afterwards.
  EXPECT_EQ(a.runCommand("place.save", {{"name", "later"}}).Text(),
            "bookmarks: not saved, so as not to overwrite it: " + s.places() + ": EOF");
  EXPECT_EQ(p.note, "bookmarks: not saved, so as not to overwrite it: " + s.places() + ": EOF");
  EXPECT_EQ(readAll(s.places()), "# cleared\n");
}

// A pane over the twelve laid-out hosts.
struct placesLaidOut {
  // The order of the members counts: the world comes first and so outlives the shell, and the two
  // references are taken from the shell once it exists.
  twelveWorld tw;
  shellRig r{1, 640, 400};
  app& a = r.a();
  pane& p = a.current();
  placesLaidOut() {
    // Set before the first pass, so that this pass already has the hosts to lay out.
    a.world = tw.w.get();
    EXPECT_FALSE(r.lp->pass(true));
  }
  topology::Lens& topo() { return p.topo->Topology(); }
  scene::Vec pos(const model::EntityRef& ref) { return topo().PosOf(ref).first; }
};

TEST(Places, GoingToASavedPlaceCentresItsFocusUnlessAnchorsPlaceTheCamera) {
  placesLaidOut w;
  ASSERT_EQ(w.topo().Nodes().Len(), 12);
  nav::Place saved = w.a.here();
  saved.Focus = placeRef("edge-2");
  // A camera far off, so a jump that merely restored it would not end on the focus.
  saved.Camera = {{-500, 500}, 0.25};
  ASSERT_FALSE(w.a.bookmarks.Save("edge", saved));
  // The layout moves on after the save.
  for (scene::Vec& v : w.topo().Nodes().Pos) v = v.Add({40, 25});
  ASSERT_FALSE(w.a.runCommand("place.go", {{"name", "edge"}}));
  EXPECT_EQ(w.p.focus, placeRef("edge-2"));
  // The expected place is asked for after the nodes have moved by 40, 25, so a position remembered
  // from the save would fail here.
  EXPECT_EQ(w.p.cam->Target(), w.topo().FocusPlace(placeRef("edge-2")).first);
  // Going to the bookmark counts as one step in the history, not as one for the focus and one for
  // the camera.
  EXPECT_EQ(w.p.history.BackList().size(), 1u);

  // With anchors the saved camera stands and the anchors place it.
  saved.Anchors[0] = {placeRef("data-1"), {7, -3}};
  w.a.goSaved(saved);
  // The target is the anchor's present position plus its offset 7, -3, at the saved scale of 0.25.
  // The focus is still set but does not decide the camera.
  EXPECT_EQ(w.p.cam->Target(), (scene::Place{w.pos(placeRef("data-1")).Add({7, -3}), 0.25}));

  // A focus gone from the world opens without it and says so.
  saved.Anchors = {};
  saved.Focus = placeRef("gone-9");
  w.p.note.clear();
  w.a.goSaved(saved);
  EXPECT_EQ(w.p.note, "gone-9 is no longer in the world; opened without focus");
  EXPECT_TRUE(w.p.focus.empty());
  // With neither a focus nor an anchor to go by, the saved camera is used as it stands.
  EXPECT_EQ(w.p.cam->Target(), saved.Camera);
}

TEST(Places, HomeGoesToTheHomeBookmarkElseFramesEverything) {
  placesLaidOut w;
  ASSERT_FALSE(w.a.runCommand("view.home", {}));
  // Kept as the measure for the last step, where framing everything must end at this same place.
  const scene::Place framed = w.p.cam->Target();
  EXPECT_EQ(w.p.note, "");
  // Moves the camera away, so that the place saved next does not match the framed one.
  w.p.cam->FlyTo({{300, 300}, 1}, 0);
  nav::Place grid = w.a.here();
  grid.Lens = "grid";
  ASSERT_FALSE(w.a.bookmarks.Save("x", grid));
  w.a.home = "x";
  ASSERT_FALSE(w.a.runCommand("view.home", {}));
  EXPECT_EQ(w.p.lensName(), "grid");
  // Returns to the topology, where framing can be read from the camera; the home bookmark had
  // switched the lens.
  ASSERT_FALSE(w.a.runCommand("lens.topology", {}));
  // home goes on naming "x", which now has no bookmark behind it.
  ASSERT_FALSE(w.a.bookmarks.Delete("x"));
  w.p.cam->FlyTo({{300, 300}, 1}, 0);
  ASSERT_FALSE(w.a.runCommand("view.home", {}));
  EXPECT_EQ(w.p.note, "no bookmark \"x\" for home; framing everything");
  EXPECT_EQ(w.p.cam->Target(), framed);
  EXPECT_EQ(w.p.lensName(), "topology");
}

TEST(Places, PaletteRowsListBookmarksThenEachWindowsOwnRecentPlaces) {
  stateDir s;
  shellRig r(2);
  app& a = r.a();
  a.hooks = a.palette.get();
  ASSERT_FALSE(r.lp->pass(true));
  a.openBookmarks(kernel::PlacesPath(), r.log);
  pane& first = *a.panes[0];
  pane& second = *a.panes[1];
  a.use(&first);
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "work"}}));
  ASSERT_FALSE(a.runCommand("lens.stream", {}));
  ASSERT_FALSE(a.runCommand("lens.grid", {}));  // the same grid place again
  ASSERT_FALSE(a.runCommand("lens.treemap", {}));
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "incident"}}));
  a.home = "incident";
  // Back: topology, grid (as work), stream, grid (as work) newest last.
  std::vector<palette::Place> rows = a.palettePlaces();
  // Two bookmarks and two recent places. Both visits to the grid equal "work" and drop out, which
  // leaves stream and then topology, the newest first.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].Name, "work");
  EXPECT_EQ(rows[0].Right, "bookmark");
  EXPECT_EQ(rows[0].Detail, "Grid · live 15m");
  EXPECT_EQ(rows[1].Name, "incident");
  EXPECT_EQ(rows[1].Right, "home");
  EXPECT_EQ(rows[2].Name, "Stream · live 15m");
  EXPECT_EQ(rows[3].Name, "Topology · live 15m");
  EXPECT_EQ(rows[2].Right, "");
  EXPECT_EQ(a.marked, 2u);

  // Enter on a bookmark row goes there; on a recent row visits it.
  a.palette->act(palette::Action{.Kind = palette::KindPlace, .Place = 0});
  EXPECT_EQ(first.lensName(), "grid");
  // Still an index into the rows listed above; going to "work" has not renumbered them. Row 3 is
  // the topology.
  a.palette->act(palette::Action{.Kind = palette::KindPlace, .Place = 3});
  EXPECT_EQ(first.lensName(), "topology");

  // The second window lists its own history.
  a.use(&second);
  ASSERT_FALSE(a.runCommand("lens.timeline", {}));
  rows = a.palettePlaces();
  // The two bookmarks are shared by the windows, while the one recent place is the topology this
  // window has just left.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Name, "Topology · live 15m");
  EXPECT_EQ(a.marked, 2u);

  // Opening the palette takes up another process's change, or says what is wrong.
  put(s.places(), "places:\n  - {name: other, lens: grid, window: {live: true, span: 1h}}\n");
  ASSERT_FALSE(a.runCommand("palette.open", {}));
  EXPECT_EQ(a.places.size(), 2u);  // other, then the timeline's place left
  // Closed first, because opening the palette while it is open would change nothing.
  a.palette->pal.Close();
  put(s.places(), "places: [\n");
  ASSERT_FALSE(a.runCommand("palette.open", {}));
  // Only the beginning is compared, so the line number and wording of the YAML error are left
  // open.
  EXPECT_EQ(second.note.rfind("bookmarks: " + s.places() + ": yaml: line ", 0), 0u) << second.note;
}

TEST(Places, StartWithABadFileNotesIt) {
  stateDir s;
  (void)std::system(("mkdir -p '" + s.dir + "/state/vantrel'").c_str());
  put(s.places(), "version: 7\n");
  shellRig r;
  r.a().openBookmarks(kernel::PlacesPath(), r.log);
  // The error reaches both the note and the log; the next check looks for it in the log.
  EXPECT_EQ(r.a().current().note, "bookmarks: " + s.places() + ": version 7: this Vantrel reads version 2");
  EXPECT_NE(r.out.get().find("bookmarks"), std::string::npos) << r.out.get();
  shellRig none;
  // Without a path there is no file to blame: the log gets a warning and the bookmarks work from
  // memory, with an empty path.
  none.a().openBookmarks(base::Fail(kernel::ErrNoHome), none.log);
  EXPECT_NE(none.out.get().find("bookmarks kept in memory only"), std::string::npos);
  EXPECT_EQ(none.a().bookmarks.Path(), "");
}

TEST(Share, CommandsExportAndImportFilesInTheHomeFolder) {
  stateDir s;
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  a.openBookmarks(kernel::PlacesPath(), r.log);
  pane& p = a.current();
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "work"}}));
  ASSERT_FALSE(a.runCommand("lens.grid", {}));
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "incident"}}));
  // A plain name and one beginning with "~/" both end up in the home folder, which stateDir has
  // set to the test's own.
  ASSERT_FALSE(a.runCommand("place.export", {{"file", "shared.yaml"}, {"names", "incident,work"}}));
  EXPECT_EQ(p.note, "exported 2 bookmarks to " + s.dir + "/shared.yaml");
  ASSERT_FALSE(a.runCommand("place.export", {{"file", "~/one.yaml"}, {"names", "work"}}));
  EXPECT_EQ(p.note, "exported 1 bookmark to " + s.dir + "/one.yaml");
  EXPECT_TRUE(a.runCommand("place.export", {{"file", "x.yaml"}, {"names", "work, incident"}}));
  EXPECT_TRUE(a.runCommand("place.export", {{"file", "  "}}));

  // incident moves; importing brings it back under a free name.
  ASSERT_FALSE(a.runCommand("lens.stream", {}));
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "incident"}}));
  ASSERT_FALSE(a.runCommand("place.import", {{"file", "~/shared.yaml"}}));
  // "work" is the same in the file and in the application. "incident" now differs, so the file's
  // version comes in as incident-2 and the local one stays.
  EXPECT_EQ(p.note, "imported 2 bookmarks: 1 already saved; incident saved as incident-2");
  ASSERT_FALSE(a.runCommand("place.import", {{"file", "shared.yaml"}, {"replace", "true"}}));
  // With replace, the file's "incident" takes the place of the one saved on the stream lens.
  EXPECT_EQ(p.note, "imported 2 bookmarks: 1 replaced, 1 already saved");
  EXPECT_TRUE(a.runCommand("place.import", {{"file", "shared.yaml"}, {"replace", "yes"}}));
  // A file that cannot be read does not fail the command, unlike the bad argument above; only the
  // note tells of it.
  ASSERT_FALSE(a.runCommand("place.import", {{"file", "/nowhere.yaml"}}));
  EXPECT_EQ(p.note.rfind("bookmarks: /nowhere.yaml: open /nowhere.yaml: ", 0), 0u) << p.note;
  put(s.dir + "/empty.yaml", "places: []\n");
  ASSERT_FALSE(a.runCommand("place.import", {{"file", "empty.yaml"}}));
  // Nothing was counted or renamed, so nothing follows the colon.
  EXPECT_EQ(p.note, "imported 0 bookmarks: ");
}

TEST(Share, Summaries) {
  using nav::Outcome;
  EXPECT_EQ(importSummary({{"a", "a", Outcome::Added}}), "imported 1 bookmark: 1 added");
  // The counts come in a fixed order, whatever the order of the results, and the renamed ones
  // follow after a semicolon.
  EXPECT_EQ(importSummary({{"a", "a", Outcome::Added},
                           {"b", "b", Outcome::Unchanged},
                           {"c", "c-2", Outcome::AddedAs},
                           {"d", "d", Outcome::Replaced},
                           {"e", "e-3", Outcome::AddedAs}}),
            "imported 5 bookmarks: 1 added, 1 replaced, 1 already saved; c saved as c-2, e saved as e-3");
  // With renames alone there are no counts and no semicolon.
  EXPECT_EQ(importSummary({{"c", "c-2", Outcome::AddedAs}}), "imported 1 bookmark: c saved as c-2");
  EXPECT_EQ(exportSummary(1, "/x"), "exported 1 bookmark to /x");
  EXPECT_EQ(exportSummary(0, "/x"), "exported 0 bookmarks to /x");
  {
    envSet home("HOME", "/home/someone");
    EXPECT_EQ(homeFile("~/b.yaml"), "/home/someone/b.yaml");
    EXPECT_EQ(homeFile("b.yaml"), "/home/someone/b.yaml");
    EXPECT_EQ(homeFile("/tmp/b.yaml"), "/tmp/b.yaml");
    // Inside the scope, so the destructor of home still brings back the value from before the
    // test.
    unsetenv("HOME");
    // Without a home folder a plain name stays as it is and is left to the working directory.
    EXPECT_EQ(homeFile("b.yaml"), "b.yaml");
  }
  EXPECT_EQ(checkFileArg(" \t").Text(), "a file is needed");
  EXPECT_FALSE(checkFileArg("a"));
}

// The real subcommand as a second process on the places file a running
// application holds.
TEST(Share, TheSubcommandWorksOnTheFileTheApplicationHolds) {
  stateDir s;
  shellRig r;
  app& a = r.a();
  ASSERT_FALSE(r.lp->pass(true));
  a.openBookmarks(kernel::PlacesPath(), r.log);
  // The application's current place with another lens, so that two places made here differ in
  // their lens alone.
  auto place = [&](const char* lens) {
    nav::Place p = a.here();
    p.Lens = lens;
    return p;
  };
  // Never given a path, so it lives in memory and serves only to write files for the subcommand to
  // import.
  nav::Bookmarks scratch;
  ASSERT_FALSE(scratch.Save("work", place("grid")));
  ASSERT_FALSE(scratch.Save("incident", place("stream")));
  // a.yaml holds "work" on the grid and "incident" on the stream. b.yaml below has the same
  // "work", "incident" on the treemap, and "home" besides.
  ASSERT_FALSE(scratch.Export(s.dir + "/a.yaml", {}).second);
  ASSERT_FALSE(scratch.Save("incident", place("treemap")));
  ASSERT_FALSE(scratch.Save("home", place("timeline")));
  ASSERT_FALSE(scratch.Export(s.dir + "/b.yaml", {}).second);

  ran got = bookmarks(s, "import a.yaml");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "imported 2 bookmarks: 2 added\n");
  // The subcommand created the folder and the file itself, and opened both to the owner alone.
  EXPECT_EQ(placeModeOf(s.dir + "/state/vantrel"), 0700u);
  EXPECT_EQ(placeModeOf(s.places()), 0600u);
  // The application takes the change up at its next refresh.
  ASSERT_FALSE(a.bookmarks.Refresh());
  EXPECT_EQ(a.bookmarks.All().size(), 2u);
  got = bookmarks(s, "import b.yaml");
  // Against what a.yaml brought in, "work" is equal, "incident" differs and gets a free name, and
  // "home" is new.
  EXPECT_EQ(got.out, "imported 3 bookmarks: 1 added, 1 already saved; incident saved as incident-2\n");
  // A save in the application after the subcommand's change keeps it.
  ASSERT_FALSE(a.runCommand("place.save", {{"name", "mine"}}));
  std::vector<std::string> names;
  // All of the subcommand's names are still there and "mine" comes last: the save built on the
  // file as it stood, not on an older list.
  EXPECT_EQ(a.bookmarks.Names(names), (std::vector<std::string>{"work", "incident", "incident-2", "home", "mine"}));

  got = bookmarks(s, "export out.yaml incident work");
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "exported 2 bookmarks to out.yaml\n");
  auto out = nav::ReadBookmarks(s.dir + "/out.yaml");
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 2u);
  // The export follows the order of the names given, not their order among the bookmarks.
  EXPECT_EQ((*out)[0].Name, "incident");
  EXPECT_EQ((*out)[1].Name, "work");
  EXPECT_EQ(readAll(s.dir + "/out.yaml").rfind(std::string(nav::kExchangeComment) + "\n", 0), 0u);
  EXPECT_EQ(placeModeOf(s.dir + "/out.yaml"), 0600u);

  // Usage errors exit 2; failures exit 1 and say why.
  for (const char* args : {"", "list", "import b.yaml --replace", "import", "export", "import --bogus b.yaml",
                           "import a.yaml b.yaml"}) {
    got = bookmarks(s, args);
    EXPECT_EQ(got.code, 2) << args;
    // Only the end is compared, since a line saying what was wrong may stand before the usage.
    EXPECT_TRUE(got.err.ends_with(kUsage)) << args << ": " << got.err;
    EXPECT_EQ(got.out, "") << args;
  }
  got = bookmarks(s, "import --bogus b.yaml");
  EXPECT_EQ(got.err, std::string("flag provided but not defined: -bogus\n") + kUsage);
  got = bookmarks(s, "import --replace b.yaml");
  // "incident" is replaced by the treemap version; "work" and "home" already match the file.
  EXPECT_EQ(got.out, "imported 3 bookmarks: 1 replaced, 2 already saved\n");
  // A link under another name leads to the same file, so comparing the two paths as text would not
  // catch it.
  ASSERT_EQ(::symlink(s.places().c_str(), (s.dir + "/link.yaml").c_str()), 0);
  got = bookmarks(s, "export link.yaml");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "bookmarks: that is the bookmarks file itself: export to another file\n");
  put(s.dir + "/notes.txt", "notes\n");
  got = bookmarks(s, "export notes.txt work");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "bookmarks: notes.txt exists and is not a bookmarks file: export to another file\n");
  // The refusal came before anything was written.
  EXPECT_EQ(readAll(s.dir + "/notes.txt"), "notes\n");
  got = bookmarks(s, "export x.yaml nothing");
  EXPECT_EQ(got.err, "bookmarks: no bookmark \"nothing\"\n");

  // Two subcommands at once, 25 names each: all 50 are kept.
  for (const char* side : {"x", "y"}) {
    // The two batches share no name, so a missing bookmark could only have been lost between the
    // two writers.
    nav::Bookmarks batch;
    for (int i = 0; i < 25; i++) ASSERT_FALSE(batch.Save(side + std::to_string(i), place("grid")));
    ASSERT_FALSE(batch.Export(s.dir + "/" + side + ".yaml", {}).second);
  }
  ran x, y;
  // The tag keeps this run's output files apart from those of the run on the main thread.
  std::thread tx([&] { x = bookmarks(s, "import x.yaml", "x"); });
  y = bookmarks(s, "import y.yaml");
  // x is written by the other thread and may be read only after the join.
  tx.join();
  EXPECT_EQ(x.out, "imported 25 bookmarks: 25 added\n") << x.err;
  EXPECT_EQ(y.out, "imported 25 bookmarks: 25 added\n") << y.err;
  ASSERT_FALSE(a.bookmarks.Refresh());
  // The five from before, work, incident, incident-2, home and mine, and the fifty new ones.
  EXPECT_EQ(a.bookmarks.All().size(), 55u);

  // An emptied places file stops the subcommand and stays empty.
  put(s.places(), "");
  got = bookmarks(s, "import a.yaml");
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.err, "bookmarks: " + s.places() + ": EOF\n");
  // The import must not take the empty file for a fresh start and fill it.
  EXPECT_EQ(readAll(s.places()), "");
}

// The palette's place rows through the real window on the stand-in, at
// scales 1 and 2.
TEST(PlacesPicture, PaletteRowsOfBookmarksAndRecentPlaces) {
  setenv("VANTREL_SDL3", VANTREL_STANDIN, 1);
  setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
  for (float scale : {1.0f, 2.0f}) {
    if (scale != 1)
      if (const standin::StandinHook* h = standin::FindHook()) h->setDisplayScale(0, scale);
    // With reduced motion the picture does not depend on how far an animation has got.
    standinLoop sl(900, 560, kernel::ReduceMotion::On);
    ASSERT_TRUE(sl.lp) << sl.err.Text();
    loop& lp = *sl.lp;
    app& a = lp.application();
    // A fixed time, so that nothing drawn from the clock changes between runs.
    a.now = [] { return app::wallTime(std::chrono::seconds(1796126400)); };
    ASSERT_FALSE(lp.pass(true));
    nav::Place at = a.here();
    // Each call changes the same place and saves it. A failed assertion in here leaves only the
    // lambda, not the test.
    auto save = [&](const char* name, const char* lens, const char* filter) {
      at.Lens = lens;
      at.Filter = filter;
      ASSERT_FALSE(a.bookmarks.Save(name, at));
    };
    save("work", "grid", "kind:host");
    save("incident", "stream", "status:warn,crit");
    save("weekly", "treemap", "");
    a.home = "work";
    // Two changes of lens give the history places to list beneath the bookmarks.
    ASSERT_FALSE(a.runCommand("lens.timeline", {}));
    ASSERT_FALSE(a.runCommand("lens.grid", {}));
    a.palette->openWith("@");
    (void)lp.pass(false);
    ASSERT_FALSE(lp.pass(true));  // drawn whatever the frame causes say
    const standin::StandinHook* h = standin::FindHook();
    ASSERT_NE(h, nullptr);
    const uint8_t* px = nullptr;
    base::Image img;
    img.Channels = 4;
    ASSERT_TRUE(h->lastFrame(lp.win->ID(), &px, &img.W, &img.H));
    // Copies the frame out of the hook's buffer, four bytes a pixel. The size is widened before
    // multiplying, so the product is not worked out in int.
    img.Pix.assign(px, px + size_t(img.W) * img.H * 4);
    const std::string name = base::Sprintf("palette_places_x%d.png", int(scale));
    // Written before the comparison, so that the picture is at hand in the build folder when the
    // two differ.
    EXPECT_FALSE(base::WritePNG(std::string(VANTREL_BINARY_DIR) + "/" + name, img));
    base::Error err = base::MatchGolden(img, std::string(VANTREL_TESTDATA) + "/" + name, 1);
    EXPECT_FALSE(err) << err.Text();
    h->setDisplayScale(0, 1);
  }
}

}  // namespace
}  // namespace vantrel::app
