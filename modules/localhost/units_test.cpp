/*
 * Checks how raw bus properties become unit properties, how a unit is judged against its list and
 * stop notes, how a watcher behaves across polls, and which entities and edges units give in a
 * built world. The watcher tests run against a fake system whose unit list is edited between
 * reads. Time is passed in as an offset from one fixed instant, so keep and retry limits are
 * tested at exact seconds without waiting. Order matters within a watcher test: changes pile up
 * until taken, and call counts carry over from earlier reads.
 */
#include "modules/localhost/units.h"

#include <gtest/gtest.h>

#include "modules/localhost/fake_system_test.h"
#include "modules/localhost/world.h"

namespace vantrel::localhost {
namespace {

using namespace std::chrono_literals;
using L = model::StatusLevel;

// The same instant as the ActiveEnterTimestamp in PropsFrom, which is given in microseconds:
// 1'700'000'000 s there reads 1'700'000'000'000'000.
const timePoint unitsT0 = timePoint(std::chrono::seconds(1'700'000'000));

// requested and wanted stay false here; they get their meaning from judged(), so a status taken
// straight from this unit would ignore its enablement.
unit makeUnits(std::string name, std::string active, unitProps p = {}) {
  unit u;
  u.Name = std::move(name);
  u.ActiveState = std::move(active);
  u.props = std::move(p);
  return u;
}

// Sets the text and the flag together, because these properties do not pass through propsFrom,
// which derives the flag from the text.
unitProps enabled() {
  unitProps p;
  p.fileState = "enabled";
  p.enabled = true;
  return p;
}

TEST(Units, PropsFrom) {
  propMap m{{"Requires", std::vector<std::string>{"a.service", ""}},
            {"Requisite", std::vector<std::string>{"b.service"}},
            {"BindsTo", std::vector<std::string>{"c.service"}},
            {"Wants", std::vector<std::string>{"", "d.service"}},
            {"UnitFileState", std::string("enabled-runtime")},
            {"Type", std::string("oneshot")},
            {"Result", std::string("success")},
            {"TriggeredBy", std::vector<std::string>{"x.timer"}},
            {"RemainAfterExit", true},
            {"ActiveEnterTimestamp", uint64_t(1'700'000'000'000'000)}};
  unitProps p = propsFrom(m);
  // The hard list joins three properties in a fixed order, although the map itself has none, and
  // the empty name in Requires is dropped.
  EXPECT_EQ(p.deps.hard, (std::vector<std::string>{"a.service", "b.service", "c.service"}));
  EXPECT_EQ(p.deps.soft, (std::vector<std::string>{"d.service"}));
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(p.svcType, "oneshot");
  EXPECT_TRUE(p.remain);
  EXPECT_EQ(p.triggeredBy, (std::vector<std::string>{"x.timer"}));
  EXPECT_EQ(p.activeSince, unitsT0);

  // Another type reads empty.
  unitProps q = propsFrom(propMap{{"UnitFileState", true}, {"RemainAfterExit", std::string("yes")},
                                  {"ActiveEnterTimestamp", std::string("5")}, {"Wants", std::string("a")}});
  EXPECT_FALSE(q.enabled);
  EXPECT_EQ(q.fileState, "");
  EXPECT_FALSE(q.remain);
  EXPECT_EQ(q.activeSince, timePoint{});
  // A plain text in Wants is not taken as a list of one, just as the text "5" is not parsed as a
  // timestamp.
  EXPECT_TRUE(q.deps.soft.empty());
}

// Each row gives a list, the stop notes and the expected outcome. A note at T0 marks the stop as
// requested, so an enabled unit is no longer wanted; with activeSince at T0 + 10 s the same note
// predates the start and is ignored, so the unit is wanted and Down.
TEST(Units, JudgedAndStatus) {
  unitProps wantsSvc;
  wantsSvc.deps.soft = {"web.service"};
  unitProps oneshot;
  oneshot.svcType = "oneshot";
  unitProps timed = enabled();
  // An active timer explains why its service is idle, so even an enabled one is not wanted between
  // runs. With the timer failed, enablement counts again.
  timed.triggeredBy = {"backup.timer"};
  unitProps sinceLater = enabled();
  sinceLater.activeSince = unitsT0 + 10s;

  struct {
    const char* name;
    std::vector<unit> list;  // the judged unit is the first
    stopNotes stops;
    bool requested, wanted;
    model::Status status;
  } cases[] = {
      {"enabled, stop job seen, stopped", {makeUnits("a.service", "inactive", enabled())}, {{"a.service", unitsT0}}, true,
       false, {L::Unknown, "stopped"}},
      {"stop note older than the last start", {makeUnits("a.service", "inactive", sinceLater)}, {{"a.service", unitsT0}},
       false, true, {L::Down, "should be running"}},
      {"enabled, stopped, no stop job", {makeUnits("a.service", "inactive", enabled())}, {}, false, true,
       {L::Down, "should be running"}},
      {"enabled and failed", {makeUnits("a.service", "failed", enabled())}, {}, false, true,
       {L::Down, "should be running"}},
      {"failed, not wanted", {makeUnits("a.service", "failed")}, {}, false, false, {L::Crit, "failed"}},
      {"disabled, in an active target's Wants",
       {makeUnits("web.service", "inactive"), makeUnits("multi-user.target", "active", wantsSvc)}, {}, false, true,
       {L::Down, "should be running"}},
      {"disabled, the target not active",
       {makeUnits("web.service", "inactive"), makeUnits("multi-user.target", "inactive", wantsSvc)}, {}, false, false,
       {L::Unknown, "stopped"}},
      {"disabled, no target on the list", {makeUnits("web.service", "inactive")}, {}, false, false,
       {L::Unknown, "stopped"}},
      {"oneshot ends", {makeUnits("o.service", "inactive", oneshot)}, {}, false, false, {L::Unknown, "finished"}},
      {"service of an active timer", {makeUnits("backup.service", "inactive", timed), makeUnits("backup.timer", "active")}, {},
       false, false, {L::Unknown, "stopped"}},
      {"service of an inactive timer", {makeUnits("backup.service", "inactive", timed), makeUnits("backup.timer", "failed")},
       {}, false, true, {L::Down, "should be running"}},
      {"active", {makeUnits("a.service", "active", enabled())}, {}, false, true, {L::OK, ""}},
      {"reloading", {makeUnits("a.service", "reloading")}, {}, false, false, {L::Warn, "reloading"}},
      {"activating", {makeUnits("a.service", "activating")}, {}, false, false, {L::Warn, "starting"}},
      {"refreshing", {makeUnits("a.service", "refreshing")}, {}, false, false, {L::Warn, "refreshing"}},
      {"maintenance", {makeUnits("a.service", "maintenance")}, {}, false, false, {L::Warn, "in maintenance"}},
      {"deactivating", {makeUnits("a.service", "deactivating")}, {}, false, false, {L::Warn, "stopping"}},
      {"another state", {makeUnits("a.service", "odd")}, {}, false, false, {L::Unknown, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // judged takes the unit by value, so the row's list stays as written and the result has to be
    // used. The status must come from that result: "failed" is Down when wanted but Crit when not.
    unit u = judged(c.list, c.stops, c.list.front());
    EXPECT_EQ(u.requested, c.requested);
    EXPECT_EQ(u.wanted, c.wanted);
    EXPECT_EQ(unitStatus(u), c.status);
  }
}

// Member order matters: w holds a pointer to sys and closes its source on destruction, so sys must
// be built before w and outlive it. The test keeps u to edit the list after the watcher has
// connected.
struct watched {
  std::shared_ptr<fake::units> u = std::make_shared<fake::units>();
  fake::system sys{u};
  unitWatcher w;
  explicit watched(std::vector<std::string> types = {"service", "socket", "timer", "target", "path"},
                   base::Duration keep = base::Hour)
      : w(&sys, std::move(types), keep) {}
  std::vector<unit> read(timePoint at) { return w.read(base::Background(), at); }
};

// Keeps the list's order, so the comparisons also check where a unit is placed.
std::vector<std::string> names(const std::vector<unit>& list) {
  std::vector<std::string> out;
  for (const unit& u : list) out.push_back(u.Name + "=" + u.ActiveState);
  return out;
}

TEST(UnitWatcher, FilterCacheAndChanges) {
  watched t;
  t.u->add("a.service", enabled());
  t.u->add("idle.service", {}, "inactive");
  t.u->add("dev-sda.device");
  t.u->add("b.socket");
  t.u->list.push_back(unitReply{"gone.service", "", "not-found", "active", "", "", "/x", 0, "", ""});

  // Three units are left out for different reasons: idle.service is inactive and was not seen
  // before, the device's type is not watched, and gone.service has load state not-found despite
  // being active.
  EXPECT_EQ(names(t.read(unitsT0)), (std::vector<std::string>{"a.service=active", "b.socket=active"}));
  EXPECT_TRUE(t.w.takeChanges().empty()) << "the first listing records no changes";
  EXPECT_EQ(t.u->detailCalls, (std::map<std::string, int>{{"a.service", 1}, {"b.socket", 1}}));

  t.read(unitsT0 + 2s);
  EXPECT_EQ(t.u->detailCalls["a.service"], 1) << "same active state: cached";

  t.u->find("a.service")->ActiveState = "reloading";
  t.u->add("new.service");
  t.read(unitsT0 + 4s);
  EXPECT_EQ(t.u->detailCalls["a.service"], 2);
  t.u->find("a.service")->ActiveState = "active";
  t.read(unitsT0 + 6s);
  auto changes = t.w.takeChanges();
  // Two polls add up to one take: the poll at 4 s gives two changes and the one at 6 s the third.
  // A unit not known before counts as coming from inactive.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].name, "a.service");
  EXPECT_EQ(changes[0].from + ">" + changes[0].to, "active>reloading");
  EXPECT_EQ(changes[1].name, "new.service");
  EXPECT_EQ(changes[1].from + ">" + changes[1].to, "inactive>active");
  EXPECT_EQ(changes[2].from + ">" + changes[2].to, "reloading>active");
  EXPECT_EQ(t.u->connects, 1);
}

TEST(UnitWatcher, VanishKeepAndReturn) {
  watched t({"service"}, 10 * base::Second);
  t.u->add("a.service", enabled());
  t.u->add("b.service");
  t.read(unitsT0);
  t.u->remove("a.service");
  auto list = t.read(unitsT0 + 1s);
  // A vanished unit goes behind the listed ones, with its last properties, so it is still judged
  // as enabled.
  EXPECT_EQ(names(list), (std::vector<std::string>{"b.service=active", "a.service=inactive"}));
  EXPECT_EQ(list[1].SubState, "dead");
  EXPECT_EQ(unitStatus(list[1]), (model::Status{L::Down, "should be running"}));
  auto changes = t.w.takeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].to, "inactive");
  EXPECT_TRUE(changes[0].u.wanted);

  EXPECT_EQ(names(t.read(unitsT0 + 10s)).size(), 2u) << "kept for less than keep";
  // The unit was found missing at 1 s and keep is 10 s: at 10 s it has been gone for 9 s and
  // stays, at 11 s the full 10 s have passed and it is dropped.
  EXPECT_EQ(names(t.read(unitsT0 + 11s)), (std::vector<std::string>{"b.service=active"}));

  t.u->add("a.service", enabled());
  t.read(unitsT0 + 12s);
  changes = t.w.takeChanges();
  // One change, not two: dropping the unit at 11 s recorded nothing, and its return counts as a
  // fresh start.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].from + ">" + changes[0].to, "inactive>active");
}

TEST(UnitWatcher, StopJobsAndKeepZero) {
  watched t({"service"}, base::Duration());
  t.u->add("a.service", enabled());
  t.read(unitsT0);
  // The stop job is seen while the unit is still active; that poll leaves the note which explains
  // the disappearance in the next one.
  t.u->find("a.service")->JobType = "stop";
  t.read(unitsT0 + 1s);
  t.u->remove("a.service");
  EXPECT_TRUE(t.read(unitsT0 + 2s).empty()) << "keep 0: gone in the poll that records the change";
  auto changes = t.w.takeChanges();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].u.requested);
  EXPECT_FALSE(changes[0].u.wanted);
  EXPECT_TRUE(t.w.stops().empty()) << "the forgotten unit's note goes too";
}

TEST(UnitWatcher, FailuresKeepTheLastList) {
  watched t;
  t.u->add("a.service");
  ASSERT_EQ(t.read(unitsT0).size(), 1u);
  t.u->listErr = base::New("org.freedesktop.DBus.Error.Failed");
  EXPECT_EQ(t.read(unitsT0 + 1s).size(), 1u);
  EXPECT_EQ(t.w.note(), "systemd: org.freedesktop.DBus.Error.Failed");
  t.u->listErr = {};
  // The failure at 1 s sets the next attempt to 31 s, so this read does not connect even though
  // the list would now succeed.
  t.read(unitsT0 + 20s);
  EXPECT_EQ(t.u->connects, 1) << "no attempt within 30 s";
  t.read(unitsT0 + 31s);
  EXPECT_EQ(t.u->connects, 2);
  EXPECT_EQ(t.w.note(), "");

  // A missing systemd is handled apart from a failed call: an hour is far beyond the 30 s wait,
  // yet there is no second attempt.
  watched absent;
  absent.u->connectErr = errNoSystemd;
  EXPECT_TRUE(absent.read(unitsT0).empty());
  absent.read(unitsT0 + 1h);
  EXPECT_EQ(absent.u->connects, 1) << "no retry until Configure";
  EXPECT_EQ(absent.w.note(), "systemd not available");
}

TEST(UnitWorld, EntitiesAndDependsOn) {
  unitProps a;
  // b.service is both a hard and a soft dependency, and missing.service is not on the list, to
  // test which weight wins and that no edge points at an absent unit.
  a.deps.hard = {"b.service", "missing.service"};
  a.deps.soft = {"b.service", "c.timer"};
  a.fileState = "enabled";
  sample s;
  s.host.name = "box";
  s.units = {makeUnits("a.service", "active", a), makeUnits("b.service", "active"), makeUnits("c.timer", "active")};
  s.units[0].Description = "A";
  buildInput in{"m", true, {}};
  world w = buildWorld(in, s);
  // Used just to make references; they depend on the input's name, kind and unit name, so they
  // equal those in w.
  builder b(in);
  const model::Entity& ea = w.ents.at(b.unitRef("a.service"));
  EXPECT_EQ(ea.Kind.view(), "service");
  EXPECT_EQ(ea.Name, "a");
  EXPECT_EQ(ea.Attrs.at("type").Str(), "service");
  EXPECT_EQ(ea.Attrs.at("file_state").Str(), "enabled");
  EXPECT_FALSE(ea.Attrs.contains("result")) << "empty texts are pruned";
  const model::Entity& ec = w.ents.at(b.unitRef("c.timer"));
  EXPECT_EQ(ec.Kind.view(), "localhost/unit");
  EXPECT_EQ(ec.Name, "c.timer");
  // No process belongs to the timer in this sample, which puts it in the group for units without
  // processes.
  EXPECT_EQ(ec.Attrs.at("group").Str(), "systemd");

  auto edge = [&](std::string_view to) -> const model::Edge* {
    auto it = w.edges.find(model::EdgeKey{b.unitRef("a.service"), b.unitRef(to), model::Relation("depends_on")});
    return it == w.edges.end() ? nullptr : &it->second;
  };
  ASSERT_NE(edge("b.service"), nullptr);
  EXPECT_EQ(edge("b.service")->Weight, 1) << "a hard dependency is not weakened by a soft one";
  ASSERT_NE(edge("c.timer"), nullptr);
  EXPECT_EQ(edge("c.timer")->Weight, 0.5);
  EXPECT_EQ(edge("missing.service"), nullptr);
  EXPECT_TRUE(w.edges.contains(model::EdgeKey{b.unitRef("c.timer"), w.host, model::Relation("runs_on")}));
}

}  // namespace
}  // namespace vantrel::localhost
