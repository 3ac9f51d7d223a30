/*
 * Builds scripted answers and plays them back as a provider's stream. Chat records the request,
 * gets an answer from the script and hands a copy to Stream's task, which sends the events and
 * then stalls, fails or returns the usage.
 */
#include "internal/nl/nltest/scripted.h"

#include <chrono>
#include <utility>

#include "base/chan.h"
#include "base/context.h"

namespace vantrel::nltest {

Answer Says(std::string text) {
  Answer a;
  a.Events.push_back(nl::Event::OfText(std::move(text)));
  return a;
}

Answer Calls(std::vector<nl::ToolCall> calls) {
  Answer a;
  for (nl::ToolCall& c : calls) a.Events.push_back(nl::Event::OfCall(std::move(c)));
  return a;
}

Answer Stalls(std::string text) {
  Answer a = Says(std::move(text));
  a.Stall = true;
  return a;
}

Answer Fails(std::string text, base::Error err) {
  Answer a = Says(std::move(text));
  a.Err = std::move(err);
  return a;
}

Scripted::Scripted(Script script, nl::Caps caps) : script_(std::move(script)), caps_(caps) {}

Scripted::Scripted(std::vector<Answer> answers)
    : Scripted([answers = std::move(answers)](const nl::Request&, int index) {
        if (index < static_cast<int>(answers.size())) return answers[static_cast<size_t>(index)];
        Answer none;
        none.Err = base::New("scripted provider: no answer left");
        return none;
      }) {}

nl::Events Scripted::Chat(const base::Context& ctx, const nl::Request& req) {
  int index;
  {
    // Numbering and recording under one lock gives concurrent calls distinct indexes that match
    // their places in Requests. The lock is released before the script runs, so a script may call
    // Count or Requests.
    std::lock_guard g(mu_);
    index = static_cast<int>(seen_.size());
    seen_.push_back(req);
  }
  Answer a = script_(req, index);
  return nl::Stream(ctx, [a = std::move(a), ctx](const nl::Send& send) -> base::Result<nl::Usage> {
    for (const nl::Event& ev : a.Events) {
      // A refused send reports the context's error if it has ended, else that the reader closed
      // the queue.
      if (!send(ev)) return base::Fail(ctx.Err() ? ctx.Err() : base::ErrClosed);
    }
    // Tested before Err, so an answer with both set ends with the context's error.
    if (a.Stall) {
      (void)base::SleepFor(ctx, std::chrono::hours(1));
      return base::Fail(ctx.Err());
    }
    if (a.Err) return base::Fail(a.Err);
    return a.Usage;
  });
}

std::vector<nl::Request> Scripted::Requests() const {
  std::lock_guard g(mu_);
  return seen_;
}

int Scripted::Count() const {
  std::lock_guard g(mu_);
  return static_cast<int>(seen_.size());
}

}  // namespace vantrel::nltest
