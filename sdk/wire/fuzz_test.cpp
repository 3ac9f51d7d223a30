// Seeded mutations of a corpus of answers: parsing and decoding never crash,
// and a decoded change set holds as many items as its message.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <google/protobuf/text_format.h>

#include "base/pcg.h"
#include "lornwick/module/v1/module.pb.h"
#include "sdk/data/series.h"
#include "sdk/wire/wire.h"

namespace vantrel::wire {
namespace {

// Turns text-format sample answers into bytes, damages them with a seeded generator and feeds them
// to the decoders. target pairs a sample's bytes with a closure that parses and decodes its
// message type, so one loop can cycle through different types. Bytes that the parser refuses are
// skipped; those it accepts must decode without a crash, and for change sets, series and events
// the item counts must match the message. A second test checks that the parser itself turns away
// very deep nesting, which the recursive value decoder relies on.
std::string readText(const std::string& name) {
  std::ifstream in(std::string(VANTREL_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename M>
std::string seedBytes(const std::string& file) {
  M m;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a string. The file name in the message tells which sample is broken.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(readText(file), &m)) << file;
  return m.SerializeAsString();
}

// Decodes before the null check so that the null path is exercised too. The ASSERTs leave only
// this function, so the test loop has to look for a fatal failure itself.
void checkSet(const pb::ChangeSet* m) {
  model::ChangeSet s = DecodeChangeSet(m);
  if (!m) return;
  ASSERT_EQ(s.Removes.size(), size_t(m->removes_size()));
  ASSERT_EQ(s.RemoveEdges.size(), size_t(m->remove_edges_size()));
  ASSERT_EQ(s.Upserts.size(), size_t(m->upserts_size()));
  ASSERT_EQ(s.Edges.size(), size_t(m->edges_size()));
  ASSERT_EQ(s.Events.size(), size_t(m->events_size()));
}

// One sample and its decoder. The std::function hides the message type, which lets targets of
// different types share a vector.
struct Target {
  std::string seed;
  std::function<void(const std::string&)> decode;
};

template <typename M>
Target target(const std::string& file, std::function<void(const M&)> use) {
  return Target{seedBytes<M>(file), [use](const std::string& bytes) {
                  M m;
                  // A parse failure is an accepted outcome: damaged bytes are often no longer a
                  // valid message, and there is then nothing to decode.
                  if (!m.ParseFromString(bytes)) return;
                  use(m);
                }};
}

// Applies one to four random edits to its own copy, leaving the seed intact for later cases. The
// loop stops once a cut at position 0 empties the string, since the edits need a byte to work on.
std::string mutate(std::string b, base::PCG& rng) {
  int steps = 1 + int(rng.Uint64N(4));
  for (int s = 0; s < steps && !b.empty(); s++) {
    size_t at = rng.Uint64N(b.size());
    switch (rng.Uint64N(4)) {
      case 0: b[at] = char(b[at] ^ (1 << rng.Uint64N(8))); break;  // bit flip
      case 1: b.resize(at); break;                                   // cut
      // The set top bit marks a varint as continuing, so the parser reads the following bytes as
      // part of the same number.
      case 2: b[at] = char(0x80 | rng.Uint64N(128)); break;          // inflated length or varint
      case 3: {                                                      // a repeated stretch
        // Limited by what remains after at: in a 10-byte string with at = 7, len is 1 to 3.
        size_t len = 1 + rng.Uint64N(std::min<size_t>(64, b.size() - at));
        b.insert(at, b.substr(at, len));
        break;
      }
    }
  }
  return b;
}

TEST(Fuzz, MutatedAnswersDecodeWithoutCrashing) {
  std::vector<Target> targets = {
      target<pb::RunResponse>("run_response.textproto",
                              [](const pb::RunResponse& m) {
                                checkSet(m.has_change_set() ? &m.change_set() : nullptr);
                                // A new Joiner for each case, so a part marked as continued cannot
                                // carry its items into the next one.
                                Joiner j;
                                (void)j.Add(&m);
                              }),
      target<pb::DiscoverResponse>("discover_response.textproto",
                                   [](const pb::DiscoverResponse& m) {
                                     checkSet(m.has_change_set() ? &m.change_set() : nullptr);
                                   }),
      target<pb::InfoResponse>("info_response.textproto", [](const pb::InfoResponse& m) { (void)DecodeInfo(&m); }),
      target<pb::HealthResponse>("health_response.textproto",
                                 [](const pb::HealthResponse& m) { (void)DecodeHealth(m); }),
      target<pb::MetricsResponse>("metrics_response.textproto",
                                  [](const pb::MetricsResponse& m) { (void)DecodeMetrics(m.metrics()); }),
      target<pb::QuerySeriesResponse>("query_series_response.textproto",
                                      [](const pb::QuerySeriesResponse& m) {
                                        auto r = DecodeSeries(m.series());
                                        // Differing time and value counts are a legitimate
                                        // refusal, so the size is compared only on success.
                                        if (r) {
                                          EXPECT_EQ(r->size(), size_t(m.series_size()));
                                        }
                                      }),
      target<pb::QueryEventsResponse>("query_events_response.textproto",
                                      [](const pb::QueryEventsResponse& m) {
                                        EXPECT_EQ(DecodeEvents(m.events()).size(), size_t(m.events_size()));
                                      }),
      target<pb::SearchResponse>("search_response.textproto",
                                 [](const pb::SearchResponse& m) { (void)DecodeRefs(m.refs()); }),
      target<pb::ActionsResponse>("actions_response.textproto",
                                  [](const pb::ActionsResponse& m) { (void)DecodeActions(m.actions()); }),
      target<pb::DoResponse>("do_response.textproto", [](const pb::DoResponse& m) { (void)m.message(); }),
  };
  // Fixed seeds and a single generator make the run repeatable, but case i depends on the draws of
  // all cases before it. To replay one, run the loop from the start.
  base::PCG rng(20261215, 33);
  for (int i = 0; i < 20000; i++) {
    // Takes the targets in turn: 20000 cases over 10 targets give each 2000 mutations.
    const Target& t = targets[size_t(i) % targets.size()];
    t.decode(mutate(t.seed, rng));
    // Stops at the first fatal failure and names the case, which would otherwise be lost among
    // later ones.
    if (HasFatalFailure()) FAIL() << "case " << i;
  }
}

// Values nested past protobuf's depth limit never reach the decoders.
TEST(Fuzz, DeepNestingIsRefusedByTheParser) {
  pb::Value v;
  pb::Value* cur = &v;
  // Each step nests a Value inside a ValueList, so 150 steps add about 300 message levels, well
  // above protobuf's default limit of 100. Building and serializing are not held to that limit;
  // only parsing is.
  for (int i = 0; i < 150; i++) cur = cur->mutable_list_value()->add_values();
  cur->set_bool_value(true);
  pb::RunResponse p;
  (*p.mutable_change_set()->add_upserts()->mutable_attrs())["deep"] = v;
  std::string bytes = p.SerializeAsString();
  pb::RunResponse back;
  EXPECT_FALSE(back.ParseFromString(bytes));
}

}  // namespace
}  // namespace vantrel::wire
