// The provider against a loopback server speaking Ollama's /api/show and
// /api/chat (NDJSON): what New learns, the requests Chat writes, the lines
// it reads, its failures, and the provider contract.
#include "internal/nl/ollama/ollama.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/testhttp/http_fake.h"
#include "internal/nl/nltest/contract.h"
#include "tools/fakellm/fakellm.h"

namespace vantrel::ollama {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The expected bodies and error texts below spell this name out, so a change here has to be made
// in those literals too.
constexpr const char* kModel = "qwen3:8b";

// Parses the script and starts a fake server that plays it. A failure is recorded without ending
// the test and gives back null, so callers check the pointer. The default context of 40960 lies
// above kMaxContext, so a test that leaves it alone has chats asking for 16384.
std::unique_ptr<fakellm::Server> serve(std::string_view script, std::vector<std::string> caps = {"completion", "tools"},
                                       int64_t context = 40960) {
  auto answers = fakellm::ParseScript(script);
  EXPECT_TRUE(answers) << (answers ? "" : answers.error().Text());
  if (!answers) return nullptr;
  fakellm::Options o;
  o.Wire = fakellm::Wire::Ollama;
  o.Script = std::move(*answers);
  o.Capabilities = std::move(caps);
  o.Context = context;
  auto s = fakellm::Server::Start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// Passes no transport, so New makes its own client and the tests go over real loopback HTTP. The
// provider gets just the URL; the caller has to keep the server alive for as long as it chats.
std::shared_ptr<Provider> at(const std::string& url) {
  auto p = New(base::Background(), kModel, url, nullptr);
  EXPECT_TRUE(p) << (p ? "" : p.error().Text());
  return p ? *p : nullptr;
}

// What readAll gathered from one answer. kinds lists the events in the order they came, joined by
// ", ", so a test can check order as well as content; usage stays empty when no usage event came,
// which differs from a usage of zeros.
struct got {
  std::string text, err, kinds;
  std::vector<nl::ToolCall> calls;
  std::optional<nl::Usage> usage;
  bool done = false;
};

// Reads until Next fails rather than stopping at Done or Error, so an event sent after the end
// would show up in kinds. The 60 second limit turns a stream that hangs into a result without done
// instead of a test that never returns.
got readAll(nl::Events events) {
  got g;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  for (;;) {
    base::Result<nl::Event> ev = events.Next(ctx);
    if (!ev) break;
    if (!g.kinds.empty()) g.kinds += ", ";
    g.kinds += nl::String(ev->Kind);
    switch (ev->Kind) {
      case nl::EventKind::Text: g.text += ev->Text; break;
      case nl::EventKind::ToolCall: g.calls.push_back(ev->Call); break;
      case nl::EventKind::Usage: g.usage = ev->Usage; break;
      case nl::EventKind::Done: g.done = true; break;
      case nl::EventKind::Error: g.err = ev->Err.Text(); break;
      // A replay leaves its trace in kinds alone; its content is not kept.
      case nl::EventKind::Replay: break;
    }
  }
  cancel();
  return g;
}

// The smallest request: one user message, no system text and no tools. Its limit of 512 comes back
// as "num_predict":512 in the body RequestHoldsTheConversation expects.
nl::Request ask(std::string text) {
  nl::Request r;
  r.MaxTokens = 512;
  r.Messages.push_back(nl::Message{nl::Role::User, std::move(text), {}, {}, {}});
  return r;
}

// Lets the shared provider contract run against this provider by turning what the contract wants
// answered into a script for the fake server.
class fakeSubject : public nltest::Subject {
 public:
  std::shared_ptr<nl::Provider> Answering(const nltest::Answer& a) override {
    json ans = json::object();
    json texts = json::array(), calls = json::array();
    for (const nl::Event& ev : a.Events) {
      // Texts and calls are gathered apart, so the script keeps the order within each group but
      // not how the two were mixed. The texts stay an array so that they are sent as separate
      // pieces.
      if (ev.Kind == nl::EventKind::Text) texts.push_back(ev.Text);
      if (ev.Kind == nl::EventKind::ToolCall) {
        // The arguments are parsed so that the script carries them as a JSON object, not as a
        // string holding one.
        calls.push_back({{"id", ev.Call.ID}, {"name", ev.Call.Name}, {"args", json::parse(ev.Call.Args)}});
      }
    }
    ans["text"] = texts;
    ans["calls"] = calls;
    ans["usage"] = {{"input", a.Usage.Input}, {"output", a.Usage.Output}};
    // The answer is scripted twice, so a subject can serve two chats; a chat past the end of a
    // script gets a 500.
    return start(json::array({ans, ans}).dump());
  }
  // Text comes before the error line, so the failure arrives in the middle of an answer whose
  // status was already good.
  std::shared_ptr<nl::Provider> Failing() override {
    return start(R"([{"text":"partly","stream_error":{"message":"model runner has unexpectedly stopped"}}])");
  }
  std::shared_ptr<nl::Provider> Stalling() override { return start(R"([{"text":"waiting","stall":true}])"); }
  // Agrees with how requests are written: RequestHoldsTheConversation gives an assistant message
  // the replay "[1]", and the body it expects holds nothing of it.
  bool Replays() const override { return false; }

 private:
  std::shared_ptr<nl::Provider> start(const std::string& script) {
    servers_.push_back(serve(script));
    return at(servers_.back()->URL());
  }
  // Owns the servers for the life of the subject. The provider handed out knows its server by URL
  // alone, so a server held only inside start would be gone before the first chat.
  std::vector<std::unique_ptr<fakellm::Server>> servers_;
};

NLTEST_CONTRACT(OllamaContract, [] { return std::make_unique<fakeSubject>(); })

// What /api/show reports decides thinking and the context asked for, and
// every chat request carries them.
TEST(Ollama, NewReadsTheModel) {
  struct tc {
    std::vector<std::string> caps;
    int64_t reported;
    bool think;
    int64_t numCtx;
  };
  const tc cases[] = {
      {{"completion", "tools", "thinking"}, 131072, true, 16384},
      {{"completion", "tools"}, 8192, false, 8192},
      {{"tools"}, 0, false, 16384},
  };
  // The context asked for is the smaller of what the model reports and kMaxContext: 131072 becomes
  // 16384 and 8192 stays. A report of 0 counts as unknown and gives 16384, not 0.
  for (const tc& c : cases) {
    SCOPED_TRACE(c.reported);
    auto srv = serve(R"([{"text":"hi"}])", c.caps, c.reported);
    ASSERT_TRUE(srv);
    // The two extra slashes must be dropped by New; the recorded paths below would otherwise not
    // be plain "/api/show" and "/api/chat".
    auto p = at(srv->URL() + "//");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Thinks(), c.think);
    EXPECT_EQ(p->Context(), c.numCtx);
    got g = readAll(p->Chat(base::Background(), ask("hi")));
    EXPECT_TRUE(g.done) << g.err;
    std::vector<fakellm::Recorded> seen = srv->Requests();
    // One question to /api/show and one chat: the model's details are asked for in New and not
    // again by Chat.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Path, "/api/show");
    EXPECT_EQ(seen[0].Body, R"({"model":"qwen3:8b"})");
    EXPECT_EQ(seen[0].Field("content-type"), "application/json");
    EXPECT_EQ(seen[1].Path, "/api/chat");
    json body = json::parse(seen[1].Body);
    // Checks that the member is there or not, so a body with "think":false would fail for a model
    // that does not think.
    EXPECT_EQ(body.contains("think"), c.think);
    EXPECT_EQ(body["options"]["num_ctx"], c.numCtx);
  }

  // Without tools, or without capabilities at all, the model is refused.
  for (const std::vector<std::string>& caps : {std::vector<std::string>{"completion", "thinking"}, std::vector<std::string>{}}) {
    // The script can be empty because New refuses the model after /api/show, before any chat.
    auto srv = serve("[]", caps);
    ASSERT_TRUE(srv);
    auto p = New(base::Background(), kModel, srv->URL(), nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "ollama: model qwen3:8b cannot call tools; choose one that can");
  }
}

// A transport that records where it was asked to go.
class recording : public nl::Transport {
 public:
  std::vector<std::string> urls;
  // Fails without touching the network, so the test can name addresses where nothing listens. The
  // error's text must reach the caller with "ollama: " in front.
  base::Result<http::Response> Do(const base::Context&, const http::Request& req) override {
    urls.push_back(req.URL);
    return base::Fail(base::New("connect: connection refused"));
  }
  // Not reached while New fails. It records the URL all the same, so an unexpected chat would
  // break the comparison of urls.
  base::Error Stream(const base::Context&, const http::Request& req, http::Split, size_t,
                     const std::function<base::Error(const http::Response&)>&,
                     const std::function<base::Error(std::string_view)>&) override {
    urls.push_back(req.URL);
    return base::New("unused");
  }
};

TEST(Ollama, NewFailures) {
  auto t = std::make_shared<recording>();
  // The empty url stands for kDefaultURL, and one or two trailing slashes lead to the same
  // address. All three rounds share one transport, so urls holds them in this order.
  for (const char* url : {"", "http://10.0.0.5:11434/", "http://10.0.0.5:11434//"}) {
    auto p = New(base::Background(), kModel, url, t);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Text(), "ollama: connect: connection refused");
  }
  EXPECT_EQ(t->urls, (std::vector<std::string>{"http://localhost:11434/api/show", "http://10.0.0.5:11434/api/show",
                                               "http://10.0.0.5:11434/api/show"}));

