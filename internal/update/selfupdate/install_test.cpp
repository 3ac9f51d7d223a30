// Installs, recovery and undo on real trees: swaps cut off by a child that
// kills itself at each journal step, refusals that leave the tree as it
// was, AppImage files, and a release downloaded from a real index server
// installed over a tree of the real launcher and graphics library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::selfupdate {
namespace {

using namespace testing;

// Builds small release trees in temporary folders, changes them through the real install, recovery
// and undo code, and compares snapshots taken before and after. For crashes, a forked child kills
// itself at a chosen point of the swap, and the parent then checks that the program could still
// start and that Recover gives back one whole release. The remaining tests cover refusals,
// AppImage files, locking, leftover work files, trees found by their journal and a download from
// an index. The swap's observer is shared by the process, so it is set in the child or cleared
// after use.
struct File {
  std::string data;
  unsigned mode;
};
using Tree = std::map<std::string, File>;

// The two trees differ in each way a swap must handle: files in both with new contents,
// share/old/x just here, and lib/vantrel/extra and share/doc/notes just in the new one. The 0600
// file shows whether modes survive.
const Tree kOld = {
    {"bin/vantrel", {"launcher 1.4", 0755}},
    {"lib/vantrel/vantrel", {"program 1.4", 0755}},
    {"lib/vantrel/libSDL3.so.0", {"sdl 1.4", 0644}},
    {"share/old/x", {"old notes", 0600}},
    {"share/keep", {"kept 1.4", 0644}},
};
const Tree kNew = {
    {"bin/vantrel", {"launcher 1.5", 0755}},
    {"lib/vantrel/vantrel", {"program 1.5", 0755}},
    {"lib/vantrel/libSDL3.so.0", {"sdl 1.5", 0644}},
    {"lib/vantrel/extra", {"extra", 0644}},
    {"share/doc/notes", {"notes 1.5", 0644}},
    {"share/keep", {"kept 1.5", 0644}},
};

void make(const std::string& root, const Tree& tree) {
  for (const auto& [name, f] : tree) put(root + "/" + name, f.data, f.mode);
}

// A snapshot's files and links only: folders a swap emptied may stay until
// its cleanup.
std::map<std::string, std::string> filesOf(const std::map<std::string, std::string>& snap) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : snap)
    if (!v.starts_with("d ")) out[k] = v;
  return out;
}

// The expected value is built on disk and read by the same snapshot code as the result, so both
// have the same form and nothing has to be written out by hand.
std::map<std::string, std::string> snapshotOf(const Tree& tree) {
  TempDir t;
  make(t.path(), tree);
  return filesOf(snapshot(t.path()));
}

// Runs f in a child that kills itself when the swap reaches the point; true
// when it died there.
bool cutOff(Point at, int step, const std::function<void()>& f) {
  // The observer is set after the fork and so exists in the child alone; the parent can run
  // Recover without being killed by it.
  pid_t pid = ::fork();
  if (pid == 0) {
    setObserver([at, step](Point p, int k) {
      // SIGKILL can't be caught, so no destructor or cleanup code runs, much as in a real crash.
      // The kernel still closes the descriptors, which frees the folder lock.
      if (p == at && k == step) ::raise(SIGKILL);
    });
    f();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // False when f ran to its end without reaching the point, as the child then exits with 0. Tests
  // assert true, so a cut that no longer exists is noticed.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// The step counts for Step and Op; the other points carry 0, which the observer must report too
// for the cut to match.
struct Cut {
  Point at;
  int step;
  std::string name() const {
    switch (at) {
      case Point::JournalWriting: return "while the journal is written";
      case Point::Journaled: return "with the journal in place";
      case Point::Step: return base::Sprintf("after step %d", step);
      case Point::Committed: return "right after the commit";
      case Point::Op: return base::Sprintf("before file system call %d", step);
    }
    return "";
  }
};

// The file system calls f makes through the swap's observer.
int opsOf(const std::function<void()>& f) {
  int n = 0;
  setObserver([&n](Point p, int k) {
    // Takes the highest call number seen, not the count of reports.
    if (p == Point::Op) n = std::max(n, k);
  });
  f();
  // The observer refers to the local n, so it must be gone before this function returns.
  setObserver(nullptr);
  return n;
}

// After every step, and just before every link, rename, unlink and mkdir.
std::vector<Cut> cuts(int steps, int ops) {
  // The list covers the two journal points, the steps, the calls and the commit: 12 steps and 13
  // calls make 2 + 12 + 13 + 1 = 28 cuts.
  std::vector<Cut> out = {{Point::JournalWriting, 0}, {Point::Journaled, 0}};
  for (int k = 1; k <= steps; k++) out.push_back({Point::Step, k});
  for (int k = 1; k <= ops; k++) out.push_back({Point::Op, k});
  out.push_back({Point::Committed, 0});
  return out;
}

// What a start needs stands at its path, of one release or the other.
void startable(const std::string& root, const std::string& when) {
  // A mix of releases passes here, such as a 1.5 launcher with a 1.4 program: between two steps of
  // a swap that is expected, and what matters is that no file is absent or partly written.
  for (const char* name : {"bin/vantrel", "lib/vantrel/vantrel", "lib/vantrel/libSDL3.so.0"}) {
    std::string f = read(root + "/" + name);
    EXPECT_TRUE(f == kOld.at(name).data || f == kNew.at(name).data) << when << ": " << name << " is " << f;
  }
}

// Hidden names left under root but the given ones.
std::vector<std::string> leftovers(const std::string& root, const std::set<std::string>& allowed) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(root)) {
    std::string n = e.path().filename().string();
    // Looks at the top level alone. Download work names are passed over; they have their own test.
    if (n.starts_with('.') && !allowed.contains(n) && !n.starts_with(".download-")) out.push_back(n);
  }
  return out;
}

