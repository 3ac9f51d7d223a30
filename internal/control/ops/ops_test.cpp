// The control operations against an application double: the dispatch and
// its answers, the narration of control's steps, and the jobs between a
// connection's tasks and the thread standing in for the main loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "internal/control/ops/ops.h"
#include "internal/kernel/log.h"
#include "internal/kernel/string_writer.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/nltest/scripted.h"
#include "internal/nl/session.h"

namespace vantrel::ops {
namespace {

using command::Args;

// An application of two windows and a few commands, recording what the
// operations ask of it.
struct fakeApp : App {
  // Filled in the constructor with callbacks that hold this object's address, so a fakeApp must
  // stay where it was built.
  command::Registry reg;
  // Window 1 shows topology with a focus; window 2 shows grid and follows window 1. The InUse
  // values given here are only a start, as windows() sets them again from inUse.
  std::vector<Window> wins{{"topology", "m/host/h1", 0, true}, {"grid", "", 1, false}};
  // An index from 0, while requests and App number windows from 1: window 2 is index 1.
  size_t inUse = 0;
  // The calls in the order they came. Tests compare the whole sequence or count one entry, so a
  // new entry here can change what they expect.
  std::vector<std::string> did;
  std::vector<nl::Tool> toolList;
  bool busy = false, panel = false;
  // Fails unless a test replaces it, which is how the Answers table gets its refusal for a
  // well-formed action.run.
  std::function<base::Result<std::string>(const Args&)> propose = [](const Args&) -> base::Result<std::string> {
    return base::Fail(base::New("actions need the action log, which is off"));
  };
  // Fails the same way until a test puts a conversation behind it; the error's text is what the
  // ask case in Answers expects.
  std::function<base::Result<std::shared_ptr<nl::Run>>(std::string)> asker =
      [](std::string) -> base::Result<std::shared_ptr<nl::Run>> { return base::Fail(assist::ErrNoProvider); };
  std::string heading;
  std::vector<std::string> steps;

  fakeApp() {
    auto open = command::Control::Open, closed = command::Control::Closed;
    // Accepts whatever value it is given: an empty Error means no objection.
    auto any = [](std::string_view) { return base::Error(); };
    auto add = [&](std::string id, std::string name, std::vector<command::Param> params, command::Control c) {
      EXPECT_FALSE(reg.Add({id, name, std::move(params),
                            [this, id](const Args& a) -> base::Error {
                              // Changes the window in use at the time of the call, so a command
                              // run inside within() reaches the window named there. The
                              // dereference relies on the lens parameter being declared required.
                              if (id == "lens.show") wins[inUse].Lens = *a.Get("lens");
                              // One ref that passes the argument check and then fails in the
                              // command itself, for the tests of failed steps.
                              if (id == "view.focus" && *a.Get("ref") == "m/host/gone")
                                return base::New("no entity m/host/gone");
                              return {};
                            },
                            c}));
    };
    add("lens.show", "Show a lens", {{"lens", "the lens", true, command::OneOf("grid", "geo", "topology")}}, open);
    add("view.focus", "Focus an entity", {{"ref", "the entity", true, command::Free(any, "m/host/h1")}}, open);
    add("view.home", "Go Home", {}, open);
    // Closed to control: the commands answer must leave these two out, and running them by name
    // must be refused.
    add("app.quit", "Quit", {}, closed);
    add("updates.undo", "Undo the last update", {}, closed);
    add("action.run", "Propose an action",
        {{"action", "the action", true, command::Free(any, "restart")},
         {"ref", "the entity", false, command::Free(any, "m/host/h1")},
         {"params", "its parameters", false, command::Free(any, "replicas=3")}},
        open);
    // The flag after the parameters tells the two kinds of tool apart. With true, set_lens runs on
    // the main thread and is listed with moves_view true; with false, a tool is left to the
    // reply's later part. propose_action is here so that the tests can see it kept out of the list
    // and refused when called.
    toolList = {
        {"set_lens", "Show a lens", {{"lens", "", true, command::OneOf("grid", "geo")}}, true,
         [](const base::Context&, const Args& a) -> base::Result<std::string> { return "now at: lens " + *a.Get("lens"); }},
        {"list_metrics", "List metrics", {}, false,
         [](const base::Context&, const Args&) -> base::Result<std::string> { return std::string("cpu, mem"); }},
        {"query_events", "Read events", {}, false,
         [](const base::Context&, const Args&) -> base::Result<std::string> {
           return base::Fail(base::New("no events"));
         }},
        {"propose_action", "Propose an action", {}, false,
         [](const base::Context&, const Args&) -> base::Result<std::string> { return std::string("proposed"); }},
    };
  }

