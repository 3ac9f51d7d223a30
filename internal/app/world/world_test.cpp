/*
 * Drives a world holding two file modules, a and b, by submitting change sets through its
 * coalescer and checking what a flush makes visible in the snapshot, layout, trails, search index
 * and summary. Submitted data shows up in the snapshot through flush() or settle(), so a test
 * calls one of them before it looks. Results that arrive later are polled for in 1 ms steps under
 * a 30-second deadline, which turns a hang into a failed expectation. Each test builds its own
 * Fixture, and services a test has started are stopped before it ends.
 */
#include "internal/app/world/world.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "internal/app/bench/bench.h"
#include "internal/app/apptest/shell_rig.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/log.h"
#include "sdk/model/snapshot.h"
#include "internal/kernel/string_writer.h"
#include "internal/search/finder.h"
#include "internal/search/index.h"

namespace vantrel::app {
namespace {

model::ChangeSet hosts(const std::string& src, int n, int tagged = 0) { return testHosts(src, n, tagged); }

struct Fixture {
  // Declaration order matters: log writes to out, and w is built from bus and log. Members are
  // destroyed in reverse, so the world goes before what it was given.
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w{{{model::ModuleID("a"), "file", nullptr, {}}, {model::ModuleID("b"), "file", nullptr, {}}},
          model::StoreOptions{},
          bus,
          log,
          base::SystemClock()};
};

TEST(World, SmallCommitsAtOnceLargeOnesInTheBackground) {
  Fixture f;
  EXPECT_FALSE(f.w.flush());  // nothing queued
  // 255 and 256 lie on either side of the switch: 255 changes land in the very next flush, 256 do
  // not.
  ASSERT_FALSE(f.w.coal().Submit(base::Background(), model::ModuleID("a"), hosts("a", 255)));
  EXPECT_TRUE(f.w.flush());
  EXPECT_EQ(f.w.snap()->Len(), 255);

  ASSERT_FALSE(f.w.coal().Submit(base::Background(), model::ModuleID("b"), hosts("b", 256)));
  EXPECT_FALSE(f.w.flush());  // applied aside; this tick keeps the previous snapshot
  EXPECT_EQ(f.w.snap()->Len(), 255);
  bool landed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !landed && std::chrono::steady_clock::now() < until;) {
    // The loop has to keep calling flush, because the finished background commit is taken up by a
    // flush and the return value tells which one did it.
    landed = f.w.flush();
    if (!landed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(landed);
  // 255 hosts from a plus 256 from b; the second commit leaves the other module's entities in
  // place.
  EXPECT_EQ(f.w.snap()->Len(), 511);
}

TEST(World, ACommitFeedsTheLayoutAndTheTrails) {
  Fixture f;
  auto services = f.w.services();
  ASSERT_GE(services.size(), 2u);
  EXPECT_EQ(services[0]->Name(), "layout");
  ASSERT_FALSE(services[0]->Start(base::Background()));

  // Only the latitude of the first host differs between calls, so the second snapshot is a pure
  // move of one entity.
  auto moved = [](float lat) {
    model::ChangeSet cs = hosts("a", 3);
    cs.Upserts[0].Place = model::Place{lat, 7, true, model::PlaceSource::Module};
    return cs;
  };
  ASSERT_FALSE(f.w.coal().SubmitSnapshot(base::Background(), model::ModuleID("a"), moved(1)));
  EXPECT_TRUE(f.w.flush());
  ASSERT_FALSE(f.w.coal().SubmitSnapshot(base::Background(), model::ModuleID("a"), moved(2)));
  EXPECT_TRUE(f.w.flush());
  EXPECT_EQ(f.w.trails().Len(), 1);
  std::vector<trail::Point> pts;
  // One host was placed, hence one trail; its points are latitudes 1 and 2, oldest first.
  f.w.trails().Append(pts, f.w.snap()->Diff().Changed.at(0), base::SystemClock().Now());
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[1].Lat, 2);

  // The move changes no graph: the layout publishes for the first snapshot
  // it took and nothing for the second.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !(f.w.layout().Idle() && f.w.layout().Placement()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  layout::PlacementPtr p = f.w.layout().Placement();
  ASSERT_TRUE(p);
  EXPECT_GE(p->World, 1u);
  EXPECT_EQ(p->Len(), 3);
  auto [stop, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  EXPECT_FALSE(services[0]->Stop(stop));
  // Cancelled only after Stop has returned; cancelling earlier would end the context that Stop is
  // given to finish in.
  cancel();
}

TEST(World, ServicesInOrder) {
  Fixture f;
  std::vector<std::string> names;
  for (const auto& s : f.w.services()) names.push_back(s->Name());
  // Other tests pick services by position: index 0 must be the layout, and indexes 0 to 2 the
  // layout, the index and the search.
  EXPECT_EQ(names, (std::vector<std::string>{"layout", "search-index", "search", "module host", "sources", "module a",
                                             "module b"}));
}

// A taken-up snapshot goes to the layout, the index and the trails in that
// order; once the index has it, the finder names a demo host.
TEST(World, ATakenUpSnapshotReachesTheIndexAndTheFinder) {
  Fixture f;
  std::vector<std::string> fed;
  f.w.onFeed([&](std::string_view to) { fed.emplace_back(to); });
  auto services = f.w.services();
  // Starts the layout, the index and the search. The modules further down the list stay unstarted.
  for (int i = 0; i < 3; i++) ASSERT_FALSE(services[static_cast<size_t>(i)]->Start(base::Background()));

  ASSERT_FALSE(loadBenchWorld(base::Background(), f.w));
  EXPECT_TRUE(f.w.settle());
  EXPECT_EQ(fed, (std::vector<std::string>{"layout", "search-index", "trails"}));
  EXPECT_FALSE(f.w.flush());  // nothing new: nothing fed
  EXPECT_EQ(fed.size(), 3u);

  // The index follows the snapshot with a delay, so the version to wait for is fixed first; an
  // index of an older snapshot does not end the wait.
  const uint64_t version = f.w.snap()->Version();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       f.w.index().Current()->Version() != version && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f.w.index().Current()->Version(), version);

  std::string name;
  model::EntityRef host;
  f.w.snap()->Entities([&](const model::Entity& e) {
    // The empty-name test keeps the first host met, so name and ref come from the same entity.
    if (e.Kind == "host" && name.empty()) {
      name = e.Name;
      host = e.Ref;
    }
  });
  ASSERT_FALSE(name.empty());
  f.w.finder().Find(name);
  search::Answer a;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !f.w.finder().Found(a) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Query and version together show that the answer belongs to this search over this snapshot.
  EXPECT_EQ(a.Query, name);
  EXPECT_EQ(a.Version, version);
  ASSERT_FALSE(a.Results.empty());
  EXPECT_EQ(a.Results[0].Text, name);
  // The best result must carry the name, but the host itself may stand anywhere in the list, so
  // another entity of the same name does not fail the test.
  EXPECT_TRUE(std::any_of(a.Results.begin(), a.Results.end(), [&](const search::Result& r) { return r.Ref == host; }))
      << name;

  auto [stop, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  // Stops in the reverse of the starting order, all three within the one 5-second limit.
  for (int i = 2; i >= 0; i--) EXPECT_FALSE(services[static_cast<size_t>(i)]->Stop(stop));
  cancel();
}

TEST(World, BenchStartNamesTheModulesStillWaiting) {
  Fixture f;
  // a delivers, b never does.
  ASSERT_FALSE(f.w.coal().SubmitSnapshot(base::Background(), model::ModuleID("a"), hosts("a", 2)));
  shellRig r;
  r.a().world = &f.w;
  char buf[256] = {};
  std::FILE* out = fmemopen(buf, sizeof buf, "w");
  base::Error err = benchStart(base::Background(), *r.lp, f.w, out, std::chrono::milliseconds(30));
  // Closing flushes the stream, so buf is complete before it is read. It starts zeroed, so no
  // output reads as an empty string.
  std::fclose(out);
  EXPECT_TRUE(std::string(buf).empty()) << buf;
  // The time of the first frame varies, so the pattern takes forms such as 850ms, 1.235s or
  // 1m2.5s. The rest must match in full, and only b may be named as waiting.
  EXPECT_TRUE(std::regex_match(err.Text(), std::regex("bench-start: first frame at ([0-9]+m)?[0-9.]+m?s; after 30ms still waiting on b")))
      << err.Text();

  // Cancelled: ends without failure and prints nothing.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(benchStart(ctx, *r.lp, f.w, stdout, std::chrono::seconds(5)));
  // Frames were drawn in the window from the first on.
  EXPECT_GE(r.surf(0).renders, 2);
  EXPECT_GE(r.probe.Frames(self::FrameReason::World), 1u);
  std::string log = r.out.get();
  // First and last occurrence differ once the text is logged twice, so a second announcement by
  // the second benchStart on this rig fails here.
  EXPECT_EQ(log.find("first frame"), log.rfind("first frame")) << log;
  // From one second up the text has three decimals, 1.23456789 s giving 1.235s; below that it is
  // whole milliseconds, 849.6 giving 850.
  EXPECT_EQ(ms(base::Duration(1234567890)), "1.235s");
  EXPECT_EQ(ms(base::Duration(849600000)), "850ms");
}

TEST(World, BenchWorldIsTheDemoEstate) {
  Fixture f;
  ASSERT_FALSE(loadBenchWorld(base::Background(), f.w));
  EXPECT_TRUE(f.w.settle());
  // The estate arrives under a source of its own, demo, not under the fixture's modules a and b.
  EXPECT_GT(f.w.snap()->SourceLen(model::ModuleID("demo")), 5000);
}

TEST(World, SummaryOfAnEmptyWorld) {
  Fixture f;
  f.w.settle();
  // Modules are listed even before they deliver anything. Cells are padded to the widest in their
  // column plus two blanks, so the 0 under "entities" is followed by nine blanks although the note
  // is empty.
  EXPECT_EQ(f.w.summary(),
            "world v0: 0 entities, 0 edges, 0 events\n"
            "\n"
            "module  kind  freshness     entities  note\n"
            "a       file  disconnected  0         \n"
            "b       file  disconnected  0         \n"
            "\n"
            "kind  entities\n"
            "\n"
            "relation  edges  with traffic\n");
}

TEST(World, SummaryCountsKindsLargestFirst) {
  Fixture f;
  model::ChangeSet cs = hosts("a", 2);
  model::Entity d;
  d.Ref = *model::NewEntityRef("a", "disk", "sda");
  d.Kind = model::Kind("disk");
  d.Name = "sda";
  d.Source = model::ModuleID("a");
  cs.Upserts.push_back(d);
  // This edge joins the two hosts into one group of two; the disk stays outside it.
  model::Edge same;
  same.From = cs.Upserts[0].Ref;
  same.To = cs.Upserts[1].Ref;
  same.Rel = model::Relation("same_as");
  same.Source = model::ModuleID("a");
  cs.Edges.push_back(same);
  ASSERT_FALSE(f.w.coal().SubmitSnapshot(base::Background(), model::ModuleID("a"), std::move(cs)));
  f.w.settle();
  std::string s = f.w.summary();
  EXPECT_TRUE(s.starts_with("world v1: 3 entities, 1 edges, 0 events\nsame as: 2 entities in 1 group\n\n")) << s;
  // Alphabetical order would put disk first, so this order can only come from the counts.
  EXPECT_NE(s.find("\nkind  entities\nhost  2\ndisk  1\n"), std::string::npos) << s;
  EXPECT_NE(s.find("a       file  live"), std::string::npos) << s;
}

}  // namespace
}  // namespace vantrel::app
