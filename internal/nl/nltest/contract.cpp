/*
 * Puts a provider through six situations and checks the order and content of the events it
 * streams. Each check gets a provider from the Subject, calls Chat and finally drains the queue
 * with readAll, which records the events and whether the queue closed. Shared helpers judge that
 * record: what may come before the last events, and how an answer ended by its context must
 * finish. A failed ASSERT leaves only the function it stands in, so callers guard their own
 * indexing.
 */
#include "internal/nl/nltest/contract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "internal/nl/json_text.h"
#include "internal/nl/toolbox.h"

namespace vantrel::nltest {

namespace {

using namespace std::chrono_literals;

// closed is true only if reading ended with ErrClosed; after a timeout it stays false and the
// events read so far are kept.
struct seen {
  std::vector<nl::Event> events;
  bool closed = false;
};

// Reads to the close; a provider that never closes fails here instead of
// hanging the test binary.
seen readAll(nl::Events& events) {
  // The limit belongs to the reading, not to the request, so it works even when Chat was given a
  // context that never ends.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  seen s;
  for (;;) {
    base::Result<nl::Event> ev = events.Next(ctx);
    if (!ev) {
      s.closed = ev.error().Same(base::ErrClosed);
      break;
    }
    s.events.push_back(std::move(*ev));
  }
  cancel();
  return s;
}

// The kinds allowed before the end of an answer. Usage, Done and Error are left out, so one that
// comes too early fails expectPiecesFirst.
bool isPiece(const nl::Event& ev) {
  return ev.Kind == nl::EventKind::Text || ev.Kind == nl::EventKind::ToolCall ||
         ev.Kind == nl::EventKind::Replay;
}

// Text for failure messages. With no events it starts at the comma: ", close".
std::string kinds(const seen& s) {
  std::string out;
  for (const nl::Event& ev : s.events) {
    if (!out.empty()) out += ", ";
    out += nl::String(ev.Kind);
  }
  return out + (s.closed ? ", close" : ", no close");
}

// Everything before the last `tail` events is a text, call or replay.
void expectPiecesFirst(const seen& s, size_t tail) {
  ASSERT_GE(s.events.size(), tail) << kinds(s);
  // Adding tail to i, instead of subtracting it from the size, cannot wrap below zero. With 5
  // events and a tail of 2, events 0 to 2 are checked.
  for (size_t i = 0; i + tail < s.events.size(); i++) {
    EXPECT_TRUE(isPiece(s.events[i])) << "event " << i << ": " << kinds(s);
  }
}

void expectEndsWithContextError(const seen& s, const base::Error& want) {
  EXPECT_TRUE(s.closed) << kinds(s);
  ASSERT_FALSE(s.events.empty()) << kinds(s);
  expectPiecesFirst(s, 1);
  const nl::Event& last = s.events.back();
  ASSERT_EQ(last.Kind, nl::EventKind::Error) << kinds(s);
  EXPECT_TRUE(base::Is(last.Err, want)) << last.Err.Text();
  // Is alone would also accept a wrapped error; equal text rules out a prefix such as the
  // provider's name.
  EXPECT_EQ(last.Err.Text(), want.Text());
}

}  // namespace

void ContractAnswer(Subject& s) {
  Answer want;
  want.Events = {
      nl::Event::OfText("The disk "),
      nl::Event::OfText("is full."),
      nl::Event::OfCall(nl::ToolCall{"call-1", "focus", R"({"ref":"prom/host/db-1"})"}),
      nl::Event::OfReplay(R"({"blocks":[{"type":"text"}]})"),
  };
  // Differs from Answer's default of 10 and 5, so a provider that ignores the script's usage
  // fails.
  want.Usage = nl::Usage{120, 30};
  std::shared_ptr<nl::Provider> p = s.Answering(want);
  nl::Request req;
  req.System = "be brief";
  req.MaxTokens = 256;
  req.Messages.push_back(nl::Message{nl::Role::User, "\nwhat is wrong?", {}, {}, {}});
  nl::Events events = p->Chat(base::Background(), req);
  seen got = readAll(events);

  EXPECT_TRUE(got.closed) << kinds(got);
  // Must be asserted here, since the indexing by size() - 2 below would wrap with fewer events.
  ASSERT_GE(got.events.size(), 2u) << kinds(got);
  expectPiecesFirst(got, 2);
  EXPECT_EQ(got.events[got.events.size() - 2].Kind, nl::EventKind::Usage) << kinds(got);
  EXPECT_EQ(got.events.back().Kind, nl::EventKind::Done) << kinds(got);
  EXPECT_EQ(got.events[got.events.size() - 2].Usage, want.Usage);

  // Texts are joined before comparing, so a provider may split them differently. Replays need only
  // be valid JSON, and arguments are compared decoded, so their spacing is free.
  std::string text;
  std::vector<nl::ToolCall> calls;
  int replays = 0;
  for (const nl::Event& ev : got.events) {
    if (ev.Kind == nl::EventKind::Text) text += ev.Text;
    if (ev.Kind == nl::EventKind::ToolCall) calls.push_back(ev.Call);
    if (ev.Kind == nl::EventKind::Replay) {
      replays++;
      std::string compact;
      EXPECT_TRUE(nl::AppendRawJSON(compact, ev.Replay, false)) << ev.Replay;
    }
  }
  EXPECT_EQ(text, "The disk is full.");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ID, "call-1");
  EXPECT_EQ(calls[0].Name, "focus");
  base::Result<command::Args> args = nl::decodeArgs(calls[0].Args);
  ASSERT_TRUE(args) << calls[0].Args;
  EXPECT_EQ(*args, (command::Args{{"ref", "prom/host/db-1"}}));
  if (s.Replays()) {
    EXPECT_GE(replays, 1);
  } else {
    EXPECT_EQ(replays, 0);
  }
}