  std::vector<Window> windows() override {
    // Worked out afresh on each call, so a list taken inside within() marks the window that is in
    // use just then.
    for (size_t i = 0; i < wins.size(); i++) wins[i].InUse = i == inUse;
    return wins;
  }
  // Expects n to be checked already: n - 1 is used as an index, and 0 or a number past the last
  // window would reach outside wins. The entry in did is made before fn runs, so it comes ahead of
  // whatever fn records.
  void within(int64_t n, const std::function<void()>& fn) override {
    size_t was = inUse;
    inUse = static_cast<size_t>(n - 1);
    did.push_back(base::Sprintf("within %d", n));
    fn();
    inUse = was;
  }
  const command::Registry& commands() override { return reg; }
  base::Result<std::string> runTool(std::string_view id, const Args& args) override {
    // Recorded before the command runs, so a command that fails leaves its entry too.
    did.push_back(base::Sprintf("run %s in %d", id, static_cast<int64_t>(inUse + 1)));
    if (base::Error err = reg.Run(id, args)) return base::Fail(err);
    // Read after the command has run, so lens.show with grid answers "now at: lens grid".
    return "now at: lens " + wins[inUse].Lens;
  }
  // Only set_lens has a label made from its arguments. Other tools get their name with spaces for
  // underscores: query_events becomes "query events".
  std::string stepAction(std::string_view tool, const Args& args) override {
    if (tool == "set_lens") return "showed " + *args.Get("lens");
    std::string words(tool);
    std::replace(words.begin(), words.end(), '_', ' ');
    return words;
  }
  // The text is fixed here, while the window asked for is still in use; text() may run after
  // within() has put the former window back. For window 2 and the usual budget it reads "view of 2
  // within 8192".
  std::shared_ptr<viewWork> view(size_t budget) override {
    struct fixed final : viewWork {
      std::string t;
      std::string text() override { return t; }
    };
    auto w = std::make_shared<fixed>();
    w->t = base::Sprintf("view of %d within %d", inUse + 1, budget);
    return w;
  }
  // Hands out a copy, so a test can change toolList between two requests and the next one sees the
  // change.
  base::Result<std::vector<nl::Tool>> tools() override { return toolList; }
  bool answering() override { return busy; }
  base::Result<std::shared_ptr<nl::Run>> ask(std::string q) override { return asker(std::move(q)); }
  // Drops the old steps as the panel contract asks. The entry in did lets a test count how often
  // the panel was started afresh.
  void narrate(std::string_view h) override {
    heading = h;
    steps.clear();
    did.push_back("narrate " + std::string(h));
  }
  void narrateHere() override {}
  bool narrationSteps(const std::vector<std::string>& labels) override {
    // Compared before the assignment; afterwards the two would be equal and the answer would be
    // false each time.
    bool changed = steps != labels;
    steps = labels;
    return changed;
  }
  bool actionPanelOpen() override { return panel; }
  base::Result<std::string> proposeAs(const Args& args, std::string_view by) override {
    // Recorded before the outcome is known, so a test can check the proposer's name apart from the
    // result.
    did.push_back("propose as " + std::string(by));
    return propose(args);
  }
};

struct opsTest : ::testing::Test {
  // The order of these members matters: log writes to logged and ctl keeps a reference to log, so
  // each is built after, and destroyed before, what it refers to.
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  // With no wake function, handle only queues its job. The tests over a connection still get
  // answers because mainLoop polls about once a millisecond.
  controlling ctl{nullptr, log};
  fakeApp a;

