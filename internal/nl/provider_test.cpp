/*
 * Pins down how a Stream ends, the text forms of Role and EventKind, and the exact JSON of the
 * message, request and usage records. The stream tests pass a producer lambda to Stream and read
 * its events back through drain and kindsOf, so both the order of the events and the way the
 * stream closes are checked. The JSON tests compare whole strings, which makes member order,
 * omitted members and escaping part of what is fixed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "internal/nl/provider.h"

namespace vantrel::nl {
namespace {

// Reads until Next gives no event, so a test that drains also depends on the stream closing: the
// loop has no other way to end.
std::vector<Event> drain(Events& events) {
  std::vector<Event> out;
  while (std::optional<Event> ev = events.Next()) out.push_back(*ev);
  return out;
}

std::vector<EventKind> kindsOf(const std::vector<Event>& events) {
  std::vector<EventKind> out;
  for (const Event& ev : events) out.push_back(ev.Kind);
  return out;
}

TEST(Stream, SuccessAfterNothingGivesUsageDoneClose) {
  // The producer sends nothing itself; the Usage and Done events both come from its successful
  // return.
  Events events = Stream(base::Background(), [](const Send&) -> base::Result<Usage> {
    return Usage{7, 3, 2, 1};
  });
  std::vector<Event> got = drain(events);
  // An ASSERT rather than an EXPECT, because the next line indexes the vector.
  ASSERT_EQ(kindsOf(got), (std::vector<EventKind>{EventKind::Usage, EventKind::Done}));
  EXPECT_EQ(got[0].Usage, (Usage{7, 3, 2, 1}));
}

TEST(Stream, FailureGivesOneErrorThenClose) {
  const base::Error broke = base::New("ollama: the model is not loaded");
  Events events = Stream(base::Background(), [&](const Send& send) -> base::Result<Usage> {
    // The send is accepted while the reader is still there, and the failure that follows must not
    // discard it: Text comes first, then the one Error, with no Usage or Done.
    EXPECT_TRUE(send(Event::OfText("par")));
    return base::Fail(broke);
  });
  std::vector<Event> got = drain(events);
  ASSERT_EQ(kindsOf(got), (std::vector<EventKind>{EventKind::Text, EventKind::Error}));
  EXPECT_TRUE(got[1].Err.Same(broke));
}

TEST(Stream, SuccessAfterCancelGivesTheCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init capture gives the producer its own copy of cancel, which is a structured binding,
  // while ctx is passed to Stream directly.
  Events events = Stream(ctx, [&, cancel = cancel](const Send& send) -> base::Result<Usage> {
    cancel();
    // Once the context is cancelled send refuses the event, and "dropped" must not show up among
    // the drained ones.
    EXPECT_FALSE(send(Event::OfText("dropped")));
    // The producer still reports success here, yet the stream must end with ErrCanceled in place
    // of Usage and Done.
    return Usage{1, 1};
  });
  std::vector<Event> got = drain(events);
  ASSERT_EQ(kindsOf(got), (std::vector<EventKind>{EventKind::Error}));
  EXPECT_TRUE(got[0].Err.Same(base::ErrCanceled)) << got[0].Err.Text();
}

TEST(Stream, ReaderThatStopsReleasesTheProducer) {
  // Declared outside the block so that it outlives the producer, and read only after the block has
  // joined it.
  std::atomic<int> refused = 0;
  {
    Events events = Stream(base::Background(), [&](const Send& send) -> base::Result<Usage> {
      for (int i = 0; i < 100; i++) {
        if (!send(Event::OfText("x"))) {
          // Returning at the first refusal is what makes the expected count exactly 1; a producer
          // that went on would count its later sends too.
          refused++;
          return base::Fail(base::New("stopped"));
        }
      }
      return Usage{};
    });
    // One event of up to a hundred is taken, then the reader goes away while the producer still
    // has more to send.
    ASSERT_TRUE(events.Next().has_value());
  }  // closes the queue and joins the task
  EXPECT_EQ(refused.load(), 1);
}

TEST(Role, TextForms) {
  EXPECT_EQ(String(Role::User), "user");
  EXPECT_EQ(String(Role::Assistant), "assistant");
  EXPECT_EQ(String(Role::Tool), "tool");
  // A value outside the enum still has a text, with its number in it.
  EXPECT_EQ(String(static_cast<Role>(7)), "role 7");
  for (Role r : {Role::User, Role::Assistant, Role::Tool}) {
    base::Result<Role> back = UnmarshalText(MarshalText(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
  }
  // Role names are matched with their case, so "User" is refused although "user" is a role.
  base::Result<Role> bad = UnmarshalText("User");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no role \"User\"");
  EXPECT_EQ(String(EventKind::ToolCall), "tool call");
  EXPECT_EQ(String(EventKind::Error), "error");
}

TEST(RecordJSON, OmissionsOfEmptyMembers) {
  // The role is written even when nothing was set, while empty text, calls, results and replay
  // leave no member behind.
  Message bare;
  EXPECT_EQ(*ToJSON(bare), R"({"role":"user"})");
  Message tool;
  tool.Role = Role::Tool;
  // One result of each sort: is_error is written only where it is true.
  tool.Results = {{"c1", "ok", false}, {"c2", "no tool \"x\"", true}};
  EXPECT_EQ(*ToJSON(tool),
            R"({"role":"tool","results":[{"call_id":"c1","text":"ok"},)"
            R"({"call_id":"c2","text":"no tool \"x\"","is_error":true}]})");
  std::string usage;
  AppendJSON(usage, Usage{12, 4});
  EXPECT_EQ(usage, R"({"input":12,"output":4})");
  // AppendJSON adds to the string it is given, so the first record has to go before the second is
  // compared.
  usage.clear();
  AppendJSON(usage, Usage{12, 4, 3, 2});
  EXPECT_EQ(usage, R"({"input":12,"output":4,"cache_read":3,"cache_write":2})");
}

TEST(RecordJSON, RequestEmbedsRawValuesAndEscapesAsTheLogDoes) {
  Request req;
  req.System = "a<b & c>d\u2028";
  req.Tools = {{"focus", "Focus an entity", R"({"type":"object"})"}};
  Message a;
  a.Role = Role::Assistant;
  // The arguments are raw JSON with loose spacing: the output embeds them compacted and escapes
  // the "<" inside the string. The empty arguments of c2 leave out the args member.
  a.Calls = {{"c1", "focus", "{ \"ref\" : \"x<y\" }"}, {"c2", "help", ""}};
  a.Replay = "[ 1, {\"k\": true} ]";
  req.Messages = {Message{Role::User, "hi", {}, {}, {}}, a};
  req.MaxTokens = 8192;
  base::Result<std::string> got = ToJSON(req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got,
            R"({"system":"a\u003cb \u0026 c\u003ed\u2028",)"
            R"("tools":[{"name":"focus","description":"Focus an entity","schema":{"type":"object"}}],)"
            R"("messages":[{"role":"user","text":"hi"},{"role":"assistant","calls":[)"
            R"({"id":"c1","name":"focus","args":{"ref":"x\u003cy"}},{"id":"c2","name":"help"}],)"
            R"("replay":[1,{"k":true}]}],"max_tokens":8192})");

  base::Result<Request> back = ParseRequest(*got);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->System, req.System);
  EXPECT_EQ(back->Tools, req.Tools);
  ASSERT_EQ(back->Messages.size(), 2u);
  EXPECT_EQ(back->Messages[1].Role, Role::Assistant);
  EXPECT_EQ(back->Messages[1].Calls[0].Args, R"({"ref":"x<y"})");
  EXPECT_EQ(back->Messages[1].Calls[1].Args, "");
  EXPECT_EQ(back->Messages[1].Replay, R"([1,{"k":true}])");
  EXPECT_EQ(back->MaxTokens, 8192);

  // A request keeps its members when they are empty, with null for the lists, unlike a message,
  // which leaves them out.
  Request empty;
  EXPECT_EQ(*ToJSON(empty), R"({"system":"","tools":null,"messages":null,"max_tokens":0})");
}

TEST(RecordJSON, BadRecordsDoNotDecode) {
  Message m;
  m.Role = Role::Assistant;
  // Replay is embedded raw, so broken JSON in it has to fail the encoding instead of spoiling the
  // whole record.
  m.Replay = "{not json";
  base::Result<std::string> bad = ToJSON(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "replay is not valid JSON");

  // The cases fail at different depths: an unknown role, a role of the wrong type, a wrong type
  // inside a nested result, a top level that is no object, and text that is not JSON.
  struct {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"role":"User"})", "no role \"User\""},
      {R"({"role":1})", "role must be a string"},
      {R"({"role":"tool","results":[{"call_id":"c","text":"t","is_error":"yes"}]})",
       "is_error must be true or false"},
      {"[]", "a message must be a JSON object"},
      {"{", "not valid JSON"},
  };
  for (const auto& c : cases) {
    base::Result<Message> got = ParseMessage(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Text(), c.err) << c.json;
  }
  // cache_write is absent from the input and reads as 0, the counterpart of leaving out zero cache
  // counts when writing.
  base::Result<Usage> usage = ParseUsage(R"({"input":5,"output":2,"cache_read":1})");
  ASSERT_TRUE(usage);
  EXPECT_EQ(*usage, (Usage{5, 2, 1, 0}));
}

}  // namespace
}  // namespace vantrel::nl
