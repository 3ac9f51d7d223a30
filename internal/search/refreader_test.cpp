#include "internal/search/refreader.h"

#include <gtest/gtest.h>

#include "sdk/model/ref.h"

namespace vantrel::search {
namespace {

// The reader accepts what the model's reader accepts and gives the same
// parts, one reference after another with the same buffers.
TEST(RefReader, ReadsAsTheModelDoes) {
  const char* refs[] = {
      "m/host/web-1",     "m/host/rack%2F7",  "m/host/100%25",   "m/ns%2Fbox/a%2Fb%25", "demo/disk/x%2Fnvme0n1",
      "m/host/a%2Fb",     "m/host/plain",     "m/host/%2F%25",   "m/host/a%2fb",        "m/host/a%41",
      "m/host/50%",       "m/host/%2",        "m/host/",         "m/host",              "m/host/a/b",
      "M/host/a",         "/host/a",          "m//a",            "m/Host/a",            "m/ns%2Fa%2Fb/x",
      "m/ho%25st/a",      "",                 "m.x_y-1/k_9/n n", "m/host/é",
  };
  RefReader r;
  for (const char* text : refs) {
    auto want = model::ParseEntityRef(text);
    EXPECT_EQ(r.Read(text), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(r.Kind(), want->Kind()) << text;
      EXPECT_EQ(r.Native(), want->Native()) << text;
    } else {
      EXPECT_TRUE(r.Kind().empty() && r.Native().empty()) << text;
    }
  }
}

}  // namespace
}  // namespace vantrel::search
