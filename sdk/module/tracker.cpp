/*
 * Compares a module's current view with a record of what was last sent and returns the difference
 * as a sorted change set. Entities are remembered by a seeded 64-bit digest and, for pointer maps,
 * their address; edges by their traffic. The public calls share one template that drops vanished
 * keys, then tests each entity and edge and updates its record in the same step. The record
 * therefore runs ahead of the result, and a stop part-way must forget it all. ChangesIn applies
 * the same tests to named entries only.
 */
#include "sdk/module/tracker.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <type_traits>

#include "base/sort.h"


namespace vantrel::module {

namespace {

constexpr size_t kPoll = 4096;  // items between two looks at the context

// Seven bits a byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The length in front keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" give
// different bytes.
void appendText(std::string& out, std::string_view s) {
  appendVarint(out, s.size());
  out += s;
}

void appendLE64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; i++) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, sizeof b);
}

void appendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Type, unit and payload in binary: values whose text differs always differ
// here, and nothing is formatted.
void appendScalar(std::string& out, const model::Value& v) {
  out += static_cast<char>(v.Type());
  out += static_cast<char>(v.UnitIndex());
  switch (v.Type()) {
    case model::Type::String:
      appendText(out, v.Str());
      break;
    case model::Type::Number:
      appendLE64(out, std::bit_cast<uint64_t>(v.Num()));
      break;
    case model::Type::Bool:
      out += static_cast<char>(v.Bool() ? 1 : 0);
      break;
    case model::Type::Time:
      appendLE64(out, static_cast<uint64_t>(v.UnixNano()));
      break;
    // Nothing follows the type and unit for None; lists are written by appendValue and do not come
    // here.
    case model::Type::None:
    case model::Type::List:
      break;
  }
}

uint64_t newSeed() {
  std::random_device rd;
  uint64_t s = 0;
  while (s == 0) s = (uint64_t{rd()} << 32) ^ rd();
  return s;
}

// These overloads let the changes template read maps of values and maps of pointers with the same
// code.
const model::Entity& deref(const model::Entity& e) { return e; }
const model::Entity& deref(const model::Entity* e) { return *e; }
// The address remembered of an entity; values have none.
uintptr_t addressOf(const model::Entity&) { return 0; }
// 0 means no address, which switches off the shortcut in entityChanged.
uintptr_t addressOf(const model::Entity* e) { return reinterpret_cast<uintptr_t>(e); }
const model::Edge& deref(const model::Edge& e) { return e; }
const model::Edge& deref(const model::Edge* e) { return *e; }

}  // namespace

// Brings the result of compare, which may be any negative or positive number, down to -1 or +1.
int CompareEdgeKeys(const model::EdgeKey& a, const model::EdgeKey& b) {
  if (int c = a.From.str().compare(b.From.str())) return c < 0 ? -1 : 1;
  if (int c = a.To.str().compare(b.To.str())) return c < 0 ? -1 : 1;
  if (int c = a.Rel.str().compare(b.Rel.str())) return c < 0 ? -1 : 1;
  return 0;
}

void appendValue(std::string& out, const model::Value& v) {
  if (v.Type() != model::Type::List) {
    appendScalar(out, v);
    return;
  }
  out += static_cast<char>(v.Type());
  out += static_cast<char>(v.UnitIndex());
  auto list = v.List();
  appendVarint(out, list.size());
  // Elements may be lists themselves. With the count in front, a list of "a,b" (count 1) differs
  // from one of "a" and "b" (count 2).
  for (const model::Value& e : list) appendValue(out, e);
}

// The change set is filled from unordered containers, so sorting is what makes its order
// repeatable. The first sort that ctx ends skips the rest.
bool sortChanges(model::ChangeSet& cs, const base::Context& ctx) {
  auto byKey = [](const model::EdgeKey& a, const model::EdgeKey& b) { return CompareEdgeKeys(a, b) < 0; };
  return base::SortUnless(ctx, cs.Removes, [](const auto& a, const auto& b) { return a.str() < b.str(); }) &&
         base::SortUnless(ctx, cs.RemoveEdges, byKey) &&
         base::SortUnless(ctx, cs.Upserts, [](const auto& a, const auto& b) { return a.Ref.str() < b.Ref.str(); }) &&
         base::SortUnless(ctx, cs.Edges, [&](const model::Edge& a, const model::Edge& b) { return byKey(a.Key(), b.Key()); });
}

