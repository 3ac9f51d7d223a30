// The action log against real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/readfile.h"
#include "internal/control/actionlog/actionlog.h"

namespace vantrel::actionlog {
namespace {

// Gives one test a folder of its own, removed with everything in it when the object goes out of
// scope. A test must therefore undo anything that would stop deletion before it returns.
struct tempDir {
  std::string path;
  tempDir() {
    std::string t = ::testing::TempDir() + "actionlog-XXXXXX";
    // mkdtemp replaces the six X characters inside t's own buffer, so path may only be taken from
    // t after this call.
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    path = t;
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be read comes back as empty text, the same as an empty file. lineCount gives
// 1 for that text, not 0.
std::string slurp(const std::string& path) {
  auto got = base::ReadFile(path);
  return got ? *got : std::string();
}

void writeFile(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// Instance and entity are fixed. The entity holds percent escapes (%2F) so the tests can see that
// they reach the file and the event unchanged.
module::ActionRequest req(std::string action, module::Params p = {}) {
  return module::ActionRequest{model::ModuleID("kube"), std::move(action), model::EntityRef("kube/k8s%2Fdeployment/shop%2Fapi"),
                               std::move(p)};
}

model::TimePoint at(int64_t sec, int64_t nanos = 0) {
  return model::TimePoint(std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos));
}

// A log in the folder's state/ with a fixed clock.
struct logIn : Log {
  // Only sets the path; state/ is not made here. Tests that write the file beforehand create the
  // folder themselves, the others leave that to the log's first write.
  explicit logIn(const tempDir& d) {
    Path = d.path + "/state/actions.jsonl";
    // 1794578709 s is 2026-11-13 14:05:09 UTC. The 120000000 ns are written as .12, without
    // trailing zeros.
    Now = [] { return at(1794578709, 120000000); };
  }
};

TEST(ActionLog, LinesAsWritten) {
  tempDir d;
  logIn l(d);
  std::vector<model::Event> reported;
  l.Report = [&](model::Event e) { reported.push_back(std::move(e)); };
  ASSERT_FALSE(l.Declined(req("restart"), "owner"));
  // The parameters are given as replicas, then for, but are expected by name: for first, in the
  // line as well as in the event's message.
  ASSERT_FALSE(l.Done(req("scale", {{"replicas", "3"}, {"for", "1h"}}), "model", module::ActionResult{"scaled <api> & more"}, {}));
  // A non-empty error makes the outcome "failed" and supplies the message. Its line feed and runs
  // of spaces shrink to single spaces, so the entry stays on one line.
  ASSERT_FALSE(l.Done(req("scale", {{"replicas", "3"}}), "control", module::ActionResult{}, base::New("forbidden\n  by   policy")));
  // An empty result message leaves the message member out of the line altogether, just as empty
  // parameters leave out params.
  ASSERT_FALSE(l.Done(req("restart"), "owner", module::ActionResult{""}, {}));
  EXPECT_EQ(slurp(l.Path),
            "{\"at\":\"2026-11-13T14:05:09.12Z\",\"action\":\"restart\",\"entity\":\"kube/k8s%2Fdeployment/shop%2Fapi\","
            "\"instance\":\"kube\",\"proposer\":\"owner\",\"outcome\":\"declined\"}\n"
            "{\"at\":\"2026-11-13T14:05:09.12Z\",\"action\":\"scale\",\"entity\":\"kube/k8s%2Fdeployment/shop%2Fapi\","
            "\"instance\":\"kube\",\"params\":{\"for\":\"1h\",\"replicas\":\"3\"},\"proposer\":\"model\",\"outcome\":\"ok\","
            "\"message\":\"scaled \\u003capi\\u003e \\u0026 more\"}\n"
            "{\"at\":\"2026-11-13T14:05:09.12Z\",\"action\":\"scale\",\"entity\":\"kube/k8s%2Fdeployment/shop%2Fapi\","
            "\"instance\":\"kube\",\"params\":{\"replicas\":\"3\"},\"proposer\":\"control\",\"outcome\":\"failed\","
            "\"message\":\"forbidden by policy\"}\n"
            "{\"at\":\"2026-11-13T14:05:09.12Z\",\"action\":\"restart\",\"entity\":\"kube/k8s%2Fdeployment/shop%2Fapi\","
            "\"instance\":\"kube\",\"proposer\":\"owner\",\"outcome\":\"ok\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat(l.Path.c_str(), &st), 0);
  // The first write created both the file and its folder, so these modes are the log's own choice:
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.path + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One event an outcome; failed at warn, the rest at info.
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[0].Severity, model::Severity::Info);
  EXPECT_EQ(reported[0].Message, "restart declined");
  EXPECT_EQ(reported[1].Message, "scale for=1h replicas=3 ok: scaled <api> & more");
  EXPECT_EQ(reported[2].Severity, model::Severity::Warn);
  EXPECT_EQ(reported[2].Message, "scale replicas=3 failed: forbidden by policy");
  EXPECT_EQ(reported[2].Kind, "action");
  EXPECT_EQ(reported[2].Entity.str(), "kube/k8s%2Fdeployment/shop%2Fapi");
  EXPECT_EQ(reported[2].Fields.at("proposer").String(), "control");
  EXPECT_EQ(reported[2].Fields.at("outcome").String(), "failed");
  EXPECT_EQ(reported[2].Fields.at("instance").String(), "kube");
  EXPECT_EQ(reported[2].Fields.at("action").String(), "scale");
  // The log leaves the event's ID empty; whoever receives the report must not count on one.
  EXPECT_TRUE(reported[2].ID.empty());
}

TEST(ActionLog, TrimsPastATenthOverTheCap) {
  struct Case {
    // Keep is 0 here, so 10000 lines are kept and the limit is a tenth more, 11000. With 10999
    // lines before, the write makes 11000 and nothing is cut; with 11000 before it makes 11001 and
    // the file drops to 10000.
    int64_t before;  // lines in the file before one more is written
    int64_t after;
  } cases[] = {{10999, 11000}, {11000, 10000}};
  for (const Case& c : cases) {
    tempDir d;
    logIn l(d);
    std::filesystem::create_directories(d.path + "/state");
    std::string content;
    for (int64_t i = 0; i < c.before; i++) content += "{\"action\":\"n" + std::to_string(i) + "\"}\n";
    writeFile(l.Path, content);
    ASSERT_FALSE(l.Declined(req("last"), "owner"));
    std::string got = slurp(l.Path);
    EXPECT_EQ(lineCount(got), c.after) << c.before;
    // The file was filled behind the log's back, so a right number here shows that the first write
    // counted the lines already present.
    EXPECT_EQ(l.count(), std::make_pair(c.after, true));
    auto last = l.Last(1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at(0).Action, "last");
    if (c.after == 10000) {
      // The 11001 lines are n0 to n10999 and "last". Keeping the newest 10000 drops the first
      // 1001, n0 to n1000, so n1001 now leads.
      EXPECT_TRUE(got.starts_with("{\"action\":\"n1001\"}\n")) << got.substr(0, 40);
    }
    // No temporary file stays behind.
    for (const auto& f : std::filesystem::directory_iterator(d.path + "/state"))
      EXPECT_EQ(f.path().filename(), "actions.jsonl");
  }
}

TEST(ActionLog, CountsOnceThenFollowsItsWrites) {
  tempDir d;
  logIn l(d);
  l.Keep = 10;
  // Past 11 lines the file is cut back to 10.
  for (int i = 0; i < 11; i++) ASSERT_FALSE(l.Declined(req("a"), "owner"));
  // With Keep at 10 a tenth is one line, so 11 lines are still within the limit and the twelfth
  // write brings the cut.
  EXPECT_EQ(l.count(), std::make_pair(int64_t(11), true));
  ASSERT_FALSE(l.Declined(req("b"), "owner"));
  EXPECT_EQ(l.count(), std::make_pair(int64_t(10), true));
  EXPECT_EQ(lineCount(slurp(l.Path)), 10);
}

TEST(ActionLog, ATornLineGetsItsLineFeed) {
  tempDir d;
  logIn l(d);
  std::filesystem::create_directories(d.path + "/state");
  // The second line ends in the middle of a string with no line feed, as after an interrupted
  // write. An entry appended directly to it would be unreadable too, so the log has to end the
  // torn line first.
  writeFile(l.Path, "{\"action\":\"old\",\"outcome\":\"ok\"}\n{\"action\":\"cut");
  ASSERT_FALSE(l.Declined(req("new"), "owner"));
  std::string got = slurp(l.Path);
  EXPECT_TRUE(got.starts_with("{\"action\":\"old\",\"outcome\":\"ok\"}\n{\"action\":\"cut\n{\"at\":")) << got;
  auto last = l.Last(20);
  ASSERT_TRUE(last);
  // The torn line is skipped, and still counted.
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].Action, "new");
  EXPECT_EQ((*last)[1].Action, "old");
  // Old, torn and new make three. The count is of lines in the file, not of entries that decode,
  // because trimming works on lines.
  EXPECT_EQ(l.count().first, 3);
}

TEST(ActionLog, LastReadsLeniently) {
  tempDir d;
  logIn l(d);
  std::filesystem::create_directories(d.path + "/state");
  writeFile(l.Path,
            "not json\n"
            "\n"
            "[1,2]\n"
            "{\"ACTION\":\"restart\",\"Outcome\":\"ok\",\"extra\":{\"x\":1},\"action\":\"stop\"}\n"
            "{\"action\":7}\n"
            "{\"action\":\"scale\",\"params\":{\"replicas\":\"3\"},\"at\":\"2026-11-07T14:05:09Z\",\"proposer\":\"model\","
            "\"outcome\":\"failed\",\"message\":\"no\"}\n");
  auto got = l.Last(20);
  ASSERT_TRUE(got) << got.error().Text();
  // Six lines go in and two come out: the plain text, the empty line, the array and the object
  // whose action is a number are each skipped without failing the read.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].what(), "scale replicas=3");
  // "ACTION" and "action" are the same name here, so the later value, stop, replaces restart.
  EXPECT_EQ((*got)[1].Action, "stop");
  EXPECT_EQ((*got)[1].Outcome, "ok");
  // Missing members fall back: no time gives the epoch, no entity leaves nothing between "on" and
  // "by", and no proposer reads as "you". An empty zone prints the times in UTC.
  EXPECT_EQ(actionsText(*got, {}),
            "- 2026-11-07 14:05:09 · scale replicas=3 on by the model: failed: no\n"
            "- 1970-01-01 00:00:00 · stop on by you: ok");
}

TEST(ActionLog, TheViewsText) {
  EXPECT_EQ(actionsText({}, {}), "No action has been proposed yet.");
  Entry e;
  e.At = at(1794578709);
  e.Action = "restart";
  e.Entity = "kube/pod/web-1";
  e.Proposer = "control";
  e.Outcome = "ok";
  e.Message = "ran `rm` [[x]]";
  // Backquotes in a message turn into single quotes and doubled brackets are split by spaces, so
  // neither sequence reaches the view as it was written.
  EXPECT_EQ(actionsText({e}, {}), "- 2026-11-13 14:05:09 · restart on kube/pod/web-1 by control: ok: ran 'rm' [ [x] ]");
  e.Message = std::string(700, 'a');
  std::string clipped = actionsText({e}, {});
  EXPECT_NE(clipped.find(" bytes … "), std::string::npos);
  // The bound covers the whole line, with time, action and entity, so the 700-byte message must
  // have been shortened by more than the prefix and the marker add.
  EXPECT_LT(clipped.size(), 700u);
}

TEST(ActionLog, TheNewestTwentyOfMany) {
  tempDir d;
  logIn l(d);
  for (int i = 0; i < 25; i++) ASSERT_FALSE(l.Declined(req("a" + std::to_string(i)), "owner"));
  auto got = l.Last(20);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 20u);
  // The entries are a0 to a24. The newest 20 in reverse run from a24 to a5; a0 to a4 are left out.
  EXPECT_EQ(got->front().Action, "a24");
  EXPECT_EQ(got->back().Action, "a5");
}

TEST(ActionLog, FailuresAreReturned) {
  tempDir d;
  // A missing file reads as no entries.
  logIn missing(d);
  auto none = missing.Last(20);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A folder at the log's path: every write fails, the report still goes out.
  logIn l(d);
  // Creates folders down to the log's own file name, so actions.jsonl is itself a directory and
  // cannot be opened for appending.
  std::filesystem::create_directories(l.Path);
  int reports = 0;
  l.Report = [&](model::Event) { reports++; };
  base::Error err = l.Declined(req("restart"), "owner");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(l.Path), std::string::npos) << err.Text();
  // Reporting does not depend on the write: the outcome is still announced once although its line
  // was lost.
  EXPECT_EQ(reports, 1);
  // Unlike a missing file, a path that exists but cannot be read as a file is an error, not an
  // empty log.
  EXPECT_FALSE(l.Last(20));