TEST(Crash, AnInstallCutOffAnywhereIsRolledBackOrDone) {
  ::umask(022);
  {
    TempDir t;
    make(t.path(), kOld);
    make(t / ".new", kNew);
    auto steps = planTree(t.path(), installSwap);
    ASSERT_TRUE(steps);
    // Fixes the number of journal steps that the loop below cuts at. If the trees change, this
    // fails first and prints the journal, rather than leaving late steps untried.
    ASSERT_EQ(steps->size(), 12u) << journal(*steps);
  }
  int ops = 0;
  {
    TempDir t;
    make(t.path(), kOld);
    make(t / ".new", kNew);
    // An error converts to true, so ASSERT_FALSE around a call means that the call succeeded. This
    // run goes to its end and gives the number of calls to cut at.
    ops = opsOf([&] { ASSERT_FALSE(swapFiles(t.path(), installSwap, "tarball")); });
    // A floor on the count: if the observer stopped reporting calls, the loop would quietly lose
    // those cuts.
    ASSERT_GE(ops, 13);
  }
  for (const Cut& c : cuts(12, ops)) {
    TempDir t;
    make(t.path(), kOld);
    make(t / ".new", kNew);
    auto before = snapshot(t.path());
    ASSERT_TRUE(cutOff(c.at, c.step, [&] { (void)swapFiles(t.path(), installSwap, "tarball"); })) << c.name();
    // Checked before the recovery, as the user may start the program in just this state.
    startable(t.path(), c.name());
    Copy copy{"tarball", t.path()};
    base::Error err = Recover(copy);
    ASSERT_FALSE(err) << c.name() << ": " << err.Text();
    auto recovered = snapshot(t.path(), false);
    // Recovery may itself be repeated, so a second run must succeed and find nothing more to do.
    ASSERT_FALSE(Recover(copy));
    EXPECT_EQ(snapshot(t.path(), false), recovered) << c.name() << ": a second recovery changes nothing";
    // The commit is the dividing line: after it the new release stays and the old one is kept; at
    // the other cut points the old tree must come back.
    if (c.at == Point::Committed) {
      EXPECT_EQ(filesOf(snapshot(t.path())), snapshotOf(kNew)) << c.name();
      EXPECT_EQ(filesOf(snapshot(t / ".previous")), snapshotOf(kOld)) << c.name();
      // An empty error from Kept means that a whole earlier release is there.
      EXPECT_FALSE(Kept(copy)) << c.name();
      continue;
    }
    EXPECT_EQ(snapshot(t.path()), before) << c.name();
    // Cut off before its journal existed, an install leaves its unpacked
    // release and a fresh outgoing folder for the next one to replace.
    std::set<std::string> left;
    if (c.at == Point::JournalWriting) left = {".new", ".previous"};
    EXPECT_EQ(leftovers(t.path(), left), std::vector<std::string>{}) << c.name();
  }
}

