// The provider against a loopback service speaking the OpenAI-compatible
// chat completions with server-sent events: the request it writes, the
// fragments it joins, its failures, and the provider contract.
#include "internal/nl/openai/openai.h"

#include <gtest/gtest.h>

#include <chrono>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "internal/nl/nltest/contract.h"
#include "tools/fakellm/fakellm.h"

namespace vantrel::openai {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Both ends use this value: serve gives it to the fake as the key to expect, and at sends it
// unless told otherwise. The scripted 401 message in FailuresNameTheProviderAndHideTheKey spells
// it out by hand, so the two must change together.
constexpr std::string_view kKey = "sk-test-0123456789";

// Starts a fake speaking the OpenAI wire with the given JSON script. A script that does not parse,
// or a server that does not start, is reported with EXPECT rather than ASSERT, because ASSERT may
// only be used in functions returning void; the caller gets null instead and has to stop there.
std::unique_ptr<fakellm::Server> serve(std::string_view script) {
  auto answers = fakellm::ParseScript(script);
  EXPECT_TRUE(answers) << (answers ? "" : answers.error().Text());
  if (!answers) return nullptr;
  fakellm::Options o;
  o.Wire = fakellm::Wire::OpenAI;
  o.Script = std::move(*answers);
  o.Key = std::string(kKey);
  auto s = fakellm::Server::Start(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().Text());
  return s ? std::move(*s) : nullptr;
}

// The base URL ends in "/" on purpose: New cuts it, so "/v1/" has to reach the server as
// "/v1/chat/completions", which RequestBody checks. The name "zen" is what the expected errors of
// the tests using this helper start with.
std::shared_ptr<Provider> at(const fakellm::Server& s, std::string key = std::string(kKey)) {
  return New("zen", "kimi-k3", s.URL() + "/v1/", secret::Secret(std::move(key)), nullptr);
}

// One answer flattened for comparison. kinds holds the event names in arrival order joined by ",
// ", such as "text, usage, done", so a test can check order and count with one string; an empty
// err means no error event came.
struct got {
  std::string text, err, kinds;
  std::vector<nl::ToolCall> calls;
  std::vector<std::string> replays;
  std::optional<nl::Usage> usage;
  bool done = false;
};

// Reads until Next fails, which happens when the queue closes or when 20 seconds have passed. A
// timeout is not reported as such: it shows as done being false with err still empty. The handle
// is taken by value, so returning destroys it, which joins the producer's task.
got readAll(nl::Events events) {
  got g;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  for (;;) {
    base::Result<nl::Event> ev = events.Next(ctx);
    if (!ev) break;
    // The loop does not stop at a done or error event, so anything a provider sent after its last
    // event would show up in kinds and fail the comparison.
    if (!g.kinds.empty()) g.kinds += ", ";
    g.kinds += nl::String(ev->Kind);
    switch (ev->Kind) {
      case nl::EventKind::Text: g.text += ev->Text; break;
      case nl::EventKind::ToolCall: g.calls.push_back(ev->Call); break;
      case nl::EventKind::Replay: g.replays.push_back(ev->Replay); break;
      case nl::EventKind::Usage: g.usage = ev->Usage; break;
      case nl::EventKind::Done: g.done = true; break;
      case nl::EventKind::Error: g.err = ev->Err.Text(); break;
    }
  }
  cancel();
  return g;
}

// The smallest request used here: one user message, no system text and no tools. The 1024 comes
// back as "max_tokens" in the second body that RequestBody expects.
nl::Request ask(std::string text) {
  nl::Request r;
  r.MaxTokens = 1024;
  r.Messages.push_back(nl::Message{nl::Role::User, std::move(text), {}, {}, {}});
  return r;
}

// One script, one question, one answer. The server is a local, so it outlives the reading; the
// provider is a temporary that lives to the end of the return expression. If the server did not
// start, the result is an empty got, with done false.
got askOnce(std::string_view script, std::string key = std::string(kKey)) {
  auto s = serve(script);
  if (!s) return {};
  return readAll(at(*s, std::move(key))->Chat(base::Background(), ask("q")));
}

// Lets the shared provider contract run against the fake by rewriting what the contract asks for
// as a script. The contract only sees nl::Provider, so the servers behind those providers have to
// be kept here.
class fakeSubject : public nltest::Subject {
 public:
  std::shared_ptr<nl::Provider> Answering(const nltest::Answer& a) override {
    json ans = json::object();
    json texts = json::array(), calls = json::array();
    bool replay = false;
    // Events are sorted into texts and calls, so their interleaving is not carried over. A replay
    // only leaves a mark: its content is this provider's own record, so any reasoning text in the
    // script will do to bring one about.
    for (const nl::Event& ev : a.Events) {
      if (ev.Kind == nl::EventKind::Text) texts.push_back(ev.Text);
      if (ev.Kind == nl::EventKind::ToolCall) {
        // The script wants arguments as a JSON value, not as text, hence the parse, which throws
        // on text that is not JSON, the empty string included. ordered_json keeps the members in
        // their order, so they can be compared as text afterwards.
        calls.push_back({{"id", ev.Call.ID}, {"name", ev.Call.Name}, {"args", json::parse(ev.Call.Args)}});
      }
      if (ev.Kind == nl::EventKind::Replay) replay = true;
    }
    ans["text"] = texts;
    ans["calls"] = calls;
    if (replay) ans["thinking"] = "the disk looks full";
    ans["usage"] = {{"input", a.Usage.Input}, {"output", a.Usage.Output}};
    // The answer stands in the script twice, which leaves one for a second request to the same
    // provider.
    return start(json::array({ans, ans}).dump());
  }
  // The error comes inside the stream after some text, so the failure strikes an answer that has
  // already begun rather than a refused request.
  std::shared_ptr<nl::Provider> Failing() override {
    return start(R"([{"text":"partly","stream_error":{"type":"server_error","message":"Overloaded"}}])");
  }
  std::shared_ptr<nl::Provider> Stalling() override { return start(R"([{"text":"waiting","stall":true}])"); }

