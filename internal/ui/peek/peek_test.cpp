/*
 * Checks the cards for entities, events, flows and groups against small worlds made through
 * model::Store. The helpers build refs, entities and edges under one module, so a ref made again
 * from the same kind and native part finds the stored entity. Each test asks a single Card several
 * times and so covers the reuse of the card as well as its text. The returned pointer leads to the
 * card's own content, which the next build rewrites; a value needed later has to be copied first.
 */
#include "internal/ui/peek/peek.h"

#include <gtest/gtest.h>

#include "internal/theme/theme.h"
#include "internal/lens/flow/flow.h"
#include "sdk/model/store.h"

namespace vantrel::peek {
namespace {

// The result is dereferenced unchecked, so kind and native must form a valid ref.
model::EntityRef ref(const char* kind, const std::string& native) { return *model::NewEntityRef("a", kind, native); }

// An empty name is a case of its own: the card then shows the native part.
model::Entity entity(const char* kind, const std::string& native, std::string name,
                     model::StatusLevel level = model::StatusLevel::OK) {
  model::Entity e;
  e.Ref = ref(kind, native);
  e.Kind = model::Kind(kind);
  e.Name = std::move(name);
  e.Source = model::ModuleID("a");
  e.Status.Level = level;
  return e;
}

model::Edge memberOf(const model::Entity& from, const model::EntityRef& to) {
  model::Edge e;
  e.From = from.Ref;
  e.To = to;
  e.Rel = model::Relation(model::kMemberOf);
  e.Source = model::ModuleID("a");
  return e;
}

std::vector<std::string> keys(const ui::Peek& p) {
  std::vector<std::string> out;
  for (const auto& r : p.Rows) out.push_back(r.Key);
  return out;
}

const theme::Theme& th = theme::Default();

TEST(Peek, EntityCardsTitleStatusAndRows) {
  model::Store store;
  model::ChangeSet cs;
  auto web = entity("host", "web-1", "", model::StatusLevel::Warn);
  web.Status.Reason = "disk";
  // Seven attributes, set out of order: the card must list a to e in key order and leave out f and
  // g.
  for (const char* k : {"g", "b", "f", "a", "e", "c", "d"}) web.Attrs[k] = model::String(k);
  auto zone = entity("zone", "z-2", "Zone two"), other = entity("zone", "z-9", "Zone nine");
  cs.Upserts = {web, zone, other};
  // The larger target is put first, so a card that just took the first edge would show "Zone nine"
  // and fail.
  cs.Edges = {memberOf(web, other.Ref), memberOf(web, zone.Ref)};
  auto [w, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();

  Card c;
  const ui::Peek* p = c.Of(w, web.Ref, th);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Title, "web-1");  // no name: the native part
  EXPECT_EQ(p->Status, "warn · disk");
  EXPECT_EQ(p->StatusColour, th.Status.Warn);
  EXPECT_EQ(keys(*p), (std::vector<std::string>{"kind", "source", "in", "a", "b", "c", "d", "e"}));
  EXPECT_EQ(p->Rows[2].Value, "Zone two");  // the smaller ref of the two groups
  EXPECT_EQ(p->Rows[3].Value, "a");
  // Both calls return null without touching the card, which is why the next call for web still
  // finds it built.
  EXPECT_EQ(c.Of(w, ref("host", "gone"), th), nullptr);
  EXPECT_EQ(c.Of(nullptr, web.Ref, th), nullptr);

  // The same source and world: not built again; a new world: built again.
  uint64_t builds = c.Builds();
  // The same pointer alone would prove nothing, as the card is returned by address every time; the
  // unchanged build count shows the reuse.
  EXPECT_EQ(c.Of(w, web.Ref, th), p);
  EXPECT_EQ(c.Builds(), builds);
  model::ChangeSet gone;
  // Removing the zone yields a second world, while w still holds the first.
  gone.Removes = {zone.Ref};
  auto [w2, err2] = store.Apply(std::move(gone));
  ASSERT_FALSE(err2);
  p = c.Of(w2, web.Ref, th);
  EXPECT_EQ(c.Builds(), builds + 1);
  // Its edge went with it: the other group is the smallest now.
  EXPECT_EQ(p->Rows[2].Value, "Zone nine");
  // No member_of edge: no "in" row.
  p = c.Of(w2, other.Ref, th);
  EXPECT_EQ(keys(*p), (std::vector<std::string>{"kind", "source"}));
}

TEST(Peek, EventCards) {
  model::Store store;
  model::ChangeSet cs;
  cs.Upserts = {entity("host", "web-1", "Web one")};
  auto [w, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err);
  // The event is never put in the store. The card reads it through the pointer, so it has to
  // outlive the calls that use it.
  model::Event ev;
  ev.Entity = ref("host", "web-1");
  ev.Kind = "restart";
  ev.Severity = model::Severity::Error;
  // 2026-03-07 09:05:30 UTC
  ev.At = model::TimePoint(std::chrono::seconds(1772874330));
  ev.Fields["code"] = model::Number(3);
  Card c;
  const ui::Peek* p = c.OfEvent(w, &ev, th, timeaxis::Location{});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Title, "restart");  // no message: the kind
  EXPECT_EQ(p->Status, "error · restart");
  EXPECT_EQ(p->StatusColour, th.Status.Fail);
  EXPECT_EQ(keys(*p), (std::vector<std::string>{"entity", "at", "code"}));
  EXPECT_EQ(p->Rows[0].Value, "Web one");
  EXPECT_EQ(p->Rows[1].Value, "Mar 7 09:05:30");
  // Compared by address: a copy is another event.
  model::Event copy = ev;
  // The kind, entity and time stay the same; only the address and the message differ. Each x is
  // one byte, so the title is cut at exactly 512.
  copy.Message = std::string(5000, 'x');
  p = c.OfEvent(w, &copy, th, timeaxis::Location{});
  EXPECT_EQ(p->Title.size(), kTextCap);
}

TEST(Peek, FlowCardsFollowTheRate) {
  model::Store store;
  model::ChangeSet cs;
  cs.Upserts = {entity("service", "api", "API"), entity("service", "db", "")};
  auto [w, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err);
  Card c;
  // db has no name, so the title joins a name and a native part. The true is the thin flag, which
  // adds the second half of the status.
  const ui::Peek* p = c.OfFlow(w, ref("service", "api"), ref("service", "db"), model::TrafficUnit::Requests, true, th, 2);
  EXPECT_EQ(p->Title, "API → db");
  EXPECT_EQ(p->Status, "requests per second · too little to see, drawn at a hairline");
  EXPECT_EQ(p->StatusColour, th.Colours.TextMuted);
  ASSERT_EQ(keys(*p), (std::vector<std::string>{"from", "to", "rate"}));
  // A copy, because the next call writes the new rate into the same row.
  std::string two = p->Rows[2].Value;
  // Only the rate differs from the call before, so a key without it would return the old card.
  p = c.OfFlow(w, ref("service", "api"), ref("service", "db"), model::TrafficUnit::Requests, true, th, 2000);
  EXPECT_NE(p->Rows[2].Value, two);
  std::string want;
  // The expected text comes from the function the card uses, so the test ties the two together
  // without fixing the format.
  flow::AppendRate(want, model::TrafficUnit::Requests, 2000);
  EXPECT_EQ(p->Rows[2].Value, want);
}

TEST(Peek, GroupCardsCountLevelsAndKinds) {
  model::Store store;
  model::ChangeSet cs;
  std::vector<model::EntityRef> members;
  for (int i = 0; i < 1204; i++) {
    // Indices 0 to 2 are down, 3 to 14 warn and the other 1,189 OK, which gives the 3 and 12 of
    // the status line.
    auto level = i < 3 ? model::StatusLevel::Down : i < 15 ? model::StatusLevel::Warn : model::StatusLevel::OK;
    cs.Upserts.push_back(entity(i % 2 ? "service" : "host", "n" + std::to_string(i), "", level));
    // The refs are collected here because Apply takes the change set by move.
    members.push_back(cs.Upserts.back().Ref);
  }
  auto [w, err] = store.Apply(std::move(cs));
  ASSERT_FALSE(err) << err.Text();
  Card c;
  const ui::Peek* p = c.OfGroup(w, members, th);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Title, "1,204 entities here");
  EXPECT_EQ(p->Status, "3 down · 12 warn");
  EXPECT_EQ(p->StatusColour, th.Status.Fail);
  EXPECT_EQ(keys(*p), (std::vector<std::string>{"host", "service"}));  // 602 each: by name
  EXPECT_EQ(p->Rows[0].Value, "602");

  // Members 20 to 27 all lie past the last warn at index 14, so this group of eight is entirely
  // OK.
  std::vector<model::EntityRef> healthy(members.begin() + 20, members.begin() + 28);
  p = c.OfGroup(w, healthy, th);
  EXPECT_EQ(p->Title, "8 entities here");
  EXPECT_EQ(p->Status, "none at warn or worse");
  EXPECT_EQ(p->StatusColour, th.Status.OK);
  // An empty group gives no card, even with a world at hand.
  EXPECT_EQ(c.OfGroup(w, {}, th), nullptr);
}

}  // namespace
}  // namespace vantrel::peek