TEST(Crash, AnUndoCutOffAnywhereIsRolledBackOrDone) {
  ::umask(022);
  // The starting state comes from a real install, so .previous is laid out as the swap leaves it.
  // An ASSERT inside this lambda ends just the lambda, not the test.
  auto installed = [](const TempDir& t) {
    make(t.path(), kOld);
    make(t / ".new", kNew);
    ASSERT_FALSE(swapFiles(t.path(), installSwap, "tarball"));
  };
  size_t n = 0;
  int ops = 0;
  {
    TempDir t;
    installed(t);
    auto steps = planTree(t.path(), undoSwap);
    ASSERT_TRUE(steps);
    n = steps->size();
    ASSERT_EQ(n, 12u) << journal(*steps);
    // Counts through Undo and not swapFiles, since the loop cuts Undo too and the call numbers
    // must agree.
    ops = opsOf([&] { ASSERT_FALSE(Undo(Copy{"tarball", t.path()})); });
    ASSERT_GE(ops, 13);
  }
  for (const Cut& c : cuts(static_cast<int>(n), ops)) {
    TempDir t;
    installed(t);
    auto before = snapshot(t.path());
    // An undo moves files out of the kept release, so a rollback has to restore that side as well;
    // this is what it is compared with.
    auto kept = snapshot(t / ".previous");
    Copy copy{"tarball", t.path()};
    ASSERT_TRUE(cutOff(c.at, c.step, [&] { (void)Undo(copy); })) << c.name();
    startable(t.path(), c.name());
    base::Error err = Recover(copy);
    ASSERT_FALSE(err) << c.name() << ": " << err.Text();
    // Once committed, the undo stands and recovery just clears away the release that was undone.
    if (c.at == Point::Committed) {
      EXPECT_EQ(filesOf(snapshot(t.path())), snapshotOf(kOld)) << c.name();
      EXPECT_FALSE(there(t / ".undone")) << c.name();
      continue;
    }
    EXPECT_EQ(snapshot(t.path()), before) << c.name();
    EXPECT_EQ(snapshot(t / ".previous"), kept) << c.name();
    EXPECT_EQ(leftovers(t.path(), {".previous"}), std::vector<std::string>{}) << c.name();
    // After a rollback the earlier release is still whole, so the user can try the undo again.
    EXPECT_FALSE(Kept(copy)) << c.name();
  }
}

// A program folder's swap: files by second links, folders exchanged; no
// top-level name is ever missing.
TEST(Crash, AProgramFolderCutOffAnywhereKeepsEveryName) {
  ::umask(022);
  // settings.ini stands for a user's own file: the new release doesn't have it, and an install
  // must leave it in place. The licenses folders hold different files, which shows which of the
  // two folders is in place.
  const Tree old = {{"vantrel.exe", {"exe 1.4", 0755}}, {"SDL3.dll", {"dll 1.4", 0644}},
                    {"licenses/a.txt", {"a", 0644}}, {"settings.ini", {"mine", 0644}}};
  const Tree fresh = {{"vantrel.exe", {"exe 1.5", 0755}}, {"SDL3.dll", {"dll 1.5", 0644}},
                      {"licenses/b.txt", {"b", 0644}}};
  // Both directions use the same body: for an undo the fresh tree is in place and the old one is
  // kept.
  for (bool undo : {false, true}) {
    auto ready = [&](const std::string& root) {
      make(root, undo ? fresh : old);
      make(root + (undo ? "/.previous" : "/.new"), undo ? old : fresh);
    };
    auto swap = [&](const std::string& root) {
      if (undo) {
        make(root, {{"settings.ini", {"mine", 0644}}});
        (void)Undo(Copy{"zip", root});
      } else {
        (void)swapFiles(root, installSwap, "zip");
      }
    };
    int ops = 0;
    {
      TempDir t;
      ready(t.path());
      ops = opsOf([&] { swap(t.path()); });
      // An install gives the fresh files plus the user's settings.ini; an undo gives exactly the
      // old tree.
      EXPECT_EQ(filesOf(snapshot(t.path())), snapshotOf(undo ? old : Tree{{"vantrel.exe", {"exe 1.5", 0755}},
                                                                          {"SDL3.dll", {"dll 1.5", 0644}},
                                                                          {"licenses/b.txt", {"b", 0644}},
                                                                          {"settings.ini", {"mine", 0644}}}));
      EXPECT_EQ(snapshot(t.path(), false).count("licenses/.vantrel-incoming"), 0u) << "the mark goes at the commit";
    }
    ASSERT_GE(ops, 7);
    // No Step cuts are asked for here, hence 0; the calls and the journal points are what gets
    // cut.
    for (const Cut& c : cuts(0, ops)) {
      std::string when = (undo ? "undo " : "install ") + c.name();
      TempDir t;
      ready(t.path());
      // The swap lambda writes this file again in the child. Writing it here first puts it into
      // the snapshot, so the comparison after the rollback isn't upset by it.
      if (undo) make(t.path(), {{"settings.ini", {"mine", 0644}}});
      auto before = snapshot(t.path());
      ASSERT_TRUE(cutOff(c.at, c.step, [&] { swap(t.path()); })) << when;
      // These names are in both releases, so a missing one would be a gap made by the swap itself.
      for (const char* name : {"vantrel.exe", "SDL3.dll", "licenses"})
        EXPECT_TRUE(there(t / name)) << when << ": " << name;
      ASSERT_FALSE(Recover(Copy{"zip", t.path()})) << when;
      // A committed swap isn't rolled back, so the comparisons with the state before don't apply.
      if (c.at == Point::Committed) continue;
      EXPECT_EQ(snapshot(t.path()), before) << when;
      EXPECT_FALSE(there(t / "licenses/.vantrel-incoming")) << when;
      if (undo) {
        // The program and the licenses folder must both be from 1.5 again, with a.txt back on the
        // kept side; a folder left exchanged would show here.
        EXPECT_EQ(read(t / "vantrel.exe"), "exe 1.5") << when;
        EXPECT_EQ(read(t / "licenses/b.txt"), "b") << when;
        EXPECT_EQ(read(t / ".previous/licenses/a.txt"), "a") << when << ": the kept release stays";
        EXPECT_FALSE(there(t / ".previous/licenses/.vantrel-incoming")) << when;
      } else {
        std::set<std::string> left;
        // Before the journal is in place recovery has no record to act on, so the unpacked release
        // and the outgoing folder may stay.
        if (c.at == Point::JournalWriting) left = {".new", ".previous"};
        EXPECT_EQ(leftovers(t.path(), left), std::vector<std::string>{}) << when;
      }
    }
  }
}