 private:
  std::shared_ptr<nl::Provider> start(const std::string& script) {
    servers_.push_back(serve(script));
    return at(*servers_.back());
  }
  // Owns every fake started for this subject. The providers only know a URL, so a server has to
  // keep running for as long as its provider may be asked.
  std::vector<std::unique_ptr<fakellm::Server>> servers_;
};

NLTEST_CONTRACT(OpenAIContract, [] { return std::make_unique<fakeSubject>(); })

TEST(OpenAI, RequestBody) {
  // Two answers, because the same provider is asked twice below.
  auto s = serve(R"([{"text":"a"},{"text":"b"}])");
  ASSERT_TRUE(s);
  std::shared_ptr<Provider> p = at(*s);

  nl::Request r;
  r.System = "be brief";
  r.MaxTokens = 300;
  r.Tools.push_back(nl::ToolSpec{"focus", "", R"({"type":"object"})"});
  // Each message covers a case of the writing: an empty user text stays "", an assistant message
  // with calls and no text gets a null content, the replay's member is merged in before
  // tool_calls, and one Tool message with two results becomes two messages, the failed one
  // prefixed with "error: ".
  r.Messages = {
      nl::Message{nl::Role::User, "", {}, {}, {}},
      nl::Message{nl::Role::Assistant, "", {{"c1", "focus", R"({"ref":"a"})"}, {"c2", "list", "{}"}},
                  R"({"reasoning_content":"look first"})", {}},
      nl::Message{nl::Role::Tool, "", {}, {}, {{"c1", "focused", false}, {"c2", "no such list", true}}},
  };
  EXPECT_EQ(readAll(p->Chat(base::Background(), r)).err, "");
  // No system text and no tools: neither is written.
  EXPECT_EQ(readAll(p->Chat(base::Background(), ask("q"))).err, "");

  auto seen = s->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].Field("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(seen[0].Field("accept"), "text/event-stream");
  // The bodies are compared as text, not as parsed JSON, so the order of the members is part of
  // what is checked. The tool arguments appear as an escaped string, while the tool's schema
  // appears as a plain object.
  EXPECT_EQ(seen[0].Body,
            R"({"model":"kimi-k3","messages":[{"role":"system","content":"be brief"},{"role":"user","content":""},)"
            R"({"role":"assistant","content":null,"reasoning_content":"look first","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"focus","arguments":"{\"ref\":\"a\"}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"list","arguments":"{}"}}]},)"
            R"({"role":"tool","content":"focused","tool_call_id":"c1"},)"
            R"({"role":"tool","content":"error: no such list","tool_call_id":"c2"}],)"
            R"("tools":[{"type":"function","function":{"name":"focus","description":"","parameters":{"type":"object"}}}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":300})");
  EXPECT_EQ(seen[1].Body,
            R"({"model":"kimi-k3","messages":[{"role":"user","content":"q"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":1024})");
}

