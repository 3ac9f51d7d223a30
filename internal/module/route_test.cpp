/*
 * Runs a host with one fake module through its whole action path: what is offered for an entity,
 * what Do refuses and with which text, and when undeclared actions are reported. The fake's
 * offered and declared lists change between steps, so each block depends on the state left by the
 * ones before it. No service is started; registering the instance through Service is enough for
 * Offered and Do.
 */
#include <gtest/gtest.h>

#include "internal/kernel/log.h"
#include "internal/module/host.h"
#include "sdk/model/store.h"

namespace vantrel::modhost {
namespace {

class nullWriter final : public kernel::Writer {
 public:
  size_t Write(std::string_view b) override { return b.size(); }
};

// Implements Actor and Declarer together, so the host filters its offered list by its declared
// one. Both lists are guarded by mu, which the test also takes when it changes them later.
class actor final : public module::Module, public module::Actor, public module::Declarer {
 public:
  base::Error Configure(const base::Context&, const module::Config&) override { return {}; }
  data::Health Health() override { return {}; }
  module::Info Info() const override { return {}; }
  base::Error Run(const base::Context&, module::Sink&) override { return {}; }
  std::vector<module::Action> Actions() override {
    std::lock_guard l(mu);
    return offered;
  }
  base::Result<module::ActionResult> Do(const base::Context&, const module::ActionRequest& r) override {
    // Drives the path where a module throws; the host is expected to turn this into an error
    // reading "panic: bad state".
    if (r.Action == "boom") throw std::runtime_error("bad state");
    // The use of at() makes a missing delay throw, so a successful run shows that the default
    // reached the module.
    return module::ActionResult{"restarted " + r.Entity.String() + " after " + r.Params.at("delay")};
  }
  module::Declared DeclaredActions() override {
    std::lock_guard l(mu);
    return declared;
  }
  std::mutex mu;
  std::vector<module::Action> offered;
  module::Declared declared;
};

// Each action takes a delay from 0 to 9 with default 1, which gives the cases an out-of-range
// value and an omitted one.
module::Action action(std::string id, std::vector<model::Kind> kinds) {
  return module::Action{id, "T", "changes", std::move(kinds), {module::IntParam("delay", "Delay", 0, 9).WithDefault("1")}};
}

// The reference is dereferenced unchecked, so src, kind and native must form a valid one.
model::Entity entity(std::string src, std::string kind, std::string native) {
  model::Entity e;
  e.Ref = *model::NewEntityRef(src, kind, native);
  e.Kind = kind;
  e.Name = native;
  e.Source = src;
  return e;
}

TEST(Route, OffersAndChecks) {
  data::Freshness fresh;
  nullWriter w;
  auto [log, ring] = kernel::NewLogger(w, kernel::LevelInfo, 10);
  std::vector<std::vector<std::string>> told;
  HostOptions o;
  o.Log = std::shared_ptr<kernel::Logger>(std::move(log));
  o.Undeclared = [&](const model::ModuleID&, const std::vector<std::string>& d) { told.push_back(d); };
  Host h(o);
  auto m = std::make_shared<actor>();
  // Four actions are offered, three declared and two configured. So "wipe" falls out as
  // undeclared, "stop" as not configured, and "restart" and "boom" remain.
  m->offered = {action("restart", {"unit"}), action("stop", {"unit"}), action("boom", {"unit"}),
                action("wipe", {"unit"})};
  m->declared = {{action("restart", {"unit"}), action("stop", {"unit"}), action("boom", {"unit"})}, false};
  (void)h.Service(Instance{"sys", "test", m, {"restart", "boom"}});

  // One entity for each outcome: a match, a wrong kind, another owner, and one that is never put
  // in the store.
  model::Entity unit = entity("sys", "unit", "cron"), host = entity("sys", "host", "h"),
                foreign = entity("web", "unit", "x"), missing = entity("sys", "unit", "gone");
  // Not declared yet: nothing offered, every Do fails at the allow check.
  EXPECT_TRUE(h.Offered(unit).empty());
  auto store = model::NewStore();
  model::ChangeSet cs;
  cs.Upserts = {unit, host, foreign};
  auto [snap, err] = store->Apply(cs);
  ASSERT_TRUE(snap->Entity(foreign.Ref) != nullptr) << err.Text();
  auto req = [](std::string inst, std::string act, const model::Entity& e, module::Params p = {}) {
    return module::ActionRequest{inst, act, e.Ref, std::move(p)};
  };
  EXPECT_TRUE(base::Is(h.Do({}, *snap, req("sys", "restart", unit)).error(), ErrNotAllowed));

  {
    std::lock_guard l(m->mu);
    // From here the declaration counts, and the same entity that had no offers gets two.
    m->declared.Available = true;
  }
  std::vector<Offer> offers = h.Offered(unit);
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].Action.ID, "restart");
  EXPECT_EQ(offers[1].Action.ID, "boom");
  EXPECT_TRUE(h.Offered(host).empty());     // kind not offered
  EXPECT_TRUE(h.Offered(foreign).empty());  // no such instance
  (void)h.Offered(unit);
  // Three Offered calls reached the filter and dropped the same list. The one for the foreign
  // entity stopped earlier, and those made before the declaration was available reported nothing.
  EXPECT_EQ(told, (std::vector<std::vector<std::string>>{{"wipe"}}));  // told once

  // The cases follow the order of the checks in Do. An empty sentinel means that only the text is
  // compared.
  struct Case {
    module::ActionRequest r;
    base::Error sentinel;
    std::string text;
  } cases[] = {
      {req("nope", "restart", unit), ErrOtherInstance, "the entity belongs to another instance: no instance nope"},
      {req("sys", "stop", unit), ErrNotAllowed,
       "the config does not allow that action on this instance: stop on sys"},
      {req("sys", "wipe", unit), ErrNotAllowed,
       "the config does not allow that action on this instance: wipe on sys"},
      {req("sys", "restart", missing), ErrNotInWorld, "the entity is not in the world: sys/unit/gone"},
      {req("sys", "restart", foreign), ErrOtherInstance,
       "the entity belongs to another instance: web/unit/x is web's"},
      {req("sys", "restart", host), ErrActionNotOffered, "the entity does not offer that action: restart on a host"},
      {req("sys", "restart", unit, {{"delay", "10"}}), module::ErrOutOfBounds, "restart: delay: want 0 to 9"},
      {req("sys", "boom", unit), {}, "panic: bad state"},
  };
  for (const auto& tc : cases) {
    auto got = h.Do({}, *snap, tc.r);
    ASSERT_FALSE(got.has_value()) << tc.text;
    EXPECT_EQ(got.error().Text(), tc.text);
    if (tc.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), tc.sentinel)) << tc.text;
    }
  }
  auto done = h.Do({}, *snap, req("sys", "restart", unit));
  ASSERT_TRUE(done.has_value()) << done.error().Text();
  // The request carried no parameters, so the 1 comes from the action's default.
  EXPECT_EQ(done->Message, "restarted sys/unit/cron after 1");  // the default filled in

  {
    std::lock_guard l(m->mu);
    // An offered action that is not declared changes the dropped list from {"wipe"} to {"wipe",
    // "zap"}, and the whole new list is reported.
    m->offered.push_back(action("zap", {"unit"}));
  }
  (void)h.Offered(unit);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], (std::vector<std::string>{"wipe", "zap"}));
}

}  // namespace
}  // namespace vantrel::modhost