  // No transport is passed here, so the built-in client meets a closed port itself and must word
  // the failure just as the recorded one did.
  auto refused = New(base::Background(), kModel, base::Sprintf("http://127.0.0.1:%d", base::ClosedPort()), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "ollama: connect: connection refused");

  // A server that never answers fails New within its context.
  std::atomic<bool> stop{false};
  // The handler holds its answer for up to 1000 waits of 10 ms, about 10 seconds, unless stop is
  // set. It refers to stop, which is declared before the server and so outlives it.
  auto mute = base::FakeHTTP::Start([&](httplib::Server& s) {
    s.Post("/api/show", [&](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 1000 && !stop; i++) std::this_thread::sleep_for(10ms);
      res.set_content("{}", "application/json");
    });
    // Sits under a path of its own, which also shows that New appends /api/show to a base URL that
    // already has a path.
    s.Post("/bad/api/show", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"model 'qwen3:8b' not found"})", "application/json");
    });
  });
  ASSERT_TRUE(mute);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto late = New(ctx, kModel, (*mute)->URL(), nullptr);
  ASSERT_FALSE(late);
  // Looks for the cause inside the error, so New has to keep the deadline error recognisable and
  // not just copy its text.
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded)) << late.error().Text();
  // Far below the handler's 10 seconds: New gave up at its 300 ms deadline and did not wait for
  // the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel();
  auto missing = New(base::Background(), kModel, (*mute)->URL() + "/bad", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ollama: 404: model 'qwen3:8b' not found");
  // Lets the waiting handler go, so shutting the server down need not sit out the rest of its
  // loop.
  stop = true;
}