TEST(Recover, BothJournalsAndDamage) {
  TempDir t;
  make(t.path(), kOld);
  make(t / ".new", kNew);
  auto before = snapshot(t.path());
  ASSERT_TRUE(cutOff(Point::Step, 3, [&] { (void)swapFiles(t.path(), installSwap, "tarball"); }));
  // An undo journal is added to the cut install, naming files that aren't in either tree. Recovery
  // must handle both journals and pass over steps that have nothing to move.
  put(t / ".undo", "in share/never\nout bin/missing\n");
  Copy copy{"tarball", t.path()};
  ASSERT_FALSE(Recover(copy));
  EXPECT_EQ(snapshot(t.path(), false), before);

  // A damaged journal is not acted on, and no undo starts after it.
  ASSERT_TRUE(cutOff(Point::Step, 3, [&] {
    // The recovery above cleared away the unpacked release, so it is made again for the second
    // cut.
    make(t / ".new", kNew);
    (void)swapFiles(t.path(), installSwap, "tarball");
  }));
  // The first line is well formed and the second isn't a known step. The journal is refused as a
  // whole, and the good line isn't carried out either.
  put(t / ".update", "out lib/vantrel/libSDL3.so.0\nmove x\n", 0600);
  auto cut = snapshot(t.path(), false);
  EXPECT_EQ(Recover(copy).Text(), "the update journal is damaged");
  EXPECT_EQ(Undo(copy).Text(), "the update journal is damaged");
  // Neither the refused recovery nor the refused undo may have moved a file.
  EXPECT_EQ(snapshot(t.path(), false), cut);
  // 65537 bytes is one more than 64 KiB; such a journal is refused for its size, with another
  // message than a damaged one.
  put(t / ".update", std::string(65537, 'x'), 0600);
  EXPECT_EQ(Recover(copy).Text(), "the release is too large");
}

// A tarball release saved in folder as Download saves one.
Offer saveTarball(const std::string& folder, const std::vector<Entry>& entries) {
  const std::string file = "vantrel-1.5.0-linux-x86_64.tar.gz";
  std::filesystem::create_directories(folder);
  archiveOf("tar", folder + "/" + file, entries);
  // The package entry is made from the archive's bytes as written, so the signed release file and
  // the saved archive agree, as Install requires.
  auto pkg = packageOf("tarball", file, read(folder + "/" + file));
  put(folder + "/vantrel-1.5.0.release", signedRelease(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}})));
  return offerOf("linux/amd64", pkg);
}

