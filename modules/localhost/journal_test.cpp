/*
 * Tests journal code at three depths: the argument, parsing and line functions on literal input,
 * Module's events from units and entries set up by hand, and the reading of a real child process.
 * For the child tests, journalPath puts its own folder first on PATH, so the program started as
 * journalctl is a scripted fake or a wrapper, whose record file shows how it was started.
 * journalMachine builds a configured Module around a fake or live system and lets a test choose
 * the wall time of each poll. The journal's note reaches Health during a poll, so tests poll
 * before they compare it. PATH and the signal mask outlast a test, so tests that change them put
 * them back.
 */
#include "modules/localhost/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "modules/localhost/fake_system_test.h"
#include "modules/localhost/module.h"
#include "modules/localhost/systemd_bus.h"
#include "modules/localhost/testtree_test.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fields are spliced in just before the closing brace, so a non-empty argument must begin with
// a comma. line("") is the smallest entry that parses: a cursor and a time.
std::string line(std::string_view fields) {
  return base::Sprintf("{\"__CURSOR\":\"c1\",\"__REALTIME_TIMESTAMP\":\"1700000000000000\"%s}\n", fields);
}

TEST(Journal, Args) {
  using V = std::vector<std::string>;
  // The vectors are compared element by element, so the order of the arguments is checked too.
  const V head{"--output=json", "--follow", "--all", "--no-pager", "--quiet"};
  auto with = [&](V rest) {
    V v = head;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // journalctl takes "+" as an OR between groups of matches: priority 0 to 4, or a start or stop
  // job of process 1. Job messages are logged at info, so a plain --priority=4 would leave them
  // out.
  EXPECT_EQ(journalArgs(4, 100, ""), with({"--lines=100", "PRIORITY=0", "PRIORITY=1", "PRIORITY=2", "PRIORITY=3",
                                           "PRIORITY=4", "+", "_PID=1", "JOB_TYPE=start", "JOB_TYPE=stop"}));
  // At 6 the info job messages pass anyway, so the plain option is enough. With a cursor the
  // backlog of 100 isn't used.
  EXPECT_EQ(journalArgs(6, 100, "s=1;i=2"), with({"--after-cursor=s=1;i=2", "--priority=6"}));
  // A backlog of 0 must still be passed, since journalctl --follow shows ten old lines by default.
  EXPECT_EQ(journalArgs(7, 0, ""), with({"--lines=0", "--priority=7"}));
  EXPECT_EQ(journalArgs(0, 5, ""), with({"--lines=5", "PRIORITY=0", "+", "_PID=1", "JOB_TYPE=start", "JOB_TYPE=stop"}));
}

TEST(Journal, ParseEntries) {
  // The é takes offsets 2047 and 2048, so keeping 2048 bytes would leave half a character. The
  // expected message drops it whole and ends in an ellipsis after 2047 letters.
  std::string big(2047, 'a');
  big += "é";  // two bytes across the cut at 2048
  big += std::string(1000, 'b');
  // In the rows, byte 255 isn't valid UTF-8 and becomes the three bytes of U+FFFD, while byte 1
  // stays. The late time is 9300000000000000 microseconds, or 9.3e18 nanoseconds, past the int64
  // limit of about 9.22e18.
  struct {
    const char* name;
    std::string line;
    std::string err;  // empty: parses
    std::string message;
    // Same default as journalEntry, so a row without a usable PRIORITY expects 6.
    int priority = 6;
    int64_t pid = 0;
    std::string object;
  } cases[] = {
      {"plain", line(",\"MESSAGE\":\"hi \\t\\r\\n\",\"PRIORITY\":\"3\",\"_PID\":\"42\""), "", "hi", 3, 42},
      {"bytes", line(",\"MESSAGE\":[104,105,255,1]"), "", "hi\xEF\xBF\xBD\x01"},
      {"repeated", line(",\"MESSAGE\":[\"one\",\"two\"]"), "", "one"},
      {"repeated bytes", line(",\"MESSAGE\":[[111,107],\"two\"]"), "", "ok"},
      {"other values", line(",\"MESSAGE\":{\"a\":1}"), "", ""},
      {"priority out of range", line(",\"PRIORITY\":\"9\""), "", "", 6},
      {"priority not a number", line(",\"PRIORITY\":\"x\""), "", "", 6},
      {"pid 1 job", line(",\"_PID\":\"1\",\"UNIT\":\"a.service\",\"JOB_TYPE\":\"stop\""), "", "", 6, 1, "a.service"},
      {"job of another pid", line(",\"_PID\":\"7\",\"UNIT\":\"a.service\""), "", "", 6, 7, ""},
      {"long message", line(",\"MESSAGE\":\"" + big + "\""), "", std::string(2047, 'a') + "…"},
      {"no cursor", "{\"__REALTIME_TIMESTAMP\":\"1\"}", "journal entry has no cursor or time"},
      {"bad time", "{\"__CURSOR\":\"c\",\"__REALTIME_TIMESTAMP\":\"1x\"}", "journal entry has no cursor or time"},
      {"time past the year 2262", "{\"__CURSOR\":\"c\",\"__REALTIME_TIMESTAMP\":\"9300000000000000\"}",
       "journal entry's time is out of range"},
      {"not JSON", "Failed to seek", "journal entry is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parseJournalEntry(c.line);
    if (!c.err.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Text(), c.err);
      // A failed result holds no entry, so the field checks below must not run.
      continue;
    }
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->cursor, "c1");
    // Each row that parses is built by line(), whose 1700000000000000 microseconds are
    // 1'700'000'000 seconds.
    EXPECT_EQ(e->at, timePoint(std::chrono::seconds(1'700'000'000)));
    EXPECT_EQ(e->message, c.message);
    EXPECT_EQ(e->priority, c.priority);
    EXPECT_EQ(e->pid, c.pid);
    // UNIT is kept for process 1 and dropped for the row with pid 7.
    EXPECT_EQ(e->object, c.object);
  }
}

// A stream of fixed bytes handed out in small reads.
class bytesStream final : public journalStream {
 public:
  explicit bytesStream(std::string s) : s_(std::move(s)) {}
  // Gives the least of the room, the bytes left and 70000, so the 3 MiB line below arrives in
  // dozens of pieces. Once all bytes are out it returns 0, which readers take as the end.
  base::Result<size_t> read(char* buf, size_t n) override {
    n = std::min({n, s_.size() - off_, size_t(70000)});
    std::copy_n(s_.data() + off_, n, buf);
    off_ += n;
    return n;
  }
  base::Error close() override { return {}; }

 private:
  std::string s_;
  // Bytes already handed out. It never passes s_.size(), so the subtraction in read can't wrap.
  size_t off_ = 0;
};

TEST(Journal, EachLineSkipsOverlongLines) {
  // Three times the 1 MiB buffer, so the line can't fit however the reads fall.
  std::string huge(3 << 20, 'x');
  bytesStream s("one\n" + huge + "\ntwo\n\nlast");
  std::vector<char> buf;
  std::vector<std::string> got;
  // The view points into a buffer that later lines reuse, so each line is copied.
  ASSERT_TRUE(eachLine(s, buf, [&](std::string_view l) {
                got.emplace_back(l);
                return true;
              }).ok());
  // No piece of the long line leaks out, an empty line still counts, and the last line comes
  // through without a line feed.
  EXPECT_EQ(got, (std::vector<std::string>{"one\n", "two\n", "\n", "last"}));
  // buf began empty: eachLine sizes it, and the long line didn't make it grow.
  EXPECT_EQ(buf.size(), size_t(1) << 20);
}

TEST(Journal, CappedKeepsTheFirstBytes) {
  // Of the 19 bytes written, 12 are kept: all 7 of the first write and " line" from the second.
  // The line feed is already past the limit, and trimming removes the two leading spaces.
  capped c(12);
  c.write("  first", 7);
  c.write(" line\nsecond", 12);
  EXPECT_EQ(c.firstLine(), "first line");
}

// A module on the real machine (no processes) with units and journal from
// sys.
struct journalMachine {
  // Must be declared before sys, whose default is built from it. If a system is passed in, changes
  // to u don't reach the module.
  std::shared_ptr<fake::units> u = std::make_shared<fake::units>();
  std::shared_ptr<system> sys;
  Module m;
  explicit journalMachine(std::shared_ptr<system> s = nullptr, std::string_view opts = "processes: false")
      : sys(s ? s : std::make_shared<fake::system>(u)), m(Module::parts{statfs, {}, nullptr, sys, 30 * base::Second}) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and can't be used in a
    // constructor.
    EXPECT_TRUE(m.Configure(base::Background(), testtree::config(opts)).ok());
  }
  // The wall time is the test's choice, while the steady time is real.
  model::ChangeSet poll(timePoint at) { return m.poll(base::Background(), at, std::chrono::steady_clock::now()); }
};

// The same instant as the timestamp in line().
const timePoint t0 = timePoint(std::chrono::seconds(1'700'000'000));

std::vector<std::string> messages(const model::ChangeSet& cs) {
  std::vector<std::string> out;
  for (const model::Event& e : cs.Events) {
    out.push_back(e.Message + "/" + model::String(e.Severity));
  }
  return out;
}

TEST(Journal, StateEvents) {
  journalMachine t;
  unitProps en;
  en.fileState = "enabled";
  en.enabled = true;
  unitProps oneshot;
  oneshot.svcType = "oneshot";
  t.u->add("crash.service", en);
  t.u->add("asked.service", en);
  t.u->add("job.service", oneshot);
  t.u->add("web.service", en);
  // The first poll is the baseline: units already there are no change.
  EXPECT_TRUE(t.poll(t0).Events.empty());
  t.u->remove("crash.service");
  t.u->find("web.service")->ActiveState = "reloading";
  // The stop job must be logged before the poll that finds the unit gone. It is the difference
  // between "stopped by request" here and "exited unexpectedly" for crash.service, which has the
  // same properties.
  t.m.logged({journalEntry{"c9", t0 + 1s, 6, "", "asked.service", "stop", "systemd", 1, "Stopping asked"}});
  t.u->remove("asked.service");
  t.u->remove("job.service");
  auto cs = t.poll(t0 + 2s);
  ASSERT_EQ(cs.Events.size(), 4u);
  std::map<std::string, std::string> byUnit;
  // Keyed by unit so that the test doesn't depend on the order of events within a poll.
  for (const model::Event& e : cs.Events) byUnit[std::string(e.Fields.at("unit").Str())] = e.Message + "/" + model::String(e.Severity);
  EXPECT_EQ(byUnit, (std::map<std::string, std::string>{{"asked.service", "stopped by request/info"},
                                                         {"crash.service", "exited unexpectedly/error"},
                                                         {"job.service", "finished/info"},
                                                         {"web.service", "reloading/info"}}));
  const model::Event& first = cs.Events.front();
  EXPECT_EQ(first.Kind, "state");
  // The ID ends in the poll's time in nanoseconds: t0 plus 2 s is 1'700'000'002 s, times 1e9.
  EXPECT_EQ(first.ID, base::Sprintf("state;%s;%d", first.Fields.at("unit").Str(),
                                    int64_t(1'700'000'002'000'000'000)));
  // Going from reloading back to active gives one event, and the units already reported as gone
  // give no second one.
  t.u->find("web.service")->ActiveState = "active";
  EXPECT_EQ(messages(t.poll(t0 + 4s)), (std::vector<std::string>{"reloaded/info"}));
}

TEST(Journal, LoggedEvents) {
  journalMachine t;
  t.u->add("web.service");
  // Puts web.service into the world, so that the first entry below can be tied to it.
  t.poll(t0);
  auto cs = t.m.logged({
      journalEntry{"c1", t0, 3, "web.service", "", "", "web", 42, "boom"},
      journalEntry{"c2", t0, 6, "", "other.service", "stop", "systemd", 1, "Stopping other"},
      journalEntry{"c3", t0, 4, "gone.service", "", "", "", 999999999, "where"},
  });
  ASSERT_EQ(cs.Events.size(), 2u) << "the stop job above the priority makes no event";
  // Log entries add events but don't touch entities.
  EXPECT_TRUE(cs.Upserts.empty());
  const model::Event& e = cs.Events[0];
  EXPECT_EQ(e.ID, "c1");
  EXPECT_EQ(e.Kind, "log");
  EXPECT_EQ(e.Severity, model::Severity::Error);
  EXPECT_EQ(e.Entity.Kind().view(), "service");
  EXPECT_EQ(e.Fields.at("identifier").Str(), "web");
  EXPECT_EQ(e.Fields.at("priority").Str(), "err");
  EXPECT_EQ(e.Fields.at("pid").Num(), 42);
  EXPECT_EQ(cs.Events[1].Entity.Kind().view(), "host") << "a unit and process not in the world: the host";
  // An empty identifier leaves the field out instead of storing an empty string.
  EXPECT_FALSE(cs.Events[1].Fields.contains("identifier"));
  // logged also stores its events in the module's own log, where queries find them.
  module::EventQuery q;
  q.Limit = 10;
  auto got = t.m.QueryEvents(base::Background(), q);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 2u);
}

// A folder first on PATH holding journalctl: the fake, or a wrapper.
struct journalPath {
  testtree::TempDir dir;
  // Tested for null first, as a std::string can't be built from a null pointer.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Without the fake the folder starts empty, and the test writes its own journalctl there.
  explicit journalPath(bool fake = true) {
    if (fake) fs::copy_file(FAKE_JOURNALCTL, dir.path / "journalctl");
    ::setenv("PATH", (dir.path.string() + ":" + saved).c_str(), 1);
  }
  // Runs before dir is destroyed, so PATH doesn't go on naming a folder that is gone.
  ~journalPath() { ::setenv("PATH", saved.c_str(), 1); }
  // Run 0 writes the plain script file; any other number writes a file for that run, such as
  // journalctl.script.2.
  void script(std::string_view text, int run = 0) const {
    testtree::writeFile(dir.path / (run ? "journalctl.script." + std::to_string(run) : "journalctl.script"), text);
  }
  // Gives an empty string while the file doesn't exist yet, which lets a test poll it.
  std::string record() const {
    std::ifstream in(dir.path / "journalctl.record");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

std::string noteOf(Module& m) { return m.Health().Note; }

TEST(JournalChild, StartsCleanAndReportsItsEnd) {
  journalPath path;
  journalMachine t(liveSystem({"/nonexistent", ""}), "processes: false\njournal: warning");
  base::Queue<journalEntry> q(256);
  // The last row sends 10 MiB of x before its entry. The note keeps the first 512 bytes and the
  // entry still arrives, so the error output has to be drained while the child runs; a full pipe
  // would block it.
  struct {
    std::string script;
    std::string note;
    size_t entries;
  } cases[] = {
      {"out " + line(",\"MESSAGE\":\"m\"") + "exit 0\n", "journal stopped: it exited", 1},
      {"err Failed to seek to cursor: Invalid argument\nexit 1\n",
       "journal stopped: Failed to seek to cursor: Invalid argument", 0},
      {"exit 3\n", "journal stopped: exit status 3", 0},
      {"flood 10485760\nout " + line("") + "exit 1\n", "journal stopped: " + std::string(512, 'x'), 1},
  };
  // The program blocks these before its threads start; the child must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    path.script(c.script);
    // Starts each run without a cursor. The result is the cursor of the last entry read, or the
    // empty one passed in if there was none.
    std::string cursor = t.m.readJournal(base::Background(), *t.sys, "", q);
    std::vector<journalEntry> got;
    q.Drain(got);
    EXPECT_EQ(got.size(), c.entries);
    EXPECT_EQ(cursor, c.entries ? "c1" : "");
    t.poll(t0);
    // The unit note comes first because the live system here has no systemd to reach.
    EXPECT_EQ(noteOf(t.m), "systemd not available; " + c.note);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::string rec = path.record();
  // The line feed right after 2 means that no other descriptor was open; the next check looks for
  // a longer list.
  EXPECT_NE(rec.find("fds 0 1 2\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("fds 0 1 2 "), std::string::npos) << rec;
  EXPECT_NE(rec.find("sigblk 0000000000000000\n"), std::string::npos) << rec;
  // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so an
  // inherited mask would read 4002.
  EXPECT_EQ(rec.find("sigblk 0000000000004002"), std::string::npos) << rec;
  EXPECT_NE(rec.find("sigign 0000000000000000\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("group 0"), std::string::npos) << rec;
  EXPECT_NE(rec.find("arg --lines=100\narg PRIORITY=0\n"), std::string::npos) << rec;
}

TEST(JournalChild, StopKillsTheChildAndSetsNoNote) {
  journalPath path;
  path.script("out " + line("") + "follow\n");
  journalMachine t(liveSystem({"/nonexistent", ""}), "processes: false");
  base::Queue<journalEntry> q(256);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, c = ctx] { (void)t.m.readJournal(c, *t.sys, "", q); });
  // Waits until the child is known to be running, so that the cancel hits a live child. The
  // timeout bounds the wait.
  auto first = q.Recv(base::WithTimeout(base::Background(), 10s).first);
  ASSERT_TRUE(first.has_value());
  cancel();
  run.join();
  std::string rec = path.record();
  size_t at = rec.find("pid ");
  ASSERT_NE(at, std::string::npos);
  pid_t pid = std::atoi(rec.c_str() + at + 4);
  // Signal 0 only probes. A child that was killed but not waited for would still answer, so
  // failure shows that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";
  t.poll(t0);
  // A stop that was asked for is no failure, so the journal adds nothing to the note.
  EXPECT_EQ(noteOf(t.m), "systemd not available");
}

TEST(JournalChild, RestartsAfterTheLastCursor) {
  journalPath path;
  path.script("out " + line("") + "exit 0\n", 1);
  path.script("follow\n", 2);
  auto sys = liveSystem({"/nonexistent", ""});
  // One millisecond here, against 30 seconds in journalMachine: the second run has to start within
  // the ten-second wait below.
  Module m(Module::parts{statfs, {}, nullptr, sys, base::Millisecond});
  ASSERT_TRUE(m.Configure(base::Background(), testtree::config("processes: false")).ok());
  base::Queue<journalEntry> q(256);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread follow([&, c = ctx] { m.followJournal(c, *sys, q); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (path.record().find("run 2") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  follow.join();
  std::string rec = path.record();
  std::string second = rec.substr(rec.find("run 2"));
  // The first run ended after entry c1, so the second goes on from there. A --lines argument as
  // well would ask for a backlog again.
  EXPECT_NE(second.find("arg --after-cursor=c1\n"), std::string::npos) << rec;
  EXPECT_EQ(second.find("--lines="), std::string::npos) << rec;
}

TEST(JournalChild, MissingJournalctl) {
  // This folder replaces PATH entirely, so a journalctl installed on the machine isn't found
  // either.
  testtree::TempDir empty;
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", empty.path.c_str(), 1);
  journalMachine t(liveSystem({"/nonexistent", ""}), "processes: false");
  base::Queue<journalEntry> q(1);
  (void)t.m.readJournal(base::Background(), *t.sys, "", q);
  ::setenv("PATH", saved.c_str(), 1);
  t.poll(t0);
  // The child never started, so the note reads "journal:" and not "journal stopped:".
  EXPECT_EQ(noteOf(t.m), "systemd not available; journal: exec: \"journalctl\": executable file not found in $PATH");
}

TEST(JournalChild, RealJournalctlOverARecordedJournal) {
  const char* remote = "/lib/systemd/systemd-journal-remote";
  if (::access(remote, X_OK) != 0 || ::access("/usr/bin/journalctl", X_OK) != 0) {
    GTEST_SKIP() << "systemd-journal-remote or journalctl is not installed";
  }
  journalPath path(false);
  fs::create_directories(path.dir.path / "j");
  auto made = base::Output({remote, "--output=" + (path.dir.path / "j/remote.journal").string(),
                            std::string(VANTREL_TESTDATA) + "/journal.export"},
                           4096, 10s);
  ASSERT_TRUE(made.has_value() && made->Status == 0) << (made ? made->Stderr : made.error().Text());
  // The wrapper puts the recorded folder ahead of the module's own arguments. With exec the shell
  // becomes journalctl, so stopping the child stops the real program.
  testtree::writeFile(path.dir.path / "journalctl",
                      "#!/bin/sh\nexec /usr/bin/journalctl --directory=" + (path.dir.path / "j").string() + " \"$@\"\n");
  fs::permissions(path.dir.path / "journalctl", fs::perms::owner_all);

  journalMachine t(liveSystem({"/nonexistent", ""}), "processes: false");
  base::Queue<journalEntry> q(256);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, c = ctx] { (void)t.m.readJournal(c, *t.sys, "", q); });
  std::vector<journalEntry> got;
  auto wait = base::WithTimeout(base::Background(), 10s).first;
  // journalctl keeps following and won't end by itself, so the loop stops at four entries. The ten
  // seconds cover all four together.
  while (got.size() < 4) {
    auto e = q.Recv(wait);
    if (!e) break;
    got.push_back(std::move(*e));
  }
  cancel();
  run.join();
  // ASSERT, because the lines below index the four entries.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, "hello err");
  EXPECT_EQ(got[0].ident, "app");
  EXPECT_EQ(got[1].message, "bin\x01\xEF\xBF\xBD") << "bytes, the invalid one replaced";
  EXPECT_EQ(got[2].message, "one") << "a repeated field gives its first value";
  EXPECT_EQ(got[3].object, "a.service");
  EXPECT_EQ(got[3].jobType, "stop");
  EXPECT_EQ(got[3].priority, 6);
  auto cs = t.m.logged(got);
  EXPECT_EQ(cs.Events.size(), 3u) << "the stop job at info makes no event";
}

}  // namespace
}  // namespace vantrel::localhost
