// The flow choice commands on the real application over worlds whose traffic
// two sources report: the choices in view and their notes, counted once per
// world object; flow.choose's check, its note for a choice nothing carries
// and its visit; the flow source by name; grid.next and places on the flow
// lens registered in each pane. End to end: the demo's requests and queue
// messages read by the file module under the module host.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/app/app/app.h"
#include "internal/app/app/flowchoice.h"
#include "internal/app/pane/pane.h"
#include "internal/app/world/world.h"
#include "internal/demo/files.h"
#include "internal/demo/folder.h"
#include "internal/draw/list.h"
#include "internal/kernel/bus.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/kernel/service.h"
#include "internal/kernel/string_writer.h"
#include "internal/lens/flow/lens.h"
#include "internal/text/texttest/texttest.h"
#include "modules/file/module.h"
#include "sdk/model/snapshot.h"
#include "sdk/module/registry.h"

namespace vantrel::app {
namespace {

// The same source and ID give the same reference each time, so report() can rebuild a host to name
// the end of an edge.
model::Entity flowHost(const std::string& src, const std::string& id) {
  model::Entity e;
  e.Ref = *model::NewEntityRef(src, "host", id);
  e.Kind = model::Kind("host");
  e.Source = model::ModuleID(src);
  e.Status.Level = model::StatusLevel::OK;
  return e;
}

// One edge to report; from and to are bare host IDs, completed with the reporting source.
struct link {
  const char* from;
  const char* to;
  model::TrafficUnit unit;
  const char* rel;
};

// A real application on a world with two sources, p and q, whose modules never run: the tests
// submit the change sets themselves. The application is declared after the world it points to and
// so is destroyed first.
struct FlowChoice : ::testing::Test {
  kernel::StringWriter out;
  std::shared_ptr<kernel::Logger> log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  std::unique_ptr<world> w;
  std::unique_ptr<app> a =
      std::move(*app::make(false, "linux", "x11", theme::Default(), base::SystemClock(), texttest::Shared()));