  // A FIFO at the path is refused, not waited on.
  tempDir f;
  logIn fifo(f);
  std::filesystem::create_directories(f.path + "/state");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test right
  // here.
  ASSERT_EQ(::mkfifo(fifo.Path.c_str(), 0600), 0);
  auto read = fifo.Last(20);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Text().find("not a regular file"), std::string::npos) << read.error().Text();
}

// Sets or clears the immutable flag of path; false where the file system
// or the user cannot.
bool immutable(const std::string& path, bool on) {
  // A read-only descriptor is enough for these flag calls and can also be had for a folder, which
  // cannot be opened for writing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes the one bit in the flags just read, so the others survive. If reading failed, ok is
  // false and the && below keeps the made-up value from being set.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

TEST(ActionLog, AFailedTrimKeepsTheCount) {
  tempDir d;
  logIn l(d);
  l.Keep = 10;
  for (int i = 0; i < 11; i++) ASSERT_FALSE(l.Declined(req("a"), "owner"));
  // A folder that takes no new file (root too): the line is appended, the
  // trim's temporary file cannot be made.
  const std::string folder = d.path + "/state";
  // Setting the flag needs a privilege and a file system that supports it, so the test is skipped
  // elsewhere. The flag is on the folder alone: no name can be added or removed there, but the
  // existing file can still grow.
  if (!immutable(folder, true)) GTEST_SKIP() << "no immutable folders here";
  base::Error err = l.Declined(req("b"), "owner");
  // Cleared before the first assertion that may leave the test; otherwise tempDir could not delete
  // the folder.
  immutable(folder, false);
  ASSERT_TRUE(err);
  // The append worked and only the trim failed, so the count must say 12. Falling back to 11 would
  // put it out of step with the file.
  EXPECT_EQ(l.count(), std::make_pair(int64_t(12), true));
  EXPECT_EQ(lineCount(slurp(l.Path)), 12);
  for (const auto& f : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(f.path().filename(), "actions.jsonl");
  // The next write trims.
  ASSERT_FALSE(l.Declined(req("c"), "owner"));
  // 12 lines and this one make 13, past the limit of 11, so the trim that failed before is made up
  // for now.
  EXPECT_EQ(l.count(), std::make_pair(int64_t(10), true));
}

}  // namespace
}  // namespace vantrel::actionlog
