/*
 * Builds the rows of a list of changes from a log and keeps a cursor on them. Update decides
 * whether to list again, notes the unseen groups in fresh_ and marks the log seen; list then
 * writes the rows, with ids_ and refs_ parallel to them. Key and Follow index those arrays, and
 * the cursor is remembered by group id so that it survives a new order.
 */
#include "internal/ui/observations/observations.h"

#include <algorithm>
#include <charconv>

#include <date/tz.h>

namespace vantrel::observations {

namespace {

// Days are cut at local midnight in the zone, not every 24 hours.
date::local_days dayOf(const date::time_zone* z, observe::Time t) {
  return date::floor<date::days>(z->to_local(t));
}

}  // namespace

void appendWhen(std::string& out, observe::Time last, observe::Time now, timeaxis::Location zone) {
  const auto age = now - last;
  // A last later than now gives a negative age and also reads "just now".
  if (age < std::chrono::minutes(1)) {
    out.append("just now");
    return;
  }
  if (age < std::chrono::hours(1)) {
    char num[8];
    auto res = std::to_chars(num, num + sizeof num, std::chrono::duration_cast<std::chrono::minutes>(age).count());
    out.append(num, res.ptr).append(" min ago");
    return;
  }
  const date::time_zone* z = zone.Zone ? zone.Zone : date::locate_zone("UTC");
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(last);
  // A change at 23:50 seen at 01:10 is 80 minutes old but on another local day, so it gets the
  // date too.
  if (dayOf(z, last) == dayOf(z, now))
    timeaxis::AppendClock(out, at, zone);
  else
    timeaxis::AppendDayClock(out, at, zone);
}

void appendNames(std::string& out, const observe::Group& g) {
  for (size_t i = 0; i < g.Names.size(); i++) {
    if (i > 0) out.append(", ");
    if (!g.Names[i].empty())
      out.append(g.Names[i]);
    else if (i < g.Refs.size())
      out.append(g.Refs[i].Native());
  }
  // With N at 5 and three names this adds " and 2 more".
  const int64_t more = g.N - static_cast<int64_t>(g.Names.size());
  if (more > 0 && g.Change.Op != observe::Op::Event) {
    char num[24];
    auto res = std::to_chars(num, num + sizeof num, more);
    out.append(" and ").append(num, res.ptr).append(" more");
  }
}

Panel::Panel() = default;

void Panel::Open() {
  open_ = true;
  // Forces the next Update to list even if the log's version is unchanged.
  listed_ = false;
  view_.Follow = true;
}

void Panel::Close() {
  open_ = false;
  fresh_.clear();
}

bool Panel::Update(observe::Log& log, std::chrono::steady_clock::time_point steady, observe::Time now,
                   timeaxis::Location zone) {
  if (!open_) return false;
  if (listed_ && log.Version() == version_ && steady - at_ < kRelist) return false;
  std::vector<observe::Group> groups = log.Groups();
  // Has to come before SeeAll, after which the log no longer tells new groups from old.
  for (const observe::Group& g : groups)
    if (!g.Seen) fresh_.insert(g.ID);
  log.SeeAll();
  listed_ = true;
  // Read after SeeAll, so that a version raised by the marking itself does not cause another
  // listing.
  version_ = log.Version();
  at_ = steady;
  list(groups, now, zone);
  return true;
}

void Panel::list(const std::vector<observe::Group>& groups, observe::Time now, timeaxis::Location zone) {
  view_.Rows.clear();
  ids_.clear();
  refs_.clear();
  view_.New = 0;
  // Two passes, each from the back of the log's list: fresh groups first, then the rest.
  for (bool first : {true, false}) {
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      const observe::Group& g = *it;
      if (fresh_.contains(g.ID) != first) continue;
      ui::ObservationRow& row = view_.Rows.emplace_back();
      g.AppendText(row.Text);
      appendWhen(row.When, g.Last, now, zone);
      appendNames(row.Names, g);
      row.Level = g.Worst;
      row.Seen = !first;
      ids_.push_back(g.ID);
      refs_.push_back(g.Refs);
      if (first) view_.New++;
    }
  }
  // Forgets groups that have left the log, so fresh_ cannot keep growing.
  std::erase_if(fresh_, [&](uint64_t id) { return std::find(ids_.begin(), ids_.end(), id) == ids_.end(); });
  auto at = std::find(ids_.begin(), ids_.end(), cursor_);
  if (at != ids_.end()) {
    view_.Cursor = static_cast<int>(at - ids_.begin());
  } else if (!ids_.empty()) {
    view_.Cursor = 0;
    cursor_ = ids_[0];
  } else {
    view_.Cursor = -1;
  }
}

// row must be a valid index into ids_; callers check or clamp it first.
void Panel::moveTo(int row) {
  view_.Cursor = row;
  cursor_ = ids_[static_cast<size_t>(row)];
  view_.Follow = true;
}

std::pair<std::vector<model::EntityRef>, bool> Panel::Key(input::Key key) {
  const int n = static_cast<int>(ids_.size());
  switch (key) {
    case input::KeyUp:
      if (n > 0) moveTo(std::max(0, view_.Cursor - 1));
      return {{}, true};
    case input::KeyDown:
      if (n > 0) moveTo(std::clamp(view_.Cursor + 1, 0, n - 1));
      return {{}, true};
    case input::KeyEnter:
      // Enter without a row is still taken, with no entities.
      if (view_.Cursor < 0 || view_.Cursor >= n) return {{}, true};
      moveTo(view_.Cursor);
      return {refs_[static_cast<size_t>(view_.Cursor)], true};
    default:
      return {{}, false};
  }
}

std::pair<std::vector<model::EntityRef>, bool> Panel::Follow(int row) {
  if (row < 0 || row >= static_cast<int>(ids_.size())) return {{}, false};
  moveTo(row);
  return {refs_[static_cast<size_t>(row)], true};
}

void Panel::Scroll(float amount) { view_.First -= static_cast<int>(amount); }

}  // namespace vantrel::observations