// The digest count survives, as it runs from construction; the seed is replaced by the next start.
void Tracker::Reset() {
  remembering_ = false;
  sent_ = {};
  sentEdges_ = {};
}

// Covers name, status, place, tags and attributes. Kind, Source, Seen and the source of the place
// are left out, so a change in those alone is not sent.
uint64_t Tracker::digest(const model::Entity& e) {
  digests_++;
  uint64_t attrSum = 0;
  for (const auto& [k, v] : e.Attrs) {
    buf_.clear();
    appendText(buf_, k);
    appendValue(buf_, v);
    // Each attribute is hashed with its key and the hashes are added, wrapping on overflow, so the
    // order in which the map yields them has no effect.
    attrSum += XXH3_64bits_withSeed(buf_.data(), buf_.size(), seed_);
  }
  buf_.clear();
  buf_ += static_cast<char>(e.Status.Level);
  buf_ += static_cast<char>(e.Place.Known ? 1 : 0);
  // Coordinates count only for a known place; those of an unknown one may move without a change
  // being sent.
  if (e.Place.Known) {
    appendLE32(buf_, std::bit_cast<uint32_t>(e.Place.Lat));
    appendLE32(buf_, std::bit_cast<uint32_t>(e.Place.Lon));
  }
  appendText(buf_, e.Name);
  appendText(buf_, e.Status.Reason);
  appendVarint(buf_, e.Tags.size());
  for (const std::string& t : e.Tags) appendText(buf_, t);
  appendLE64(buf_, attrSum);
  return XXH3_64bits_withSeed(buf_.data(), buf_.size(), seed_);
}

// Digests under different seeds cannot be compared, so the seed changes only here, together with
// emptying both maps.
void Tracker::start() {
  if (remembering_) return;
  seed_ = newSeed();
  sent_.clear();
  sentEdges_.clear();
  remembering_ = true;
}

bool Tracker::entityChanged(const model::EntityRef& ref, const model::Entity& e, uintptr_t at,
                            const std::unordered_set<const model::Entity*>* renewed) {
  auto [it, fresh] = sent_.try_emplace(ref);
  // The address alone tells only while no freed one can have been reused.
  if (!fresh && renewed && at != 0 && it->second.at == at && !renewed->contains(&e)) return false;
  const uint64_t d = digest(e);
  const bool same = !fresh && it->second.digest == d;
  // The address is stored even when the content is the same, so an entity that moved can take the
  // shortcut on the next call.
  it->second = {d, at};
  return !same;
}

// Only the rate and unit of a known edge are compared; a new weight alone is not sent.
bool Tracker::edgeChanged(const model::EdgeKey& key, const model::Edge& e) {
  auto [it, fresh] = sentEdges_.try_emplace(key, e.Traffic);
  if (!fresh && it->second.Rate == e.Traffic.Rate && it->second.Unit == e.Traffic.Unit) return false;
  it->second = e.Traffic;
  return true;
}

