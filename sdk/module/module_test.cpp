/*
 * Pins two things callers rely on: a not-offered error is recognised by what it wraps and not by
 * its wording, and a module that derives from Module alone gives null when cast to a capability.
 */
#include "sdk/module/module.h"

#include <gtest/gtest.h>

namespace vantrel::module {
namespace {

TEST(NotOffered, MatchesByIdentityNotText) {
  base::Error series = NotOffered("series");
  EXPECT_EQ(series.Text(), "the module does not offer series");
  EXPECT_TRUE(base::Is(series, ErrNotOffered));
  // %w keeps series in the chain, so Is finds ErrNotOffered two levels down.
  EXPECT_TRUE(base::Is(base::Errorf("query web: %w", series), ErrNotOffered));
  EXPECT_FALSE(base::Is(base::New("the module does not offer series"), ErrNotOffered));
  // The same text as ErrNotOffered itself, but from a separate New call, so it does not match.
  EXPECT_FALSE(base::Is(base::New("the module does not offer that"), ErrNotOffered));
  EXPECT_EQ(ErrNotOffered.Text(), "the module does not offer that");
}

// A module with no optional capability offers none of them.
class bare final : public Module {
 public:
  base::Error Configure(const base::Context&, const Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, Sink&) override { return {}; }
};

TEST(Capabilities, FoundByCast) {
  std::unique_ptr<Module> m = std::make_unique<bare>();
  EXPECT_EQ(dynamic_cast<Actor*>(m.get()), nullptr);
  EXPECT_EQ(dynamic_cast<EventQuerier*>(m.get()), nullptr);
  EXPECT_EQ(dynamic_cast<LogUser*>(m.get()), nullptr);
}

}  // namespace
}  // namespace vantrel::module
