/*
 * Turns an entity, event, flow or group into the text, rows and colours of one reused card. Each
 * public Of call returns the card as it stands when the stored key and snapshot match; otherwise
 * reset clears it, the new key is stored and a builder fills it from the members. The builders
 * read world_, so reset has to run before them. All kinds share card_, so a new build also changes
 * what an earlier returned pointer shows. Rows taken off the card wait in spare_, and row hands
 * them out again with their buffers.
 */
#include "internal/ui/peek/peek.h"

#include <algorithm>

#include "internal/lens/flow/flow.h"
#include "internal/theme/theme.h"
#include "sdk/model/vocab.h"
#include "sdk/units/units.h"

namespace vantrel::peek {

namespace {

constexpr std::string_view kSep = " · ";

// At most cap bytes of s, cut back to the start of a UTF-8 character.
void appendCapped(std::string& out, std::string_view s, size_t cap) {
  if (s.size() > cap) {
    // s[n] is the first byte left out. While it is a continuation byte the cut lies inside a
    // character, so n moves back. With a cap of 512 and a two-byte character at 511 and 512, n
    // becomes 511 and the whole character goes.
    size_t n = cap;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
    s = s.substr(0, n);
  }
  out.append(s);
}

void appendNative(std::string& out, const model::EntityRef& ref) { appendCapped(out, ref.Native(), kTextCap); }

// The value is written in full first and trimmed afterwards. Only the bytes from at onwards are
// measured and cut, so text already in out stays whole.
void appendValue(std::string& out, const model::Value& v) {
  size_t at = out.size();
  units::AppendValue(out, v);
  if (out.size() - at <= kValueCap) return;
  std::string_view whole(out.data() + at, out.size() - at);
  size_t n = kValueCap;
  while (n > 0 && (static_cast<unsigned char>(whole[n]) & 0xC0) == 0x80) n--;
  out.resize(at + n);
}

// Crit and Down share the failure colour; a level without a case of its own gets the unknown
// colour.
theme::Colour levelColour(model::StatusLevel l, const theme::Theme& th) {
  switch (l) {
    case model::StatusLevel::OK: return th.Status.OK;
    case model::StatusLevel::Warn: return th.Status.Warn;
    case model::StatusLevel::Crit:
    case model::StatusLevel::Down: return th.Status.Fail;
    default: return th.Status.Unknown;
  }
}

// A rank to compare levels by, used instead of the enum's own values.
int worse(model::StatusLevel l) {
  // unknown sorts below ok: the worst of the group is its most serious level
  switch (l) {
    case model::StatusLevel::OK: return 1;
    case model::StatusLevel::Warn: return 2;
    case model::StatusLevel::Crit: return 3;
    case model::StatusLevel::Down: return 4;
    default: return 0;
  }
}

}  // namespace

// A null world, an entity the world lacks and an empty name all end at the native part, so a
// caller needs no check of its own.
void AppendName(std::string& out, const model::Snapshot* w, const model::EntityRef& ref) {
  if (const model::Entity* e = w ? w->Entity(ref) : nullptr; e && !e->Name.empty()) {
    appendCapped(out, e->Name, kTextCap);
    return;
  }
  appendNative(out, ref);
}

bool AppendMemberOf(std::string& out, const model::Snapshot& w, const model::EntityRef& ref) {
  const model::EntityRef* least = nullptr;
  // The smallest target by text wins, so the answer does not depend on the order of the edges: of
  // z-2 and z-9 in one kind it is z-2.
  w.Out(ref, [&](const model::Edge& e) {
    if (e.Rel.view() == model::kMemberOf && (!least || e.To.view() < least->view())) least = &e.To;
  });
  // No second choice is tried when the smallest target is not in the world. Nothing has been
  // appended at this point, so out is unchanged on false.
  if (!least || !w.Entity(*least)) return false;
  AppendName(out, &w, *least);
  return true;
}

// Starts a new card of kind k: takes hold of the snapshot, drops the keys of the other kinds and
// empties the text. StatusColour is not cleared, so each builder must set it.
void Card::reset(kind k, const model::SnapshotPtr& w) {
  kind_ = k;
  world_ = w;
  if (k != kind::entity) ref_ = model::EntityRef();
  if (k != kind::event) ev_ = nullptr;
  if (k != kind::flow) from_ = to_ = model::EntityRef();
  if (k != kind::group) lead_ = model::EntityRef(), count_ = 0;
  // The rows are moved out before the clear, which would otherwise free their strings.
  for (auto& r : card_.Rows) spare_.push_back(std::move(r));
  card_.Rows.clear();
  card_.Title.clear();
  card_.Status.clear();
  builds_++;
}

// Adds a row and returns its empty value for the caller to append to. The reference holds only
// until the next call, since growing Rows may move them; finish one value before asking for the
// next row.
std::string& Card::row(std::string_view key) {
  if (spare_.empty()) {
    card_.Rows.emplace_back();
  } else {
    card_.Rows.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  ui::PeekRow& r = card_.Rows.back();
  r.Key.assign(key);
  r.Value.clear();
  return r.Value;
}

const ui::Peek* Card::Of(const model::SnapshotPtr& w, const model::EntityRef& ref, const theme::Theme& th) {
  // The lookup comes before the comparison, so a missing entity gives null and leaves the card and
  // its key untouched.
  const model::Entity* e = w ? w->Entity(ref) : nullptr;
  if (!e) return nullptr;
  if (kind_ == kind::entity && ref_ == ref && world_ == w) return &card_;
  reset(kind::entity, w);
  ref_ = ref;
  build(*e, th);
  return &card_;
}

void Card::build(const model::Entity& e, const theme::Theme& th) {
  AppendName(card_.Title, world_.get(), e.Ref);
  card_.Status = model::String(e.Status.Level);
  if (!e.Status.Reason.empty()) {
    card_.Status += kSep;
    appendCapped(card_.Status, e.Status.Reason, kTextCap);
  }
  card_.StatusColour = levelColour(e.Status.Level, th);
  appendCapped(row("kind"), e.Kind.view(), kTextCap);
  appendCapped(row("source"), e.Source.view(), kTextCap);
  // The row is made first so that the name can be written straight into it. When there is no group
  // to name, the row goes back to spare_ and the card shows no "in".
  std::string& in = row("in");
  if (!AppendMemberOf(in, *world_, e.Ref)) {
    spare_.push_back(std::move(card_.Rows.back()));
    card_.Rows.pop_back();
  }
  size_t n = 0;
  for (const auto& [k, v] : e.Attrs) {
    // n is tested before it is raised, so the values 0 to 4 each add a row and the sixth attribute
    // ends the loop.
    if (n++ == kRows) break;
    appendValue(row(k), v);
  }
}

const ui::Peek* Card::OfEvent(const model::SnapshotPtr& w, const model::Event* ev, const theme::Theme& th,
                              const timeaxis::Location& loc) {
  if (!ev) return nullptr;
  // The event is compared by address, so an equal copy elsewhere counts as a new source. A null
  // world is accepted: names then fall back to native parts.
  if (kind_ == kind::event && ev_ == ev && world_ == w) return &card_;
  reset(kind::event, w);
  ev_ = ev;
  buildEvent(th, loc);
  return &card_;
}

void Card::buildEvent(const theme::Theme& th, const timeaxis::Location& loc) {
  const model::Event& e = *ev_;
  appendCapped(card_.Title, e.Message.empty() ? std::string_view(e.Kind) : std::string_view(e.Message), kTextCap);
  card_.Status = model::String(e.Severity);
  card_.Status += kSep;
  appendCapped(card_.Status, e.Kind, kTextCap);
  switch (e.Severity) {
    case model::Severity::Error:
    case model::Severity::Critical: card_.StatusColour = th.Status.Fail; break;
    case model::Severity::Warn: card_.StatusColour = th.Status.Warn; break;
    case model::Severity::Info: card_.StatusColour = th.Status.Info; break;
    default: card_.StatusColour = th.Status.Unknown;
  }
  if (!e.Entity.empty()) AppendName(row("entity"), world_.get(), e.Entity);
  // "Mar 7 09:05:30": the day's clock, then the seconds.
  std::string& at = row("at");
  auto t = timeaxis::Time(std::chrono::duration_cast<timeaxis::Time::duration>(e.At.time_since_epoch()));
  timeaxis::AppendDayClock(at, t, loc);
  // floor and the correction below keep times before 1970 right: −1.5 s floors to −2, the
  // remainder is −2, and adding 60 gives 58. The seconds are taken without loc, which suits zone
  // offsets of whole minutes.
  int64_t secs = std::chrono::floor<std::chrono::seconds>(e.At.time_since_epoch()).count() % 60;
  if (secs < 0) secs += 60;
  at += ':';
  at += char('0' + secs / 10);
  at += char('0' + secs % 10);
  size_t n = 0;
  for (const auto& [k, v] : e.Fields) {
    if (n++ == kRows) break;
    appendValue(row(k), v);
  }
}

const ui::Peek* Card::OfFlow(const model::SnapshotPtr& w, const model::EntityRef& from, const model::EntityRef& to,
                             model::TrafficUnit unit, bool thin, const theme::Theme& th, double rate) {
  // NaN never equals itself, so rate_ != rate_ is the test for it. Without that clause a flow with
  // a NaN rate would be built again on every call.
  if (kind_ == kind::flow && from_ == from && to_ == to && unit_ == unit && thin_ == thin &&
      (rate_ == rate || (rate_ != rate_ && rate != rate)) && world_ == w)
    return &card_;
  reset(kind::flow, w);
  from_ = from;
  to_ = to;
  unit_ = unit;
  thin_ = thin;
  rate_ = rate;
  buildFlow(th);
  return &card_;
}

void Card::buildFlow(const theme::Theme& th) {
  const model::Snapshot* w = world_.get();
  AppendName(card_.Title, w, from_);
  card_.Title += " → ";
  AppendName(card_.Title, w, to_);
  card_.Status = model::String(unit_);
  card_.Status += " per second";
  if (thin_) card_.Status += " · too little to see, drawn at a hairline";
  // A flow has no status level, so its line takes the muted text colour.
  card_.StatusColour = th.Colours.TextMuted;
  AppendName(row("from"), w, from_);
  AppendName(row("to"), w, to_);
  flow::AppendRate(row("rate"), unit_, rate_);
}

const ui::Peek* Card::OfGroup(const model::SnapshotPtr& w, std::span<const model::EntityRef> members,
                              const theme::Theme& th) {
  // This must come before front(), which is undefined on an empty span.
  if (members.empty()) return nullptr;
  if (kind_ == kind::group && lead_ == members.front() && count_ == members.size() && world_ == w) return &card_;
  reset(kind::group, w);
  lead_ = members.front();
  count_ = members.size();
  buildGroup(members, th);
  return &card_;
}

// The title counts every member, while levels and kinds cover only those found in the world. With
// none found the colour is unknown and the status says that none is at warn or worse.
void Card::buildGroup(std::span<const model::EntityRef> members, const theme::Theme& th) {
  units::AppendCount(card_.Title, int64_t(members.size()));
  card_.Title += " entities here";
  int64_t at[5] = {};
  // −1 lies below the lowest rank, so even a member of rank 0 is taken as the first worst level.
  int worst = -1;
  model::StatusLevel worstLevel = model::StatusLevel::Unknown;
  kinds_.clear();
  for (const auto& ref : members) {
    const model::Entity* e = world_ ? world_->Entity(ref) : nullptr;
    if (!e) continue;
    // Level values above 4 are counted in the last slot, which keeps the index inside the array.
    at[std::min<size_t>(static_cast<size_t>(e->Status.Level), 4)]++;
    if (worse(e->Status.Level) > worst) worst = worse(e->Status.Level), worstLevel = e->Status.Level;
    // The names in kinds_ are views of the snapshot's text. They hold while world_ does, and the
    // list is cleared before each use.
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const auto& k) { return k.first == e->Kind.view(); });
    if (it == kinds_.end()) kinds_.push_back({e->Kind.view(), 1});
    else it->second++;
  }
  card_.StatusColour = worst < 0 ? th.Status.Unknown : levelColour(worstLevel, th);
  for (model::StatusLevel l : {model::StatusLevel::Down, model::StatusLevel::Crit, model::StatusLevel::Warn}) {
    int64_t n = at[static_cast<size_t>(l)];
    if (n == 0) continue;
    if (!card_.Status.empty()) card_.Status += kSep;
    units::AppendCount(card_.Status, n);
    card_.Status += ' ';
    card_.Status += model::String(l);
  }
  if (card_.Status.empty()) card_.Status = "none at warn or worse";
  // Larger counts come first and equal counts go by name, so the order, and which five kinds are
  // listed, does not depend on the order of the members.
  std::sort(kinds_.begin(), kinds_.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  for (size_t i = 0; i < kinds_.size() && i < kRows; i++) {
    std::string& v = row(kinds_[i].first);
    v += std::to_string(kinds_[i].second);
  }
}

}  // namespace vantrel::peek
