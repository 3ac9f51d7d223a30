/*
 * Checks the text forms of choices and rates, then how a graph turns the edges of a committed
 * world into counted choices and joined links. The graph tests commit a world first, since build
 * reads the snapshot and merge groups that the commit leaves behind. Each build then runs the
 * whole path: merge ends to faces, filter, count, add combined choices, resolve the wanted one,
 * join its flows. The expected lists fix the order of the choices as well as their counts.
 */
#include "internal/lens/flow/flow.h"

#include <gtest/gtest.h>

#include "internal/lens/flow/fixture.h"
#include "sdk/data/filter.h"
#include "sdk/units/units.h"

namespace vantrel::flow {
namespace {

using namespace testing;

TEST(AppendRate, BytesAsAByteRateEveryOtherUnitPerSecond) {
  struct tc {
    model::TrafficUnit unit;
    double rate;
    const char* unitName;
  } cases[] = {
      {model::TrafficUnit::Bytes, 1536, "bytes_per_second"},
      {model::TrafficUnit::Requests, 1536, "per_second"},
      {model::TrafficUnit::Messages, 0.25, "per_second"},
      {model::TrafficUnit::None, 12, "per_second"},
  };
  for (const tc& c : cases) {
    // Starting from "x" shows that the rate is appended and what the buffer held is kept.
    std::string want = "x";
    units::Append(want, c.unitName, c.rate);
    std::string got = "x";
    AppendRate(got, c.unit, c.rate);
    EXPECT_EQ(got, want) << c.unitName;
  }
  // The table compares with the same formatter, so it would pass even if both unit names printed
  // alike; these checks look at the text itself.
  std::string bytes, requests;
  AppendRate(bytes, model::TrafficUnit::Bytes, 2048);
  AppendRate(requests, model::TrafficUnit::Requests, 2048);
  EXPECT_NE(bytes, requests);
  EXPECT_NE(bytes.find("B/s"), std::string::npos) << bytes;
  EXPECT_NE(requests.find("/s"), std::string::npos) << requests;
}

TEST(Choice, ParseStringAndLabel) {
  struct tc {
    const char* text;
    const char* source;  // null: an error
    model::TrafficUnit unit;
    const char* err;
  } cases[] = {
      {"this-machine/bytes", "this-machine", kBytes, ""},
      {"*/requests", "", kReq, ""},
      {"a.b_c-1/messages", "a.b_c-1", kMsg, ""},
      {"x", nullptr, {}, "flow choice \"x\": want source/unit, as this-machine/bytes"},
      {"p/foo", nullptr, {},
       "flow choice \"p/foo\": unknown traffic unit \"foo\" (want one of [\"requests\" \"bytes\" \"messages\"])"},
      {"*/", nullptr, {},
       "flow choice \"*/\": unknown traffic unit \"\" (want one of [\"requests\" \"bytes\" \"messages\"])"},
      {"P/bytes", nullptr, {}, "flow choice \"P/bytes\": invalid entity ref: bad instance name \"P\""},
      {"/bytes", nullptr, {}, "flow choice \"/bytes\": invalid entity ref: bad instance name \"\""},
      {"p/bytes/x", nullptr, {},
       "flow choice \"p/bytes/x\": unknown traffic unit \"bytes/x\" (want one of [\"requests\" \"bytes\" \"messages\"])"},
  };
  for (const tc& c : cases) {
    auto got = ParseChoice(c.text);
    if (!c.source) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got->Source.str(), c.source);
    EXPECT_EQ(got->Unit, c.unit);
    EXPECT_EQ(got->String(), c.text) << "the text form reads back";
  }
  Choice all{model::ModuleID(), kBytes};
  EXPECT_TRUE(all.Combined());
  EXPECT_FALSE(all.Zero());
  EXPECT_EQ(all.String(), "*/bytes");
  EXPECT_EQ(all.Label(), "all sources \u00b7 bytes");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((Choice{model::ModuleID("p"), kReq}).Label(), "p \u00b7 requests");
  EXPECT_TRUE(Choice().Zero());
}

// The choices of a graph as "source/unit=flows".
std::vector<std::string> listed(const graph& g) {
  std::vector<std::string> out;
  for (const ChoiceCount& c : g.choices) out.push_back(c.String() + "=" + std::to_string(c.Flows));
  return out;
}

// One graph serves several builds in a test, so these tests also rely on build clearing the
// choices, refs, links and index of the run before.
struct Graph : World {
  graph g;
  void build(const char* want, const data::Filter* f = nullptr) {
    Choice w;
    // An empty want leaves the zero choice. Edges without a unit are never counted, so it matches
    // no entry and resolve falls back to the busiest single source.
    if (*want) {
      auto c = ParseChoice(want);
      ASSERT_TRUE(c) << want;
      w = *c;
    }
    g.build(*snap, view.Merge, f, w);
  }
};

TEST_F(Graph, CountsCombinesAndResolves) {
  world({"p/host/a", "p/host/b", "q/host/c", "q/host/d"},
        {traffic("p/host/a", "p/host/b", "p", kBytes, 1), traffic("p/host/a", "p/host/b", "q", kBytes, 2, "calls"),
         traffic("q/host/c", "q/host/d", "q", kReq, 5), traffic("q/host/d", "q/host/c", "q", kReq, 7),
         traffic("p/host/b", "q/host/c", "p", kReq, 1), traffic("q/host/c", "q/host/d", "r", kMsg, 1, "calls"),
         model::Edge{.From = "p/host/a", .To = "q/host/d", .Rel = "depends_on", .Source = "p"}});
  // Seven edges give six flows, as depends_on carries no traffic. Requests and bytes have two
  // sources each and get a combined entry behind them; messages have one source and get none. The
  // combined requests count 3 flows, but the fallback skips combined entries, so q with 2 wins.
  build("");
  EXPECT_EQ(listed(g), (std::vector<std::string>{"p/requests=1", "q/requests=2", "*/requests=3", "p/bytes=1",
                                                  "q/bytes=1", "*/bytes=2", "r/messages=1"}));
  // Nothing wanted: the busiest single source, of any unit.
  EXPECT_EQ(g.choice.String(), "q/requests");
  ASSERT_EQ(g.links.size(), 2u) << "opposite directions stay two links";
  EXPECT_EQ(g.refs, (std::vector<model::EntityRef>{model::EntityRef("q/host/c"), model::EntityRef("q/host/d")}));

  // The rates 1 and 2 between the same ends become one link of 3. Refs are sorted by their text,
  // which puts p/host/a at index 0 and p/host/b at 1.
  build("*/bytes");
  EXPECT_EQ(g.choice.String(), "*/bytes");
  ASSERT_EQ(g.links.size(), 1u);
  EXPECT_EQ(g.links[0].Rate, 3) << "two sources' flows between the same ends join";
  EXPECT_EQ(g.refs.size(), 2u);
  EXPECT_EQ(g.index.at(model::EntityRef("p/host/b")), 1);

  build("p/bytes");
  ASSERT_EQ(g.links.size(), 1u);
  EXPECT_EQ(g.links[0].Rate, 1);

  // A wanted choice that exists wins over busier ones.
  build("r/messages");
  EXPECT_EQ(g.choice.String(), "r/messages");
  // A combined choice that does not exist falls back to the busiest source.
  build("*/messages");
  EXPECT_EQ(g.choice.String(), "q/requests");
  build("z/bytes");
  EXPECT_EQ(g.choice.String(), "q/requests");
}

// A combined entry needs two sources of its unit, and the fallback replaces its pick only for a
// strictly larger count, so the first of equals stays.
TEST_F(Graph, FallbacksTiesAndEmptyWorlds) {
  // One source of bytes and a busier one of requests: */bytes is not there.
  world({"p/host/a", "p/host/b", "p/host/c"},
        {traffic("p/host/a", "p/host/b", "p", kBytes, 1), traffic("p/host/a", "p/host/b", "q", kReq, 1, "calls"),
         traffic("p/host/b", "p/host/c", "q", kReq, 1, "calls")});
  build("*/bytes");
  EXPECT_EQ(listed(g), (std::vector<std::string>{"q/requests=2", "p/bytes=1"}));
  EXPECT_EQ(g.choice.String(), "q/requests");

  // Equal counts: the earlier in the list (lower unit, then source) wins.
  store = std::make_unique<model::Store>(model::StoreOptions{});
  world({"p/host/a", "p/host/b", "p/host/c"}, {traffic("p/host/b", "p/host/c", "a", kMsg, 1, "x"), traffic("p/host/b", "p/host/c", "b", kReq, 1, "y"),
             traffic("p/host/a", "p/host/c", "c", kReq, 1, "z")});
  build("");
  EXPECT_EQ(g.choice.String(), "b/requests");

  // No traffic at all.
  for (bool edges : {false, true}) {
    store = std::make_unique<model::Store>(model::StoreOptions{});
    if (edges)
      world({"p/host/a", "p/host/b"}, {model::Edge{.From = "p/host/a", .To = "p/host/b", .Rel = "talks_to", .Source = "p"}});
    else
      world({}, {});
    // With nothing counted even a well-formed want resolves to the zero choice, and for that
    // choice build drops every flow, leaving no refs or links.
    build("p/bytes");
    EXPECT_TRUE(g.choices.empty());
    EXPECT_TRUE(g.choice.Zero());
    EXPECT_TRUE(g.refs.empty());
    EXPECT_TRUE(g.links.empty());
  }
}

TEST_F(Graph, MergedEndsTalkToTheirFace) {
  // a and a2 are one thing; b talks to both, a talks to a2.
  world({"p/host/a", "q/host/a2", "p/host/b"},
        {model::Edge{.From = "p/host/a", .To = "q/host/a2", .Rel = "same_as", .Source = "p"},
         traffic("p/host/a", "q/host/a2", "p", kBytes, 9), traffic("p/host/b", "p/host/a", "p", kBytes, 1),
         traffic("p/host/b", "q/host/a2", "p", kBytes, 2)});
  // The flow of rate 9 has the same face at both ends and is dropped before counting. The two from
  // b are counted one by one but end at one face, so a count of 2 goes with a single link of 1 + 2
  // = 3.
  build("");
  EXPECT_EQ(listed(g), std::vector<std::string>{"p/bytes=2"}) << "inside one group: no flow, no count";
  ASSERT_EQ(g.links.size(), 1u);
  EXPECT_EQ(g.links[0].Rate, 3);
  EXPECT_EQ(g.refs[size_t(g.links[0].To)], view.Merge.Face(model::EntityRef("q/host/a2")));

  // Apart, the three are flows of their own.
  view.Merge = model::Groups();
  build("");
  EXPECT_EQ(listed(g), std::vector<std::string>{"p/bytes=3"});
}

// An end that matches the whole filter passes the edge. Otherwise the edge must meet the source
// and attribute terms itself, and one end must match the remaining terms.
TEST_F(Graph, TheFilterPassesEdgesByEitherEndOrByTheEdgeItself) {
  model::ChangeSet cs;
  cs.Upserts = {ent("q/host/a", model::StatusLevel::Warn), ent("q/host/b"), ent("q/service/c")};
  cs.Edges = {traffic("q/host/a", "q/host/b", "p", kReq, 1), traffic("q/host/b", "q/host/a", "r", kReq, 1),
              traffic("q/host/b", "q/service/c", "q", kReq, 1)};
  // Only the edge from b to a has the attribute; no entity does, so proto=grpc can match through
  // the edge alone.
  cs.Edges[1].Attrs["proto"] = model::Value::makeString("grpc");
  commit(std::move(cs));
  struct tc {
    const char* filter;
    std::vector<std::string> sources;  // of the flows kept, by their counts
  } cases[] = {
      // The ends are q's, the edge is p's: passes by the edge; r's fails.
      {"source:p", {"p/requests=1"}},
      {"source:r", {"r/requests=1"}},
      // An end's kind passes the edge, whoever reported it.
      {"kind:service", {"q/requests=1"}},
      {"status:warn", {"p/requests=1", "r/requests=1", "*/requests=2"}},
      // An attribute of the edge, then the rest still needs an end.
      {"proto=grpc", {"r/requests=1"}},
      {"proto=grpc kind:service", {}},
      {"proto=grpc status:warn", {"r/requests=1"}},
      {"source:p kind:service", {}},
      {"#nope", {}},
  };
  // For "proto=grpc status:warn" the edge of r supplies the attribute and its end a the status.
  // "source:p kind:service" keeps nothing: the edge of p joins two hosts, and the edge that
  // reaches the service comes from q.
  for (const tc& c : cases) {
    auto f = data::ParseFilter(c.filter);
    ASSERT_TRUE(f) << c.filter;
    build("", &*f);
    // Counting follows the filter, so a source whose flows are all filtered out is missing from
    // the list, not shown with zero.
    EXPECT_EQ(listed(g), c.sources) << c.filter;
  }
}

}  // namespace
}  // namespace vantrel::flow