TEST(Ollama, RequestHoldsTheConversation) {
  auto srv = serve(R"([{"text":"ok"},{"text":"ok"}])", {"tools", "thinking"}, 8192);
  ASSERT_TRUE(srv);
  auto p = at(srv->URL());
  ASSERT_TRUE(p);
  nl::Request req;
  req.System = "be <brief>";
  req.MaxTokens = 700;
  // The schema has a space after its colon and the expected body has none, so parameters are
  // parsed and written compactly, not pasted in.
  req.Tools = {{"set_filter", "Filter the view", R"({"type": "object"})"}};
  req.Messages = {
      {nl::Role::User, "which hosts are down?", {}, {}, {}},
      {nl::Role::Assistant, "", {{"c1", "set_filter", R"({"text": "status:down"})"}, {"", "focus", ""}}, "[1]", {}},
      {nl::Role::Tool, "", {}, {}, {{"c1", "3 hosts", false}, {"c9", "bad ref", true}}},
  };
  got g = readAll(p->Chat(base::Background(), req));
  ASSERT_TRUE(g.done) << g.err;
  // Request 0 is New's /api/show, so the first chat is request 1. Comparing the whole body fixes
  // the member order too. A result's tool_name is looked up from the call with the same id: "c1"
  // gives set_filter, while "c9" matches no call and the member is left out. A call without an id
  // is sent without one, and its empty arguments become {}.
  EXPECT_EQ(srv->Requests()[1].Body,
            R"({"model":"qwen3:8b","messages":[{"role":"system","content":"be <brief>"},)"
            R"({"role":"user","content":"which hosts are down?"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"set_filter","arguments":{"text":"status:down"}}},)"
            R"({"function":{"name":"focus","arguments":{}}}]},)"
            R"({"role":"tool","content":"3 hosts","tool_name":"set_filter","tool_call_id":"c1"},)"
            R"({"role":"tool","content":"error: bad ref","tool_call_id":"c9"}],)"
            R"("tools":[{"type":"function","function":{"name":"set_filter","description":"Filter the view","parameters":{"type":"object"}}}],)"
            R"("stream":true,"think":true,"options":{"num_ctx":8192,"num_predict":700}})");

  // With no system text and no tools, both parts vanish from the body instead of being sent empty.
  // An empty user message is still sent.
  got again = readAll(p->Chat(base::Background(), ask("")));
  ASSERT_TRUE(again.done) << again.err;
  EXPECT_EQ(srv->Requests()[2].Body,
            R"({"model":"qwen3:8b","messages":[{"role":"user","content":""}],"stream":true,"think":true,)"
            R"("options":{"num_ctx":8192,"num_predict":512}})");
}

