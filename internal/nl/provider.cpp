/*
 * Runs the producer of an answer on a thread of its own and hands its events to a reader through a
 * channel, and also turns roles and event kinds into text. Stream makes the channel and the
 * thread, and the Events it returns owns the thread and shares the channel. The channel has no
 * room, so the producer moves only as fast as the reader takes.
 */
#include "internal/nl/provider.h"

#include <exception>
#include <utility>

#include "base/format.h"

namespace vantrel::nl {

std::string String(Role r) {
  switch (r) {
    case Role::User:
      return "user";
    case Role::Assistant:
      return "assistant";
    case Role::Tool:
      return "tool";
  }
  return base::Sprintf("role %d", static_cast<int>(r));
}

std::string MarshalText(Role r) { return String(r); }

base::Result<Role> UnmarshalText(std::string_view text) {
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  if (text == "tool") return Role::Tool;
  return base::Fail(base::Errorf("no role %q", text));
}

std::string String(EventKind k) {
  switch (k) {
    case EventKind::Text:
      return "text";
    case EventKind::ToolCall:
      return "tool call";
    case EventKind::Replay:
      return "replay";
    case EventKind::Usage:
      return "usage";
    case EventKind::Done:
      return "done";
    case EventKind::Error:
      return "error";
  }
  return base::Sprintf("event kind %d", static_cast<int>(k));
}

Event Event::OfText(std::string text) {
  Event ev;
  ev.Kind = EventKind::Text;
  ev.Text = std::move(text);
  return ev;
}

Event Event::OfCall(ToolCall call) {
  Event ev;
  ev.Kind = EventKind::ToolCall;
  ev.Call = std::move(call);
  return ev;
}

Event Event::OfReplay(std::string replay) {
  Event ev;
  ev.Kind = EventKind::Replay;
  ev.Replay = std::move(replay);
  return ev;
}

Events::Events(std::shared_ptr<base::Chan<Event>> queue, std::jthread task)
    : q_(std::move(queue)), task_(std::move(task)) {}

Events& Events::operator=(Events&& other) noexcept {
  if (this != &other) {
    // The old answer has to be stopped before its queue is replaced. Assigning over a running
    // jthread joins it, and with the old queue still open its producer could wait in a send for
    // ever.
    stop();
    q_ = std::move(other.q_);
    task_ = std::move(other.task_);
  }
  return *this;
}

Events::~Events() { stop(); }

// Does nothing on an empty or moved-from handle. Closing has to come before joining, or a producer
// blocked in a send would never end.
void Events::stop() {
  // The reader is done: the producer's further sends give up, so it ends.
  if (q_) q_->Close();
  if (task_.joinable()) task_.join();
  q_.reset();
}

std::optional<Event> Events::Next() {
  if (!q_) return std::nullopt;
  base::Result<Event> ev = q_->Recv(base::Background());
  if (!ev) return std::nullopt;
  return std::move(*ev);
}

base::Result<Event> Events::Next(const base::Context& ctx) {
  if (!q_) return base::Fail(base::ErrClosed);
  return q_->Recv(ctx);
}

namespace {

Event errorEvent(base::Error err) {
  Event ev;
  ev.Kind = EventKind::Error;
  ev.Err = std::move(err);
  return ev;
}

}  // namespace

Events Stream(const base::Context& ctx, Produce produce) {
  auto q = std::make_shared<base::Chan<Event>>(0);
  // The context is copied, as the caller's reference may be gone while the task runs.
  std::jthread task([q, ctx, produce = std::move(produce)] {
    Send send = [&q, &ctx](Event ev) {
      // Checked first so that an ended context refuses the event even when a reader is waiting.
      if (ctx.Done()) return false;
      return q->Send(ctx, std::move(ev)).ok();
    };
    base::Result<Usage> got = base::Fail(base::New("no answer"));
    try {
      got = produce(send);
    } catch (const std::exception& e) {
      got = base::Fail(base::Errorf("provider failed: %s", e.what()));
    }
    // The last sends disregard the context: the reader takes them, or
    // closes the queue when it stops reading.
    const base::Context bg = base::Background();
    if (base::Error err = ctx.Err()) {
      (void)q->Send(bg, errorEvent(err));
    } else if (!got) {
      (void)q->Send(bg, errorEvent(got.error()));
    } else {
      Event usage;
      usage.Kind = EventKind::Usage;
      usage.Usage = *got;
      // If the reader closed the queue here, done is not tried.
      if (q->Send(bg, std::move(usage)).ok()) {
        Event done;
        done.Kind = EventKind::Done;
        (void)q->Send(bg, std::move(done));
      }
    }
    q->Close();
  });
  return Events(std::move(q), std::move(task));
}

}  // namespace vantrel::nl