  // The answer line to one request line, a later part run here.
  std::string serve(std::string_view line) {
    auto r = control::DecodeRequest(line);
    if (!r) return "undecodable: " + r.error().Text();
    controlReply rep = serveControl(ctl, a, base::Background(), *r);
    // The same order of choice as in handle: a later part first, then a view, then the plain
    // response. Here all of it runs on the test's own thread, so no queue is involved.
    control::Response resp = rep.later  ? rep.later(base::Background())
                             : rep.view ? control::TextResponse(rep.view->text())
                                        : rep.resp;
    // Copied from the request so that the expected lines can include it: a request with id 7 is
    // answered with id 7.
    resp.ID = r->ID;
    std::string out = control::EncodeResponse(resp);
    // Drops the line end, which the expected texts leave out.
    out.pop_back();
    return out;
  }
};

// The cases share one application and run in order. The windows case has to come before lens.show,
// which turns window 1 from topology to grid. That first case also shows that a window number,
// here 5, is not checked for the windows operation.
TEST_F(opsTest, Answers) {
  struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {R"({"op":"windows","window":5})",
       R"({"ok":true,"result":[{"window":1,"lens":"topology","focus":"m/host/h1","in_use":true},)"
       R"({"window":2,"lens":"grid","follows":1}]})"},
      {R"({"op":"view","window":3})", R"({"ok":false,"error":"no window 3: 2 windows open"})"},
      {R"({"op":"view","window":2})", R"({"ok":true,"result":"view of 2 within 8192"})"},
      {R"({"op":"view"})", R"({"ok":true,"result":"view of 1 within 8192"})"},
      {R"({"op":"commands"})",
       R"({"ok":true,"result":[{"id":"lens.show","name":"Show a lens","schema":)"},
      {R"({"id":7,"op":"run","command":"app.quit"})", R"({"id":7,"ok":false,"error":"app.quit is not open to control"})"},
      {R"({"op":"run","command":"updates.undo"})", R"({"ok":false,"error":"updates.undo is not open to control"})"},
      {R"({"op":"run","command":"no.such"})", R"({"ok":false,"error":"unknown command \"no.such\""})"},
      {R"({"op":"run","command":"lens.show","args":{"lens":3}})",
       R"({"ok":false,"error":"args must be a JSON object of strings"})"},
      {R"({"op":"run","command":"lens.show","args":{"lens":"grid","x":"1"}})",
       R"({"ok":false,"error":"command \"lens.show\" has no argument \"x\""})"},
      {R"({"op":"run","command":"lens.show","args":{"lens":"grid"}})", R"({"ok":true,"result":"now at: lens grid"})"},
      {R"({"op":"run","command":"view.focus","args":{"ref":"m/host/gone"}})",
       R"({"ok":false,"error":"no entity m/host/gone"})"},
      {R"({"op":"run","command":"action.run"})", R"({"ok":false,"error":"action.run needs action="})"},
      {R"({"op":"run","command":"action.run","args":{"action":"restart"}})",
       R"({"ok":false,"error":"actions need the action log, which is off"})"},
      {R"({"op":"tool","tool":"nope"})", R"({"ok":false,"error":"no tool \"nope\""})"},
      {R"({"op":"tool","tool":"propose_action"})", R"({"ok":false,"error":"no tool \"propose_action\""})"},
      {R"({"op":"tool","tool":"list_metrics"})", R"({"ok":true,"result":"cpu, mem"})"},
      {R"({"op":"tool","tool":"query_events"})", R"({"ok":false,"error":"no events"})"},
      {R"({"op":"tool","tool":"set_lens","args":{"lens":"geo"}})", R"({"ok":true,"result":"now at: lens geo"})"},
      {R"({"op":"ask","args":{"question":" why? "}})", R"({"ok":false,"error":"no language model is configured"})"},
      {R"({"op":"ask","args":{"question":1}})", R"({"ok":false,"error":"args must be a JSON object of strings"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string got = serve(c.line);
    // An expected text that ends in a brace is a whole answer and must match exactly. One cut
    // short, like the commands case ending in a colon, is compared only over its own length.
    if (std::string_view(c.answer).back() == '}') EXPECT_EQ(got, c.answer);
    else EXPECT_EQ(got.substr(0, std::string_view(c.answer).size()), c.answer);
  }
}

