// The bookmarks file on real files: reading, writing, refusing, refreshing,
// the lock between writers, and export and import.
#include "internal/nav/bookmarks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/timefmt.h"

namespace vantrel::nav {
namespace {

// Gives a test its own new directory, so tests share no files and may run side by side. The places
// file sits two levels below it, in directories that do not exist until put or a save makes them.
// This lets a test see both the missing file and the modes of newly made directories.
class BookmarksFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp wants a writable buffer ending in six X characters and overwrites them in place, so
    // tmpl holds the real directory name only after the call. TMPDIR takes precedence over /tmp
    // when it is set.
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/vt-bookmarks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/state/vantrel/places.yaml";
  }
  // Runs even when SetUp failed. dir is then still empty and rm gets an empty argument, which
  // removes nothing.
  void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

  // Replaces the whole file, making its parent directories first, because ofstream does not create
  // them. The temporary stream closes at the end of its statement, so the text is on disk before
  // the next read.
  static void put(const std::string& p, const std::string& text) {
    std::string d = p.substr(0, p.rfind('/'));
    (void)std::system(("mkdir -p '" + d + "'").c_str());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
  // keeps the bytes as they are for exact comparison.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky. A path that cannot be read by stat gives 0, so expecting 0600 or 0700 also proves that
  // the path exists.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The text of the first error reading a places file with these entries.
  std::string bad(const std::string& doc) {
    put(path, doc);
    auto [b, err] = OpenBookmarks(path);
    // Error texts start with the path and ": ", and the path differs on every run. Cutting
    // path.size() + 2 bytes leaves a text that can be compared with a constant. An empty result
    // means the file was read without error.
    return err ? err.Text().substr(path.size() + 2) : "";
  }

  std::string dir, path;
};

// The default of 15 minutes is what shows up as "span: 15m" in the exact file text expected below.
Place live(const char* lens, base::Duration span = 15 * base::Minute) {
  Place p;
  p.Lens = lens;
  p.Window = timewin::Live(span);
  return p;
}

model::EntityRef ref(const char* text) { return model::EntityRef(text); }

TEST_F(BookmarksFile, AMissingFileIsEmptyAndTheFirstSaveMakesItPrivate) {
  auto [b, err] = OpenBookmarks(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(b.All().empty());
  ASSERT_FALSE(b.Save("work", live("grid")));
  // Both missing levels must come out private, not just the innermost one, since the save creates
  // the two together.
  EXPECT_EQ(mode(dir + "/state/vantrel"), 0700u);
  EXPECT_EQ(mode(dir + "/state"), 0700u);
  EXPECT_EQ(mode(path), 0600u);
  // The whole text is compared, so this also pins what is left out: focus, filter, apart, flow and
  // anchors have no line while unset. The camera is written even at zero, and as 0.0 rather than
  // 0.
  EXPECT_EQ(read(path),
            "# Vantrel bookmarks, written by the app. Edits are kept; a bad edit stops saving until fixed.\n"
            "version: 2\n"
            "places:\n"
            "- name: work\n"
            "  lens: grid\n"
            "  camera:\n"
            "    x: 0.0\n"
            "    y: 0.0\n"
            "    log_zoom: 0.0\n"
            "  window:\n"
            "    live: true\n"
            "    span: 15m\n");
  // Deleting the last writes an empty flow list.
  ASSERT_FALSE(b.Delete("work"));
  // The file stays after the last delete, with an empty list in it. A removed file and an emptied
  // one therefore remain different things on disk.
  EXPECT_NE(read(path).find("places: []\n"), std::string::npos) << read(path);
}

TEST_F(BookmarksFile, EveryFieldWrittenReadsBackTheSame) {
  Place p;
  p.Lens = "flow";
  // These numbers fail if the writer rounds. nextafter(1.0, 2.0) is 1 + 2^-52, about
  // 1.0000000000000002, and with fewer than 17 significant digits it would read back as 1.
  p.Camera = {{0.1, -1e300}, std::nextafter(1.0, 2.0)};
  p.Focus = ref("demo/host/web-1");
  // 1700000000 seconds is 2023-11-14T22:13:20Z, and the remaining 123456789 nanoseconds must
  // survive as the fraction checked at the end of the test.
  p.Window = timewin::Window{timewin::Time(std::chrono::nanoseconds(1700000000123456789)), 2 * base::Hour, false};
  // The inner quotes and the colon mean something in YAML, so this filter comes back unchanged
  // only if the writer quotes it properly.
  p.Filter = "status:warn name~\"a b\"";
  p.Apart = true;
  p.Flow = "this-machine/bytes";
  p.Anchors[0] = {ref("demo/host/web-2"), {3.25, -0.5}};
  // What the file does not carry stays in memory only.
  Place extra = p;
  extra.Root = ref("demo/host/web-3");
  extra.Other = ref("demo/host/web-4");
  extra.Ago = base::Hour;
  extra.Swapped = true;
  {
    auto [b, err] = OpenBookmarks(path);
    ASSERT_FALSE(b.Save("db-07/prod:α", extra));
    // Right after the save the list still holds the full place, Root, Other, Ago and Swapped
    // included. Only a new read from disk loses them.
    EXPECT_EQ(b.Get("db-07/prod:α").first, extra);
  }
  auto [b, err] = OpenBookmarks(path);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(b.All().size(), 1u);
  // Compared with p, not extra: the four fields set only in extra must come back at their zero
  // values, and everything set in p must be exact.
  EXPECT_EQ(b.All()[0].Place, p);
  EXPECT_NE(read(path).find("end: 2023-11-14T22:13:20.123456789Z\n"), std::string::npos) << read(path);
}

TEST_F(BookmarksFile, EachBadEntryNamesItsLineAndItsFault) {
  const std::string head = "# hand-written\nversion: 2\nplaces:\n  - name: ok\n    lens: grid\n    window: {live: true, span: 1h}\n";
  const std::string win = "    window: {live: true, span: 1h}\n";
  auto second = [&](const std::string& body) { return head + "  - name: two\n" + body; };
  struct {
    std::string doc, want;
  } cases[] = {
      {second("    window: {live: true, span: 1h}\n"), "line 7: a bookmark needs a lens"},
      {second("    lens: grid\n    focus: nope\n" + win), "line 7: focus: invalid entity ref"},
      {second("    lens: grid\n    anchors: [{ref: a/host/1}, {ref: a/host/2}, {ref: a/host/3}, {ref: a/host/4}]\n" + win),
       "line 7: a bookmark has at most 3 anchors"},
      {second("    lens: grid\n    anchors: [{x: 1}]\n" + win), "line 7: anchor: invalid entity ref"},
      {second("    lens: grid\n    window: {live: true, span: 5x}\n"), "line 7: window span: "},
      {second("    lens: grid\n    window: {span: 1h}\n"), "line 7: a window is live or has an end"},
      {second("    lens: grid\n    filter: \"status:\"\n" + win), "line 7: filter: "},
      {second("    lens: grid\n    flow: bytes\n" + win), "line 7: flow \"bytes\": want source/unit, as this-machine/bytes"},
      {second("    lens: grid\n    flow: Web/bytes\n" + win), "line 7: flow: invalid entity ref: bad instance name \"Web\""},
      {second("    lens: grid\n    flow: '*/bits'\n" + win), "line 7: flow: unknown traffic unit \"bits\""},
      {second("    lens: grid\n    camera: {x: .nan}\n" + win), "line 7: camera: x is not a finite number"},
      {second("    lens: grid\n    anchors: [{ref: a/host/1, y: .inf}]\n" + win), "line 7: anchor: y is not a finite number"},
      {head + "  - name: ok\n    lens: grid\n" + win, "line 7: bookmark \"ok\" is named twice"},
      {second("    lens: grid\n    colour: red\n" + win),
       "yaml: unmarshal errors:\n  line 9: field colour not found in type nav.entry"},
      {second("    lens: grid\n    window: {live: true, span: 1h, zone: utc}\n"),
       "yaml: unmarshal errors:\n  line 9: field zone not found in type nav.window"},
      {second("    lens: &l grid\n" + win), "line 8: anchors, aliases and tags are not read here"},
      {second("    lens: !!str grid\n" + win), "line 8: anchors, aliases and tags are not read here"},
      {"version: 2\nplaces:\n  - &e {name: a, lens: grid, window: {live: true, span: 1h}}\n  - *e\n",
       "line 3: anchors, aliases and tags are not read here"},
      {"version: 3\nplaces: []\n", "version 3: this Vantrel reads version 2"},
      {"version: -1\nplaces: []\n", "version -1: this Vantrel reads version 2"},
      {"", "EOF"},
      {"# only a comment\n\n   # and another\n", "EOF"},
  };
  for (const auto& c : cases) {
    std::string got = bad(c.doc);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.doc;
  }
  // Names: 64 bytes pass, 65 and the separators fail, each at its line.
  auto named = [&](const std::string& name) {
    return bad("version: 2\nplaces:\n  - name: \"" + name + "\"\n    lens: grid\n" + win);
  };
  EXPECT_EQ(named(std::string(64, 'n')), "");
  EXPECT_EQ(named(std::string(65, 'n')), "line 3: a bookmark name is at most 64 bytes");
  // The last name holds a backslash and a t in C++, which YAML turns into a real tab. It tests
  // that the decoded name is checked and not the raw text.
  for (const char* name : {"a=b", "a b", "a\\tb"})
    EXPECT_EQ(named(name), "line 3: a bookmark name is one word, without \"=\"") << name;
  EXPECT_EQ(named(""), "line 3: a bookmark needs a name");
  // No version reads as 0; a document of nothing but "---" is an empty list.
  EXPECT_EQ(bad("places:\n  - name: a\n    lens: grid\n" + win), "");
  // Unlike the empty and comment-only texts above, which end in EOF, the marker starts a document,
  // so there is something to read.
  EXPECT_EQ(bad("---\n"), "");
}

TEST_F(BookmarksFile, AnErrorInTheFirstWrittenEntryIsOnLineFour) {
  {
    auto [b, err] = OpenBookmarks(path);
    ASSERT_FALSE(b.Save("work", live("grid")));
  }
  std::string text = read(path);
  size_t lens = text.find("lens: grid");
  ASSERT_NE(lens, std::string::npos);
  put(path, text.replace(lens, 10, "lens: \"\""));
  auto [b, err] = OpenBookmarks(path);
  EXPECT_EQ(err.Text(), path + ": line 4: a bookmark needs a lens");
  EXPECT_TRUE(b.All().empty());
}

TEST_F(BookmarksFile, ABadFileIsNeverOverwrittenUntilFixedOrRemoved) {
  // A file with only a comment exists but holds no document. That is an error, unlike a missing
  // file, and it must block writing so that the user's text is not lost.
  put(path, "# nothing yet\n");
  auto [b, err] = OpenBookmarks(path);
  EXPECT_EQ(err.Text(), path + ": EOF");
  const std::string refused = "not saved, so as not to overwrite it: " + path + ": EOF";
  EXPECT_EQ(b.Save("work", live("grid")).Text(), refused);
  // The name is looked up before the file's state matters: with an empty list there is nothing to
  // delete, so the answer is about the name and not the refusal given to Save and Import.
  EXPECT_EQ(b.Delete("work").Text(), "no bookmark \"work\"");
  EXPECT_EQ(b.Import({{"a", live("grid")}}, false).error().Text(), refused);
  // Byte for byte the same after three attempted changes, and the list in memory has not taken in
  // the refused entries either.
  EXPECT_EQ(read(path), "# nothing yet\n");
  EXPECT_TRUE(b.All().empty());

  // Fixed by hand: the next change reads it and is saved.
  put(path, "version: 2\nplaces:\n  - name: home\n    lens: stream\n    window: {live: true, span: 5s}\n");
  // No Refresh is called in between. The save itself must notice the repaired file and read home
  // before adding work, or home would be overwritten.
  ASSERT_FALSE(b.Save("work", live("grid")));
  ASSERT_EQ(b.All().size(), 2u);
  EXPECT_EQ(b.All()[0].Name, "home");
  // The file says 5s, and windows shorter than 10 seconds are raised to 10 on reading.
  EXPECT_EQ(b.All()[0].Place.Window.Span, 10 * base::Second);
  // Removed: the next refresh empties the list.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A missing file counts as an empty list here too, so Refresh returns no error and the earlier
  // bad state is cleared.
  EXPECT_FALSE(b.Refresh());
  EXPECT_TRUE(b.All().empty());
  EXPECT_FALSE(b.Bad());
}

TEST_F(BookmarksFile, WindowsAreHeldWithinBoundsAndFixedEndsWrittenInUTC) {
  put(path,
      "places:\n"
      "  - {name: short, lens: grid, window: {live: true, span: 5s, end: 2020-01-01T00:00:00Z}}\n"
      "  - {name: long, lens: grid, window: {live: true, span: 200d}}\n"
      "  - {name: past, lens: grid, window: {span: 200d, end: \"2024-03-01T12:00:00.5+02:00\"}}\n");
  auto [b, err] = OpenBookmarks(path);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(b.All().size(), 3u);
  EXPECT_EQ(b.All()[0].Place.Window, timewin::Live(10 * base::Second));  // the end of a live one is ignored
  // 200 days is cut to the upper bound of 90. The fixed window below is held to the same bound.
  EXPECT_EQ(b.All()[1].Place.Window, timewin::Live(90 * 24 * base::Hour));
  const timewin::Window& past = b.All()[2].Place.Window;
  // The entry has no live key, which reads as false, and its end makes it a valid fixed window.
  EXPECT_FALSE(past.Live);
  EXPECT_EQ(past.Span, 90 * 24 * base::Hour);
  // 12:00:00.5 at +02:00 is 10:00:00.5 in UTC. The half second is kept and printed without
  // trailing zeros.
  EXPECT_EQ(base::FormatRFC3339Nano(std::chrono::nanoseconds(past.End.time_since_epoch()).count()),
            "2024-03-01T10:00:00.5Z");
  // The rename is there to make the list be written again, so the checks below see how the
  // adjusted windows are stored: 90d and 10s, not the 200d and 5s that were read.
  ASSERT_FALSE(b.Rename("short", "brief"));
  std::string text = read(path);
  EXPECT_NE(text.find("    span: 90d\n    end: 2024-03-01T10:00:00.5Z\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    live: true\n    span: 10s\n"), std::string::npos) << text;
  // The ignored end of the live window must not find its way back into the file.
  EXPECT_EQ(text.find("2020-01-01"), std::string::npos) << text;
}

TEST_F(BookmarksFile, AnchorsSkipEmptySlotsAndRefsComeUpFromFormerNames) {
  Place p = live("topology");
  p.Anchors[0] = {ref("m/host/a"), {1, 2}};
  // Slot 1 stays empty on purpose. The file lists only used anchors, so c is written second and
  // read back into slot 1, leaving slot 2 empty. This restores the rule that used slots come
  // first.
  p.Anchors[2] = {ref("m/host/c"), {5, 6}};
  {
    auto [b, err] = OpenBookmarks(path);
    ASSERT_FALSE(b.Save("two", p));
  }
  std::string text = read(path);
  EXPECT_NE(text.find("  anchors:\n  - ref: m/host/a\n    x: 1.0\n    y: 2.0\n  - ref: m/host/c\n"),
            std::string::npos)
      << text;
  auto [b, err] = OpenBookmarks(path);
  ASSERT_FALSE(err) << err.Text();
  const auto& got = b.All()[0].Place.Anchors;
  EXPECT_EQ(got[0].Ref, ref("m/host/a"));
  EXPECT_EQ(got[1].Ref, ref("m/host/c"));
  EXPECT_EQ(got[1].Offset, (scene::Vec{5, 6}));
  EXPECT_TRUE(got[2].Ref.empty());

  // The former name is replaced only in certain places: as the prefix before an escaped slash
  // (%2F) in refs under self, and as a process on this-machine. The same word as a host name in
  // demo belongs to somebody else and must stay, as must other processes.
  struct {
    const char* in;
    const char* want;
  } refs[] = {
      {"self/lornwick%2Fbus/main", "self/vantrel%2Fbus/main"},
      {"self/lornwick%2Fmodule/docker", "self/vantrel%2Fmodule/docker"},
      {"this-machine/process/lornwick", "this-machine/process/vantrel"},
      {"this-machine/process/sshd", "this-machine/process/sshd"},
      {"demo/host/lornwick", "demo/host/lornwick"},
  };
  for (const auto& r : refs) {
    auto got = parseRef(r.in);
    ASSERT_TRUE(got) << r.in << ": " << got.error().Text();
    EXPECT_EQ(got->str(), r.want) << r.in;
  }
  // The table tests parseRef alone. This file shows that both focus and anchor refs go through the
  // same replacement when a places file is read.
  put(path, "places:\n  - {name: a, lens: grid, focus: self/lornwick%2Fbus/main, window: {live: true, span: 1h},\n"
            "     anchors: [{ref: this-machine/process/lornwick}]}\n");
  auto [up, upErr] = OpenBookmarks(path);
  ASSERT_FALSE(upErr) << upErr.Text();
  EXPECT_EQ(up.All()[0].Place.Focus, ref("self/vantrel%2Fbus/main"));
  EXPECT_EQ(up.All()[0].Place.Anchors[0].Ref, ref("this-machine/process/vantrel"));
}

TEST(CheckFlow, SourcesAndUnits) {
  EXPECT_FALSE(checkFlow("this-machine/bytes"));
  // A star is accepted as the source, although it would not pass as an instance name.
  EXPECT_FALSE(checkFlow("*/requests"));
  EXPECT_EQ(checkFlow("bytes").Text(), "flow \"bytes\": want source/unit, as this-machine/bytes");
  EXPECT_EQ(checkFlow("Web/bytes").Text(), "flow: invalid entity ref: bad instance name \"Web\"");
  EXPECT_EQ(checkFlow("a b/bytes").Text(), "flow: invalid entity ref: bad instance name \"a b\"");
  // A slash with nothing after it still lacks a unit. Only the refusal is checked here, not its
  // wording.
  EXPECT_TRUE(checkFlow("web/"));
}

TEST_F(BookmarksFile, ChangesKeepPositionsAndRefuseTakenOrMissingNames) {
  auto [b, err] = OpenBookmarks(path);
  for (const char* n : {"work", "incident", "home"}) ASSERT_FALSE(b.Save(n, live("grid")));
  ASSERT_FALSE(b.Save("work", live("stream")));  // replaced where it stands
  ASSERT_EQ(b.All().size(), 3u);
  EXPECT_EQ(b.All()[0].Name, "work");
  EXPECT_EQ(b.All()[0].Place.Lens, "stream");
  // A bookmark's own name counts as taken, so renaming to the same name is an error and not a
  // silent success.
  EXPECT_EQ(b.Rename("work", "work").Text(), "bookmark \"work\" already exists");
  EXPECT_EQ(b.Rename("work", "home").Text(), "bookmark \"home\" already exists");
  EXPECT_EQ(b.Rename("gone", "x").Text(), "no bookmark \"gone\"");
  EXPECT_EQ(b.Rename("work", "a b").Text(), "a bookmark name is one word, without \"=\"");
  EXPECT_EQ(b.Save("", live("grid")).Text(), "a bookmark needs a name");
  EXPECT_EQ(b.Delete("gone").Text(), "no bookmark \"gone\"");
  // incident is second, so outage must appear second as well. With work deleted, the order is
  // outage, home; a rename that removed and appended would give home, outage.
  ASSERT_FALSE(b.Rename("incident", "outage"));
  ASSERT_FALSE(b.Delete("work"));
  std::vector<std::string> names;
  EXPECT_EQ(b.Names(names), (std::vector<std::string>{"outage", "home"}));
  // A second open compares the file with the list in memory, so the order and content of the
  // changes above are checked on disk too.
  auto [again, againErr] = OpenBookmarks(path);
  EXPECT_EQ(again.All(), b.All());
}

TEST_F(BookmarksFile, AnotherWritersChangeIsTakenUpAndNotLost) {
  auto [a, errA] = OpenBookmarks(path);
  // Both are opened before either writes, so b's list is empty while the file already holds one.
  // Saving from that stale list would drop it.
  auto [b, errB] = OpenBookmarks(path);
  ASSERT_FALSE(a.Save("one", live("grid")));
  ASSERT_FALSE(b.Save("two", live("grid")));  // b reads a's file first
  ASSERT_FALSE(a.Refresh());
  std::vector<std::string> names;
  EXPECT_EQ(a.Names(names), (std::vector<std::string>{"one", "two"}));
  // Its own write is not taken for another's: the list stays as written.
  ASSERT_FALSE(a.Save("three", live("grid")));
  ASSERT_FALSE(a.Refresh());
  EXPECT_EQ(a.All().size(), 3u);

  // Two writers at once, each saving 25 names one by one: the lock keeps
  // all 50.
  auto saver = [&](const char* prefix) {
    auto [w, err] = OpenBookmarks(path);
    for (int i = 0; i < 25; i++) EXPECT_FALSE(w.Save(prefix + std::to_string(i), live("grid")));
  };
  std::thread t1(saver, "x"), t2(saver, "y");
  t1.join();
  t2.join();
  ASSERT_FALSE(a.Refresh());
  // 3 names from before plus 2 times 25. A smaller number would mean that one writer read the
  // file, the other saved, and the first then wrote over that save.
  EXPECT_EQ(a.All().size(), 53u);
  // The lock file is still there after the writers are done, since mode gives 0 for a missing one,
  // and it is as private as the places file.
  EXPECT_EQ(mode(path + ".lock"), 0600u);
}

TEST(Bookmarks, InMemoryChangesWriteNothing) {
  auto [b, err] = OpenBookmarks("");
  ASSERT_FALSE(err);
  ASSERT_FALSE(b.Save("work", live("grid")));
  ASSERT_FALSE(b.Rename("work", "play"));
  ASSERT_FALSE(b.Save("more", live("grid")));
  ASSERT_FALSE(b.Delete("more"));
  // Refresh must leave the list as the calls made it: work became play, more came and went, so one
  // entry is left.
  ASSERT_FALSE(b.Refresh());
  ASSERT_EQ(b.All().size(), 1u);
  EXPECT_EQ(b.Get("play").second, true);
  EXPECT_EQ(b.Get("work").second, false);
  EXPECT_EQ(b.Path(), "");
}

TEST(FreeName, CountsUpAndStaysWithinTheLimitAtWholeCharacters) {
  std::vector<Bookmark> list{{"work", {}}};
  EXPECT_EQ(freeName(list, "work"), "work-2");
  list.push_back({"work-2", {}});
  EXPECT_EQ(freeName(list, "work"), "work-3");
  std::string full(64, 'a');
  // Nothing is taken, yet the suffix is still added: freeName does not try the bare name, so
  // callers should ask only once that is known to be in use. The 64 bytes are cut to 62 to make
  // room for "-2".
  EXPECT_EQ(freeName({}, full), std::string(62, 'a') + "-2");
  // 21 three-byte characters and an "x": 64 bytes. "-2" leaves room for 62:
  // the "x" goes and so does the whole last "€" (a cut at 62 would split it).
  std::string euros;
  for (int i = 0; i < 20; i++) euros += "€";
  std::string name = euros + "€x";
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(freeName({}, name), euros + "-2");
  std::vector<Bookmark> many;
  // With -2 to -9 taken, the suffix grows to three bytes and leaves room for 61. Twenty euro signs
  // take 60, so none is lost and the result has 63 bytes.
  for (int i = 2; i < 10; i++) many.push_back({euros + "-" + std::to_string(i), {}});
  std::string ten = freeName(many, name);
  EXPECT_EQ(ten, euros + "-10");
  EXPECT_LE(ten.size(), 64u);
  EXPECT_FALSE(CheckName(ten));
}

TEST_F(BookmarksFile, ExportWritesTheNamedInOrderAndRefusesWhatItMustNotReplace) {
  auto [b, err] = OpenBookmarks(path);
  const std::string out = dir + "/out/share.yaml";
  // An empty list of names stands for all bookmarks, so with none saved there is nothing to write
  // and the call fails.
  EXPECT_EQ(b.Export(out, {}).second.Text(), "there are no bookmarks to export");
  for (const char* n : {"work", "incident", "home"}) ASSERT_FALSE(b.Save(n, live("grid")));
  // The order is that of the request, not of the list, and the repeated incident is written and
  // counted once.
  auto [n, e] = b.Export(out, {"incident", "work", "incident"});
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(n, 2);
  auto shared = ReadBookmarks(out);
  ASSERT_TRUE(shared) << shared.error().Text();
  ASSERT_EQ(shared->size(), 2u);
  EXPECT_EQ((*shared)[0].Name, "incident");
  EXPECT_EQ((*shared)[1].Name, "work");
  // rfind with position 0 matches only at the start, so this checks that the file begins with the
  // exchange comment and the version.
  EXPECT_EQ(read(out).rfind(std::string(kExchangeComment) + "\nversion: 2\n", 0), 0u);
  EXPECT_EQ(mode(out), 0600u);
  EXPECT_EQ(mode(dir + "/out"), 0700u);

  // A missing name writes nothing; an earlier export is replaced.
  const std::string before = read(out);
  // The names are checked before the file is touched: work alone could be exported, but the
  // earlier content must remain.
  EXPECT_EQ(b.Export(out, {"work", "gone"}).second.Text(), "no bookmark \"gone\"");
  EXPECT_EQ(read(out), before);
  EXPECT_EQ(b.Export(out, {}).first, 3);

  // The places file itself, also through a link or "..".
  const std::string itself = "that is the bookmarks file itself: export to another file";
  ASSERT_EQ(::symlink(path.c_str(), (dir + "/link.yaml").c_str()), 0);
  // Three spellings of one file. Comparing path texts would catch only the first, so the link and
  // the ".." have to be resolved.
  for (const std::string& p : {path, dir + "/link.yaml", dir + "/state/vantrel/../vantrel/places.yaml"})
    EXPECT_EQ(b.Export(p, {}).second.Text(), itself) << p;
  // Another file that is not a bookmarks file is left alone.
  put(dir + "/notes.txt", "my notes\n");
  EXPECT_EQ(b.Export(dir + "/notes.txt", {}).second.Text(),
            dir + "/notes.txt exists and is not a bookmarks file: export to another file");
  EXPECT_EQ(read(dir + "/notes.txt"), "my notes\n");

  // A bad places file says so.
  put(path, "");
  // The empty file is noticed by the export itself, which must report it rather than write out the
  // list still in memory.
  EXPECT_EQ(b.Export(out, {}).second.Text(), path + ": EOF");
}

TEST_F(BookmarksFile, ImportAddsRenamesReplacesOrKeeps) {
  auto [b, err] = OpenBookmarks(path);
  ASSERT_FALSE(b.Save("work", live("grid")));
  ASSERT_FALSE(b.Save("same", live("stream")));
  // One entry per case: work is taken by a different place, same is taken by an equal one, and new
  // is free.
  const std::vector<Bookmark> in{{"work", live("treemap")}, {"same", live("stream")}, {"new", live("grid")}};
  auto got = b.Import(in, false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<Imported>{{"work", "work-2", Outcome::AddedAs},
                                         {"same", "same", Outcome::Unchanged},
                                         {"new", "new", Outcome::Added}}));
  // Again: work-3, since the first free name counts, whatever work-2 holds.
  got = b.Import({in[0]}, false);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].As, "work-3");
  // With true, a differing place takes over the existing name and its position, while an equal one
  // still counts as unchanged.
  got = b.Import({{"work", live("timeline")}, {"same", live("stream")}}, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Imported>{{"work", "work", Outcome::Replaced}, {"same", "same", Outcome::Unchanged}}));
  std::vector<std::string> names;
  // work and same keep their positions through the replacement. The others follow in the order in
  // which the two earlier imports appended them.
  EXPECT_EQ(b.Names(names), (std::vector<std::string>{"work", "same", "work-2", "new", "work-3"}));
  EXPECT_EQ(b.Get("work").first.Lens, "timeline");
  // A bad name stops the whole import.
  EXPECT_EQ(b.Import({{"fine", live("grid")}, {"a=b", live("grid")}}, false).error().Text(),
            "a bookmark name is one word, without \"=\"");
  // fine comes before the bad name and is valid, so its absence shows that names are checked
  // before anything is added.
  EXPECT_FALSE(b.Get("fine").second);
  auto [again, againErr] = OpenBookmarks(path);
  EXPECT_EQ(again.All().size(), 5u);
  // Reading names the file.
  put(dir + "/bad.yaml", "version: 9\n");
  EXPECT_EQ(ReadBookmarks(dir + "/bad.yaml").error().Text(), dir + "/bad.yaml: version 9: this Vantrel reads version 2");
  EXPECT_EQ(ReadBookmarks(dir + "/none.yaml").error().Text(),
            dir + "/none.yaml: open " + dir + "/none.yaml: no such file or directory");
}

}  // namespace
}  // namespace vantrel::nav
