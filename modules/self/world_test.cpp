/*
 * Checks the entities, edges and removals the module reports about its own program. Each test sets
 * hooks on the fixture's probe to supply bus traffic and module states, then calls tick() and
 * inspects the change set it returns. Ticks within a test build on each other: the first reports
 * the whole world, later ones only the differences, so the order of the steps matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "modules/self/fixture_test.h"

namespace vantrel::self {
namespace {

using testing::Fixture;

// Keeps the order of the entities, so comparing the result with a list also checks how they are
// sorted.
std::vector<std::string> refs(const std::vector<model::Entity>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.Ref.String());
  return out;
}

// When the ref is missing it records a failure and returns a static empty entity, so the reference
// stays valid and the remaining checks still run.
const model::Entity& find(const std::vector<model::Entity>& es, std::string_view ref) {
  for (const auto& e : es) {
    if (e.Ref == ref) return e;
  }
  static const model::Entity none;
  ADD_FAILURE() << "no " << ref;
  return none;
}

std::string text(const model::Entity& e, const std::string& key) {
  auto it = e.Attrs.find(key);
  return it == e.Attrs.end() ? "<none>" : it->second.String();
}

// With no hooks set there is neither a bus nor a module, so the process stands alone. It has no
// edge because it is the target of the edges and not a source.
TEST(World, WithoutHooks) {
  Fixture f;
  model::ChangeSet cs = f.tick();
  // An ASSERT, because Upserts[0] is read right after it.
  ASSERT_EQ(refs(cs.Upserts), std::vector<std::string>{"vantrel/process/vantrel"});
  EXPECT_TRUE(cs.Edges.empty());
  const model::Entity& p = cs.Upserts[0];
  EXPECT_EQ(p.Name, "Vantrel");
  EXPECT_EQ(p.Kind, "process");
  EXPECT_EQ(p.Source, "vantrel");
  EXPECT_EQ(p.Status.Level, model::StatusLevel::OK);
  EXPECT_EQ(p.Seen, f.now());
  EXPECT_TRUE(p.Attrs.at("pid").Equal(model::Number(double(::getpid()))));
  EXPECT_TRUE(p.Attrs.at("local.pid").Equal(model::Number(double(::getpid()))));
  EXPECT_EQ(text(p, "version"), "(devel)");
  // Only the prefix is checked, as the compiler and glibc versions depend on the machine.
  EXPECT_NE(text(p, "toolchain_version").find("g++ "), std::string::npos);
  // The start time differs in each test run, so only the type of the value is checked.
  EXPECT_EQ(p.Attrs.at("started").Type(), model::Type::Time);
  EXPECT_TRUE(p.Validate().ok()) << p.Validate().Text();
}

// Covers each branch of status() and freshness(), then follows the same world through a change, a
// quiet tick and a removal.
TEST(World, RefsStatusesAndAttributes) {
  Fixture f;
  f.probe.SetBus([] { return BusTraffic{3, 0, 0}; });
  std::vector<ModuleState> states{
      {.Name = "this-machine", .Kind = "localhost", .State = data::State::Live},
      {.Name = "Bad", .Kind = "localhost"},
      {.Name = "both", .Kind = "x", .State = data::State::Error, .Err = "boom", .Off = true, .Locked = true},
      {.Name = "off", .Kind = "x", .State = data::State::Error, .Off = true},
      {.Name = "stale", .Kind = "x", .State = data::State::Stale, .Note = "slow"},
      {.Name = "err", .Kind = "x", .State = data::State::Error, .Err = "dial: refused"},
      {.Name = "gone", .Kind = "x", .State = data::State::Disconnected},
      {.Name = "ext", .Kind = "external", .PID = 4242, .Package = "acme.probe", .Version = "1.2.0"},
  };
  // Captures states by reference, so the later edits to the vector reach the module at its next
  // tick.
  f.probe.SetModules([&] { return states; });
  model::ChangeSet cs = f.tick();
  // Of the eight states "Bad" is left out because its name does not validate. The other seven, the
  // bus and the process make nine entities, sorted by ref after the process and not in the order
  // of the list. The slash inside a kind is written as %2F.
  EXPECT_EQ(refs(cs.Upserts), (std::vector<std::string>{
                                  "vantrel/process/vantrel",
                                  "vantrel/vantrel%2Fbus/bus",
                                  "vantrel/vantrel%2Fmodule/both",
                                  "vantrel/vantrel%2Fmodule/err",
                                  "vantrel/vantrel%2Fmodule/ext",
                                  "vantrel/vantrel%2Fmodule/gone",
                                  "vantrel/vantrel%2Fmodule/off",
                                  "vantrel/vantrel%2Fmodule/stale",
                                  "vantrel/vantrel%2Fmodule/this-machine",
                              }));
  ASSERT_EQ(cs.Edges.size(), 8u);
  for (size_t i = 0; i < cs.Edges.size(); i++) {
    // Edges follow the order of the entities, but the process at index 0 has none, so edge i
    // belongs to entity i + 1.
    EXPECT_EQ(cs.Edges[i].From, cs.Upserts[i + 1].Ref);
    EXPECT_EQ(cs.Edges[i].To, "vantrel/process/vantrel");
    EXPECT_EQ(cs.Edges[i].Rel, "runs_on");
    EXPECT_EQ(cs.Edges[i].Weight, 1);
    EXPECT_TRUE(cs.Edges[i].Validate().ok());
  }
  for (const auto& e : cs.Upserts) EXPECT_TRUE(e.Validate().ok()) << e.Ref.str() << ": " << e.Validate().Text();

  const model::Entity& bus = find(cs.Upserts, "vantrel/vantrel%2Fbus/bus");
  EXPECT_EQ(bus.Name, "event bus");
  EXPECT_EQ(bus.Kind, "vantrel/bus");
  EXPECT_TRUE(bus.Attrs.at("topics").Equal(model::Number(3)));

  // "both" is locked, off and in error, and must read as locked. "off" is also in error, and must
  // read as off, with no trace of the error.
  struct {
    const char* name;
    model::StatusLevel level;
    const char* reason;
    const char* freshness;
  } want[] = {
      {"this-machine", model::StatusLevel::OK, "", "live"},
      {"both", model::StatusLevel::Unknown, "locked", "locked"},
      {"off", model::StatusLevel::Unknown, "turned off", "off"},
      {"stale", model::StatusLevel::Warn, "no recent data", "stale"},
      {"err", model::StatusLevel::Crit, "dial: refused", "error"},
      {"gone", model::StatusLevel::Down, "disconnected", "disconnected"},
  };
  for (const auto& w : want) {
    const model::Entity& e = find(cs.Upserts, std::string("vantrel/vantrel%2Fmodule/") + w.name);
    EXPECT_EQ(e.Name, w.name);
    EXPECT_EQ(e.Status.Level, w.level) << w.name;
    EXPECT_EQ(e.Status.Reason, w.reason) << w.name;
    EXPECT_EQ(text(e, "freshness"), w.freshness) << w.name;
  }
  const model::Entity& local = find(cs.Upserts, "vantrel/vantrel%2Fmodule/this-machine");
  EXPECT_EQ(text(local, "kind"), "localhost");
  EXPECT_EQ(local.Attrs.size(), 2u);  // kind and freshness only
  EXPECT_EQ(text(find(cs.Upserts, "vantrel/vantrel%2Fmodule/stale"), "note"), "slow");
  const model::Entity& ext = find(cs.Upserts, "vantrel/vantrel%2Fmodule/ext");
  EXPECT_EQ(text(ext, "package"), "acme.probe");
  EXPECT_EQ(text(ext, "version"), "1.2.0");
  EXPECT_TRUE(ext.Attrs.at("local.pid").Equal(model::Number(4242)));

  // Only one module's freshness changes: its entity alone, no edge.
  states[0].State = data::State::Stale;
  cs = f.tick();
  EXPECT_EQ(refs(cs.Upserts), std::vector<std::string>{"vantrel/vantrel%2Fmodule/this-machine"});
  EXPECT_TRUE(cs.Edges.empty());
  EXPECT_TRUE(cs.Removes.empty());

  // Nothing changes: an empty change set.
  EXPECT_TRUE(f.tick().Empty());

  // A module taken out of the configuration and the bus hook cleared.
  states.erase(states.begin() + 2);
  // The erase above took out "both", at index 2 since "Bad" still holds index 1. Clearing the hook
  // makes the bus entity drop out of the world as well.
  f.probe.SetBus(nullptr);
  cs = f.tick();
  EXPECT_TRUE(cs.Upserts.empty());
  EXPECT_EQ(cs.Removes, (std::vector<model::EntityRef>{"vantrel/vantrel%2Fbus/bus", "vantrel/vantrel%2Fmodule/both"}));
  // The removed refs were also dropped from what was sent, so they are not reported a second time.
  EXPECT_TRUE(f.tick().Empty());
}

TEST(World, DiscoverAndSearch) {
  Fixture f;
  f.probe.SetBus([] { return BusTraffic{1, 0, 0}; });
  f.probe.SetModules([] { return std::vector<ModuleState>{{.Name = "this-machine", .Kind = "localhost"}}; });
  auto d = f.m.Discover(base::Background());
  ASSERT_TRUE(d.has_value());
  // The process, the bus and one module make three entities; the last two each have an edge to the
  // process.
  EXPECT_EQ(d->Upserts.size(), 3u);
  EXPECT_EQ(d->Edges.size(), 2u);
  EXPECT_EQ(d->Upserts[0].Seen, f.now());
  // Discover leaves what was sent alone: the first tick still sends all.
  EXPECT_EQ(f.tick().Upserts.size(), 3u);

  auto search = [&](std::string_view q, int limit) {
    auto got = f.m.Search(base::Background(), q, limit);
    EXPECT_TRUE(got.has_value());
    std::vector<std::string> out;
    for (const auto& r : *got) out.push_back(r.String());
    return out;
  };
  // The match ignores case and looks at the name, here "event bus".
  EXPECT_EQ(search("EVENT", 10), std::vector<std::string>{"vantrel/vantrel%2Fbus/bus"});
  // An empty query matches all three entities, and the limit of 2 cuts off the module, which comes
  // last.
  EXPECT_EQ(search("", 2), (std::vector<std::string>{"vantrel/process/vantrel", "vantrel/vantrel%2Fbus/bus"}));
  EXPECT_EQ(search("machine", 10), std::vector<std::string>{"vantrel/vantrel%2Fmodule/this-machine"});
  auto bad = f.m.Search(base::Background(), "x", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "search limit must be positive");
}

// Configure gives the instance the name "me", which is the first part of each ref. The process is
// therefore sent again under its new ref, although the tick just before was empty.
TEST(World, EachRunStartsWhole) {
  Fixture f;
  f.tick();
  EXPECT_TRUE(f.tick().Empty());
  ASSERT_TRUE(f.m.Configure(base::Background(), testing::config("", "me")).ok());
  model::ChangeSet cs = f.tick();
  EXPECT_EQ(refs(cs.Upserts), std::vector<std::string>{"me/process/vantrel"});
}

}  // namespace
}  // namespace vantrel::self