// A chunk of one choice with a delta and a finish reason.
std::string chunk(const json& delta, const char* finish = nullptr) {
  // The finish reason is written even when there is none, as null: a default json value is null.
  // The nested braces make an array holding a single choice object.
  json c = {{"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? json(finish) : json()}}})}};
  return c.dump();
}

// A chunk whose delta carries only tool call fragments; frags has to be an array, since one chunk
// may hold fragments of several calls.
std::string calls(const json& frags) { return chunk({{"tool_calls", frags}}); }

// Feeds hand-written chunks to the provider and compares the calls it puts together, or the error
// it gives instead. A case with an error expects no calls at all, since calls are held back until
// the answer has ended well.
TEST(OpenAI, FragmentsJoinedIntoCalls) {
  struct tc {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<nl::ToolCall> want;
    std::string err;
  };
  const std::string stop = chunk(json::object(), "tool_calls");
  // Gaps are filled: index 2 alone yields three calls, the first two nameless with "{}" and the
  // ids call_1 and call_2, made from the position plus one. Names join across fragments, "get_"
  // and "series" giving get_series, but a repeated "set_filter" stays single. Limits are tried
  // just past the edge: index 64 where 63 is the last, 257 name bytes, and 262144 argument bytes
  // followed by one more.
  const tc cases[] = {
      {"joined by index, first id wins",
       {calls(json::parse(R"([{"index":0,"id":"call_a","function":{"name":"get_","arguments":"{\"a\""}}])")),
        calls(json::parse(R"([{"index":0,"id":"call_b","function":{"name":"series","arguments":":1}"}}])")), stop},
       {{"call_a", "get_series", R"({"a":1})"}}},
      {"index 2 on an empty answer",
       {calls(json::parse(R"([{"index":2,"id":"x","function":{"name":"f","arguments":"{}"}}])")), stop},
       {{"call_1", "", "{}"}, {"call_2", "", "{}"}, {"x", "f", "{}"}}},
      {"spaces are no arguments",
       {calls(json::parse(R"([{"index":0,"function":{"name":"x","arguments":"  \n "}}])")), stop},
       {{"call_1", "x", "{}"}}},
      {"null arguments",
       {calls(json::parse(R"([{"index":0,"function":{"name":"x","arguments":"null"}}])")), stop},
       {}, "zen: the model called x with arguments that are not a JSON object"},
      {"list arguments",
       {calls(json::parse(R"([{"index":0,"function":{"name":"x","arguments":"[]"}}])")), stop},
       {}, "zen: the model called x with arguments that are not a JSON object"},
      {"index below 0",
       {calls(json::parse(R"([{"index":-1,"function":{"name":"x"}}])")), stop},
       {}, "zen: the server sent a tool call with an index out of range"},
      {"index above 63",
       {calls(json::parse(R"([{"index":64,"function":{"name":"x"}}])")), stop},
       {}, "zen: the server sent a tool call with an index out of range"},
      {"name past 256 bytes",
       {calls(json{{{"index", 0}, {"function", {{"name", std::string(257, 'n')}}}}}), stop},
       {}, "zen: the server sent a tool call whose name is longer than 256 bytes"},
      {"a name repeated in every fragment",
       {calls(json::parse(R"([{"index":0,"id":"c1","function":{"name":"set_filter","arguments":"{\"text\""}}])")),
        calls(json::parse(R"([{"index":0,"function":{"name":"set_filter","arguments":":\"down\"}"}}])")), stop},
       {{"c1", "set_filter", R"({"text":"down"})"}}},
      {"arguments past 256 KiB",
       {calls(json{{{"index", 0}, {"function", {{"name", "x"}, {"arguments", std::string(256 << 10, ' ')}}}}}),
        calls(json{{{"index", 0}, {"function", {{"arguments", " "}}}}}), stop},
       {}, "zen: the arguments of x are larger than 256 KiB"},
  };
  for (const tc& c : cases) {
    json script = json::array({{{"chunks", json::array()}}});
    // The chunks are kept as text in the table and parsed here, so that they enter the script as
    // JSON objects and not as quoted strings.
    for (const std::string& ch : c.chunks) script[0]["chunks"].push_back(json::parse(ch));
    got g = askOnce(script.dump());
    EXPECT_EQ(g.err, c.err) << c.name;
    EXPECT_EQ(g.calls, c.want) << c.name;
    // An answer ends in either done or an error, so done has to be the exact opposite of an
    // expected error.
    EXPECT_EQ(g.done, c.err.empty()) << c.name;
  }
}

