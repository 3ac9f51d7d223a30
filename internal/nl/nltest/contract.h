#pragma once
// The contract every provider keeps, as GoogleTest checks. A provider's
// tests implement Subject (a provider made to give the next answer asked
// for) and expand NLTEST_CONTRACT once:
//
//   NLTEST_CONTRACT(OllamaContract, [] { return std::make_unique<MySubject>(); })
//
// Threads: the checks run on the test's thread and read each answer to
// its end.
#include <memory>

#include "internal/nl/nltest/scripted.h"
#include "internal/nl/provider.h"

namespace vantrel::nltest {

class Subject {
 public:
  virtual ~Subject() = default;
  // A provider whose next answer streams the answer's texts, tool calls and
  // replays in order and then reports its usage.
  virtual std::shared_ptr<nl::Provider> Answering(const Answer& answer) = 0;
  // A provider whose next answer fails (maybe after some text).
  virtual std::shared_ptr<nl::Provider> Failing() = 0;
  // A provider whose next answer sends some text and then waits until the
  // request's context ends.
  virtual std::shared_ptr<nl::Provider> Stalling() = 0;
  // Whether the provider gives replays back; one that keeps no record of
  // its own sends none, even when the answer had some.
  virtual bool Replays() const { return true; }
};

// Texts, tool calls and replays, then one usage and one done, then the close.
void ContractAnswer(Subject& s);
// Texts at most, then one error that is not a context's, then the close.
void ContractFailure(Subject& s);
// Cancelled mid-answer: one error that is the context's own, then the close.
void ContractCancel(Subject& s);
// Past its deadline: the same with the deadline's error.
void ContractDeadline(Subject& s);
// Asked with a context already cancelled: the cancellation, then the close.
void ContractCancelledBefore(Subject& s);
// A reader that stops early: dropping the answer ends its task.
void ContractStopReading(Subject& s);

}  // namespace vantrel::nltest

#define NLTEST_CONTRACT(Suite, MakeSubject)                                                   \
  TEST(Suite, TextsCallsAndReplaysThenUsageDoneClose) {                                       \
    auto subject = (MakeSubject)();                                                           \
    ::vantrel::nltest::ContractAnswer(*subject);                                              \
  }                                                                                           \
  TEST(Suite, FailureIsOneErrorThenClose) {                                                   \
    auto subject = (MakeSubject)();                                                           \
    ::vantrel::nltest::ContractFailure(*subject);                                             \
  }                                                                                           \
  TEST(Suite, CancelIsTheContextsOwnError) {                                                  \
    auto subject = (MakeSubject)();                                                           \
    ::vantrel::nltest::ContractCancel(*subject);                                              \
  }                                                                                           \
  TEST(Suite, DeadlineIsTheContextsOwnError) {                                                \
    auto subject = (MakeSubject)();                                                           \
    ::vantrel::nltest::ContractDeadline(*subject);                                            \
  }                                                                                           \
  TEST(Suite, CancelledBeforeAskingIsTheCancellation) {                                       \
    auto subject = (MakeSubject)();                                                           \
    ::vantrel::nltest::ContractCancelledBefore(*subject);                                     \
  }                                                                                           \
  TEST(Suite, ReaderThatStopsEndsTheTask) {                                                   \
    auto subject = (MakeSubject)();                                                           \
    ::vantrel::nltest::ContractStopReading(*subject);                                         \
  }