  FlowChoice() {
    // Both instances have no module behind them; they only make the names p and q known to the
    // world.
    w = std::make_unique<world>(std::vector<modhost::Instance>{{model::ModuleID("p"), "file", nullptr, {}},
                                                               {model::ModuleID("q"), "file", nullptr, {}}},
                                model::StoreOptions{}, bus, log, base::SystemClock());
    a->world = w.get();
    // Sized by hand, since no window does it here.
    p().w = 960;
    p().h = 600;
  }
  pane& p() { return a->current(); }
  // The source's hosts a, b, c and its traffic between them.
  void report(const std::string& src, const std::vector<link>& links) {
    model::ChangeSet cs;
    // All three hosts are sent each time, so an edge never names one its source has not reported.
    for (const char* id : {"a", "b", "c"}) cs.Upserts.push_back(flowHost(src, id));
    for (const link& l : links) {
      model::Edge e{.From = flowHost(src, l.from).Ref, .To = flowHost(src, l.to).Ref, .Rel = l.rel, .Source = src};
      // The rate is the same on each edge, because these tests look at how many flows there are
      // and not at their size.
      e.Traffic = {10, l.unit};
      cs.Edges.push_back(std::move(e));
    }
    // Submitting alone does not reach the panes; the sync after it brings the new snapshot into
    // the view.
    ASSERT_FALSE(w->coal().Submit(base::Background(), model::ModuleID(src), std::move(cs)));
    (void)a->syncWhy();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    flowChoiceNames(*a, out);
    return out;
  }
};

constexpr auto kReq = model::TrafficUnit::Requests;
constexpr auto kBytes = model::TrafficUnit::Bytes;

// Checks the list, its notes, its cache and the command's errors on one world.
TEST_F(FlowChoice, TheChoicesInViewAndTheirNotes) {
  EXPECT_TRUE(names().empty()) << "no world";
  report("p", {{"a", "b", kBytes, "talks_to"}, {"b", "c", kBytes, "talks_to"}, {"a", "c", kReq, "talks_to"}});
  report("q", {{"a", "b", kBytes, "talks_to"}});
  ASSERT_NE(p().view.World, nullptr);
  // The combined choice comes last and exists for bytes only, since requests come from p alone.
  EXPECT_EQ(names(), (std::vector<std::string>{"p/requests", "p/bytes", "q/bytes", "*/bytes"}));
  EXPECT_EQ(flowChoiceNote(*a, "p/requests"), "1 flow");
  EXPECT_EQ(flowChoiceNote(*a, "p/bytes"), "2 flows");
  // Two flows from p and one from q, each counted although both sources report a to b.
  EXPECT_EQ(flowChoiceNote(*a, "*/bytes"), "3 flows, every source's summed");
  EXPECT_EQ(flowChoiceNote(*a, "*/requests"), "");

  // Counted once per world object: an equal snapshot in a new object
  // counts again.
  EXPECT_EQ(p().flowChoices.world, p().view.World);
  // Equal in content but another object, which is what the cache compares.
  auto copy = std::make_shared<const model::Snapshot>(*p().view.World);
  p().view.World = copy;
  EXPECT_EQ(names().size(), 4u);
  EXPECT_EQ(p().flowChoices.world, copy);

  // The command's check and completion through the registry.
  EXPECT_EQ(a->runCommand("flow.choose", {{"choice", "x"}}).Text(),
            "choice \"x\": flow choice \"x\": want source/unit, as this-machine/bytes");
  // An empty value is turned down with a message of its own, not the parser's.
  EXPECT_EQ(a->runCommand("flow.choose", {{"choice", ""}}).Text(), "choice needs a value");
  EXPECT_TRUE(checkChoice("p/bytes").Text().empty());
}

TEST_F(FlowChoice, ChooseVisitsFlowAndNotesAChoiceNothingCarries) {
  report("p", {{"a", "b", kBytes, "talks_to"}, {"b", "c", kReq, "talks_to"}, {"a", "c", kReq, "talks_to"}});
  ASSERT_NE(p().flow, nullptr);
  EXPECT_EQ(names(), (std::vector<std::string>{"p/requests", "p/bytes"})) << "one source: no combined choice";
  // Gives Back a place other than Flow to end at.
  ASSERT_FALSE(a->runCommand("lens.grid", {}));
  ASSERT_FALSE(a->runCommand("flow.choose", {{"choice", "p/bytes"}}));
  EXPECT_EQ(p().lensName(), "flow");
  EXPECT_TRUE(p().note.empty()) << p().note;
  EXPECT_EQ(p().flow->Choice().String(), "p/bytes");
  EXPECT_EQ(a->here().Flow, "p/bytes");

  // Not in view: the note, the visit still made, the lens falling back.
  ASSERT_FALSE(a->runCommand("flow.choose", {{"choice", "*/bytes"}}));
  EXPECT_EQ(p().note, "Nothing in view flows as all sources \u00b7 bytes; Flow shows it once something does");
  // The lens keeps what was wanted apart from what it shows, so the wanted choice can take over
  // once it has traffic.
  EXPECT_EQ(p().flow->Wanted().String(), "*/bytes");
  EXPECT_EQ(p().flow->Choice().String(), "p/requests");
  // Once the world carries it, it shows.
  report("q", {{"a", "b", kBytes, "talks_to"}});
  // No new command is needed: the second source's report makes the combined choice exist, and the
  // lens moves to it.
  EXPECT_EQ(p().flow->Choice().String(), "*/bytes");

  // grid.next steps the flow lens's choice.
  ASSERT_FALSE(a->runCommand("grid.next", {}));
  EXPECT_EQ(p().flow->Choice().String(), "p/requests") << "wrapped from the last";

  // Back returns to the choice before, then to the grid.
  ASSERT_FALSE(a->runCommand("nav.back", {}));
  EXPECT_EQ(p().lensName(), "flow");
  // One Back is enough, which shows that stepping with grid.next added no visit of its own.
  EXPECT_EQ(p().flow->Choice().String(), "p/bytes");
  ASSERT_FALSE(a->runCommand("nav.back", {}));
  EXPECT_EQ(p().lensName(), "grid");
}

// The flows are uneven on purpose: p has 2 for requests and 3 for bytes, q has 1 and 2, so the
// busiest choice is bytes for p and for all sources together.
TEST_F(FlowChoice, ASourceByName) {
  EXPECT_FALSE(flowSource(*a, "every source")) << "no world";
  report("p", {{"a", "b", kReq, "talks_to"}, {"b", "c", kReq, "talks_to"}, {"a", "b", kBytes, "calls"},
               {"b", "c", kBytes, "calls"}, {"a", "c", kBytes, "calls"}});
  report("q", {{"a", "b", kReq, "talks_to"}, {"a", "b", kBytes, "calls"}, {"b", "a", kBytes, "calls"}});
  EXPECT_EQ(flowSource(*a, "every source"), "*/bytes") << "requests 3, bytes 5";
  EXPECT_EQ(flowSource(*a, "all sources"), "*/bytes");
  EXPECT_EQ(flowSource(*a, "p"), "p/bytes");
  EXPECT_FALSE(flowSource(*a, "nobody"));
  // The star marks combined choices in their text but is no source name, so only the two spoken
  // forms reach them.
  EXPECT_FALSE(flowSource(*a, "*"));
}

using namespace std::chrono_literals;

// Syncs the application and tests the condition every 5 ms, for 30 seconds at most. The sync has
// to be in the loop: without it the view would never show what the modules deliver from their own
// threads.
bool untilFlow(app& a, const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    (void)a.syncWhy();
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(FlowDemo, TheDemoFilesTrafficInFlow) {
  // Without the file module in the registry the demo's files would have no reader.
  ASSERT_TRUE(file::Registered());
  char tmpl[] = "/tmp/vantrel-flow-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Removes the folder even when an assertion returns early. It is declared before the world, so
  // the folder goes only after the world has been destroyed.
  struct removed {
    std::string d;
    ~removed() { std::filesystem::remove_all(d); }
  } cleanup{dir};
  ASSERT_TRUE(file::writeDemo(dir));
  auto cfg = kernel::ParseConfig(demo::Profile(dir));
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Keeps only the file sources of the demo profile, so the test needs nothing but the folder it
  // has written.
  std::erase_if(cfg->Modules, [](const kernel::ModuleConfig& m) { return m.Kind != "file"; });
  modhost::Built built = modhost::Build(base::Background(), module::DefaultRegistry(), cfg->Modules);
  ASSERT_FALSE(built.Err) << built.Err.Text();
  // The stream, the log and the bus come before the world that uses them and so outlive it.
  kernel::StringWriter out;
  auto log = std::make_shared<kernel::Logger>(out, kernel::LevelInfo, kernel::NewRing(16));
  kernel::Bus bus;
  world w(std::move(built.Instances), model::StoreOptions{}, bus, log, base::SystemClock());
  auto made = app::make(false, "linux", "x11", theme::Default(), base::SystemClock(), texttest::Shared());
  ASSERT_TRUE(made);
  app& a = **made;
  a.world = &w;
  kernel::Lifecycle life;
  for (auto& svc : w.services()) life.Register({svc});
  ASSERT_FALSE(life.Start(base::Background()));
  pane& p = a.current();
  p.w = 960;
  p.h = 640;
  // Asks the current list each time, as the choices change while the files are being read.
  auto has = [&](std::string_view c) {
    std::vector<std::string> names;
    flowChoiceNames(a, names);
    return std::find(names.begin(), names.end(), c) != names.end();
  };
  // Both units are awaited, since the first snapshot may hold only part of the files. The result
  // is kept and asserted after the services have stopped, so a timeout does not leave them
  // running.
  bool arrived = untilFlow(a, [&] { return has("demo/requests") && has("demo/messages"); });
  // Stopping has its own limit of ten seconds, so a service that hangs fails the test instead of
  // blocking it.
  auto [stop, cancel] = base::WithTimeout(base::Background(), 10s);
  EXPECT_FALSE(life.Stop(stop));
  cancel();
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(has("*/requests")) << "one source: no combined choice";

  ASSERT_FALSE(a.runCommand("flow.choose", {{"choice", "demo/messages"}}));
  ASSERT_EQ(p.lensName(), "flow");
  ASSERT_NE(p.flow, nullptr);
  EXPECT_EQ(p.flow->Choice().String(), "demo/messages");
  EXPECT_EQ(p.flow->Title(), "demo \u00b7 messages per second");
  // Asserted first, as the loop over the bands below would pass on an empty list without checking
  // anything.
  ASSERT_FALSE(p.flow->Bands().empty());
  // Every band ends at a queue.
  for (const sankey::Link& l : p.flow->Bands())
    EXPECT_EQ(p.flow->Refs()[size_t(l.To)].Kind(), model::Kind("queue")) << p.flow->Refs()[size_t(l.To)].str();
  draw::List list;
  // The frame is smaller than the pane's 640 in height; the lens lays itself out in the content
  // area it is handed.
  lens::Frame f{.Full = {0, 0, 960, 560}, .Content = {0, 0, 960, 560}, .Live = true};
  p.flow->Draw(list, a.th, f);
  EXPECT_TRUE(p.flow->Placed());
  // Each band of the data has received its place in the layout, so none was dropped in drawing.
  EXPECT_EQ(p.flow->Layout().Bands.size(), p.flow->Bands().size());

  // Requests around a service that calls others: narrowed, and named in the head.
  ASSERT_FALSE(a.runCommand("flow.choose", {{"choice", "demo/requests"}}));
  ASSERT_EQ(p.flow->Choice().String(), "demo/requests");
  const sankey::Link& first = p.flow->Bands().front();
  model::EntityRef caller = p.flow->Refs()[size_t(first.From)];
  ASSERT_FALSE(a.runCommand("flow.show", {{"ref", caller.String()}}));
  EXPECT_EQ(p.flow->Around(), int32_t(first.From));
  EXPECT_NE(p.flow->Description().find("around "), std::string_view::npos) << p.flow->Description();
}

}  // namespace
}  // namespace vantrel::app
