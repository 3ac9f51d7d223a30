// The host's side against test-module, a real child on a real mutually
// authenticated connection over a Unix socket.
#include "sdk/serve/process.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/testing/sanitizer.h"
#include "sdk/data/series.h"
#include "sdk/plugin/plugin.h"
#include "sdk/serve/plugin.h"

// The cases start TEST_MODULE as a real child through ModuleProcess, or a shell script or the
// module through plugin::Client, and compare results, error texts and what is left behind. The
// start() helper joins the launch, the configuration and the time limits; Running then drives Run
// on a second thread into a WaitSink, whose lock and condition variable let the test thread wait
// for change sets. The Framework cases look from outside, through /proc, signals and the file
// system, at processes, descriptors and folders. The Stderr cases feed LineWriter and Budget by
// hand, then through a flooding child.
extern char** environ;

namespace vantrel::serve {
namespace {

using namespace std::chrono_literals;

// HealthTimeout and StopWithin keep their defaults of 500 ms and 1000 ms. The --slow-health case
// and the 3 s bound on stopping a wedged child are built on those values, so changing them here
// changes what these cases test.
Options fast() {
  Options o;
  // Generous for a loaded machine or a sanitizer build; cases that need a
  // deadline to pass set a short one.
  o.StartTimeout = 20000ms;
  o.CallTimeout = 10000ms;
  o.IdlePoll = 20ms;
  o.LostWait = 300ms;
  return o;
}

// Env stays empty, so the child gets nothing but the handshake's variables. For example,
// tm({"--wedge"}) gives Argv {TEST_MODULE, "--wedge"}.
Launch tm(std::vector<std::string> args) {
  Launch l;
  l.Argv = {TEST_MODULE};
  for (auto& a : args) l.Argv.push_back(a);
  return l;
}

// The id "test" is also the first segment of the entity references the cases use, such as
// test/host/h0, and the id passed to Do.
module::Config cfg() { return module::Config{model::ModuleID("test"), 4, {}}; }

// The returned pointer owns the child: letting it go stops the process. An empty allowed list asks
// for no action to be checked; a name in it that the module does not offer makes the start fail.
base::Result<std::unique_ptr<ModuleProcess>> start(std::vector<std::string> args, Options o = fast(),
                                                   std::vector<std::string> allowed = {}) {
  return ModuleProcess::Start(base::Background(), tm(std::move(args)), cfg(), allowed, o);
}

// Collects what Run delivers, on Run's thread, while the test thread waits. The bool of a pair is
// true for a snapshot and false for a delta. It accepts every set, so a Run that ends in these
// tests did not end through a refusal by the sink.
class WaitSink final : public module::Sink {
 public:
  base::Error Snapshot(const base::Context&, model::ChangeSet c) override { return add(true, std::move(c)); }
  base::Error Delta(const base::Context&, model::ChangeSet c) override { return add(false, std::move(c)); }
  bool WaitSets(size_t n, std::chrono::milliseconds within) {
    std::unique_lock lk(mu);
    // The predicate is tested before blocking, so sets that came before the call count too. After
    // a timeout the result is the predicate's last value: false means fewer than n sets arrived.
    return cv.wait_for(lk, within, [&] { return sets.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, model::ChangeSet>> sets;

 private:
  base::Error add(bool snap, model::ChangeSet c) {
    std::lock_guard lk(mu);
    sets.emplace_back(snap, std::move(c));
    cv.notify_all();
    return {};
  }
};

// Runs the process's stream on a thread of its own.
struct Running {
  // Held by reference, so a Running must be destroyed before the process it streams from; the
  // tests get this by declaring it later or in an inner scope.
  ModuleProcess& p;
  WaitSink sink;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  base::Error err;
  std::atomic<bool> done{false};
  std::thread t;
  // The thread starts in the body, after every member is initialised, because it uses ctx, sink,
  // err and done at once.
  explicit Running(ModuleProcess& proc) : p(proc) {
    t = std::thread([this] {
      // The error is stored before done is set. A reader that has seen done as true may therefore
      // read err without a lock.
      err = p.Run(ctx.first, sink);
      done = true;
    });
  }
  bool WaitDone(std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done;
  }
  // Cancel comes before join: a healthy stream runs until its context ends, so joining first would
  // wait for as long as the child lives.
  ~Running() {
    ctx.second();
    t.join();
  }
};

// Gone, or dead and waiting for a parent that is not this process to reap it.
bool deadOrGone(pid_t pid) {
  // Signal 0 delivers nothing and just probes the pid. A dead process that nobody has reaped still
  // answers it, hence the look at its state below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  // The name in /proc/PID/stat stands in parentheses and may itself hold spaces or parentheses, so
  // the last one is the anchor. In "12 (a) b) Z 1" the state is two characters after it: Z, a
  // zombie.
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Polls because the pid is a grandchild in its use here, and waitpid works just for a process's
// own children.
bool waitGone(pid_t pid, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (deadOrGone(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The health note lists the calls the module has received, so exact equality also proves that no
// extra call was made. With neither series nor actions offered, Metrics and Actions are skipped;
// health reports themselves do not appear in the note.
TEST(ModuleProcess, CallOrderAndCapabilities) {
  struct {
    std::vector<std::string> args;
    std::string before, after;
  } cases[] = {
      {{"--caps", "events"}, "Info,Configure", "Info,Configure,Run"},
      {{"--caps", "series,actions", "--actions", "drain,stop"}, "Info,Configure,Metrics,Actions",
       "Info,Configure,Metrics,Actions,Run"},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->Health().Note, c.before);
    {
      Running r(**p);
      // Waiting for the first set proves that Run has reached the module; without it the second
      // report could come before Run is in the note.
      ASSERT_TRUE(r.sink.WaitSets(1, 5s));
      EXPECT_TRUE(r.sink.sets[0].first);
      EXPECT_EQ(r.sink.sets[0].second.Upserts.size(), 3u);
      EXPECT_EQ((*p)->Health().Note, c.after);
    }
  }
}

// An empty want means the start must succeed: contract 1.3 has the host's major number and an
// older minor one, and is reported as the module gave it, while 2.0 is refused.
TEST(ModuleProcess, StartFailures) {
  struct {
    std::vector<std::string> args;
    std::vector<std::string> allowed;
    std::string want;
  } cases[] = {
      {{"--contract", "2.0"}, {}, "the module speaks contract 2.0, and this app speaks 1.7"},
      {{"--contract", "1.3"}, {}, ""},
      {{"--caps", "actions", "--bad-actions"}, {}, "bad!"},
      {{"--caps", "actions", "--actions", "drain,stop"}, {"restart"}, "unknown action \"restart\" (offers drain, stop)"},
      {{"--slow-configure", "3s"}, {}, "configuring: the module did not answer within 1s"},
  };
  for (const auto& c : cases) {
    Options o = fast();
    // Shorter than the 3 s of --slow-configure, so that case meets the deadline; the limit is also
    // part of the expected text, as "1s".
    o.CallTimeout = 1000ms;
    auto p = start(c.args, o, c.allowed);
    if (c.want.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ((*p)->Contract(), "1.3");
      continue;
    }
    ASSERT_FALSE(p) << c.args[0];
    // A marker, not the text itself. The expected message is taken from ValidateActions for the
    // same kind of bad action, so a change of its wording does not break this case.
    if (c.want == "bad!") {
      EXPECT_EQ(p.error().Text(), module::ValidateActions({module::Action{"Bad!", "bad", "nothing", {"host"}, {}}}).Text());
    } else {
      EXPECT_EQ(p.error().Text(), c.want);
    }
  }
}

// Follows one catalogue change through a failed refresh and its retry. The note in a report is
// taken before the refresh that the report sets off, so the count lags by one: a sees the new
// number, b shows 2 calls (the first refresh failed), and c shows 3 (the retry).
TEST(ModuleProcess, CatalogueRefreshAndRetry) {
  auto p = start({"--caps", "series", "--catalogue-every", "1500ms", "--fail-metrics", "1"});
  ASSERT_TRUE(p) << p.error().Text();
  auto metricsCalls = [&](const std::string& note) {
    size_t n = 0;
    for (size_t at = note.find("Metrics"); at != std::string::npos; at = note.find("Metrics", at + 1)) n++;
    return n;
  };
  // Same number (0): no call.
  EXPECT_EQ(metricsCalls((*p)->Health().Note), 1u);
  EXPECT_EQ(metricsCalls((*p)->Health().Note), 1u);
  // Just past the 1500 ms step of --catalogue-every, so the number has moved on from 0.
  std::this_thread::sleep_for(1600ms);
  // A new number: one call, which fails; the next report retries it.
  data::Health a = (*p)->Health();
  data::Health b = (*p)->Health();
  data::Health c = (*p)->Health();
  ASSERT_EQ(a.Catalogue, 1u);
  // On a slow machine the next step may come before the third report. The number is then no longer
  // 1 and further calls are due, so the exact counts are checked just when it has not moved.
  if (c.Catalogue == 1) {
    EXPECT_EQ(metricsCalls(c.Note), 3u) << c.Note;
    EXPECT_EQ(metricsCalls(b.Note), 2u) << b.Note;
  }
  EXPECT_EQ((*p)->Metrics().size(), 1u);
}

TEST(ModuleProcess, HealthQueriesAndNotOffered) {
  auto slow = start({"--slow-health", "1s"});
  ASSERT_TRUE(slow);
  // The module takes 1 s, against a HealthTimeout of 500 ms. The failure comes back inside the
  // report, in Err, rather than as a failed call.
  data::Health h = (*slow)->Health();
  ASSERT_TRUE(h.Err);
  EXPECT_EQ(h.Err.Text().rfind("the module did not report its health: ", 0), 0u) << h.Err.Text();

  auto p = start({"--caps", "series,search,discover,subscribe,actions", "--actions", "drain"});
  ASSERT_TRUE(p) << p.error().Text();
  auto ev = (*p)->QueryEvents(base::Background(), {});
  ASSERT_FALSE(ev);
  EXPECT_TRUE(base::Is(ev.error(), module::ErrNotOffered));
  EXPECT_EQ(ev.error().Text(), "the module does not offer events");
  // The refusal of events is made on the host's side: the module never received the call, or its
  // note would name it.
  EXPECT_EQ((*p)->Health().Note.find("QueryEvents"), std::string::npos);

  // The limit is beyond 32 bits. The module puts the limit it received into the reference it
  // returns, which shows that 5,000,000,000 arrives cut to 2,147,483,647 and not wrapped round.
  auto refs = (*p)->Search(base::Background(), "x", 5000000000LL);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (std::vector<model::EntityRef>{"test/limit/2147483647"}));
  data::SeriesQuery q;
  q.Entities = {model::EntityRef("test/host/h0")};
  auto s = (*p)->QuerySeries(base::Background(), q);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 1u);
  EXPECT_EQ((*s)[0].Points.size(), 3u);
  auto d = (*p)->Discover(base::Background());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Upserts.size(), 3u);
  int batches = 0;
  // An Error converts to true when it holds one, so EXPECT_FALSE here means that the subscription
  // ended well.
  EXPECT_FALSE((*p)->Subscribe(base::Background(), q, [&](std::vector<data::Series>) { batches++; }));
  EXPECT_EQ(batches, 3);
  auto r = (*p)->Do(base::Background(),
                    module::ActionRequest{model::ModuleID("test"), "drain", model::EntityRef("test/host/h0"), {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Message, "did drain on test/host/h0");

  (*p)->Stop();
  // The object outlives its child: after Stop a call returns an error at once instead of touching
  // a dead connection.
  auto after = (*p)->Search(base::Background(), "x", 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "the module's process is not running");
}

TEST(ModuleProcess, StreamEnds) {
  {  // The module closes its stream: idle, still answering, until the stop.
    auto p = start({"--caps", "series", "--close-run"});
    ASSERT_TRUE(p);
    Running r(**p);
    ASSERT_TRUE(r.sink.WaitSets(1, 5s));
    // Five times the 20 ms IdlePoll, so a Run that returned when the module closed its stream
    // would show as done below.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(r.done);
    data::SeriesQuery q;
    q.Entities = {model::EntityRef("test/host/h1")};
    EXPECT_TRUE((*p)->QuerySeries(base::Background(), q));
    r.ctx.second();
    ASSERT_TRUE(r.WaitDone(2s));
    // Ending through the context is the normal way out and gives no error, unlike the two cases
    // below.
    EXPECT_FALSE(r.err);
  }
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      // Counted from the module's own start: long enough for its handshake
      // and configuration on a loaded machine.
      {{"--exit-after", "3s", "--exit-code", "3"}, "the module's process stopped (exit status 3)"},
      {{"--drop-after", "3s"}, "lost the connection to the module: "},
  };
  for (const auto& c : cases) {
    auto p = start(c.args);
    ASSERT_TRUE(p) << p.error().Text();
    Running r(**p);
    ASSERT_TRUE(r.WaitDone(20s));
    // Compares a prefix, because the text for a lost connection goes on with details that vary.
    EXPECT_EQ(r.err.Text().substr(0, c.want.size()), c.want) << r.err.Text();
  }
}

// Exercises the promise that calls may come from any thread while Run streams.
TEST(ModuleProcess, ConcurrentCallsBesideTheStream) {
  auto p = start({"--caps", "series,search", "--entities", "50", "--parts", "4"});
  ASSERT_TRUE(p);
  Running r(**p);
  ASSERT_TRUE(r.sink.WaitSets(1, 5s));
  // The module sends its entities in 4 parts, yet the sink sees one set with all 50: the parts are
  // joined before delivery.
  EXPECT_EQ(r.sink.sets[0].second.Upserts.size(), 50u);
  std::atomic<int> fails{0};
  std::vector<std::thread> ts;
  auto end = std::chrono::steady_clock::now() + 2s;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      data::SeriesQuery q;
      q.Entities = {model::EntityRef("test/host/h1")};
      while (std::chrono::steady_clock::now() < end) {
        // Threads 0 and 3 ask for health, 1 for series and 2 for a search. Health is negated
        // because an error converts to true, while a Result converts to true on success.
        bool ok = i % 3 == 0   ? !(*p)->Health().Err
                  : i % 3 == 1 ? bool((*p)->QuerySeries(base::Background(), q))
                               : bool((*p)->Search(base::Background(), "x", 10));
        if (!ok) fails++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fails.load(), 0);
}

// ---- the framework ----

plugin::ClientOptions shell(const std::string& script) {
  plugin::ClientOptions o;
  o.Argv = {"/bin/sh", "-c", script};
  // Well under the scripts' 10 s sleep and the 6 s bound, so even a wait up to this limit is told
  // apart from a wait for the script to end.
  o.StartTimeout = 3000ms;
  return o;
}

TEST(Framework, HandshakeFailures) {
  // Started directly, without the handshake's variables, the module must explain itself and exit
  // with 1 rather than wait for a host.
  auto direct = base::Output({TEST_MODULE}, 4096, 10s);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Status, 1);
  EXPECT_EQ(direct->Stderr, "this program is a Vantrel module; Vantrel starts it\n");

  Options o = fast();
  o.StartTimeout = 300ms;
  auto late = start({"--handshake-delay", "3s"}, o);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), std::string("starting ") + TEST_MODULE + ": no handshake within 300ms");

  // The sleeps keep a script alive after its line, so the failure must come from the line and not
  // from the exit. The printf case writes 20,000 digits with no line feed: it must be refused for
  // its length, as no end of line will come.
  struct {
    std::string script, want;
  } cases[] = {
      {"echo 'x|y'; sleep 10", "the handshake line is malformed"},
      {"echo \"1|1|unix|/tmp/elsewhere.sock|grpc|AAAA\"; sleep 10", "the module's socket /tmp/elsewhere.sock is outside its folder"},
      {"echo \"1|1|unix|$VANTREL_MODULE_DIR/module.sock|grpc|bm90IGEgY2VydA==\"; sleep 10", "the handshake line is malformed"},
      {"exit 1", "it exited before its handshake (exit status 1)"},
      {"printf '%020000d' 0; sleep 10", "the handshake line is malformed"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto cl = plugin::Client::Start(shell(c.script));
    ASSERT_FALSE(cl) << c.script;
    EXPECT_EQ(cl.error().Text(), c.want);
    // Well before the script's own 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  }

  auto pinned = start({"--pin-other-host"});
  ASSERT_FALSE(pinned);
}

// A set, because the order of the environment does not matter. A file that cannot be opened gives
// an empty set.
std::set<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> out;
  for (std::string l; std::getline(in, l);)
    if (!l.starts_with("PWD=")) out.insert(l);  // the shell's own
  return out;
}

TEST(Framework, ChildSeesOnlyItsDescriptorsAndEnvironment) {
  std::string dir = std::string(VANTREL_BINARY_DIR) + "/sdk/serve";
  std::string fds = dir + "/child-fds.txt", env = dir + "/child-env.txt";
  // Results go to files because standard output belongs to the handshake. The final "echo bad"
  // comes after both files are written, and it is what makes Start return with an error, so the
  // files are complete when they are read.
  plugin::ClientOptions o = shell(
      "for i in 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do [ -e /proc/$$/fd/$i ] && echo $i; done > \"$FDS\"; "
      "env > \"$ENVF\"; echo bad");
  // The paths travel as variables the script expands, so they also belong to the expected
  // environment below.
  o.Env = {"FDS=" + fds, "ENVF=" + env, "ONE=1"};
  auto cl = plugin::Client::Start(o);
  ASSERT_FALSE(cl);
  // The redirections themselves use one descriptor each: fd 3 at most while the loop writes.
  std::set<std::string> open = lines(fds);
  EXPECT_LE(open.size(), 1u);
  std::set<std::string> got = lines(env);
  std::set<std::string> want = {"FDS=" + fds, "ENVF=" + env, "ONE=1",
                                std::string(plugin::kCookieKey) + "=" + std::string(plugin::kCookieValue),
                                std::string(plugin::kProtocolKey) + "=1"};
  std::set<std::string> rest;
  // The folder and the certificate differ from launch to launch, so these two are taken out by
  // key. The count below still demands both: 5 fixed entries and 2 varying ones make 7, and
  // nothing else may get through.
  for (const auto& l : got) {
    if (l.starts_with(std::string(plugin::kFolderKey) + "=") || l.starts_with(std::string(plugin::kHostCertKey) + "="))
      continue;
    rest.insert(l);
  }
  EXPECT_EQ(rest, want);
  EXPECT_EQ(got.size(), want.size() + 2);
}

// The host is a separate program here, so that it can be killed with SIGKILL and get no chance to
// run Stop. The module is wedged, so it cannot be relied on to leave by itself.
TEST(Framework, ChildDiesWithItsHost) {
  std::string modproto = std::string(VANTREL_BINARY_DIR) + "/tools/modproto/modproto";
  base::StartOptions so;
  so.PipeStdout = true;
  auto host = base::StartProcess({modproto, "--for", "60s", TEST_MODULE, "--wedge"}, so);
  ASSERT_TRUE(host) << host.error().Text();
  std::string out;
  auto end = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  // A read may return any piece of the output, so the pieces are gathered and the whole is
  // searched; the words may be split between two reads.
  while (out.find("module process started") == std::string::npos && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::read(host->Stdout, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ASSERT_NE(out.find("module process started"), std::string::npos) << out;
  // The host's child is the module.
  pid_t child = -1;
  // The kernel lists children under the thread that created them, and the host may launch from any
  // of its threads, so every task is looked at.
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(host->Pid) + "/task")) {
    std::ifstream in(t.path() / "children");
    pid_t c;
    if (in >> c) child = c;
  }
  ASSERT_GT(child, 0);
  ::kill(host->Pid, SIGKILL);
  int st;
  ::waitpid(host->Pid, &st, 0);
  ::close(host->Stdout);
  // The orphan has a new parent, and when that parent reaps it is not under the test's control; a
  // zombie therefore counts as gone.
  EXPECT_TRUE(waitGone(child, 1000ms));
}

// A host killed outright leaves its folder and socket; the next host to
// start a module removes them, and keeps the folders of live hosts.
TEST(Framework, FoldersOfKilledHostsAreRemovedByTheNext) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vt-serve-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string runtime = tmpl;
  std::string modproto = std::string(VANTREL_BINARY_DIR) + "/tools/modproto/modproto";
  base::StartOptions so;
  so.PipeStdout = true;
  // The inherited XDG_RUNTIME_DIR is dropped before the test's own is added; with two entries,
  // which one the host sees would be uncertain.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) so.Env.emplace_back(*e);
  }
  so.Env.push_back("XDG_RUNTIME_DIR=" + runtime);
  auto host = base::StartProcess({modproto, "--for", "60s", TEST_MODULE}, so);
  ASSERT_TRUE(host) << host.error().Text();
  std::string out;
  auto end = std::chrono::steady_clock::now() + 10s;
  char buf[4096];
  while (out.find("module process started") == std::string::npos && std::chrono::steady_clock::now() < end) {
    ssize_t n = ::read(host->Stdout, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ASSERT_NE(out.find("module process started"), std::string::npos) << out;
  ::kill(host->Pid, SIGKILL);
  int st;
  ::waitpid(host->Pid, &st, 0);
  ::close(host->Stdout);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(runtime)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  // The name carries the host's pid, which is how a later host can tell a dead owner's folder from
  // a live one's.
  EXPECT_TRUE(left[0].starts_with("vantrel-module-" + std::to_string(host->Pid) + "-")) << left[0];
  // A live host's folder (this test's parent stands in) and a foreign one stay.
  std::string live = runtime + "/vantrel-module-" + std::to_string(::getppid()) + "-abcdef";
  // No pid in the name, so no owner can be looked up, and it has to be left alone.
  std::string foreign = runtime + "/vantrel-module-xyz";
  ASSERT_TRUE(std::filesystem::create_directory(live));
  ASSERT_TRUE(std::filesystem::create_directory(foreign));

  const char* had = std::getenv("XDG_RUNTIME_DIR");
  // Copied now, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = had ? had : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto p = start({});
  // Restored before the assertion, which returns from the test on failure and would leave the
  // variable changed for later cases.
  if (had) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE(std::filesystem::exists(runtime + "/" + left[0]));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  (*p)->Stop();
  p->reset();
  std::filesystem::remove_all(runtime);
}

// What this process holds, split into its own and gRPC's. gRPC keeps
// process-wide state that comes and goes with load: poller descriptors
// (epoll sets and what they watch, its connections among them) and named
// threads of its own (executors, timers). Our descriptors are never in an
// epoll set, and our threads keep the program's name.
struct Held {
  size_t fds = 0;          // ours
  size_t grpcSockets = 0;  // connections gRPC's pollers watch
  size_t threads = 0;      // ours
  std::string ownFds;      // what ours are, for a failure's message
  std::string grpcThreads;

  static Held Now() {
    Held h;
    std::map<int, std::string> fds;
    std::error_code ec;
    // The iterator's own descriptor is in the listing too. It adds one to each reading alike and
    // so cancels out when two readings are compared.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      std::string to = std::filesystem::read_symlink(it->path(), lec).string();
      // A descriptor may be closed by another thread between the listing and this read; such an
      // entry is left out.
      if (!lec) fds[std::stoi(it->path().filename().string())] = to;
    }
    // Collected in full before anything is classified: a watched socket may have a lower number
    // than the epoll set that watches it. Each "tfd:" line in fdinfo names one watched descriptor.
    std::set<int> watched;
    for (const auto& [fd, to] : fds) {
      if (to != "anon_inode:[eventpoll]") continue;
      watched.insert(fd);
      std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
      for (std::string l; std::getline(info, l);) {
        int t;
        if (std::sscanf(l.c_str(), "tfd: %d", &t) == 1) watched.insert(t);
      }
    }
    for (const auto& [fd, to] : fds) {
      if (!watched.contains(fd)) {
        h.fds++;
        h.ownFds += " " + std::to_string(fd) + "->" + to;
      } else if (to.starts_with("socket:")) {
        // Other watched descriptors, and the epoll sets themselves, are counted nowhere.
        h.grpcSockets++;
      }
    }
    // A new thread inherits its creator's name unless it is renamed, so the name of the main
    // thread picks out the program's own.
    std::string self;
    std::getline(std::ifstream("/proc/self/comm") >> std::ws, self);
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
      std::string comm;
      std::getline(std::ifstream(it->path() / "comm"), comm);
      if (comm == self) h.threads++;
      else h.grpcThreads += " " + comm;
    }
    return h;
  }
};

TEST(Framework, KilledAtEveryPhaseLeavesNothing) {
  Held base;
  for (int cycle = 1; cycle <= 200; cycle++) {
    // The remainder picks the phase: cycle 20 gives 0, 21 gives 1, 22 a running stream and 23 a
    // closed one. Cycles 25, 75, 125 and 175 are wedged instead; more of them would add a second
    // each.
    int phase = cycle % 4;
    if (cycle % 50 == 25) phase = 4;  // wedged: killed after the stop's 1 s
    pid_t pid = -1;
    std::string folder;
    if (phase == 0) {  // before the handshake
      Options o = fast();
      // Far below the 5 s delay, so the start gives up while the child is still before its
      // handshake.
      o.StartTimeout = 30ms;
      EXPECT_FALSE(start({"--handshake-delay", "5s"}, o));
    } else if (phase == 1) {  // in Configure
      Options o = fast();
      o.CallTimeout = 50ms;
      EXPECT_FALSE(start({"--slow-configure", "5s"}, o));
    } else {
      auto p = start(phase == 3 ? std::vector<std::string>{"--close-run"}
                                : phase == 4 ? std::vector<std::string>{"--wedge"} : std::vector<std::string>{});
      ASSERT_TRUE(p) << p.error().Text();
      pid = (*p)->Pid();
      {
        Running r(**p);
        ASSERT_TRUE(r.sink.WaitSets(1, 5s));
        auto t0 = std::chrono::steady_clock::now();
        (*p)->Stop();
        // A wedged child is killed 1 s into the stop; the margin is for a
        // loaded machine (a stop that never kills waits out the calls' 10 s).
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
      }
      p->reset();
      // Stricter than deadOrGone: the child is this process's own, and a zombie would still
      // answer, so this proves that it was also reaped.
      EXPECT_NE(::kill(pid, 0), 0) << "phase " << phase;
    }
    // The baseline is the most seen over cycles 10 to 20.
    Held now = Held::Now();
    if (std::getenv("SERVE_TEST_TRACE") && cycle % 10 == 0)
      std::fprintf(stderr, "cycle %d fds %zu grpc sockets %zu threads %zu, ours:%s; gRPC's:%s\n", cycle, now.fds,
                   now.grpcSockets, now.threads, now.ownFds.c_str(), now.grpcThreads.c_str());
    // The first nine cycles are left out so that state set up once does not pass for growth.
    // Taking the maximum allows for counts that vary with the phase.
    if (cycle >= 10 && cycle <= 20) {
      base.fds = std::max(base.fds, now.fds);
      base.grpcSockets = std::max(base.grpcSockets, now.grpcSockets);
      base.threads = std::max(base.threads, now.threads);
    }
  }
  auto settle = std::chrono::steady_clock::now() + 10s;
  Held end = Held::Now();
  // Threads and descriptors may be released shortly after the last stop, so they get up to 10 s to
  // fall back; a real leak would stay above the baseline.
  while ((end.fds > base.fds || end.threads > base.threads) && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(20ms);
    end = Held::Now();
  }
  EXPECT_LE(end.fds, base.fds) << end.ownFds;
  EXPECT_LE(end.threads, base.threads) << "gRPC's:" << end.grpcThreads;
  // gRPC at times keeps the connection of a channel whose peer died while
  // no call polled it, once in some tens of cycles; a leak of ours that
  // kept a channel would keep one every cycle of its phase (50).
  EXPECT_LE(end.grpcSockets, base.grpcSockets + 25);
  // The folder and the socket go with the client.
  plugin::ClientOptions o;
  // Uses the client directly because the folder's path is needed, and a wedged child so that
  // cleaning up does not depend on its help.
  o.Argv = {TEST_MODULE, "--wedge"};
  auto cl = plugin::Client::Start(o);
  ASSERT_TRUE(cl) << cl.error().Text();
  std::string folder = (*cl)->Folder();
  pid_t pid = (*cl)->Pid();
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  // The folder holds the socket, so no other user may enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder + "/module.sock"));
  cl->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Plugin, NonGRPCFormsAreRefused) {
  Plugin p = Plugins(nullptr)["module"];
  EXPECT_EQ(p.Server().Text(), "net/rpc plugin protocol not supported");
  EXPECT_EQ(p.Client().Text(), "net/rpc plugin protocol not supported");
}

}  // namespace
}  // namespace vantrel::serve