TEST_F(opsTest, CommandsLeaveOutTheClosedOnes) {
  std::string got = serve(R"({"op":"commands"})");
  // %q adds the quotes, so the search is for the start of an entry, such as {"id":"lens.show", and
  // not for the name somewhere in a description.
  for (const char* id : {"lens.show", "view.focus", "action.run"})
    EXPECT_NE(got.find(base::Sprintf("{\"id\":%q", id)), std::string::npos) << id;
  // Here the bare identifier is searched for, so a closed command may not appear anywhere in the
  // answer.
  for (const char* id : {"app.quit", "updates.undo"}) EXPECT_EQ(got.find(id), std::string::npos) << id;
}

TEST_F(opsTest, AWindowNamedIsUsedForTheRequestOnly) {
  // One window left, to check the singular in "1 window open".
  a.wins.resize(1);
  EXPECT_EQ(serve(R"({"op":"view","window":2})"), R"({"ok":false,"error":"no window 2: 1 window open"})");
  // Both windows start on the same lens, so a change made in the wrong one shows up below.
  a.wins = {{"topology", "", 0, true}, {"topology", "", 0, false}};
  EXPECT_EQ(serve(R"({"op":"run","window":2,"command":"lens.show","args":{"lens":"grid"}})"),
            R"({"ok":true,"result":"now at: lens grid"})");
  // The window is switched before the command runs, and the step is narrated after it, when its
  // outcome is known.
  EXPECT_EQ(a.did, (std::vector<std::string>{"within 2", "run lens.show in 2", "narrate control"}));
  EXPECT_EQ(a.wins[0].Lens, "topology");
  EXPECT_EQ(a.wins[1].Lens, "grid");
  EXPECT_EQ(a.inUse, 0u);
}

TEST_F(opsTest, ToolsListTheToolboxWithoutProposing) {
  EXPECT_EQ(serve(R"({"op":"tools"})"),
            R"({"ok":true,"result":[)"
            R"({"name":"set_lens","description":"Show a lens","schema":{"type":"object","properties":{"lens":)"
            R"({"type":"string","enum":["grid","geo"]}},"required":["lens"],)"
            R"("additionalProperties":false},"moves_view":true},)"
            R"({"name":"list_metrics","description":"List metrics","schema":{"type":"object","properties":{},)"
            R"("additionalProperties":false},"moves_view":false},)"
            R"({"name":"query_events","description":"Read events","schema":{"type":"object","properties":{},)"
            R"("additionalProperties":false},"moves_view":false}]})");
  // A second tool named set_lens: the operation must answer with an error instead of listing a
  // name twice. The 11 bytes compared are {"ok":false, which leaves the error's wording open.
  a.toolList.push_back(a.toolList[0]);
  EXPECT_EQ(serve(R"({"op":"tools"})").substr(0, 11), R"({"ok":false)");
}

TEST_F(opsTest, TheViewToolsRunHereTheOthersLater) {
  auto r = control::DecodeRequest(R"({"op":"tool","tool":"set_lens","args":{"lens":"geo"}})");
  ASSERT_TRUE(r);
  controlReply rep = serveControl(ctl, a, base::Background(), *r);
  // A tool that moves the view has to finish on the main thread, so its answer is ready when
  // serveControl returns.
  EXPECT_FALSE(rep.later);
  EXPECT_EQ(rep.resp.Result, R"("now at: lens geo")");
  r = control::DecodeRequest(R"({"op":"tool","tool":"list_metrics"})");
  ASSERT_TRUE(r);
  rep = serveControl(ctl, a, base::Background(), *r);
  // A lookup tool has not run yet at this point; calling later is what runs it. Result holds JSON
  // text, hence the inner quotes in the expected value.
  ASSERT_TRUE(rep.later);
  EXPECT_EQ(rep.later(base::Background()).Result, R"("cpu, mem")");
}