std::vector<Entry> entriesOf(const Tree& tree) {
  const std::string top = "vantrel-1.5.0-linux-x86_64";
  std::vector<Entry> out = {{.name = top, .type = "dir", .mode = 0755}};
  // Names are put under the single top folder that the archive opens with: "bin/vantrel" becomes
  // "vantrel-1.5.0-linux-x86_64/bin/vantrel".
  for (const auto& [name, f] : tree) out.push_back({.name = top + "/" + name, .data = f.data, .mode = f.mode});
  return out;
}

TEST(Install, RefusalsLeaveTheTreeAsItWas) {
  ::umask(022);
  TempDir t;
  std::string root = t / "root";
  make(root, kOld);
  // An older kept release is there from the start, so a refused install that had already cleared
  // it would show in the snapshot.
  make(root + "/.previous", {{"bin/vantrel", {"launcher 1.3", 0755}}});
  Copy copy{"tarball", root};
  auto before = snapshot(root, false);

  // A package without the graphics library fails its dry run.
  Tree broken = kNew;
  // The archive itself is well made and signed; just its layout is wrong, so the refusal comes
  // from the walk over the package and not from a failed signature.
  broken.erase("lib/vantrel/libSDL3.so.0");
  Offer offer = saveTarball(t / "dl", entriesOf(broken));
  EXPECT_EQ(Install(t / "dl", copy, offer, trust()).Text(),
            "the package isn't laid out as a release: no lib/vantrel/libSDL3.so.0");
  EXPECT_EQ(snapshot(root, false), before);

  // An offer of another kind than the copy's.
  offer = saveTarball(t / "dl", entriesOf(kNew));
  put(t / "f.AppImage", "image", 0755);
  // The saved files are good, but a tarball can't go over an AppImage: the kinds differ, and the
  // image must be neither changed nor joined by a .new file.
  EXPECT_TRUE(base::Is(Install(t / "dl", Copy{"appimage", t / "f.AppImage"}, offer, trust()), ErrNotOffered));
  EXPECT_EQ(read(t / "f.AppImage"), "image");
  EXPECT_FALSE(there(t / "f.AppImage.new"));
  EXPECT_TRUE(base::Is(Install(t / "nothing", copy, offer, trust()), ErrNotOffered)) << "nothing saved";

  // A bin folder that takes no new file: refused before unpacking.
  ASSERT_EQ(base::Output({"chattr", "+i", root + "/bin"}, 4096, std::chrono::seconds(10))->Status, 0);
  base::Error err = Install(t / "dl", copy, offer, trust());
  // The flag is cleared before the result is checked, so a failed check can't leave a folder that
  // the clean-up is unable to remove.
  ASSERT_EQ(base::Output({"chattr", "-i", root + "/bin"}, 4096, std::chrono::seconds(10))->Status, 0);
  EXPECT_EQ(err.Text(), "its folder can't be written");
  EXPECT_EQ(snapshot(root, false), before);

  // Installed: the replaced release is the one kept; undone: none is.
  err = Install(t / "dl", copy, offer, trust());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(filesOf(snapshot(root)), snapshotOf(kNew));
  // The release kept is now 1.4, the one just replaced; the 1.3 that was there is gone.
  EXPECT_EQ(filesOf(snapshot(root + "/.previous")), snapshotOf(kOld));
  EXPECT_EQ(leftovers(root, {".previous"}), std::vector<std::string>{});
  EXPECT_FALSE(Kept(copy));
  ASSERT_FALSE(Undo(copy));
  EXPECT_EQ(filesOf(snapshot(root)), snapshotOf(kOld));
  EXPECT_EQ(leftovers(root, {}), std::vector<std::string>{});
  EXPECT_EQ(Kept(copy).Text(), "no earlier release is kept");
  // Nothing is left to go back to, and a second undo says so rather than reporting a success.
  EXPECT_EQ(Undo(copy).Text(), "no earlier release is kept");
  // A kept folder without bin/vantrel exists but can't be started, which is a different answer
  // from there being none.
  std::filesystem::create_directories(root + "/.previous/lib");
  EXPECT_EQ(Kept(copy).Text(), "the release kept isn't whole");
}