TEST(Ollama, AnswersAndCalls) {
  // Three answers, used up in order by the three chats below. Arguments appear as objects, as
  // strings holding JSON, as null and as an array, to cover the forms the provider has to sort
  // out.
  auto srv = serve(R"([
    {"thinking":"hm","text":["Three ","hosts."],"calls":[{"name":"set_filter","args":{"text":"status:down"}},{"name":"focus","args":"{\"ref\": \"h\"} "}],
     "usage":{"input":120,"output":30}},
    {"calls":[{"id":"own","name":"a","args":null},{"name":"b","args":""},{"name":"c","args":" null "}]},
    {"text":"so","calls":[{"name":"x","args":[1,2]}]}])");
  ASSERT_TRUE(srv);
  auto p = at(srv->URL());
  ASSERT_TRUE(p);
  got g = readAll(p->Chat(base::Background(), ask("q")));
  // The thinking text gives no event. Both text pieces stay separate, and usage comes after the
  // calls, just before done.
  EXPECT_EQ(g.kinds, "text, text, tool call, tool call, usage, done");
  EXPECT_EQ(g.text, "Three hosts.");
  ASSERT_EQ(g.calls.size(), 2u);
  EXPECT_EQ(g.calls[0], (nl::ToolCall{"call_1", "set_filter", R"({"text":"status:down"})"}));
  // Arguments that came as a string are parsed and written again, which drops the inner space and
  // the trailing one.
  EXPECT_EQ(g.calls[1], (nl::ToolCall{"call_2", "focus", R"({"ref":"h"})"}));
  EXPECT_EQ(g.usage, (nl::Usage{120, 30}));

  got own = readAll(p->Chat(base::Background(), ask("q")));
  ASSERT_EQ(own.calls.size(), 3u) << own.err;
  EXPECT_EQ(own.calls[0], (nl::ToolCall{"own", "a", "{}"}));
  // Made-up ids count positions, not missing ids: the first call brought "own", so the second is
  // call_2 and there is no call_1.
  EXPECT_EQ(own.calls[1], (nl::ToolCall{"call_2", "b", "{}"}));
  EXPECT_EQ(own.calls[2], (nl::ToolCall{"call_3", "c", "{}"}));

  got list = readAll(p->Chat(base::Background(), ask("q")));
  EXPECT_EQ(list.kinds, "text, error");  // the line's text first, then its failure
  EXPECT_EQ(list.err, "ollama: the model called x with arguments that are not a JSON object");
}