namespace vantrel::serve {
namespace {

// What a budget logged: lines, and "cap N" for the warning.
struct Logged {
  // The callbacks run on the framework's thread when a child writes, and they hold a pointer to
  // this object, so it must outlive the writers and the process using them.
  std::mutex mu;
  std::vector<std::string> got;
  StderrLog log() {
    return StderrLog{[this](std::string_view l) {
                       std::lock_guard lk(mu);
                       got.emplace_back(l);
                     },
                     [this](int64_t cap) {
                       std::lock_guard lk(mu);
                       got.push_back("cap " + std::to_string(cap));
                     }};
  }
  // Returns a copy and clears nothing, so repeated calls see a growing total.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(Stderr, LinesAreCutAtLineFeedsAndLongRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> logged;
    // Bytes still held for want of a line feed. Of 10,000 bytes two runs of 4,096 are logged and
    // 1,808 stay; 5,000 with a line feed give 4,096 and 904, and nothing stays.
    size_t pending;
  } cases[] = {
      {"a LF b, then c LF", {"a\nb", "c\n"}, {"a", "bc"}, 0},
      {"a last line without LF", {"x\ntail"}, {"x"}, 4},
      {"empty lines", {"\n\n"}, {"", ""}, 0},
      {"10,000 bytes without LF", {std::string(10000, 'z')}, {std::string(4096, 'z'), std::string(4096, 'z')}, 1808},
      {"a long line with its LF", {std::string(5000, 'q') + "\n"}, {std::string(4096, 'q'), std::string(904, 'q')}, 0},
  };
  for (const auto& c : cases) {
    Logged l;
    LineWriter w(std::make_shared<Budget>(l.log()));
    for (const auto& b : c.writes) w.Write(b);
    EXPECT_EQ(l.take(), c.logged) << c.name;
    EXPECT_EQ(w.Pending(), c.pending) << c.name;
  }
}

TEST(Stderr, BudgetGivesOneWarningThenSilence) {
  Logged l;
  auto b = std::make_shared<Budget>(l.log());
  // Two writers of one launch share the budget.
  LineWriter raw(b), forwarded(b);
  std::string line(100, 'y');
  // A line costs its 100 bytes and the line feed, 101 in all. 648 lines take 65,448 of 65,536; the
  // 649th would reach 65,549, so it becomes the warning and the last 51 are silent. With a budget
  // per writer, 350 lines would cost 35,350 and all 700 would be logged.
  for (int i = 0; i < 700; i++) (i % 2 ? raw : forwarded).Write(line + "\n");
  auto got = l.take();
  ASSERT_EQ(got.size(), 649u);
  EXPECT_EQ(got[647], line);
  EXPECT_EQ(got[648], "cap 65536");
}

TEST(Stderr, ChildFloodCostsOneWarningPerLaunch) {
  if (base::kTSan)
    GTEST_SKIP() << "a module built with ThreadSanitizer writes the sanitizer's reports on Debian's uninstrumented gRPC "
                    "to its standard error, and the budget counts them before the flood";
  // Two launches, because the budget belongs to a launch: the second must again log its sixteen
  // lines and one warning.
  for (int launch = 0; launch < 2; launch++) {
    Logged l;
    Options o = fast();
    o.StderrLines = l.log();
    auto p = start({"--stderr-flood", "200000"}, o);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // Lines of 4,095 bytes cost 4,096: sixteen fit, the seventeenth warns.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (l.take().size() < 17 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    // Leaves time for output after the warning to arrive, so that a budget that failed to fall
    // silent would give more than 17 entries.
    std::this_thread::sleep_for(100ms);
    auto got = l.take();
    ASSERT_EQ(got.size(), 17u) << launch;
    EXPECT_EQ(got[0], std::string(4095, 'x'));
    EXPECT_EQ(got[16], "cap 65536");
  }
}

}  // namespace
}  // namespace vantrel::serve
