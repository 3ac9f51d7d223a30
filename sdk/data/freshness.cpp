/*
 * Tracks when each module was last seen and what health it reports, and derives its state from
 * both. Readers work on a table loaded from view_ without taking mu_. Writers go through update,
 * which changes a private copy and then publishes it, so a published table is not written while a
 * reader holds it. The replaced table waits in spare_ for reuse.
 */
#include "sdk/data/freshness.h"

#include <algorithm>
#include <memory>

#include "base/format.h"

namespace vantrel::data {

namespace {
// Limits how far one long silence stretches the allowance: a gap of an hour counts as 5 minutes,
// or 10 once State doubles it.
constexpr base::Duration kGapCap = 5 * base::Minute;

base::Duration since(Freshness::Time now, Freshness::Time then) {
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(now - then).count());
}
}  // namespace

std::string String(State s) {
  switch (s) {
    case State::Live: return "live";
    case State::Stale: return "stale";
    case State::Disconnected: return "disconnected";
    case State::Error: return "error";
  }
  // Reached by a value outside the cases above, so 9 prints as "state(9)".
  return base::Sprintf("state(%d)", static_cast<int>(s));
}

// A zero or negative limit falls back to the default. The empty first table means readers need no
// null check.
Freshness::Freshness(base::Duration staleAfter)
    : staleAfter_(staleAfter > base::Duration() ? staleAfter : kDefaultStaleAfter),
      view_(std::make_shared<table>()) {}

base::Duration Freshness::moduleStatus::pace() const { return std::max(health.Pace, std::min(gap, kGapCap)); }

namespace {

// Makes to equal from; when both hold the same modules, in place, so that
// no node nor a string with room enough is made again.
template <class Table>
void copyInto(Table& to, const Table& from) {
  // Sizes are compared first because std::equal reads as many entries of from as to holds.
  if (to.size() != from.size() ||
      !std::equal(to.begin(), to.end(), from.begin(), [](const auto& a, const auto& b) { return a.first == b.first; })) {
    to = from;
    return;
  }
  auto t = to.begin();
  for (const auto& entry : from) (t++)->second = entry.second;
}

}  // namespace

template <class Step>
void Freshness::update(const std::vector<model::ModuleID>& modules, Step step) {
  std::lock_guard g(mu_);
  std::shared_ptr<table> next;
  {
    // Loaded under mu_, so no other writer can publish in between and have its change lost.
    std::shared_ptr<const table> cur = view_.Load();
    // The table published before this one takes the copy once no reader
    // holds it. Letting go of a copy of it is an acquire on its count, so
    // the last reader's reads come before the writes.
    if (spare_ && spare_.use_count() == 1) {
      { std::shared_ptr<table> held = spare_; }
      next = std::move(spare_);
      copyInto(*next, *cur);
    } else {
      // Taken on the first update, or while a reader still holds the spare.
      next = std::make_shared<table>(*cur);
    }
  }
  for (const model::ModuleID& m : modules) step(*next, m);
  // The cast is valid because each table was created non-const.
  spare_ = std::const_pointer_cast<table>(view_.Exchange(next));
}

void Freshness::Seen(Time now, const std::vector<model::ModuleID>& modules) {
  update(modules, [now](table& t, const model::ModuleID& m) {
    moduleStatus& s = t[m];
    // Must come before lastSeen is overwritten. A first sighting has no gap to measure.
    if (s.lastSeen != Time{}) s.gap = since(now, s.lastSeen);
    s.lastSeen = now;
  });
}

void Freshness::SetHealth(const model::ModuleID& module, data::Health health) {
  update({module}, [&health](table& t, const model::ModuleID& m) { t[m].health = std::move(health); });
}

// Kept apart from the health, so SetHealth does not erase it.
void Freshness::SetStoreNote(const model::ModuleID& module, std::string note) {
  update({module}, [&note](table& t, const model::ModuleID& m) { t[m].storeNote = std::move(note); });
}

void Freshness::Forget(const std::vector<model::ModuleID>& modules) {
  if (modules.empty()) return;
  update(modules, [](table& t, const model::ModuleID& m) { t.erase(m); });
}

data::Health Freshness::Health(const model::ModuleID& module) const {
  auto t = view_.Load();
  auto it = t->find(module);
  if (it == t->end()) return data::Health{};
  data::Health h = it->second.health;
  const std::string& extra = it->second.storeNote;
  // Joins on a copy: "slow" and "disk full" give "slow; disk full".
  if (!extra.empty()) h.Note = h.Note.empty() ? extra : h.Note + "; " + extra;
  return h;
}

// An error outranks a disconnect, and both outrank age. A module with a record but no sighting is
// stale.
data::State Freshness::State(const model::ModuleID& module, Time now) const {
  auto t = view_.Load();
  auto it = t->find(module);
  if (it == t->end()) return State::Disconnected;
  const moduleStatus& s = it->second;
  if (s.health.Err) return State::Error;
  if (s.health.Disconnected) return State::Disconnected;
  if (s.lastSeen == Time{}) return State::Stale;
  // With a pace of 30 seconds the limit is a minute, unless staleAfter_ is longer. An age equal to
  // the limit is still live.
  base::Duration limit = std::max(staleAfter_, s.pace() * 2);
  return since(now, s.lastSeen) > limit ? State::Stale : State::Live;
}

std::vector<model::ModuleID> Freshness::Modules() const {
  auto t = view_.Load();
  std::vector<model::ModuleID> out;
  out.reserve(t->size());
  for (const auto& [m, s] : *t) out.push_back(m);
  return out;
}

}  // namespace vantrel::data
