/*
 * Turns a unit source's replies into the list of units to show, each with a verdict on whether it
 * ought to be running, and queues a change record when a unit's state moves. A read connects if
 * needed, filters the replies, fetches or reuses properties, judges the whole list and then merges
 * it with units remembered from earlier reads. When any step of that fails, the last good list is
 * returned and the connection is dropped until a retry time. Stop notes link the two halves: reads
 * collect them from stop jobs, and judging uses them to tell a requested stop from an unexpected
 * one.
 */
#include "modules/localhost/units.h"

#include <algorithm>
#include <unordered_set>

namespace vantrel::localhost {

const base::Error errNoSystemd = base::New("systemd not available");

namespace {

constexpr auto kRetry = 30 * base::Second;

// Null when the key is missing or holds another type, so callers keep their defaults in both
// cases. The pointer reaches into m and lasts no longer than it.
template <typename T>
const T* get(const propMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : std::get_if<T>(&it->second);
}

void appendNames(std::vector<std::string>& out, const propMap& m, const char* key) {
  if (const auto* v = get<std::vector<std::string>>(m, key)) {
    for (const std::string& s : *v) {
      if (!s.empty()) out.push_back(s);
    }
  }
}

// The look-ups a judgement needs, made once for a list.
class judge {
 public:
  // The sets hold views into list's strings, so list must outlive the judge and must not grow or
  // have its names changed meanwhile.
  judge(const std::vector<unit>& list, const stopNotes& stops) : stops_(stops) {
    for (const unit& u : list) {
      if (u.ActiveState != "active") continue;
      std::string_view t = unitType(u.Name);
      // unitType returns a dotless name whole, so a unit named just "target" needs the suffix test
      // to be kept out.
      if (t == "target" && u.Name.ends_with(".target")) {
        for (const auto* deps : {&u.props.deps.hard, &u.props.deps.soft}) pulled_.insert(deps->begin(), deps->end());
      } else if (t == "timer" || t == "path") {
        triggers_.insert(u.Name);
      }
    }
  }

  void operator()(unit& u) const {
    auto it = stops_.find(u.Name);
    // A stop note counts from the unit's latest activation on: noted at 12:00 with the unit active
    // since 11:00 it is a requested stop, but once the unit is active since 12:05 the note is
    // outdated.
    u.requested = it != stops_.end() && it->second >= u.props.activeSince;
    bool pulled = u.props.enabled || pulled_.contains(u.Name);
    bool triggered = std::any_of(u.props.triggeredBy.begin(), u.props.triggeredBy.end(),
                                 [&](const std::string& t) { return triggers_.contains(t); });
    u.wanted = pulled && !u.requested && !u.oneshot() && !triggered;
  }