TEST_F(opsTest, StepsAreNarratedUnderControl) {
  // Gives "restart on api" for the action restart; both the answer and the step label are built
  // around this text.
  a.propose = [](const Args& args) -> base::Result<std::string> { return *args.Get("action") + " on api"; };
  EXPECT_EQ(serve(R"({"op":"run","command":"lens.show","args":{"lens":"grid"}})"),
            R"({"ok":true,"result":"now at: lens grid"})");
  // No view tool stands behind view.home, so its label is the display name "Go Home" with a small
  // first letter.
  serve(R"({"op":"run","command":"view.home"})");
  serve(R"({"op":"run","command":"view.focus","args":{"ref":"m/host/gone"}})");
  serve(R"({"op":"tool","tool":"set_lens","args":{"lens":"geo"}})");
  // The tool fails, yet its label carries no "(failed)": the step is shown from the main thread,
  // before the later part has produced a result.
  serve(R"({"op":"tool","tool":"query_events"})");
  EXPECT_EQ(serve(R"({"op":"run","command":"action.run","args":{"action":"restart"}})"),
            R"({"ok":true,"result":"proposed restart on api; it runs only if the owner presses Y in the confirm panel"})");
  EXPECT_EQ(a.heading, "control");
  EXPECT_EQ(a.steps, (std::vector<std::string>{"showed grid", "go Home", "focus (failed)", "showed geo",
                                                "query events", "proposed restart on api"}));
  EXPECT_NE(logged.get().find("op=run name=lens.show"), std::string::npos) << logged.get();
  // Six steps but one fresh start: while narrating stays set, further steps are added to the panel
  // already shown.
  EXPECT_EQ(std::count(a.did.begin(), a.did.end(), "narrate control"), 1);
  EXPECT_EQ(std::count(a.did.begin(), a.did.end(), "propose as control"), 1);

  // While the model answers, the panel is its own; steps are only logged.
  a.busy = true;
  serve(R"({"op":"run","command":"view.home"})");
  EXPECT_EQ(a.steps.size(), 6u);
  // Asking ended control's narration: the next step shows the panel afresh.
  a.busy = false;
  ctl.narrating = false;
  // 51 steps against a limit of 50. Only the first is labelled "showed topology", so finding
  // "showed grid" at the front proves that the oldest label was the one dropped.
  for (int i = 0; i < 51; i++) serve(base::Sprintf(R"({"op":"run","command":"lens.show","args":{"lens":"%s"}})",
                                                   i == 0 ? "topology" : "grid"));
  EXPECT_EQ(std::count(a.did.begin(), a.did.end(), "narrate control"), 2);
  ASSERT_EQ(a.steps.size(), 50u);
  EXPECT_EQ(a.steps.front(), "showed grid");
}

TEST_F(opsTest, ProposingWaitsForThePanel) {
  // With the panel in use the request is turned down, whatever propose would have answered.
  a.panel = true;
  EXPECT_EQ(serve(R"({"op":"run","command":"action.run","args":{"action":"restart"}})"),
            R"({"ok":false,"error":"the owner is using the action panel; try again later"})");
  a.panel = false;
  a.propose = [](const Args&) -> base::Result<std::string> {
    return base::Fail(base::New("restart is not allowed on api"));
  };
  EXPECT_EQ(serve(R"({"op":"run","command":"action.run","args":{"action":"restart"}})"),
            R"({"ok":false,"error":"restart is not allowed on api"})");
  // Neither refusal leaves a step, unlike a failed command such as view.focus, which is narrated
  // with "(failed)".
  EXPECT_TRUE(a.steps.empty());
}