TEST(Install, AnAppImageBesideItself) {
  TempDir t;
  ::umask(077);
  std::string image = t / "Vantrel.AppImage";
  put(image, "image 1.4", 0755);
  // A leftover with other contents and a narrow mode: were it reused rather than removed first,
  // its mode or bytes could show in the result.
  put(image + ".new", "left over", 0600);
  const std::string file = "vantrel-1.5.0-x86_64.AppImage";
  // The saved package isn't executable, so the 0755 checked below must come from the install and
  // not from the source file.
  put(t / ("dl/" + file), "image 1.5", 0600);
  auto pkg = packageOf("appimage", file, "image 1.5");
  put(t / "dl/vantrel-1.5.0.release", signedRelease(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}})));
  Copy copy{"appimage", image};
  ASSERT_FALSE(Install(t / "dl", copy, offerOf("linux/amd64", pkg), trust()));
  ::umask(022);
  auto snap = snapshot(t.path());
  EXPECT_EQ(snap["Vantrel.AppImage"], "f 755 image 1.5") << "0755 whatever the creation mask";
  EXPECT_EQ(snap["Vantrel.AppImage.previous"], "f 755 image 1.4");
  EXPECT_FALSE(there(image + ".new")) << "the leftover was replaced";
  EXPECT_FALSE(Kept(copy));

  // The new file was never renamed into place, so recovery drops it and the committed 1.5 stays.
  put(image + ".new", "left over");
  ASSERT_FALSE(Recover(copy));
  EXPECT_FALSE(there(image + ".new")) << "a new file never renamed over the AppImage goes";
  EXPECT_EQ(read(image), "image 1.5");
  EXPECT_FALSE(Kept(copy));

  ASSERT_FALSE(Undo(copy));
  EXPECT_EQ(read(image), "image 1.4");
  EXPECT_FALSE(there(image + ".previous"));
  EXPECT_FALSE(there(image + ".undone"));
  EXPECT_EQ(Kept(copy).Text(), "no earlier release is kept");

  // Cut off between two renames: the file comes back from its kept name.
  std::filesystem::rename(image, image + ".previous");
  ASSERT_FALSE(Recover(copy));
  EXPECT_EQ(read(image), "image 1.4");
}

TEST(Recover, AnAppImageReplaceCutOff) {
  TempDir t;
  std::string image = t / "Vantrel.AppImage";
  Copy copy{"appimage", image};
  // Cut off between its second link and the rename of the new file over it:
  // F and F.previous are one file, F.new is whole.
  put(image, "image 1.4", 0755);
  // This is the state replace is in after keepAs and before its rename.
  ASSERT_EQ(::link(image.c_str(), (image + ".previous").c_str()), 0);
  put(image + ".new", "image 1.5", 0755);
  EXPECT_TRUE(Unfinished(copy));
  EXPECT_EQ(Kept(copy).Text(), "no earlier release is kept") << "the running file is no kept release";
  ASSERT_FALSE(Recover(copy));
  EXPECT_EQ(read(image), "image 1.4");
  EXPECT_FALSE(there(image + ".previous"));
  EXPECT_FALSE(there(image + ".new"));
  EXPECT_FALSE(Unfinished(copy));
  // Recovery has removed the second link, so there is no earlier release; undoing to it would have
  // put the same file back.
  EXPECT_EQ(Undo(copy).Text(), "no earlier release is kept") << "never a success that changes nothing";

  // An undo cut off after its second link: the undo did not happen.
  put(image + ".previous", "image 1.3", 0755);
  // Here .undone is the second link while .previous is a different file, so just .undone may go
  // and 1.3 must stay kept.
  ASSERT_EQ(::link(image.c_str(), (image + ".undone").c_str()), 0);
  ASSERT_FALSE(Recover(copy));
  EXPECT_EQ(read(image), "image 1.4");
  EXPECT_EQ(read(image + ".previous"), "image 1.3");
  EXPECT_FALSE(there(image + ".undone"));
  EXPECT_FALSE(Kept(copy));
}

// A swap under way in another process is no swap cut off.
TEST(Recover, LeavesASwapAnotherProcessHolds) {
  TempDir t;
  make(t.path(), kOld);
  make(t / ".new", kNew);
  ASSERT_TRUE(cutOff(Point::Step, 3, [&] { (void)swapFiles(t.path(), installSwap, "tarball"); }));
  auto cut = snapshot(t.path(), false);
  // flock belongs to the open folder and not to the process, so this separate open conflicts with
  // the one Recover makes, just as another process would.
  int fd = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Copy copy{"tarball", t.path()};
  EXPECT_TRUE(base::Is(Recover(copy), ErrBusy));
  EXPECT_TRUE(base::Is(Undo(copy), ErrBusy));
  // A refused call must leave the half-done swap exactly as it is, since its holder may still be
  // working on it.
  EXPECT_EQ(snapshot(t.path(), false), cut);
  ::close(fd);
  // With the lock released the same state counts as cut off, and recovery takes it up.
  ASSERT_FALSE(Recover(copy));
  EXPECT_FALSE(there(t / ".update"));
}