 private:
  const stopNotes& stops_;
  std::unordered_set<std::string_view> pulled_;
  std::unordered_set<std::string_view> triggers_;
};

}  // namespace

std::string_view unitType(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

unitProps propsFrom(const propMap& m) {
  unitProps p;
  appendNames(p.deps.hard, m, "Requires");
  appendNames(p.deps.hard, m, "Requisite");
  appendNames(p.deps.hard, m, "BindsTo");
  appendNames(p.deps.soft, m, "Wants");
  if (const auto* s = get<std::string>(m, "UnitFileState")) p.fileState = *s;
  p.enabled = p.fileState == "enabled" || p.fileState == "enabled-runtime";
  if (const auto* s = get<std::string>(m, "Type")) p.svcType = *s;
  if (const auto* s = get<std::string>(m, "Result")) p.result = *s;
  if (const auto* v = get<std::vector<std::string>>(m, "TriggeredBy")) p.triggeredBy = *v;
  if (const auto* b = get<bool>(m, "RemainAfterExit")) p.remain = *b;
  // A zero timestamp leaves activeSince at the epoch, which makes any later stop note count as
  // requested.
  if (const auto* t = get<uint64_t>(m, "ActiveEnterTimestamp"); t && *t != 0) {
    p.activeSince = timePoint(std::chrono::duration_cast<timePoint::duration>(std::chrono::microseconds(*t)));
  }
  return p;
}

unit judged(const std::vector<unit>& list, const stopNotes& stops, unit u) {
  judge(list, stops)(u);
  return u;
}

void judgeAll(std::vector<unit>& list, const stopNotes& stops) {
  judge j(list, stops);
  for (unit& u : list) j(u);
}

model::Status unitStatus(const unit& u) {
  using L = model::StatusLevel;
  const std::string& s = u.ActiveState;
  // Must precede the plain "failed" and "inactive" cases: a wanted unit that failed is Down, an
  // unwanted one Crit.
  if (u.wanted && (s == "inactive" || s == "failed")) return {L::Down, "should be running"};
  if (s == "inactive" && u.oneshot() && !u.requested) return {L::Unknown, "finished"};
  if (s == "active") return {L::OK, ""};
  if (s == "failed") return {L::Crit, "failed"};
  if (s == "inactive") return {L::Unknown, "stopped"};
  if (s == "reloading") return {L::Warn, "reloading"};
  if (s == "activating") return {L::Warn, "starting"};
  if (s == "refreshing") return {L::Warn, "refreshing"};
  if (s == "maintenance") return {L::Warn, "in maintenance"};
  if (s == "deactivating") return {L::Warn, "stopping"};
  return {L::Unknown, ""};
}

void unitWatcher::close() {
  if (src_) src_->close();
  src_.reset();
}

bool unitWatcher::watched(const unitReply& r) const {
  if (r.LoadState != "loaded" || r.ActiveState == "inactive") return false;
  std::string_view t = unitType(r.Name);
  return std::find(types_.begin(), types_.end(), t) != types_.end();
}

// Leaves last_ alone, so readers go on seeing the last good list. After a failure at 10:00:00,
// reads before 10:00:30 do not try to connect.
void unitWatcher::fail(const base::Error& err, timePoint now) {
  note_ = sys_->name() + ": " + err.Text();
  retry_ = now + std::chrono::nanoseconds(kRetry.Nanoseconds());
  close();
}

bool unitWatcher::connected(const base::Context& ctx, timePoint now) {
  if (src_) return true;
  if (now < retry_) return false;
  auto src = sys_->connect(ctx);
  if (!src) {
    if (base::Is(src.error(), errNoSystemd)) {
      // Unlike other errors this sets no retry time: read returns early while absent_ is set, and
      // the emptied list is what it returns.
      absent_ = true;
      note_ = errNoSystemd.Text();
      last_.clear();
    } else {
      fail(src.error(), now);
    }
    return false;
  }
  src_ = std::move(*src);
  return true;
}

std::vector<unit> unitWatcher::read(const base::Context& ctx, timePoint now) {
  if (sys_ == nullptr || absent_ || !connected(ctx, now)) return last_;
  auto replies = src_->units(ctx);
  if (!replies) {
    fail(replies.error(), now);
    return last_;
  }
  std::vector<unit> list;
  for (unitReply& r : *replies) {
    // Runs before the filter, and try_emplace keeps the time the job was first seen even if later
    // reads still find it queued.
    if (r.JobType == "stop") stops_.try_emplace(r.Name, now);
    if (!watched(r)) continue;
    unit u;
    auto it = props_.find(r.Name);
    // Properties are fetched again when the active state differs from the cached one, which also
    // brings in a new activeSince.
    if (it != props_.end() && it->second.active == r.ActiveState) {
      u.props = it->second.props;
    } else {
      auto p = src_->details(ctx, r);
      if (!p) {
        fail(p.error(), now);
        return last_;
      }
      u.props = *p;
      props_.insert_or_assign(r.Name, cachedProps{r.ActiveState, std::move(*p)});
    }
    // Moves the reply's strings out, so it has to come after the last use of r.Name and
    // r.ActiveState.
    static_cast<unitReply&>(u) = std::move(r);
    list.push_back(std::move(u));
  }
  judgeAll(list, stops_);
  std::vector<unit> result = remember(std::move(list), now);
  std::unordered_set<std::string_view> names;
  for (const unit& u : result) names.insert(u.Name);
  std::erase_if(props_, [&](const auto& kv) { return !names.contains(kv.first); });
  // Tested against seen_, which still holds recently vanished units, so their notes survive as
  // long as they do.
  std::erase_if(stops_, [&](const auto& kv) { return !seen_.contains(kv.first); });
  last_ = result;
  note_.clear();
  listed_ = true;
  return result;
}

std::vector<unit> unitWatcher::remember(std::vector<unit> listed, timePoint now) {
  std::unordered_set<std::string_view> names;
  for (const unit& u : listed) names.insert(u.Name);
  auto change = [&](const unit& u, std::string from) {
    if (u.ActiveState == "active") stops_.erase(u.Name);
    changes_.push_back(unitChange{u.Name, std::move(from), u.ActiveState, now, u});
  };
  for (const unit& u : listed) {
    auto it = seen_.find(u.Name);
    if (it != seen_.end()) {
      // On the first successful read listed_ is still false, so units that were already there are
      // not reported as changes.
      if (it->second.u.ActiveState != u.ActiveState) change(u, it->second.u.ActiveState);
    } else if (listed_ && u.ActiveState != "inactive") {
      change(u, "inactive");
    }
    seen_.insert_or_assign(u.Name, seenUnit{u, timePoint{}});
  }
  std::vector<std::string> gone;
  for (const auto& [name, s] : seen_) {
    if (!names.contains(name)) gone.push_back(name);
  }
  // Sorted so that changes and kept units come out in name order, whatever order seen_ has.
  std::sort(gone.begin(), gone.end());
  std::optional<judge> j;
  std::vector<unit> kept;
  for (const std::string& name : gone) {
    seenUnit& s = seen_.at(name);
    // An epoch stopped time marks a unit that was still listed at the previous good read; its
    // change is recorded and its verdict made this once, then kept.
    if (s.stopped == timePoint{}) {
      s.stopped = now;
      std::string prev = std::exchange(s.u.ActiveState, "inactive");
      s.u.SubState = "dead";
      if (!j) j.emplace(listed, stops_);
      (*j)(s.u);
      if (prev != "inactive") change(s.u, prev);
    }
    // With keep_ at 60 s, a unit gone at 12:00:00 is still returned as inactive at 12:00:59 and
    // dropped at 12:01:00.
    if (now - s.stopped < std::chrono::nanoseconds(keep_.Nanoseconds())) {
      kept.push_back(s.u);
    } else {
      seen_.erase(name);
    }
  }
  // Appended last because names and the judge hold views into listed, which growing could
  // invalidate.
  for (unit& u : kept) listed.push_back(std::move(u));
  return listed;
}

}  // namespace vantrel::localhost