TEST_F(opsTest, CommandLabels) {
  struct {
    const char* id;
    Args args;
    bool failed;
    const char* label;
  } cases[] = {
      {"lens.show", {{"lens", "geo"}}, false, "showed geo"},  // the view tool set_lens
      {"view.focus", {{"ref", "m/host/h1"}}, true, "focus (failed)"},
      {"view.home", {}, false, "go Home"},
      {"no.such", {}, true, "no.such (failed)"},
  };
  // The cases cover each source of a label: the view tool's own label, the display name, and the
  // bare identifier for a command the registry does not know. "focus" comes from a view tool,
  // since the display name would give "focus an entity".
  for (const auto& c : cases) EXPECT_EQ(commandLabel(a, c.id, c.args, c.failed), c.label) << c.id;
}

// ---- over a connection, with a thread standing in for the main loop ----

struct mainLoop {
  controlling& ctl;
  App& a;
  // Atomic because the destructor sets it from the test's thread while the loop's thread reads it.
  std::atomic<bool> done{false};
  // Set before the thread starts: it reads it on every turn.
  std::function<void()> each;
  std::jthread t;
  mainLoop(controlling& c, App& app, std::function<void()> step = [] {}) : ctl(c), a(app), each(std::move(step)) {
    // Started in the body, once every member is built, since the thread uses them at once. ctl and
    // a are references and must outlive this object.
    t = std::jthread([this] {
      while (!done) {
        pollControl(&ctl, a);
        each();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // The flag has to be set before the join. The loop does not look at the jthread's stop token, so
  // the thread's own destructor would wait without end.
  ~mainLoop() {
    done = true;
    t.join();
  }
};

// A connection served by the real server with ctl's handler.
struct connected {
  kernel::StringWriter logged;
  kernel::Logger log{logged, kernel::LevelInfo, nullptr};
  control::Server server;
  int fd = -1;
  std::jthread serving;
  explicit connected(controlling& ctl)
      : server(5 * base::Second, [&ctl](const base::Context& x, const control::Request& r) { return ctl.handle(x, r); },
               log) {
    // A connected pair stands in for a client and an accepted connection: the test keeps fds[0]
    // and the server's thread serves fds[1].
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd = fds[0];
    serving = std::jthread([this, other = fds[1]] { server.ServeConn(base::Background(), other); });
  }
  ~connected() {
    // Closing the client's end first is what lets ServeConn come to an end; joining before that
    // would hang.
    if (fd >= 0) ::close(fd);
    serving.join();
  }
  void send(std::string_view line) {
    std::string l = std::string(line) + "\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error that the assertion reports;
    // otherwise SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, l.data(), l.size(), MSG_NOSIGNAL), static_cast<ssize_t>(l.size()));
  }
  // Reads one byte at a time so that nothing of the next answer is taken from the socket. It
  // blocks until a line end, and gives back what it has so far if the connection closes or fails.
  std::string line() {
    std::string out;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') out += c;
    return out;
  }
};

TEST_F(opsTest, ASlowToolRunsOnItsConnectionWhileOthersAreServed) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  // Replaces list_metrics with a tool that reports its start and then waits for the test. What it
  // captures is declared before the connection and the loop, so it outlives their threads.
  a.toolList[1].Run = [&](const base::Context&, const Args&) -> base::Result<std::string> {
    std::unique_lock l(mu);
    started = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return std::string("slow answer");
  };
  connected c(ctl);
  mainLoop loop(ctl, a);
  c.send(R"({"id":1,"op":"tool","tool":"list_metrics"})");
  {
    std::unique_lock l(mu);
    // Makes sure the tool is already running before the second request is sent; without this the
    // order of the answers would prove nothing.
    cv.wait(l, [&] { return started; });
  }
  c.send(R"({"id":2,"op":"windows"})");
  // The second request is answered first, on the same connection. If the slow tool held up the
  // main thread or the connection, this read would block, because release is set only afterwards.
  EXPECT_EQ(c.line().substr(0, 18), R"({"id":2,"ok":true,)");
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(c.line(), R"({"id":1,"ok":true,"result":"slow answer"})");
}

// A conversation whose provider answers from a script; the test's main
// loop serves its runs.
struct conversation {
  std::shared_ptr<nltest::Scripted> provider;
  std::unique_ptr<nl::Session> session;
  std::shared_ptr<nl::Run> run;
  // Guards run, which the loop's thread sets in ask and a test may read from its own thread.
  std::mutex mu;

  explicit conversation(std::vector<nltest::Answer> answers)
      : provider(std::make_shared<nltest::Scripted>(std::move(answers))) {
    nl::SessionConfig cfg;
    cfg.Provider = provider;
    cfg.System = "test";
    cfg.MaxTokens = 100;
    cfg.Budget = 10000;
    // Each view gets a new toolbox with no tools, so the scripted model has only text to answer
    // with.
    cfg.View = []() -> base::Result<nl::View> {
      auto box = nl::NewToolbox({});
      if (!box) return base::Fail(box.error());
      return nl::View{std::move(*box), "view"};
    };
    session = nl::NewSession(std::move(cfg));
  }
  base::Result<std::shared_ptr<nl::Run>> ask(std::string q) {
    auto r = session->Ask(std::move(q));
    if (!r) return r;
    // Taken only to store the run, after the session has accepted the question; a refused one
    // leaves the former run in place.
    std::lock_guard l(mu);
    run = *r;
    return r;
  }
  // Called on each turn of the loop, also before a question has been asked, when run is still
  // null. The loop calls it after pollControl has returned, so ask is not holding the lock on the
  // same thread.
  void serve() {
    std::lock_guard l(mu);
    if (run) run->Serve();
  }
};

TEST_F(opsTest, AskAnswersWithTheModelsText) {
  conversation talk({nltest::Says("all quiet")});
  std::string asked;
  a.asker = [&](std::string q) {
    asked = q;
    return talk.ask(q);
  };
  connected c(ctl);
  // The step passed in moves the run forward. Without it the question would be accepted but its
  // run would not be served, and the read below would wait.
  mainLoop loop(ctl, a, [&] { talk.serve(); });
  c.send(R"({"id":"q","op":"ask","args":{"question":"  what changed?  "}})");
  EXPECT_EQ(c.line(), R"({"id":"q","ok":true,"result":"all quiet"})");
  // Spaces around the question are cut before the application sees it. The read comes after the
  // answer, when the loop's thread has finished writing asked.
  EXPECT_EQ(asked, "what changed?");
}

TEST_F(opsTest, AskIsRefusedWhileARunIsInFlightAndCancelledWhenItsClientGoes) {
  conversation talk({nltest::Stalls("thinking")});
  a.asker = [&](std::string q) {
    auto r = talk.ask(std::move(q));
    // Set on the loop's thread within the same job, so the next job to be served already finds the
    // model answering.
    a.busy = true;
    return r;
  };
  // Held by pointer so that this client can leave in the middle of the test while the loop goes
  // on.
  auto c = std::make_unique<connected>(ctl);
  mainLoop loop(ctl, a, [&] { talk.serve(); });
  c->send(R"({"id":1,"op":"ask","args":{"question":"why?"}})");
  // The first question is asked on the loop's thread before it serves the
  // next job.
  std::shared_ptr<nl::Run> run;
  while (!run) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The lock lasts for one turn only and is not held during the sleep, so the loop's thread can
    // get in to store the run.
    std::lock_guard l(talk.mu);
    run = talk.run;
  }
  // A connection of its own, since the first one is still waiting for its answer.
  connected other(ctl);
  other.send(R"({"id":2,"op":"ask","args":{"question":"and?"}})");
  EXPECT_EQ(other.line(),
            R"({"id":2,"ok":false,"error":"the app's model is answering another question; try again when it is done"})");
  c.reset();  // the client goes: its question is cancelled
  // Wait gives an error if the time runs out first, so false means that the run ended. The 60
  // seconds only keep a broken cancellation from hanging the test.
  EXPECT_FALSE(run->Ended().Wait(base::WithTimeout(base::Background(), std::chrono::seconds(60)).first));
  // Ending is not enough: the error has to say cancelled, which tells this apart from a run that
  // finished or failed for another reason.
  EXPECT_TRUE(base::Is(run->Err(), base::ErrCanceled)) << run->Err().Text();
}

}  // namespace
}  // namespace vantrel::ops