TEST(Recover, WorkFilesACrashLeftGo) {
  TempDir t;
  std::string root = t / "root";
  make(root, kOld);
  // Write probes are cleared in the root and in the release's own folders, download files in the
  // root alone.
  const std::vector<std::string> work = {".vantrel-write-123", ".download-456", "bin/.vantrel-write-7",
                                         "lib/vantrel/.vantrel-write-89"};
  for (const std::string& w : work) put(root + "/" + w, "", 0600);
  put(root + "/.download-notes", "mine");
  // The name would match in the root but lies in bin, so it must stay.
  put(root + "/bin/.download-1", "not a root work file");
  Copy copy{"tarball", root};
  ASSERT_FALSE(Recover(copy));
  for (const std::string& w : work) EXPECT_FALSE(there(root + "/" + w)) << w;
  EXPECT_EQ(read(root + "/.download-notes"), "mine") << "only numbered work names";
  EXPECT_TRUE(there(root + "/bin/.download-1"));

  // An install removes them too, before it probes the folders.
  put(root + "/.download-99", "", 0600);
  put(t / "Vantrel.AppImage", "image", 0755);
  put(t / ".vantrel-write-5", "", 0600);
  Offer offer = saveTarball(t / "dl", entriesOf(kNew));
  ASSERT_FALSE(Install(t / "dl", copy, offer, trust()));
  EXPECT_FALSE(there(root + "/.download-99"));
  // An AppImage has no tree of its own; its work files lie in the folder that holds it.
  ASSERT_FALSE(Recover(Copy{"appimage", t / "Vantrel.AppImage"}));
  EXPECT_FALSE(there(t / ".vantrel-write-5"));
}

TEST(Locate, ATreeWithAJournalIsFoundWhateverItLacks) {
  TempDir t;
  std::string root = t / "root";
  make(root, kOld);
  // Without the library the tree no longer looks like a release, and Locate finds nothing.
  std::filesystem::remove(root + "/lib/vantrel/libSDL3.so.0");
  auto none = [](std::string_view) { return std::string(); };
  EXPECT_FALSE(Locate("linux", root + "/bin/vantrel", none));
  // A swap cut off may have moved that library out. The journal is enough to recognise the tree;
  // otherwise the copy that needs recovery couldn't be found for it.
  put(root + "/.update", "out lib/vantrel/libSDL3.so.0\n", 0600);
  EXPECT_EQ(Locate("linux", root + "/bin/vantrel", none), (Copy{"tarball", root}));
}

TEST(Install, AProgramFolderByTopLevelNames) {
  ::umask(022);
  TempDir t;
  std::string root = t / "Vantrel";
  // The user's settings.ini lies among the program's files and isn't in the package below.
  const Tree old = {{"vantrel.exe", {"exe 1.4", 0755}}, {"SDL3.dll", {"dll 1.4", 0644}},
                    {"licenses/a.txt", {"a", 0644}}, {"settings.ini", {"mine", 0644}}};
  make(root, old);
  const std::string top = "vantrel-1.5.0-windows-x86_64", file = top + ".zip";
  std::filesystem::create_directories(t / "dl");
  archiveOf("zip", t / ("dl/" + file),
            {{.name = top, .type = "dir"},
             {.name = top + "/vantrel.exe", .data = "exe 1.5", .mode = 0755},
             {.name = top + "/SDL3.dll", .data = "dll 1.5"},
             {.name = top + "/licenses/b.txt", .data = "b"}});
  auto pkg = packageOf("zip", file, read(t / ("dl/" + file)));
  put(t / "dl/vantrel-1.5.0.release", signedRelease(releaseBody("1.5.0", "2026-12-01", {{"windows/amd64", pkg}})));
  Copy copy{"zip", root};
  base::Error err = Install(t / "dl", copy, offerOf("windows/amd64", pkg), trust());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(filesOf(snapshot(root)), snapshotOf({{"vantrel.exe", {"exe 1.5", 0755}},
                                                 {"SDL3.dll", {"dll 1.5", 0644}},
                                                 {"licenses/b.txt", {"b", 0644}},
                                                 {"settings.ini", {"mine", 0644}}}));
  // The old licenses folder went to the kept side as one piece: a.txt is there and isn't mixed in
  // with b.txt.
  EXPECT_EQ(read(root + "/.previous/licenses/a.txt"), "a") << "licenses moved whole";
  ASSERT_FALSE(Undo(copy));
  // The undo brings back the old files, with settings.ini as it was throughout.
  EXPECT_EQ(filesOf(snapshot(root)), snapshotOf(old));
  EXPECT_EQ(leftovers(root, {}), std::vector<std::string>{});
}

