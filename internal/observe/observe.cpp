/*
 * Turns successive snapshots into grouped lines of change. Feed compares each new snapshot with
 * the last one, and a difference worth a line reaches join, which finds an open group of the same
 * kind and change or starts one; events take the same path through readEvents. A group stays open
 * while changes keep coming within the interval, and now_ is read once per Feed so that all its
 * changes share one time. The ver_ counter rises whenever the groups change, so a caller can tell
 * when to read them again.
 */
#include "internal/observe/observe.h"

#include <algorithm>

#include "sdk/units/units.h"

namespace vantrel::observe {

namespace {

model::StatusLevel levelOf(model::Severity s) {
  switch (s) {
    case model::Severity::Debug: return model::StatusLevel::Unknown;
    case model::Severity::Info: return model::StatusLevel::OK;
    case model::Severity::Warn: return model::StatusLevel::Warn;
    default: return model::StatusLevel::Crit;
  }
}

// Adds "es" after a final s and "s" otherwise, so two of "process" give "processes" and two of
// "host" give "hosts"; zero takes the plural too.
void appendPlural(std::string& buf, std::string_view word, int64_t n) {
  buf.append(word);
  if (n == 1) return;
  if (!word.empty() && word.back() == 's') buf.append("es");
  else buf.push_back('s');
}

void appendCount(std::string& buf, int64_t n, std::string_view kind) {
  units::AppendCount(buf, n);
  buf.push_back(' ');
  appendPlural(buf, kind, n);
}

std::string nameOf(const model::Entity& e) { return e.Name.empty() ? e.Ref.Native() : e.Name; }

}  // namespace

namespace {
// The one-line text of a group: its kind, change, count, kept names.
void appendText(std::string& buf, const model::Kind& kind, const Change& change, int64_t n, int named,
                std::string_view firstName) {
  switch (change.Op) {
    case Op::Appeared:
      appendCount(buf, n, kind.str());
      buf.append(" appeared");
      return;
    case Op::Gone:
      appendCount(buf, n, kind.str());
      buf.append(" went away");
      return;
    case Op::Event:
      if (named > 0) buf.append(firstName).append(": ");
      units::AppendCount(buf, n);
      buf.push_back(' ');
      appendPlural(buf, change.Event, n);
      return;
    case Op::Moved:
      if (n == 1 && named == 1)
        buf.append(firstName);
      else
        appendCount(buf, n, kind.str());
      buf.append(" moved from ").append(change.From).append(" to ").append(change.Onto);
      return;
    default:
      appendCount(buf, n, kind.str());
      if (change.To == model::StatusLevel::OK)
        buf.append(" recovered");
      else
        buf.append(" went ").append(model::String(change.To));
  }
}
}  // namespace

void Group::AppendText(std::string& buf) const {
  appendText(buf, Kind, Change, N, static_cast<int>(Names.size()), Names.empty() ? std::string_view() : Names.front());
}

std::string Group::Text() const {
  std::string s;
  AppendText(s);
  return s;
}

Log::Log(Options o) : opts_(std::move(o)) {
  if (opts_.Interval <= base::Duration()) opts_.Interval = 10 * base::Second;
  if (!opts_.Now) opts_.Now = [] { return std::chrono::system_clock::now(); };
  if (opts_.Least == model::StatusLevel::Unknown) opts_.Least = model::StatusLevel::Warn;
  interval_ = std::chrono::nanoseconds(opts_.Interval.Nanoseconds());
  // start evicts before it adds, so the list never outgrows this reservation.
  groups_.reserve(kMaxGroups);
}

bool Log::inView(const model::EntityRef& ref) const { return opts_.View && !ref.empty() && opts_.View->InView(ref); }

void Log::Feed(const model::SnapshotPtr& snap) {
  if (!snap) return;
  // The first snapshot is only a baseline: nothing in it is news, and its events are skipped by
  // starting after the last of them.
  if (!prev_) {
    prev_ = snap;
    events_ = snap->EventRange().second;
    return;
  }
  if (snap->Version() == prev_->Version()) return;
  now_ = opts_.Now();
  // The snapshot's own diff covers one step from the version before, so it serves only when no
  // version was skipped; a jump from 4 to 6 is compared whole.
  if (snap->Version() == prev_->Version() + 1)
    oneStep(*prev_, *snap);
  else
    full(*prev_, *snap);
  readEvents(*snap);
  prev_ = snap;
  if (now_ - swept_ >= interval_) sweep();
}

void Log::oneStep(const model::Snapshot& prev, const model::Snapshot& next) {
  const model::Diff& d = next.Diff();
  for (const auto& ref : d.Added)
    if (const model::Entity* e = next.Entity(ref)) added(prev, *e);
  for (const auto& ref : d.Removed)
    if (const model::Entity* e = prev.Entity(ref)) gone(next, *e);
  for (const auto& ref : d.Changed) {
    const model::Entity* was = prev.Entity(ref);
    const model::Entity* is = next.Entity(ref);
    if (was && is) status(was->Status.Level, *is);
  }
  for (const auto& key : d.EdgesAdded)
    if (const model::Edge* e = next.Edge(key)) placed(prev, next, *e);
}

void Log::full(const model::Snapshot& prev, const model::Snapshot& next) {
  next.Entities([&](const model::Entity& e) {
    if (const model::Entity* was = prev.Entity(e.Ref))
      status(was->Status.Level, e);
    else
      added(prev, e);
  });
  prev.Entities([&](const model::Entity& e) {
    if (!next.Entity(e.Ref)) gone(next, e);
  });
  next.Edges([&](const model::Edge& e) {
    if (!prev.Edge(e.Key())) placed(prev, next, e);
  });
}

void Log::added(const model::Snapshot& prev, const model::Entity& e) {
  // A module's first load, or its return, is not news.
  if (prev.SourceLen(e.Source) == 0) return;
  note(e, e.Status.Level, Change{Op::Appeared});
}

void Log::gone(const model::Snapshot& next, const model::Entity& e) {
  // A module that went away whole is not news either.
  if (next.SourceLen(e.Source) == 0) return;
  note(e, e.Status.Level, Change{Op::Gone});
}

// With Least at Warn, OK to Unknown is dropped as both lie below it, while Crit to OK is kept
// because one side reaches it. The entity first leaves the group of its previous status change if
// that is still open, so quick flapping counts it once, under its latest level.
void Log::status(model::StatusLevel old, const model::Entity& e) {
  model::StatusLevel now = e.Status.Level;
  if (old == now || (old < opts_.Least && now < opts_.Least)) return;
  unmove(e.Ref);
  moved_[e.Ref] = note(e, now, Change{Op::Status, now});
}

int Log::find(uint64_t id) const {
  for (size_t i = 0; i < groups_.size(); i++)
    if (groups_[i].id == id) return static_cast<int>(i);
  return -1;
}

// Takes an entity back out of the group that status last counted it in. A closed or evicted group
// is left alone, so a closed one stays as a record of what happened then.
void Log::unmove(const model::EntityRef& ref) {
  auto it = moved_.find(ref);
  if (it == moved_.end()) return;
  uint64_t id = it->second;
  moved_.erase(it);
  int at = find(id);
  if (at < 0 || !isOpen(groups_[at])) return;
  group& g = groups_[at];
  ver_++;
  for (int i = 0; i < g.named; i++) {
    if (g.refs[i] != ref) continue;
    // Closes the gap so that the kept names stay packed in the first g.named slots, which note and
    // Groups rely on.
    for (int j = i; j + 1 < g.named; j++) {
      g.refs[j] = std::move(g.refs[j + 1]);
      g.names[j] = std::move(g.names[j + 1]);
    }
    g.named--;
    g.refs[g.named] = model::EntityRef();
    g.names[g.named].clear();
    break;
  }
  // The count falls even when the entity is not among the kept five: it was counted without being
  // named.
  g.n--;
  if (g.n <= 0) {
    groups_.erase(groups_.begin() + at);
    // The erase shifts later groups down; join compares ids as well as positions, so a stale
    // position that is still in range is not mistaken for the group.
    if (recentAt_ >= groups_.size()) recentID_ = 0;
  }
}

void Log::placed(const model::Snapshot& prev, const model::Snapshot& next, const model::Edge& edge) {
  if (edge.Rel != "runs_on") return;
  const model::Entity* subject = next.Entity(edge.From);
  const model::Entity* onto = next.Entity(edge.To);
  const model::Entity* from = nullptr;
  // A move needs an old runs_on edge of the same entity that is gone from next. A first placement,
  // or a second one beside an edge that stays, has none and gives no line.
  prev.Out(edge.From, [&](const model::Edge& old) {
    if (old.Rel != "runs_on" || next.Edge(old.Key())) return true;
    if (const model::Entity* t = prev.Entity(old.To)) {
      from = t;
      return false;
    }
    return true;
  });
  if (!subject || !onto || !from) return;
  note(*subject, subject->Status.Level, Change{Op::Moved, model::StatusLevel::Unknown, "", nameOf(*from), nameOf(*onto)});
}

void Log::readEvents(const model::Snapshot& snap) {
  auto [first, end] = snap.EventRange();
  // Resumes after the last event read, or at the oldest the snapshot still holds if that is later.
  for (uint64_t seq = std::max(events_, first); seq < end; seq++) {
    const model::Event* ev = snap.EventAt(seq);
    if (!ev) continue;
    model::StatusLevel level = levelOf(ev->Severity);
    if (level < opts_.Least) continue;
    model::Kind kind;
    std::string name;
    if (const model::Entity* e = snap.Entity(ev->Entity)) {
      kind = e->Kind;
      name = e->Name;
    } else if (!ev->Entity.empty()) {
      kind = ev->Entity.Kind();
      name = ev->Entity.Native();
    }
    const model::EntityRef* ref = ev->Entity.empty() ? nullptr : &ev->Entity;
    // Events group per entity as well as per kind, so "web-1: 3 restarts" never mixes with web-2.
    // An event without an entity joins on the empty ref.
    group& g = join(kind, Change{Op::Event, model::StatusLevel::Unknown, ev->Kind}, ref ? ref : &ev->Entity);
    if (g.n == 0 && ref) {
      g.refs[0] = *ref;
      g.names[0] = name;
      g.named = 1;
    }
    g.n++;
    ver_++;
    g.seen = g.seen && ref && inView(*ref);
    g.worst = std::max(g.worst, level);
    g.last = now_;
  }
  events_ = end;
}

// Counts every change but keeps only the first five names: twelve services give an n of 12 and the
// names s0 to s4. One entity out of view is enough to make the group unseen.
uint64_t Log::note(const model::Entity& e, model::StatusLevel level, Change c) {
  group& g = join(e.Kind, c, nullptr);
  if (g.named < kKept) {
    g.refs[g.named] = e.Ref;
    g.names[g.named] = e.Name;
    g.named++;
  }
  g.n++;
  ver_++;
  g.seen = g.seen && inView(e.Ref);
  g.worst = std::max(g.worst, level);
  g.last = now_;
  return g.id;
}

Log::group& Log::join(const model::Kind& kind, const Change& c, const model::EntityRef* eventRef) {
  auto fits = [&](const group& g) {
    if (!isOpen(g) || g.kind != kind || !(g.change == c)) return false;
    if (c.Op == Op::Event) {
      const model::EntityRef want = eventRef ? *eventRef : model::EntityRef();
      const model::EntityRef have = g.named > 0 ? g.refs[0] : model::EntityRef();
      return want == have;
    }
    return true;
  };
  // A run of like changes hits the same group, so the last one found is tried before the search.
  if (recentID_ != 0 && recentAt_ < groups_.size() && groups_[recentAt_].id == recentID_ && fits(groups_[recentAt_]))
    return groups_[recentAt_];
  for (size_t i = groups_.size(); i-- > 0;) {
    if (fits(groups_[i])) {
      recentAt_ = i;
      recentID_ = groups_[i].id;
      return groups_[i];
    }
  }
  return start(kind, c);
}

Log::group& Log::start(const model::Kind& kind, Change c) {
  // When full, the oldest seen group gives way, or the oldest of all if none was seen.
  if (groups_.size() >= kMaxGroups) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [](const group& g) { return g.seen; });
    groups_.erase(it != groups_.end() ? it : groups_.begin());
  }
  group g;
  g.id = nextID_++;
  g.kind = kind;
  g.change = std::move(c);
  // Begins as seen because each change then ands its own view into it; starting at false would
  // leave every group unseen.
  g.seen = true;
  g.first = g.last = now_;
  groups_.push_back(std::move(g));
  recentAt_ = groups_.size() - 1;
  recentID_ = groups_.back().id;
  return groups_.back();
}

