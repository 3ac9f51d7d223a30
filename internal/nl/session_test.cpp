/*
 * Runs whole conversations against a scripted provider and checks text, history, tokens, steps and
 * cancellation. A run stops at its first view fetch until someone serves it, so the fixture keeps
 * a thread that calls Serve on the current run every millisecond. ask starts a question, hands its
 * run to that thread and waits for the end; tests that must act in the middle do these steps
 * themselves. The fixture's tools record their calls and threads in a shared log. The last test
 * builds its own session and cancels a thousand runs at different waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/format.h"
#include "base/testing/alloc_counter.h"
#include "internal/nl/nltest/scripted.h"
#include "internal/nl/session.h"

namespace vantrel::nl {
namespace {

using namespace std::chrono_literals;
using nltest::Answer;
using nltest::Says;

// Polls until pred holds; false after 5 s.
bool eventually(const std::function<bool()>& pred) {
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(50us);
  }
  // One more look after the deadline, for a condition that came true during the last sleep.
  return pred();
}

// Waits for the run's end, at most `limit`.
bool endsWithin(const nl::Run& run, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  // An error here means that the timeout came first, so the result tells an ended run from one
  // still going.
  bool ended = run.Ended().Wait(ctx).ok();
  cancel();
  return ended;
}

// A stand-in for the main loop: serves the current run every millisecond.
class mainThread {
 public:
  mainThread()
      : thread_([this](std::stop_token stop) {
          id_ = std::this_thread::get_id();
          // Set after id_, and the constructor waits for it. That makes the plain id_ readable
          // from the test's thread without a lock.
          ready_.store(true);
          while (!stop.stop_requested()) {
            if (serving_.load()) {
              // current hands out a copy of the pointer, which keeps the run alive while it is
              // served and leaves mu_ free while a tool runs.
              if (std::shared_ptr<nl::Run> r = current()) r->Serve();
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {
    while (!ready_.load()) std::this_thread::yield();
  }
  void Serve(std::shared_ptr<nl::Run> r) {
    std::lock_guard g(mu_);
    run_ = std::move(r);
  }
  // Takes effect at the next pass of the loop; a Serve already under way runs to its end.
  void Pause(bool paused) { serving_.store(!paused); }
  std::thread::id ID() const { return id_; }

 private:
  std::shared_ptr<nl::Run> current() {
    std::lock_guard g(mu_);
    return run_;
  }
  std::mutex mu_;
  std::shared_ptr<nl::Run> run_;
  std::atomic<bool> serving_{true};
  std::atomic<bool> ready_{false};
  std::thread::id id_;
  // Declared last so that the thread starts when the other members exist and is joined before they
  // are destroyed.
  std::jthread thread_;
};

// Where each tool ran, and what it was given.
struct ranLog {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  // Both lists grow under one lock, so the same index in calls and threads belongs to the same
  // tool call.
  void add(std::string what) {
    std::lock_guard g(mu);
    calls.push_back(std::move(what));
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(mu);
    return calls;
  }
};

ToolCall call(std::string id, std::string name, std::string args = "") {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

Answer callsThen(std::string text, std::vector<ToolCall> calls) {
  Answer a = nltest::Calls(std::move(calls));
  // The text goes in front of the call events, so it is streamed before the calls arrive.
  if (!text.empty()) a.Events.insert(a.Events.begin(), Event::OfText(std::move(text)));
  return a;
}

class Conversation : public ::testing::Test {
 protected:
  // A view of two tools: focus moves the view (Frame), lookup reads.
  ViewFunc viewOf(std::string block) {
    return [this, block]() -> base::Result<View> {
      // Counts the fetches, one for each round. It runs on the fake main thread while the test
      // reads it from another, hence the atomic.
      views++;
      std::vector<Tool> tools;
      tools.push_back(Tool{"focus",
                           "Focus an entity",
                           {{"ref", "the entity", true, command::Free([](std::string_view) {
                               return base::Error();
                             })}},
                           true,
                           [this](const base::Context&, const command::Args& a) -> base::Result<std::string> {
                             // Reading ref without a test is fine because it is a required
                             // parameter, and a call that fails the check does not get this far.
                             ran.add("focus " + *a.Get("ref"));
                             return std::string("focused");
                           }});
      tools.push_back(Tool{"lookup", "Look something up", {}, false,
                           [this](const base::Context& ctx, const command::Args&) -> base::Result<std::string> {
                             ran.add("lookup");
                             // A test can put its own function here to make the tool wait or fail;
                             // left empty, the tool answers "found".
                             if (lookup) return lookup(ctx);
                             return std::string("found");
                           }});
      base::Result<Toolbox> box = NewToolbox(std::move(tools));
      if (!box) return base::Fail(box.error());
      return View{*box, block};
    };
  }

  std::unique_ptr<Session> session(std::shared_ptr<Provider> p, bool confirm = false,
                                   int64_t budget = 200000, std::string block = "view") {
    // The default budget of 200000 is far above what these short talks need, so only tests that
    // pass their own budget meet the limit. MaxTokens of 100 returns in the estimates worked out
    // below.
    SessionConfig c;
    c.Provider = std::move(p);
    c.System = "sys";
    c.MaxTokens = 100;
    c.Budget = budget;
    c.Confirm = confirm;
    c.View = viewOf(std::move(block));
    return NewSession(std::move(c));
  }

  // Asks and serves the run on the fake main thread until it ends.
  std::shared_ptr<nl::Run> ask(Session& s, std::string question) {
    base::Result<std::shared_ptr<nl::Run>> run = s.Ask(std::move(question));
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return nullptr;
    // Until this call the run's first job just sits in the queue, so starting before handing over
    // loses nothing.
    main.Serve(*run);
    EXPECT_TRUE(endsWithin(**run, 5000ms));
    return *run;
  }

  mainThread main;
  ranLog ran;
  std::atomic<int> views = 0;
  std::function<base::Result<std::string>(const base::Context&)> lookup;
};

TEST_F(Conversation, AnswerWithoutCalls) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("All is well.")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "how is it?");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Err()) << run->Err().Text();
  EXPECT_EQ(run->Text(), "All is well.");
  EXPECT_EQ(p->Count(), 1);
  std::vector<Message> h = s->History();
  ASSERT_EQ(h.size(), 2u);
  // The history holds the bare question, while the request checked below carries the view text in
  // front of it.
  EXPECT_EQ(h[0], (Message{Role::User, "how is it?", {}, {}, {}}));
  EXPECT_EQ(h[1].Role, Role::Assistant);
  EXPECT_EQ(h[1].Text, "All is well.");
  // The usage this scripted answer reports; later tests count on the same 15.
  EXPECT_EQ(s->Used(), 15);

  Request sent = p->Requests()[0];
  EXPECT_EQ(sent.System, "sys");
  EXPECT_EQ(sent.MaxTokens, 100);
  ASSERT_EQ(sent.Tools.size(), 2u);
  EXPECT_EQ(sent.Tools[0].Name, "focus");
  ASSERT_EQ(sent.Messages.size(), 1u);
  EXPECT_EQ(sent.Messages[0].Text, "view\nhow is it?");
  EXPECT_TRUE(run->Done());
  EXPECT_FALSE(run->Working());
}

TEST_F(Conversation, EmptyViewText) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok")});
  auto s = session(p, false, 200000, "");
  ask(*s, "q");
  ASSERT_EQ(p->Count(), 1);
  // The newline between view and question is there even when the view text is empty.
  EXPECT_EQ(p->Requests()[0].Messages[0].Text, "\nq");
}

TEST_F(Conversation, CallsInEveryAnswer) {
  auto p = std::make_shared<nltest::Scripted>([](const Request&, int i) {
    // Requests 0 to 8 belong to the first question and are answered with calls. Request 9 is the
    // first one of the next question.
    if (i >= 9) return Says("done");
    return nltest::Calls({call(base::Sprintf("c%d", i), "lookup"), call(base::Sprintf("d%d", i), "focus",
                                                                          R"({"ref":"h/1"})")});
  });
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "keep going");
  ASSERT_TRUE(run);
  EXPECT_EQ(p->Count(), 9);
  EXPECT_EQ(run->Err().Text(), "stopped after 8 rounds of tool calls");
  EXPECT_TRUE(run->Err().Same(ErrRounds));
  // Eight rounds of two calls each.
  EXPECT_EQ(run->StepCount(), 16u);  // the ninth answer's calls make no step
  EXPECT_EQ(views.load(), 9);
  std::vector<Message> h = s->History();
  // The question, then nine pairs of an answer and its results, the last pair holding the
  // refusals.
  ASSERT_EQ(h.size(), 1u + 9 * 2);
  const Message& last = h.back();
  EXPECT_EQ(last.Role, Role::Tool);
  EXPECT_EQ(last.Results, (std::vector<ToolResult>{
                              {"c8", "not run: stopped after 8 rounds of tool calls", true},
                              {"d8", "not run: stopped after 8 rounds of tool calls", true},
                          }));
  // Later rounds send no view text: only the first request has it.
  EXPECT_EQ(p->Requests()[1].Messages[0].Text, "keep going");

  std::shared_ptr<nl::Run> next = ask(*s, "and now?");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->Err());
  // The tenth request shows that a talk stopped by the round limit can go on: it carries the 19
  // kept messages, refusals included, and the new question.
  std::vector<Message> sent = p->Requests()[9].Messages;
  ASSERT_EQ(sent.size(), h.size() + 1);
  EXPECT_EQ(sent[sent.size() - 2], last);
  EXPECT_EQ(sent.back().Text, "view\nand now?");
}

TEST_F(Conversation, FrameToolsRunOnTheMainThread) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{
      nltest::Calls({call("a", "focus", R"({"ref":"h/1"})"), call("b", "lookup")}), Says("ok")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->Err());
  // The log's lists are read directly here, so its lock is taken by hand.
  std::lock_guard g(ran.mu);
  ASSERT_EQ(ran.calls, (std::vector<std::string>{"focus h/1", "lookup"}));
  EXPECT_EQ(ran.threads[0], main.ID());
  EXPECT_NE(ran.threads[1], main.ID());
  std::vector<Step> steps = run->Steps({});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (Step{"focus", command::Args{{"ref", "h/1"}}, false, false}));
  // Empty argument text decodes to an empty set of arguments, not to none.
  EXPECT_EQ(steps[1], (Step{"lookup", command::Args{}, false, false}));
}

TEST_F(Conversation, BudgetEstimateEqualIsSentOneMoreIsNot) {
  // "sys" 3 bytes, the tools' names, descriptions and schemas, and "view\n"
  // and the question: the estimate is a quarter of that plus MaxTokens.
  auto probe = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok")});
  {
    auto s = session(probe);
    ask(*s, "0123456789");
  }
  Request first = probe->Requests()[0];
  // Starts with the 3 bytes of "sys" and repeats the sum in overBudget on a request that was
  // really sent, so the test follows changes in the tools' schemas.
  int64_t bytes = 3;
  for (const ToolSpec& t : first.Tools) bytes += t.Name.size() + t.Description.size() + t.Schema.size();
  bytes += first.Messages[0].Text.size();
  const int64_t estimate = bytes / 4 + 100;

  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok")});
  auto equal = session(p, false, estimate);
  std::shared_ptr<nl::Run> sent = ask(*equal, "0123456789");
  EXPECT_FALSE(sent->Err()) << sent->Err().Text();
  EXPECT_EQ(p->Count(), 1);

  auto q = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok")});
  // One token less than the estimate. The budget test is a strict comparison, so the equal budget
  // above passed and this one must not.
  auto over = session(q, false, estimate - 1);
  std::shared_ptr<nl::Run> refused = ask(*over, "0123456789");
  EXPECT_EQ(refused->Err().Text(),
            "the request is larger than a conversation's token budget, so it was not sent");
  EXPECT_EQ(q->Count(), 0);
  // The request is refused before the question is appended, so nothing needs to be rolled back.
  EXPECT_TRUE(over->History().empty());
}

TEST_F(Conversation, BudgetSpent) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok"), Says("never")});
  // Enough for each request alone, not for the second after the first's 15.
  auto probe = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok"), Says("ok")});
  int64_t second = 0;
  {
    auto s = session(probe, false, 200000);
    ask(*s, "first");
    ask(*s, "second");
    // The second request already contains the first question and its answer, so its estimate has
    // to be taken from a real talk of two questions.
    Request r = probe->Requests()[1];
    int64_t bytes = 3;
    for (const ToolSpec& t : r.Tools) bytes += t.Name.size() + t.Description.size() + t.Schema.size();
    for (const Message& m : r.Messages) bytes += m.Text.size();
    second = bytes / 4 + 100;
  }
  // The second request alone fits, with 14 to spare. With the 15 already used it needs second +
  // 15, one more than the budget, which gives the spent error and not the too-large one.
  auto s = session(p, false, second + 14);
  EXPECT_FALSE(ask(*s, "first")->Err());
  ASSERT_EQ(s->Used(), 15);
  std::vector<Message> before = s->History();
  std::shared_ptr<nl::Run> run = ask(*s, "second");
  EXPECT_EQ(run->Err().Text(), "this conversation has spent its token budget; start a new one");
  EXPECT_EQ(p->Count(), 1);
  EXPECT_EQ(s->History(), before);
}

TEST_F(Conversation, TextThenCallsOnlyThenText) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{
      callsThen("Looking.", {call("a", "lookup")}), nltest::Calls({call("b", "lookup")}),
      Says("Found it.")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  EXPECT_FALSE(run->Err());
  // The middle answer has no text, so a single blank line separates the two pieces, not two.
  EXPECT_EQ(run->Text(), "Looking.\n\nFound it.");
}

TEST_F(Conversation, ConfirmAsksOnlyForCallsThatWouldRun) {
  // One call for each way through: an unknown tool, an argument of the wrong type, a call to
  // decline, a call to accept and a tool without Frame. Only the third and fourth may ask.
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{
      nltest::Calls({call("u", "zoom"), call("b", "focus", R"({"ref":7})"),
                     call("n", "focus", R"({"ref":"h/2"})"), call("y", "focus", R"({"ref":"h/3"})"),
                     call("l", "lookup")}),
      Says("ok")});
  auto s = session(p, true);
  base::Result<std::shared_ptr<nl::Run>> got = s->Ask("q");
  ASSERT_TRUE(got);
  std::shared_ptr<nl::Run> run = *got;
  // The run is not served yet, so it cannot have a step pending. If this answer were kept, it
  // would approve the first step that asks.
  run->Confirm(true);  // nothing pending: does nothing
  main.Serve(run);

  ASSERT_TRUE(eventually([&] { return run->Pending().has_value(); }));
  EXPECT_EQ(*run->Pending(), (Step{"focus", command::Args{{"ref", "h/2"}}, false, false}));
  // A run waiting for the person holds a wait, so it does not count as working.
  EXPECT_FALSE(run->Working());
  EXPECT_EQ(run->StepCount(), 2u);  // the two failed calls were not asked about
  run->Confirm(false);
  ASSERT_TRUE(eventually([&] {
    // Pending is read once into a copy, because it may be empty between the two steps and can
    // change between two reads.
    std::optional<Step> pending = run->Pending();
    return pending && pending->Args == command::Args{{"ref", "h/3"}};
  }));
  run->Confirm(true);
  ASSERT_TRUE(endsWithin(*run, 5000ms));
  EXPECT_FALSE(run->Err()) << run->Err().Text();
  EXPECT_FALSE(run->Pending());

  std::vector<Step> steps = run->Steps({});
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], (Step{"zoom", command::Args{}, true, false}));
  // A number does not decode as an argument, so the step is shown without arguments and as failed.
  EXPECT_EQ(steps[1], (Step{"focus", std::nullopt, true, false}));
  EXPECT_EQ(steps[2], (Step{"focus", command::Args{{"ref", "h/2"}}, false, true}));
  EXPECT_EQ(steps[3], (Step{"focus", command::Args{{"ref", "h/3"}}, false, false}));
  EXPECT_EQ(steps[4], (Step{"lookup", command::Args{}, false, false}));
  // The declined h/2 is missing: the tool was not called for it.
  EXPECT_EQ(ran.Calls(), (std::vector<std::string>{"focus h/3", "lookup"}));

  std::vector<Message> h = s->History();
  ASSERT_EQ(h.size(), 4u);  // the loop went on to the next round
  EXPECT_EQ(h[3].Text, "ok");
  // The results keep the order of the calls, although the five ended in different ways.
  EXPECT_EQ(h[2].Results, (std::vector<ToolResult>{
                              {"u", "no tool \"zoom\"", true},
                              {"b", "ref must be a string", true},
                              {"n", "declined by user", true},
                              {"y", "focused", false},
                              {"l", "found", false},
                          }));
}

TEST_F(Conversation, CancelWhileAStepIsPending) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{
      Says("hello"), nltest::Calls({call("a", "focus", R"({"ref":"h/1"})")})});
  auto s = session(p, true);
  ask(*s, "first");
  std::vector<Message> before = s->History();
  base::Result<std::shared_ptr<nl::Run>> got = s->Ask("second");
  ASSERT_TRUE(got);
  std::shared_ptr<nl::Run> run = *got;
  main.Serve(run);
  ASSERT_TRUE(eventually([&] { return run->Pending().has_value(); }));
  run->Cancel();
  ASSERT_TRUE(endsWithin(*run, 5000ms));
  // No answer came, so the run itself has to clear the step when the cancellation wakes it.
  EXPECT_FALSE(run->Pending());
  EXPECT_TRUE(run->Err().Same(base::ErrCanceled)) << run->Err().Text();
  // By now the question and the answer with the call had been appended; both are gone again.
  EXPECT_EQ(s->History(), before);
  EXPECT_TRUE(ran.Calls().empty());
}

TEST_F(Conversation, FailuresForgetTheQuestion) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{
      Says("hello"), callsThen("part", {call("a", "lookup")}),
      nltest::Fails("half", base::New("ollama: the model went away"))});
  auto s = session(p);
  ask(*s, "first");
  std::vector<Message> before = s->History();
  const int64_t used = s->Used();

  std::shared_ptr<nl::Run> run = ask(*s, "second");
  EXPECT_EQ(run->Err().Text(), "ollama: the model went away");
  EXPECT_EQ(s->History(), before);
  EXPECT_EQ(s->Used(), used + 15);  // the tokens reported before the failure stay
  // The text already shown stays, unlike the history.
  EXPECT_EQ(run->Text(), "part\n\nhalf");

  // A question function that fails ends the run before any view is fetched, so this run needs no
  // serving.
  base::Result<std::shared_ptr<nl::Run>> asked =
      s->AskWith([](const base::Context&) -> base::Result<std::string> {
        return base::Fail(base::New("nothing selected"));
      });
  ASSERT_TRUE(asked);
  ASSERT_TRUE(endsWithin(**asked, 5000ms));
  EXPECT_EQ((*asked)->Err().Text(), "nothing selected");
  EXPECT_EQ(s->History(), before);
  // Still three requests, all from the two earlier questions.
  EXPECT_EQ(p->Count(), 3);
}

TEST_F(Conversation, ViewFailureEndsTheRun) {
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("never")});
  SessionConfig c;
  c.Provider = p;
  c.MaxTokens = 1;
  c.Budget = 1000;
  // The failure comes from the view function on the main thread and has to travel back to the run
  // as its error.
  c.View = []() -> base::Result<View> { return base::Fail(base::New("no window")); };
  auto s = NewSession(std::move(c));
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  EXPECT_EQ(run->Err().Text(), "no window");
  EXPECT_EQ(p->Count(), 0);
  EXPECT_TRUE(s->History().empty());
}

TEST_F(Conversation, AfterASeventhQuestion) {
  auto p = std::make_shared<nltest::Scripted>([](const Request&, int i) {
    return Says(base::Sprintf("a%d", i + 1));
  });
  auto s = session(p);
  for (int i = 1; i <= 6; i++) ask(*s, base::Sprintf("q%d", i));
  // Six questions with one answer each are exactly what is kept, so q1 is still there.
  EXPECT_EQ(s->History().size(), 12u);
  EXPECT_EQ(s->History()[0].Text, "q1");
  ask(*s, "q7");
  ask(*s, "q8");
  std::vector<Message> sent = p->Requests()[7].Messages;
  // Trimming happens after a run, so the request for q8 carries the six questions q2 to q7 with
  // their answers, 12 messages, and the new one. After its answer q2 goes too.
  ASSERT_EQ(sent.size(), 13u);
  EXPECT_EQ(sent[0].Text, "q2");
  EXPECT_EQ(s->History()[0].Text, "q3");
}

TEST_F(Conversation, OneRunAtATime) {
  auto p = std::make_shared<nltest::Scripted>(
      std::vector<Answer>{Says("hello"), nltest::Stalls("thinking"), Says("again")});
  auto s = session(p);
  ask(*s, "first");
  base::Result<std::shared_ptr<nl::Run>> slow = s->Ask("second");
  ASSERT_TRUE(slow);
  main.Serve(*slow);
  ASSERT_TRUE(eventually([&] { return (*slow)->Text() == "thinking"; }));
  // Waiting on the provider is work; only waits for the main thread or the person make this false.
  EXPECT_TRUE((*slow)->Working());
  base::Result<std::shared_ptr<nl::Run>> refused = s->Ask("third");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "a request is already running");
  (*slow)->Cancel();
  ASSERT_TRUE(endsWithin(**slow, 5000ms));
  EXPECT_TRUE((*slow)->Err().Same(base::ErrCanceled));

  std::shared_ptr<nl::Run> next = ask(*s, "third");
  EXPECT_FALSE(next->Err());
  // The refused question used up no scripted answer, so "third" is the third request. It holds
  // "first", its answer and the new question, with nothing of the cancelled one.
  std::vector<Message> sent = p->Requests()[2].Messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Text, "first");
  EXPECT_EQ(sent[2].Text, "view\nthird");
}

TEST_F(Conversation, SeventyCallsInOneAnswer) {
  std::vector<ToolCall> calls;
  for (int i = 0; i < 70; i++) calls.push_back(call(base::Sprintf("c%d", i), "lookup"));
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{nltest::Calls(calls), Says("ok")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  EXPECT_FALSE(run->Err());
  EXPECT_EQ(run->StepCount(), 64u);
  EXPECT_EQ(ran.Calls().size(), 64u);
  // Index 2 follows the question and the answer with the calls. Result 63 is the last call that
  // ran and 64 the first refused, yet all 70 have one.
  std::vector<ToolResult> results = s->History()[2].Results;
  ASSERT_EQ(results.size(), 70u);
  EXPECT_EQ(results[63], (ToolResult{"c63", "found", false}));
  for (size_t i = 64; i < 70; i++) {
    EXPECT_EQ(results[i], (ToolResult{base::Sprintf("c%d", i),
                                      "not run: more than 64 tool calls in one answer", true}));
  }
}

TEST_F(Conversation, AwaitFromATool) {
  lookup = [](const base::Context& ctx) -> base::Result<std::string> {
    base::Result<int> v = Await<int>(ctx, [] {
      // Room for one value lets the sender leave it here before the run starts to receive, without
      // blocking the main thread.
      auto q = std::make_shared<base::Chan<int>>(1);
      (void)q->TrySend(42);
      return q;
    });
    if (!v) return base::Fail(v.error());
    return base::Sprintf("owner said %d", *v);
  };
  auto p = std::make_shared<nltest::Scripted>(
      std::vector<Answer>{nltest::Calls({call("a", "lookup")}), Says("ok")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  EXPECT_FALSE(run->Err());
  EXPECT_EQ(s->History()[2].Results[0].Text, "owner said 42");

  // Outside a run's task it refuses at once instead of waiting for itself.
  base::Result<int> outside =
      Await<int>(base::Background(), [] { return std::make_shared<base::Chan<int>>(1); });
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Text(), "not within a request");
}

TEST_F(Conversation, AwaitGivesUpAtTheCallersDeadline) {
  lookup = [](const base::Context& ctx) -> base::Result<std::string> {
    auto [short_, cancel] = base::WithTimeout(ctx, 20ms);
    // Nothing is ever sent on this queue, so only the 20 ms deadline can end the wait.
    base::Result<int> v = Await<int>(short_, [] { return std::make_shared<base::Chan<int>>(1); });
    cancel();
    if (!v) return base::Fail(v.error());
    return std::string("answered");
  };
  auto p = std::make_shared<nltest::Scripted>(
      std::vector<Answer>{nltest::Calls({call("a", "lookup")}), Says("ok")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  // The deadline was the tool's own, not the run's: it becomes an error result for the model and
  // the run goes on to the next answer.
  EXPECT_FALSE(run->Err()) << run->Err().Text();
  EXPECT_EQ(s->History()[2].Results[0], (ToolResult{"a", "context deadline exceeded", true}));
  EXPECT_EQ(run->Steps({})[0].Failed, true);
}

TEST_F(Conversation, ServeWithNothingWaitingAllocatesNothing) {
  if (!base::AllocCounter::Supported()) GTEST_SKIP() << "allocation counting unsupported here";
  auto p = std::make_shared<nltest::Scripted>(std::vector<Answer>{Says("ok")});
  auto s = session(p);
  std::shared_ptr<nl::Run> run = ask(*s, "q");
  base::AllocCounter allocs;
  // The run has ended and its queue is empty, so each call must find nothing and return false.
  for (int i = 0; i < 100; i++) EXPECT_FALSE(run->Serve());
  EXPECT_EQ(allocs.Count(), 0u);
}

// Each entry under this directory is one thread of the process; names starting with a dot are the
// directory links. If it cannot be opened the count is -1 both times, and the comparison at the
// end still holds.
int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}

// A cancelled run that does not end waits for ever (its tool awaits a
// channel nobody answers), so the bound only needs to outlast a loaded
// machine's scheduling, sanitizers included.
constexpr auto kEndBound = 10000ms;

// Runs cancelled at every kind of wait end at once and forget their question.
TEST(ConversationStress, ThousandRunsCancelledAtRandomWaits) {
  // A sanitizer may start a helper thread with the first thread made.
  std::thread([] {}).join();
  const int before = threadCount();
  // kinds is no wait of its own but the number of those before it, used to draw one at random.
  enum wait { handOff, pending, streamSend, awaiting, kinds };
  // Written by the test and read on the run's thread when the provider is asked, so it is atomic.
  std::atomic<int> scenario = handOff;
  auto scripted = std::make_shared<nltest::Scripted>([&](const Request&, int i) {
    // The first request belongs to the opening question, which completes and leaves the history
    // that later runs are compared with.
    if (i == 0) return Says("hello");
    if (scenario.load() == pending) return nltest::Calls({call("f", "focus")});
    return nltest::Calls({call("l", "lookup")});
  });
  // For stream sends: an answer that never ends, its producer mostly waiting
  // for the reader to take the next piece.
  class streaming : public Provider {
   public:
    streaming(std::shared_ptr<Provider> other, std::atomic<int>& scenario)
        : other_(std::move(other)), scenario_(scenario) {}
    nl::Caps Caps() const override { return other_->Caps(); }
    Events Chat(const base::Context& ctx, const Request& req) override {
      // Requests after the opening exchange carry its two messages and a new question, at least
      // three, so the opening one cannot fall into the endless stream.
      if (scenario_.load() != streamSend || req.Messages.size() < 3) return other_->Chat(ctx, req);
      return Stream(ctx, [ctx](const Send& send) -> base::Result<Usage> {
        // send returns false once the stream is given up, which is the only way out of this loop.
        while (send(Event::OfText("word "))) {
        }
        return base::Fail(ctx.Err());
      });
    }

   private:
    std::shared_ptr<Provider> other_;
    std::atomic<int>& scenario_;
  };
  auto p = std::make_shared<streaming>(scripted, scenario);
  {
    mainThread main;
    SessionConfig c;
    c.Provider = p;
    c.System = "sys";
    c.MaxTokens = 10;
    // Large enough that a thousand runs do not end on the budget instead of the cancellation.
    c.Budget = 1'000'000'000;
    // Needed for the pending case: without it focus would run at once and no step would wait.
    c.Confirm = true;
    c.View = [&]() -> base::Result<View> {
      std::vector<Tool> tools;
      tools.push_back(Tool{"focus", "", {}, true, [](const base::Context&, const command::Args&) {
                             return base::Result<std::string>("focused");
                           }});
      tools.push_back(Tool{"lookup", "", {}, false,
                           [](const base::Context& ctx, const command::Args&) -> base::Result<std::string> {
                             // The main thread starts something that never answers.
                             base::Result<int> v = Await<int>(ctx, [] {
                               return std::make_shared<base::Chan<int>>(1);
                             });
                             if (!v) return base::Fail(v.error());
                             return std::string("answered");
                           }});
      return View{*NewToolbox(std::move(tools)), ""};
    };
    // Created after the main thread and so destroyed before it, which leaves that thread running
    // while the session joins its last task.
    auto s = NewSession(std::move(c));
    base::Result<std::shared_ptr<nl::Run>> first = s->Ask("hi");
    ASSERT_TRUE(first);
    main.Serve(*first);
    ASSERT_TRUE(endsWithin(**first, 5000ms));
    const std::vector<Message> history = s->History();
    ASSERT_EQ(history.size(), 2u);

    // A fixed seed gives the same sequence of waits each time, though the exact timing still
    // varies.
    std::mt19937 rng(84);
    for (int i = 0; i < 1000; i++) {
      const int kind = static_cast<int>(rng() % kinds);
      scenario.store(kind);
      // With the loop paused the view job stays in the queue, so the run is caught waiting for the
      // main thread to take it.
      main.Pause(kind == handOff);
      base::Result<std::shared_ptr<nl::Run>> got = s->Ask(base::Sprintf("question %d", i));
      ASSERT_TRUE(got) << got.error().Text();
      std::shared_ptr<nl::Run> run = *got;
      main.Serve(run);
      bool waiting = eventually([&] {
        switch (kind) {
          case pending:
            return run->Pending().has_value();
          case streamSend:
            return !run->Text().empty();
          default:
            // Covers handOff and awaiting: any held wait will do. For awaiting the cancellation
            // may therefore land at the view fetch as well as at the queue that never answers.
            return !run->Working();
        }
      });
      ASSERT_TRUE(waiting) << "run " << i << " kind " << kind;
      // About half the runs wait up to 299 microseconds more, which moves the cancellation to
      // different points around the wait.
      if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      run->Cancel();
      ASSERT_TRUE(endsWithin(*run, kEndBound)) << "run " << i << " kind " << kind;
      EXPECT_TRUE(run->Err().Same(base::ErrCanceled)) << i << ": " << run->Err().Text();
      EXPECT_FALSE(run->Pending());
      // Compared after each run, so a question that was not forgotten is caught in the run that
      // left it.
      ASSERT_EQ(s->History(), history) << "run " << i << " kind " << kind;
      main.Pause(false);
    }
  }
  // Leaving the block has joined the session's task and the fake main thread, so a higher count
  // would mean a thread left behind.
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace vantrel::nl
