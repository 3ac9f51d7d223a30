/*
 * Runs the provider contract against Scripted and checks what happens when its answers run out.
 * Each subject method makes a new provider holding a single answer, so a second request to it gets
 * the "no answer left" error.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "internal/nl/nltest/contract.h"
#include "internal/nl/nltest/scripted.h"

namespace vantrel::nltest {
namespace {

class scriptedSubject : public Subject {
 public:
  std::shared_ptr<nl::Provider> Answering(const Answer& a) override {
    return std::make_shared<Scripted>(std::vector<Answer>{a});
  }
  std::shared_ptr<nl::Provider> Failing() override {
    return std::make_shared<Scripted>(
        std::vector<Answer>{Fails("half an ans", base::New("scripted: the service broke"))});
  }
  std::shared_ptr<nl::Provider> Stalling() override {
    return std::make_shared<Scripted>(std::vector<Answer>{Stalls("thinking")});
  }
};

NLTEST_CONTRACT(ScriptedContract, [] { return std::make_unique<scriptedSubject>(); })

TEST(Scripted, RecordsRequestsAndRunsOutOfAnswers) {
  Scripted p({Says("one")});
  nl::Request req;
  req.System = "s";
  {
    nl::Events first = p.Chat(base::Background(), req);
    // Reads the first answer to its end before asking again.
    while (first.Next()) {
    }
  }
  nl::Events second = p.Chat(base::Background(), req);
  std::optional<nl::Event> ev = second.Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Kind, nl::EventKind::Error);
  EXPECT_EQ(ev->Err.Text(), "scripted provider: no answer left");
  EXPECT_FALSE(second.Next().has_value());
  // The request that found no answer is counted and recorded too, at index 1.
  ASSERT_EQ(p.Count(), 2);
  EXPECT_EQ(p.Requests()[1], req);
}

}  // namespace
}  // namespace vantrel::nltest