TEST(Ollama, Failures) {
  std::string calls65;
  // Builds 65 calls parted by commas, one more than the 64 an answer may hold.
  for (int i = 0; i < 65; i++) calls65 += std::string(i ? "," : "") + R"({"name":"focus"})";
  // err is the whole error text expected; text is the start of what must have been delivered
  // before the failure, empty for cases that fail before any text.
  struct tc {
    std::string name, script, err, text = "";
  };
  const tc cases[] = {
      {"404 with its error", R"([{"status":404,"error":{"message":"model 'x' not found"}}])",
       "ollama: 404: model 'x' not found"},
      {"500 empty", R"([{"status":500}])", "ollama: 500: Internal Server Error"},
      {"past the script", R"([])", "ollama: 500: the script has no answer left"},
      {"an error line", R"([{"text":"half","stream_error":{"message":"out of memory"}}])", "ollama: out of memory",
       "half"},
      {"token limit", R"([{"text":"long","stop":"length"}])", "ollama: the answer ran past its token limit", "long"},
      {"closed before done", R"([{"text":["a","b"],"cut":2}])", "ollama: the answer stopped before it ended", "ab"},
      {"2 GB of text at full speed", R"([{"text":"x","oversize":2000000000}])", "ollama: the answer is larger than 1 MiB",
       std::string(16, 'x')},
      {"more than 64 calls", R"([{"calls":[)" + calls65 + "]}]", "ollama: the answer has more than 64 tool calls"},
      {"a long error is cut", R"([{"text":"","stream_error":{"message":")" + std::string(1000, 'e') + R"("}}])",
       "ollama: " + std::string(300, 'e')},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto srv = serve(c.script);
    ASSERT_TRUE(srv);
    auto p = at(srv->URL());
    ASSERT_TRUE(p);
    got g = readAll(p->Chat(base::Background(), ask("q")));
    EXPECT_EQ(g.err, c.err) << g.kinds;
    EXPECT_FALSE(g.done);
    EXPECT_FALSE(g.usage.has_value());
    // Compares 16 bytes at most, because the oversized answer delivers a great deal of text before
    // it is stopped; the other expected texts are shorter than that.
    EXPECT_EQ(g.text.substr(0, 16), c.text);
  }

  // Lines that are not an answer, and one past 1 MiB.
  auto odd = base::FakeHTTP::Start([](httplib::Server& s) {
    auto show = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"capabilities":["tools"]})", "application/json");
    };
    s.Post("/a/api/show", show);
    s.Post("/b/api/show", show);
    s.Post("/c/api/show", show);
    s.Post("/a/api/chat", [](const httplib::Request&, httplib::Response& res) {
      // The first line is a good answer line and the second is valid JSON but an array, so the
      // text must be delivered before the stream fails.
      res.set_content("{\"message\":{\"content\":\"x\"},\"done\":false}\n[1]\n", "application/x-ndjson");
    });
    s.Post("/b/api/chat", [](const httplib::Request&, httplib::Response& res) {
      // One line holding 2 << 20 = 2097152 bytes of content, twice the limit of 1048576, so it is
      // refused for its length as a line and not for the size of its text.
      res.set_content("{\"message\":{\"content\":\"" + std::string(2 << 20, 'x') + "\"}}\n", "application/x-ndjson");
    });
    s.Post("/c/api/chat", [](const httplib::Request&, httplib::Response& res) {
      // Member names in another case are read all the same.
      res.set_content(R"({"Message":{"Content":"hi"},"Done":true,"Eval_Count":3})" "\n", "application/x-ndjson");
    });
  });
  ASSERT_TRUE(odd);
  got bad = readAll(at((*odd)->URL() + "/a")->Chat(base::Background(), ask("q")));
  EXPECT_EQ(bad.kinds, "text, error");
  EXPECT_EQ(bad.err, "ollama: the server sent something that is not an answer");
  got big = readAll(at((*odd)->URL() + "/b")->Chat(base::Background(), ask("q")));
  EXPECT_EQ(big.err, "ollama: streamed item longer than 1048576 bytes");
  got cased = readAll(at((*odd)->URL() + "/c")->Chat(base::Background(), ask("q")));
  EXPECT_EQ(cased.text, "hi");
  // The line gives no prompt count, so the input is 0 while Eval_Count supplies the 3.
  EXPECT_EQ(cased.usage, (nl::Usage{0, 3}));
}

TEST(Ollama, StreamsAsItArrivesAndStopsOnCancel) {
  auto srv = serve(R"([{"text":["first ","second"],"delay":1000},{"text":"wait","stall":true}])");
  ASSERT_TRUE(srv);
  auto p = at(srv->URL());
  ASSERT_TRUE(p);
  {
    nl::Events events = p->Chat(base::Background(), ask("q"));
    std::optional<nl::Event> first = events.Next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Text, "first ");
    // The server has sent just one piece when the first event is read, which proves that text is
    // passed on as it arrives and not held until the answer ends.
    EXPECT_EQ(srv->PiecesSent(), 1);
    got rest = readAll(std::move(events));
    EXPECT_EQ(rest.text, "second");
    EXPECT_TRUE(rest.done) << rest.err;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  nl::Events events = p->Chat(ctx, ask("q"));
  std::optional<nl::Event> first = events.Next();
  ASSERT_TRUE(first);
  auto start = std::chrono::steady_clock::now();
  cancel();
  got rest = readAll(std::move(events));
  // Not cancelled, the stalled answer would wait out the idle limit (minutes).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10000ms);
  // The bare cancel error, without the "ollama: " that other failures carry, so callers can tell
  // their own cancel from a fault.
  EXPECT_EQ(rest.err, base::ErrCanceled.Text());
}

}  // namespace
}  // namespace vantrel::ollama