// Over maps of values or of pointers; the entities of a map that is not
// const are moved into the change set.
template <typename EM, typename GM>
model::ChangeSet Tracker::changes(EM& entities, const GM& edges, model::TimePoint now,
                                  const std::unordered_set<const model::Entity*>* renewed, const base::Context& ctx) {
  // A const map deduces a const EM and its entities are copied; only the rvalue overload of
  // Changes arrives here with a map to move from.
  constexpr bool give = !std::is_const_v<EM>;
  // What was sent is half updated after a stop: all of it is forgotten.
  size_t seen = 0;
  auto stopped = [&] {
    // One count runs through all four loops, and the context is looked at on every 4096th item. A
    // smaller view gets through unchecked, and the sort at the end sees the stop.
    if (++seen % kPoll != 0 || !ctx.Done()) return false;
    Reset();
    return true;
  };
  model::ChangeSet cs;
  if (!remembering_) {
    start();
    // Everything is sent.
    cs.Upserts.reserve(entities.size());
    cs.Edges.reserve(edges.size());
  }
  // Forgotten keys are moved into the set.
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (stopped()) return {};
    if (entities.contains(it->first)) {
      ++it;
      continue;
    }
    // The iterator steps on before its node is taken out, so it stays valid; the key of an
    // extracted node is no longer const and can be moved.
    cs.Removes.push_back(std::move(sent_.extract(it++).key()));
  }
  for (auto it = sentEdges_.begin(); it != sentEdges_.end();) {
    if (stopped()) return {};
    if (edges.contains(it->first)) {
      ++it;
      continue;
    }
    cs.RemoveEdges.push_back(std::move(sentEdges_.extract(it++).key()));
  }
  for (auto& [ref, val] : entities) {
    if (stopped()) return {};
    // Must come before the move below, since the digest reads the entity.
    if (!entityChanged(ref, deref(val), addressOf(val), renewed)) continue;
    if constexpr (give) {
      cs.Upserts.push_back(std::move(val));
    } else {
      cs.Upserts.push_back(deref(val));
    }
    cs.Upserts.back().Seen = now;
  }
  for (const auto& [key, val] : edges) {
    if (stopped()) return {};
    if (edgeChanged(key, deref(val))) cs.Edges.push_back(deref(val));
  }
  // The records already count these changes as sent. Without the reset, the next call would leave
  // them out although the caller never received them.
  if (!sortChanges(cs, ctx)) {
    Reset();
    return {};
  }
  return cs;
}

model::ChangeSet Tracker::Changes(const EntityMap& entities, const EdgeMap& edges, model::TimePoint now) {
  return changes(entities, edges, now, nullptr, base::Context());
}

// Inside the body entities is a named, non-const map, which is what selects moving in changes.
model::ChangeSet Tracker::Changes(EntityMap&& entities, const EdgeMap& edges, model::TimePoint now) {
  return changes(entities, edges, now, nullptr, base::Context());
}

// Without a renewed set every entity is digested, so content changed in place at the same address
// is still found.
model::ChangeSet Tracker::ChangesOf(const EntityPtrMap& entities, const EdgePtrMap& edges, model::TimePoint now) {
  return changes(entities, edges, now, nullptr, base::Context());
}

model::ChangeSet Tracker::ChangesOf(const EntityPtrMap& entities, const EdgePtrMap& edges, model::TimePoint now,
                                    const std::unordered_set<const model::Entity*>& renewed, const base::Context& ctx) {
  // Passing the set turns the address shortcut on, even when the set is empty.
  return changes(entities, edges, now, &renewed, ctx);
}

model::ChangeSet Tracker::ChangesIn(const EntityPtrMap& entities, const EdgePtrMap& edges, model::TimePoint now,
                                    const std::unordered_set<model::EntityRef>& refs,
                                    const std::unordered_set<model::EdgeKey>& keys) {
  if (!remembering_) return changes(entities, edges, now, nullptr, base::Context());
  model::ChangeSet cs;
  for (const model::EntityRef& ref : refs) {
    auto it = entities.find(ref);
    if (it == entities.end()) {
      // Reported only if it had been sent: a reference never sent, or already removed, gives
      // nothing.
      if (sent_.erase(ref)) cs.Removes.push_back(ref);
      continue;
    }
    // No renewed set is passed, so a named entity is digested even at its old address; the address
    // is still remembered for a later ChangesOf.
    if (!entityChanged(ref, *it->second, addressOf(it->second), nullptr)) continue;
    cs.Upserts.push_back(*it->second);
    cs.Upserts.back().Seen = now;
  }
  for (const model::EdgeKey& key : keys) {
    auto it = edges.find(key);
    if (it == edges.end()) {
      if (sentEdges_.erase(key)) cs.RemoveEdges.push_back(key);
      continue;
    }
    if (edgeChanged(key, *it->second)) cs.Edges.push_back(*it->second);
  }
  sortChanges(cs);
  return cs;
}

}  // namespace vantrel::module
