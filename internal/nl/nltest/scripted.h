#pragma once
// A provider for tests that answers from a script: texts, tool calls and
// replay values, then usage, or an error, or a stall until the request's
// context ends. It records every request it was sent.
//
// Threads: Chat may be called from any thread; the script runs on the
// caller's thread, the answer on Stream's task. Requests and Count lock.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/nl/provider.h"

namespace vantrel::nltest {

// One scripted answer.
struct Answer {
  std::vector<nl::Event> Events;  // texts, tool calls and replays, in order
  nl::Usage Usage{10, 5};
  base::Error Err;     // the answer fails with it after the events
  bool Stall = false;  // after the events, waits until the context ends
};

// An answer of one text.
Answer Says(std::string text);
// An answer of tool calls only.
Answer Calls(std::vector<nl::ToolCall> calls);
// An answer that sends text and then waits until cancelled.
Answer Stalls(std::string text);
// An answer that sends text and then fails with err.
Answer Fails(std::string text, base::Error err);

class Scripted : public nl::Provider {
 public:
  // The answer to the index-th request (0 first).
  using Script = std::function<Answer(const nl::Request& req, int index)>;

  explicit Scripted(Script script, nl::Caps caps = {true, true, false});
  // Answers in order; beyond them, "scripted provider: no answer left".
  explicit Scripted(std::vector<Answer> answers);

  nl::Caps Caps() const override { return caps_; }
  nl::Events Chat(const base::Context& ctx, const nl::Request& req) override;

  std::vector<nl::Request> Requests() const;
  int Count() const;

 private:
  Script script_;
  nl::Caps caps_;
  mutable std::mutex mu_;
  std::vector<nl::Request> seen_;
};

}  // namespace vantrel::nltest