TEST(Undo, AReleaseKeptBesideTheRoot) {
  ::umask(022);
  TempDir t;
  std::string root = t / "vantrel";
  make(root, kNew);
  // The earlier release is a sibling of the root with no .previous inside, so Undo exchanges the
  // two trees and needs no journal.
  make(root + ".previous", kOld);
  Copy copy{"tarball", root};
  EXPECT_EQ(copy.Previous(), root + ".previous");
  EXPECT_FALSE(Kept(copy));
  ASSERT_FALSE(Undo(copy));
  EXPECT_EQ(filesOf(snapshot(root)), snapshotOf(kOld));
  // After the exchange the undone release carries this name, and it must be gone; otherwise a
  // later undo would offer 1.5 as the earlier release.
  EXPECT_FALSE(there(root + ".previous"));
  EXPECT_FALSE(there(root + ".undone"));
}

TEST(EndToEnd, DownloadInstallUndoOverTheIndex) {
  ::umask(022);
  TempDir t;
  Index index(t.path());
  const std::string launcher = read(LAUNCHER_BIN), sdl = read(STANDIN_LIB);
  // An empty or tiny read would let the comparisons below pass without a real binary having been
  // moved.
  ASSERT_GT(launcher.size(), 1000u);
  ASSERT_GT(sdl.size(), 1000u);
  std::string root = t / "vantrel";
  make(root, {{"bin/vantrel", {launcher, 0755}},
              {"lib/vantrel/vantrel", {"program 1.4.0", 0755}},
              {"lib/vantrel/libSDL3.so.0", {sdl, 0644}}});
  // Given the program's path and not the launcher's, Locate must still arrive at the root of the
  // tree.
  auto copy = Locate("linux", root + "/lib/vantrel/vantrel", [](std::string_view) { return std::string(); });
  ASSERT_TRUE(copy);
  ASSERT_EQ(*copy, (Copy{"tarball", root}));
  auto oldTree = snapshot(root);

  // The makers' release: a tarball and its signed release file on the index.
  const Tree release = {{"bin/vantrel", {launcher, 0755}},
                        {"lib/vantrel/vantrel", {"program 1.5.0", 0755}},
                        {"lib/vantrel/libSDL3.so.0", {sdl, 0644}},
                        {"share/doc/vantrel/NEWS", {"what changed", 0644}}};
  const std::string file = "vantrel-1.5.0-linux-x86_64.tar.gz";
  archiveOf("tar", t / file, entriesOf(release));
  // The package entry is taken from the same bytes that the index serves, so the download can be
  // checked against it.
  auto pkg = packageOf("tarball", file, read(t / file));
  index.serve("1.5.0", file, read(t / file));
  index.serve("1.5.0", "vantrel-1.5.0.release",
              signedRelease(releaseBody("1.5.0", "2026-12-01", {{"linux/amd64", pkg}})));
  auto offer = OfferFor(copy->Kind, revocation::App{"linux/amd64", "1.5.0", kBuilt, {pkg}});
  ASSERT_TRUE(offer);

  std::string downloads = t / "cache/downloads";
  // The downloads folder lies outside the installation; Install gets the same folder, offer and
  // trust, and checks what was saved again.
  auto files = Download(base::Background(), index.fetch(), index.url(), downloads, *offer, trust());
  ASSERT_TRUE(files) << files.error().Text();
  base::Error err = Install(downloads, *copy, *offer, trust());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read(root + "/bin/vantrel"), launcher);
  EXPECT_EQ(read(root + "/lib/vantrel/vantrel"), "program 1.5.0");
  EXPECT_EQ(read(root + "/share/doc/vantrel/NEWS"), "what changed");
  // The kept tree is the whole old release, not just the files that changed.
  EXPECT_EQ(snapshot(root + "/.previous"), oldTree);
  EXPECT_FALSE(there(root + "/.new"));
  EXPECT_EQ(leftovers(root, {".previous"}), std::vector<std::string>{});

  ASSERT_FALSE(Undo(*copy));
  // The round trip ends where it began, with the added NEWS file gone too.
  EXPECT_EQ(snapshot(root, false), oldTree);
}

}  // namespace
}  // namespace vantrel::selfupdate