// Forgets entities whose group has closed or was evicted; unmove would ignore them anyway, so this
// only bounds the map.
void Log::sweep() {
  swept_ = now_;
  for (auto it = moved_.begin(); it != moved_.end();) {
    int at = find(it->second);
    if (at < 0 || !isOpen(groups_[at]))
      it = moved_.erase(it);
    else
      ++it;
  }
}

std::vector<Group> Log::Groups() const {
  std::vector<Group> out;
  out.reserve(groups_.size());
  for (const group& g : groups_) {
    Group c;
    c.ID = g.id;
    c.Kind = g.kind;
    c.Change = g.change;
    c.Worst = g.worst;
    c.Refs.assign(g.refs.begin(), g.refs.begin() + g.named);
    c.Names.assign(g.names.begin(), g.names.begin() + g.named);
    c.N = g.n;
    c.First = g.first;
    c.Last = g.last;
    c.Seen = g.seen;
    out.push_back(std::move(c));
  }
  return out;
}

void Log::SeeInView() {
  for (group& g : groups_) {
    // A group without a kept entity cannot be checked against the view, so it stays unseen until
    // See or SeeAll.
    if (g.seen || g.named == 0) continue;
    bool all = true;
    for (int i = 0; i < g.named && all; i++) all = inView(g.refs[i]);
    if (all) {
      g.seen = true;
      ver_++;
    }
  }
}

