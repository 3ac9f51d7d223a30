// Swap plans of real trees, the journal's text and its damage, rollbacks and
// a swap that fails part way.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "base/strconv.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/testtree.h"

namespace vantrel::selfupdate {
namespace {

using namespace testing;

// The content is "old " plus the name, so the same name put under the root and under .new gives
// identical bytes. Names starting with "bin/" get 0755, other names 0644.
void files(const std::string& root, const std::vector<std::string>& names) {
  for (const std::string& n : names) put(root + "/" + n, "old " + n, n.starts_with("bin/") ? 0755 : 0644);
}

// Any kind other than "tarball" is planned with planMoves. A plan that fails is recorded as a
// failure and gives "", which is also the text of a plan without steps.
std::string planText(const std::string& root, const swapSet& set, std::string_view kind = "tarball") {
  auto steps = kind == "tarball" ? planTree(root, set) : planMoves(root, set);
  EXPECT_TRUE(steps) << steps.error().Text();
  return steps ? journal(*steps) : "";
}

TEST(Plan, Trees) {
  const std::vector<std::string> release = {"bin/vantrel", "lib/vantrel/vantrel", "lib/vantrel/libSDL3.so.0"};
  {
    TempDir t;
    files(t.path(), release);
    files(t / ".new", release);
    // Both trees hold the same bytes, yet three files give six steps: a file is moved even if its
    // content did not change. For one name "out" comes before "in", which frees the place for the
    // new file.
    EXPECT_EQ(planText(t.path(), installSwap),
              "out lib/vantrel/libSDL3.so.0\nin lib/vantrel/libSDL3.so.0\n"
              "out lib/vantrel/vantrel\nin lib/vantrel/vantrel\n"
              "out bin/vantrel\nin bin/vantrel\n")
        << "identical releases, the launcher last";
  }
  {
    TempDir t;
    files(t.path(), release);
    // With share already there, the plan needs a folder step for share/doc only.
    std::filesystem::create_directories(t / "share");
    files(t / ".new", release);
    files(t / ".new", {"share/doc/notes"});
    EXPECT_EQ(planText(t.path(), installSwap),
              "out lib/vantrel/libSDL3.so.0\nin lib/vantrel/libSDL3.so.0\n"
              "out lib/vantrel/vantrel\nin lib/vantrel/vantrel\n"
              "dir share/doc\nin share/doc/notes\n"
              "out bin/vantrel\nin bin/vantrel\n")
        << "a new share/doc";
  }
  {
    TempDir t;
    files(t.path(), release);
    // README is only in the installed tree and gets no step, while NOTES is on both sides and is
    // swapped. lib/.z shows that a hidden name in the release is skipped too.
    files(t.path(), {"bin/.hidden", "lib/.cache/x", "share/.y", "README", "NOTES"});
    files(t / ".new", release);
    files(t / ".new", {"lib/.z", "NOTES"});
    EXPECT_EQ(planText(t.path(), installSwap),
              "out NOTES\nin NOTES\n"
              "out lib/vantrel/libSDL3.so.0\nin lib/vantrel/libSDL3.so.0\n"
              "out lib/vantrel/vantrel\nin lib/vantrel/vantrel\n"
              "out bin/vantrel\nin bin/vantrel\n")
        << "hidden files stay; a root file moves only when the release has one";
  }
  {
    TempDir t;
    // other.txt has no counterpart in .new and stays. licenses moves as one name although the
    // files in it differ, and zz.dll, which sorts after vantrel.exe, still goes before it.
    files(t.path(), {"vantrel.exe", "SDL3.dll", "licenses/a", "other.txt", "zz.dll"});
    files(t / ".new", {"vantrel.exe", "SDL3.dll", "licenses/b", "extra.dll", "zz.dll"});
    EXPECT_EQ(planText(t.path(), installSwap, "zip"),
              "out SDL3.dll\nin SDL3.dll\nin extra.dll\nout licenses\nin licenses\n"
              "out zz.dll\nin zz.dll\nout vantrel.exe\nin vantrel.exe\n")
        << "a folder copy by top-level names, vantrel.exe last";
  }
}

TEST(Swap, ARemovedFileIsKeptAndItsFoldersGo) {
  TempDir t;
  const std::vector<std::string> release = {"bin/vantrel", "lib/vantrel/vantrel", "lib/vantrel/libSDL3.so.0"};
  files(t.path(), release);
  // The release has no share/old/x, so it is moved out with nothing to take its place.
  files(t.path(), {"share/old/x"});
  for (const std::string& n : release) put(t / (".new/" + n), "new " + n, 0755);
  ASSERT_FALSE(swapFiles(t.path(), installSwap, "tarball"));
  EXPECT_EQ(read(t / ".previous/share/old/x"), "old share/old/x");
  EXPECT_EQ(read(t / "lib/vantrel/vantrel"), "new lib/vantrel/vantrel");
  EXPECT_FALSE(there(t / "share")) << "emptied own folders are removed";
  EXPECT_FALSE(there(t / ".new"));
  EXPECT_FALSE(there(t / ".update"));
}

TEST(Swap, AFailureAtTheThirdStepRollsBack) {
  TempDir t;
  files(t.path(), {"bin/vantrel", "lib/vantrel/vantrel", "lib/vantrel/libSDL3.so.0"});
  // lib/a/x sorts before lib/vantrel, so a folder and a file are already in place when the failing
  // step comes and the rollback has something to undo.
  files(t / ".new", {"bin/vantrel", "lib/a/x", "lib/vantrel/vantrel", "lib/vantrel/libSDL3.so.0"});
  // The three lines are 10, 11 and 29 bytes long, 50 together.
  ASSERT_EQ(planText(t.path(), installSwap).substr(0, 50), "dir lib/a\nin lib/a/x\nout lib/vantrel/libSDL3.so.0\n");
  // Taken without hidden names, so .new is not in it. Comparing it later with a snapshot that
  // includes them also proves the work files are gone.
  auto before = snapshot(t.path());
  // Nothing can leave lib/vantrel: the third step fails.
  ASSERT_EQ(base::Output({"chattr", "+i", t / "lib/vantrel"}, 4096, std::chrono::seconds(10))->Status, 0);
  base::Error err = swapFiles(t.path(), installSwap, "tarball");
  // The flag has to go before the test ends: TempDir could not delete the files in an immutable
  // folder, and its destructor ignores the error.
  ASSERT_EQ(base::Output({"chattr", "-i", t / "lib/vantrel"}, 4096, std::chrono::seconds(10))->Status, 0);
  EXPECT_NE(err.Text().find("operation not permitted"), std::string::npos) << err.Text();
  EXPECT_EQ(snapshot(t.path()), before);
  EXPECT_EQ(snapshot(t.path(), false), before) << "no .new, .previous or journal left";
}

TEST(Swap, ANameTheJournalCannotHoldIsRefusedFirst) {
  TempDir t;
  // The journal holds one step a line, so a line feed within a name would split its step in two.
  files(t.path(), {"bin/vantrel", "lib/vantrel/libSDL3.so.0", "share/a\nb"});
  files(t / ".new", {"bin/vantrel", "lib/vantrel/libSDL3.so.0"});
  auto before = snapshot(t.path());
  base::Error err = swapFiles(t.path(), installSwap, "tarball");
  EXPECT_TRUE(base::Is(err, ErrUnjournalable));
  EXPECT_EQ(err.Text(), "a file name the update can't journal: \"share/a\\nb\"");
  // Hidden names are included here, so the refusal must also have removed .new.
  EXPECT_EQ(snapshot(t.path(), false), before);
}

TEST(Journal, DamageIsNeverActedOn) {
  TempDir t;
  struct Case {
    std::string text;
    bool damaged;
  };
  // An empty journal and a last line without its line feed are accepted; a blank line between
  // steps is damage.
  const Case cases[] = {
      {"", false},
      {"out a\nin a", false},
      {"dir share/doc\nin share/doc/a b\n", false},
      {"out ../x\n", true},
      {"in .a\n", true},
      {"in lib/.b\n", true},
      {"move x\n", true},
      {"out\n", true},
      {"out \n", true},
      {"out a\n\nin a\n", true},
      {"out /abs\n", true},
  };
  for (const Case& c : cases) {
    put(t / "j", c.text);
    auto steps = readJournal(t / "j");
    if (!c.damaged) {
      EXPECT_TRUE(steps) << base::Quote(c.text) << ": " << steps.error().Text();
      if (steps) {
        // Writing the parsed steps again gives the same text, with the last line feed added where
        // it was missing: "out a\nin a" comes back as "out a\nin a\n".
        EXPECT_EQ(journal(*steps), c.text.empty() || c.text.ends_with('\n') ? c.text : c.text + "\n");
      }
      continue;
    }
    ASSERT_FALSE(steps) << base::Quote(c.text);
    EXPECT_EQ(steps.error().Text(), "the update journal is damaged") << base::Quote(c.text);
  }
  // One byte over 64 KiB. Blank lines are damage as well, so the error text shows that the size is
  // checked first.
  put(t / "j", std::string(65537, '\n'));
  EXPECT_EQ(readJournal(t / "j").error().Text(), "the release is too large");
  // A missing journal is an error of its own kind, unlike an empty one, which reads as no steps.
  EXPECT_TRUE(base::IsNotExist(readJournal(t / "none").error()));
}

TEST(RollBack, NothingDoneAndTwice) {
  TempDir t;
  // share/doc is a file here and a folder in the new release, so one name changes its type.
  files(t.path(), {"bin/vantrel", "lib/vantrel/libSDL3.so.0", "share/doc"});
  files(t / ".new", {"bin/vantrel", "lib/vantrel/libSDL3.so.0", "share/doc/notes"});
  auto before = snapshot(t.path());
  // Planned while .new is still whole; the same steps serve all three rollbacks below.
  auto steps = planTree(t.path(), installSwap);
  ASSERT_TRUE(steps);
  // The steps were journalled but none was done: a file where a folder step
  // would make one is the running release's and stays.
  std::filesystem::create_directories(t / ".previous");
  ASSERT_FALSE(rollBack(t.path(), installSwap, *steps));
  EXPECT_EQ(snapshot(t.path(), false), before);

  // Half of them done, rolled back twice.
  files(t / ".new", {"bin/vantrel", "lib/vantrel/libSDL3.so.0", "share/doc/notes"});
  std::filesystem::create_directories(t / ".previous");
  // One step more than half, rounded down: 7 steps would give 7 / 2 + 1 = 4. make returns an
  // error, so false means the step was done.
  for (size_t i = 0; i < steps->size() / 2 + 1; i++) ASSERT_FALSE(make((*steps)[i], t.path(), installSwap));
  ASSERT_FALSE(rollBack(t.path(), installSwap, *steps));
  auto once = snapshot(t.path(), false);
  // Again, as after a rollback cut off while it removed .new: the running
  // files stay where they are.
  std::filesystem::create_directories(t / ".new/bin");
  std::filesystem::create_directories(t / ".new/lib/vantrel");
  base::Error rb = rollBack(t.path(), installSwap, *steps);
  ASSERT_FALSE(rb) << rb.Text();
  EXPECT_EQ(snapshot(t.path(), false), once);
  // Needed besides the comparison above, which would also hold if both rollbacks left the same
  // wrong tree.
  EXPECT_EQ(once, before);
}

TEST(RemoveEmpty, RefusesAFolderWithFiles) {
  TempDir t;
  std::filesystem::create_directories(t / ".previous/a/b");
  put(t / ".previous/a/c/file", "x");
  EXPECT_EQ(removeEmpty(t / ".previous").Text(), "the update left files in .previous");
  // The empty a/b survives because of the file in a/c: a refusal removes nothing, not even the
  // folders that could go.
  EXPECT_TRUE(there(t / ".previous/a/b"));
  std::filesystem::remove_all(t / ".previous/a/c");
  // Only nested empty folders are left now, and they go together with .previous itself.
  EXPECT_FALSE(removeEmpty(t / ".previous"));
  EXPECT_FALSE(there(t / ".previous"));
  EXPECT_FALSE(removeEmpty(t / ".previous")) << "a missing folder";
}

}  // namespace
}  // namespace vantrel::selfupdate