// The request's context never ends here, so an error that is a context's would be a false report.
void ContractFailure(Subject& s) {
  std::shared_ptr<nl::Provider> p = s.Failing();
  nl::Events events = p->Chat(base::Background(), nl::Request{});
  seen got = readAll(events);
  EXPECT_TRUE(got.closed) << kinds(got);
  ASSERT_FALSE(got.events.empty()) << kinds(got);
  expectPiecesFirst(got, 1);
  const nl::Event& last = got.events.back();
  ASSERT_EQ(last.Kind, nl::EventKind::Error) << kinds(got);
  EXPECT_FALSE(last.Err.Text().empty());
  EXPECT_FALSE(base::Is(last.Err, base::ErrCanceled)) << last.Err.Text();
  EXPECT_FALSE(base::Is(last.Err, base::ErrDeadlineExceeded)) << last.Err.Text();
}

void ContractCancel(Subject& s) {
  std::shared_ptr<nl::Provider> p = s.Stalling();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  nl::Events events = p->Chat(ctx, nl::Request{});
  // The answer has begun while the provider still works: Chat gave the
  // queue at once.
  std::optional<nl::Event> first = events.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(isPiece(*first)) << nl::String(first->Kind);
  cancel();
  // readAll waits on its own context, so the cancelled one does not cut the reading short.
  seen got = readAll(events);
  expectEndsWithContextError(got, base::ErrCanceled);
}

void ContractDeadline(Subject& s) {
  std::shared_ptr<nl::Provider> p = s.Stalling();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  nl::Events events = p->Chat(ctx, nl::Request{});
  seen got = readAll(events);
  // Cancelled only after reading, so the deadline is what ends the answer.
  cancel();
  expectEndsWithContextError(got, base::ErrDeadlineExceeded);
}

void ContractCancelledBefore(Subject& s) {
  // This answer would succeed, so the error can come only from the context.
  std::shared_ptr<nl::Provider> p = s.Answering(Says("never read"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  nl::Events events = p->Chat(ctx, nl::Request{});
  seen got = readAll(events);
  expectEndsWithContextError(got, base::ErrCanceled);
}

void ContractStopReading(Subject& s) {
  Answer many;
  for (int i = 0; i < 50; i++) many.Events.push_back(nl::Event::OfText("word "));
  std::shared_ptr<nl::Provider> p = s.Answering(many);
  {
    nl::Events events = p->Chat(base::Background(), nl::Request{});
    std::optional<nl::Event> first = events.Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->Kind, nl::EventKind::Text);
  }  // dropped unread: the provider's task gives up and is joined here
  // The provider still answers the next request.
  nl::Events again = p->Chat(base::Background(), nl::Request{});
  seen got = readAll(again);
  EXPECT_TRUE(got.closed) << kinds(got);
}

}  // namespace vantrel::nltest