void Log::See(uint64_t id) {
  int at = find(id);
  if (at >= 0 && !groups_[at].seen) {
    groups_[at].seen = true;
    ver_++;
  }
}

void Log::SeeAll() {
  for (group& g : groups_)
    if (!g.seen) {
      g.seen = true;
      ver_++;
    }
}

// Walks from the newest group back: the first unseen one gives the headline and the rest are only
// counted. The returned view points into buf, including what the caller already had in it, and
// lasts until buf changes.
std::tuple<std::string_view, uint64_t, model::StatusLevel> Log::News(std::string& buf) const {
  const group* head = nullptr;
  int64_t others = 0;
  for (size_t i = groups_.size(); i-- > 0;) {
    const group& g = groups_[i];
    if (g.seen) continue;
    if (!head)
      head = &g;
    else
      others++;
  }
  if (!head) return {buf, 0, model::StatusLevel::Unknown};
  appendText(buf, head->kind, head->change, head->n, head->named, head->names[0]);
  if (others > 0) {
    buf.append(" \xc2\xb7 +");
    units::AppendCount(buf, others);
    buf.append(" more");
  }
  // The line's colour is that of the changes it names: a recovery named
  // first is not an alarm because older unseen groups were.
  return {buf, head->id, head->worst};
}

}  // namespace vantrel::observe