// Covers how an answer may end, how tokens are counted and when reasoning is replayed. The kinds
// column fixes the order of events, so it also shows that text already sent stays sent when an
// error follows it.
TEST(OpenAI, EndingsUsageAndReasoning) {
  struct tc {
    const char* name;
    std::string script;
    std::string kinds, err;
    nl::Usage usage;
  };
  const std::string text = chunk({{"content", "hi"}});
  // Cached tokens are taken out of the prompt count and never push it below zero: a prompt of 800
  // with 1000 cached gives an input of 0 and a cache read of 1000. Scripts of raw chunks without
  // counts expect zero usage, while text or thinking scripts that name no usage expect the fake's
  // own 10 and 5.
  const tc cases[] = {
      {"no finish reason", json::array({{{"chunks", {json::parse(text)}}}}).dump(), "text, error",
       "zen: the answer stopped before it ended"},
      {"a finish reason without [DONE]",
       json::array({{{"chunks", {json::parse(text), json::parse(chunk(json::object(), "stop"))}}, {"done", false}}}).dump(),
       "text, usage, done", ""},
      {"length", json::array({{{"chunks", {json::parse(text), json::parse(chunk(json::object(), "length"))}}}}).dump(),
       "text, error", "zen: the answer ran past its token limit"},
      {"cached tokens are not input", R"([{"text":"hi","usage":{"input":200,"cache_read":800,"output":7}}])",
       "text, usage, done", "", nl::Usage{200, 7, 800, 0}},
      {"more cached than prompt",
       json::array({{{"chunks", {json::parse(chunk(json::object(), "stop")),
                                 json::parse(R"({"choices":[],"usage":{"prompt_tokens":800,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":1000}}})")}}}}).dump(),
       "usage, done", "", nl::Usage{0, 1, 1000, 0}},
      {"reasoning without calls is not replayed", R"([{"thinking":"hmm","text":"hi"}])", "text, usage, done", "",
       nl::Usage{10, 5}},
      {"reasoning with a call", R"([{"thinking":"hmm","calls":[{"name":"focus","args":{"ref":"a"}}]}])",
       "tool call, replay, usage, done", "", nl::Usage{10, 5}},
      {"not a chunk", json::array({{{"chunks", {"{", json::parse(chunk(json::object(), "stop"))}}}}).dump(), "error",
       "zen: the server sent something that is not an answer"},
      {"an error in the stream", R"([{"text":"partly","stream_error":{"type":"server_error","message":"Overloaded"}}])",
       "text, error", "zen: server_error: Overloaded"},
      {"an empty error object", json::array({{{"chunks", {json::parse(R"({"error":{}})")}}}}).dump(), "error",
       "zen: the server sent an error without a message"},
      {"429 without a body", R"([{"status":429,"retry_after":7}])", "error",
       "zen: 429 Too Many Requests (retry after 7s)"},
      {"529 without a body", R"([{"status":529}])", "error", "zen: 529 Site Overloaded"},
      {"an error object", R"([{"status":400,"error":{"type":"invalid_request_error","message":"bad"}}])", "error",
       "zen: 400 invalid_request_error: bad"},
      {"Google's error object",
       R"([{"status":400,"error_shape":"google","error":{"type":"INVALID_ARGUMENT","message":"bad"}}])", "error",
       "zen: 400 INVALID_ARGUMENT: bad"},
      {"Google's error list",
       R"([{"status":429,"error_shape":"google-list","error":{"type":"RESOURCE_EXHAUSTED","message":"quota"},"retry_after":3}])",
       "error", "zen: 429 RESOURCE_EXHAUSTED: quota (retry after 3s)"},
      {"Google's error object inside the stream",
       json::array({{{"chunks", {json::parse(text), json::parse(R"({"error":{"code":500,"message":"boom","status":"INTERNAL"}})")}}}}).dump(),
       "text, error", "zen: INTERNAL: boom"},
      {"cumulative usage, split events and pings", R"([{"text":["h","i"],"usage":{"input":30,"output":8},"usages":4,"split":5,"pings":true}])",
       "text, text, usage, done", "", nl::Usage{30, 8}},
  };
  for (const tc& c : cases) {
    got g = askOnce(c.script);
    std::string kinds = g.kinds;
    EXPECT_EQ(kinds, c.kinds) << c.name;
    EXPECT_EQ(g.err, c.err) << c.name;
    // A failed answer has no usage event, so there is nothing to compare with the case's usage.
    if (c.err.empty()) {
      EXPECT_EQ(g.usage, c.usage) << c.name;
    }
  }
  // The table only sees that a replay came; this looks inside. The reasoning "hmm" has to come
  // back under the member name that RequestBody shows being written into the next request, and the
  // call keeps the id the server gave it.
  got g = askOnce(R"([{"thinking":"hmm","calls":[{"id":"c9","name":"focus","args":{"ref":"a"}}]}])");
  ASSERT_EQ(g.replays.size(), 1u);
  EXPECT_EQ(g.replays[0], R"({"reasoning_content":"hmm"})");
  ASSERT_EQ(g.calls.size(), 1u);
  EXPECT_EQ(g.calls[0], (nl::ToolCall{"c9", "focus", R"({"ref":"a"})"}));
}

// A server that repeats the function's name in every fragment, as some
// compatible servers do, still gives the tool's own name.
TEST(OpenAI, RepeatedNamesFromTheWire) {
  // Two calls in one answer, so the repeated names have to be told apart per call as well: neither
  // may be doubled, and neither may run into the other.
  got g = askOnce(R"([{"calls":[{"id":"c1","name":"set_filter","args":{"text":"status:down"}},)"
                  R"({"id":"c2","name":"focus","args":{"ref":"a"}}],"repeat_names":true}])");
  EXPECT_EQ(g.err, "");
  ASSERT_EQ(g.calls.size(), 2u);
  EXPECT_EQ(g.calls[0], (nl::ToolCall{"c1", "set_filter", R"({"text":"status:down"})"}));
  EXPECT_EQ(g.calls[1], (nl::ToolCall{"c2", "focus", R"({"ref":"a"})"}));
}

// The fake refuses what the service refuses, in its words: a tool message
// answering no call of the assistant message before it, a call left
// without its tool message, a member the API does not know.
TEST(OpenAI, TheFakeRefusesWhatTheServiceRefuses) {
  // The scripted text should not be delivered: each request below breaks a rule and has to be
  // refused before an answer is given.
  auto s = serve(R"([{"text":"never"}])");
  ASSERT_TRUE(s);
  std::shared_ptr<Provider> p = at(*s);
  nl::Request stray = ask("q");
  stray.Messages.push_back(nl::Message{nl::Role::Assistant, "", {{"c1", "focus", "{}"}}, {}, {}});
  // c1 is answered properly, so only the result for c9, which no call asked for, can be the reason
  // for the refusal.
  stray.Messages.push_back(nl::Message{nl::Role::Tool, "", {}, {}, {{"c1", "ok", false}, {"c9", "ok", false}}});
  EXPECT_EQ(readAll(p->Chat(base::Background(), stray)).err,
            "zen: 400 invalid_request_error: Invalid parameter: messages with role 'tool' must be a response to a "
            "preceeding message with 'tool_calls'.");
  nl::Request unanswered = ask("q");
  unanswered.Messages.push_back(nl::Message{nl::Role::Assistant, "", {{"c1", "focus", "{}"}}, {}, {}});
  unanswered.Messages.push_back(nl::Message{nl::Role::User, "and?", {}, {}, {}});
  EXPECT_EQ(readAll(p->Chat(base::Background(), unanswered)).err,
            "zen: 400 invalid_request_error: An assistant message with 'tool_calls' must be followed by tool "
            "messages responding to each 'tool_call_id'. The following tool_call_ids did not have response "
            "messages: c1");
  // Refused requests are recorded too, which shows that both reached the server and neither was
  // stopped in the provider.
  EXPECT_EQ(s->Requests().size(), 2u);

  // A plain HTTP client takes over here, because these bodies are ones the provider's request
  // gives no way to write: a misspelt member, and stream options without streaming. The right key
  // is sent along, so the refusal is about the body and not the login.
  httplib::Client c(s->URL());
  auto res = c.Post("/v1/chat/completions", httplib::Headers{{"Authorization", "Bearer " + std::string(kKey)}},
                    R"({"model":"m","messages":[],"stream":true,"max_token":9})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("Unrecognized request argument supplied: max_token"), std::string::npos) << res->body;
  res = c.Post("/v1/chat/completions", httplib::Headers{{"Authorization", "Bearer " + std::string(kKey)}},
               R"({"model":"m","messages":[],"stream_options":{"include_usage":true}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("only allowed when 'stream' is enabled"), std::string::npos) << res->body;
}

// Three failures from three places: the service's refusal, a connection that cannot be made, and a
// URL that cannot be used. Each has to start with the provider's name.
TEST(OpenAI, FailuresNameTheProviderAndHideTheKey) {
  // A refused key answered with the key in the message.
  auto s = serve(R"([{"status":401,"error":{"type":"auth","message":"key sk-test-0123456789 is revoked"}}])");
  ASSERT_TRUE(s);
  got g = readAll(at(*s)->Chat(base::Background(), ask("q")));
  EXPECT_EQ(g.err, "zen: 401 auth: key [redacted] is revoked");

  // Nothing listens: the transport's cause, named.
  std::string url = s->URL();
  // The URL was copied out first because the server is destroyed here; after that the address is
  // still well formed but has no listener.
  s.reset();
  g = readAll(New("vertex", "m", url, secret::Secret(std::string(kKey)), nullptr)->Chat(base::Background(), ask("q")));
  // Only the prefix is compared, since the wording of a connection failure depends on the
  // platform.
  EXPECT_TRUE(g.err.starts_with("vertex: ")) << g.err;
  EXPECT_EQ(g.err.find(kKey), std::string::npos);

  // An empty name falls back to "openai", as the expected error shows.
  g = readAll(New("", "m", "ftp:/nowhere", secret::Secret(), nullptr)->Chat(base::Background(), ask("q")));
  EXPECT_EQ(g.err, "openai: the url is not usable");
}

}  // namespace
}  // namespace vantrel::openai
