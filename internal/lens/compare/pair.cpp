// Pairs, rows and the texts of their differences: plain functions of values.
#include <algorithm>
#include <cmath>

#include <date/tz.h>

#include "base/timemath.h"
#include "internal/lens/compare/compare.h"
#include "sdk/units/units.h"

namespace vantrel::compare {

// Entities returns this when both refs have the same face, Windows when both windows have the same
// start and end.
const base::Error ErrSameEntity = base::New("compare: both sides are the same entity over the same window");
const base::Error ErrLengths = base::New("compare: the windows differ in length");

namespace {

int64_t nanos(model::TimePoint t) { return t.time_since_epoch().count(); }
model::TimePoint at(int64_t ns) { return model::TimePoint(std::chrono::nanoseconds(ns)); }

// [end − span, end), end being now for a live window; saturating.
data::TimeWindow bounds(const timewin::Window& w, timewin::Time now) {
  int64_t end = nanos(w.Live ? now : w.End);
  // A live window of 1 h at 12:00 gives 11:00 to 12:00, with 12:00 itself excluded.
  return {at(base::SubSat(end, w.Span.Nanoseconds())), at(end)};
}

model::EntityRef faceOf(const model::Groups& g, const model::EntityRef& ref) { return g.Absent() ? ref : g.Face(ref); }

int64_t length(const data::TimeWindow& w) { return base::SubSat(nanos(w.To), nanos(w.From)); }

// Where the entity stands in the members; members.size() when absent.
size_t rankOf(std::span<const model::EntityRef> members, const model::EntityRef& e) {
  return static_cast<size_t>(std::find(members.begin(), members.end(), e) - members.begin());
}

// The series of the ref's members, one per metric: taken from the member
// first in the group, in the order each metric was first taken.
void pickSeries(const model::EntityRef& ref, std::span<const SeriesPtr> series, const model::Groups& g,
                scratch& s) {
  s.picked.clear();
  s.rank.clear();
  // Without a group the ref is its own only member, with rank 0.
  std::span<const model::EntityRef> members(&ref, 1);
  if (!g.Absent()) {
    const std::vector<model::EntityRef>& m = g.Members(g.FaceOf(ref));
    if (!m.empty()) members = m;
  }
  for (const SeriesPtr& sp : series) {
    if (!sp) continue;
    size_t r = rankOf(members, sp->Ref.Entity);
    // A rank equal to the size means the series belongs to no member of this side, so it is
    // skipped.
    if (r == members.size()) continue;
    size_t k = 0;
    while (k < s.picked.size() && (*s.picked[k])->Ref.Metric != sp->Ref.Metric) k++;
    // The picked entries point into the caller's span, which must outlive their use. With members
    // h1, h2 and series cpu of h2, mem of h1, cpu of h1, the third replaces the first in place,
    // giving cpu of h1, then mem of h1. On equal rank the earlier series stays.
    if (k == s.picked.size()) {
      s.picked.push_back(&sp);
      s.rank.push_back(r);
    } else if (r < s.rank[k]) {
      s.picked[k] = &sp;
      s.rank[k] = r;
    }
  }
}

// Gives both sides one range when their units agree: 10 to 40 and 5 to 30 both become 5 to 40.
// With different units the row stays unshared and its differences are NaN. fmin and fmax pass over
// a NaN on one side.
void share(Row& r) {
  if (r.A.Unit != r.B.Unit) return;
  r.Shared = true;
  double lo = std::fmin(r.A.Lo, r.B.Lo), hi = std::fmax(r.A.Hi, r.B.Hi);
  r.A.Lo = r.B.Lo = lo;
  r.A.Hi = r.B.Hi = hi;
}

// Assigns in place so that the slot keeps whatever storage it has.
Row& slot(std::vector<Row>& dst, size_t n) {
  // Works only when n is at most the current size; Rows meets this by counting up one at a time.
  if (n == dst.size()) dst.emplace_back();
  return dst[n];
}

}  // namespace

base::Result<Pair> Entities(const model::EntityRef& a, const model::EntityRef& b, const timewin::Window& w,
                            timewin::Time now, const model::Groups& groups) {
  model::EntityRef fa = faceOf(groups, a), fb = faceOf(groups, b);
  // Tested on the faces, so two members of one merged group are refused as well.
  if (fa == fb) return base::Fail(ErrSameEntity);
  data::TimeWindow win = bounds(w, now);
  return Pair{{fa, win}, {fb, win}};
}

base::Result<Pair> Before(const model::EntityRef& ref, const timewin::Window& w, const model::Groups& groups,
                          timewin::Time now) {
  data::TimeWindow a = bounds(w, now);
  int64_t from = nanos(a.From);
  // B ends exactly where A starts: 11:00 to 12:00 is compared with 10:00 to 11:00, and no point
  // falls into both.
  data::TimeWindow b{at(base::SubSat(from, length(a))), a.From};
  model::EntityRef f = faceOf(groups, ref);
  return Pair{{f, a}, {f, b}};
}

base::Result<Pair> Windows(const model::EntityRef& ref, const timewin::Window& w, const model::Groups& groups,
                           const timewin::Window& other, timewin::Time now) {
  data::TimeWindow a = bounds(w, now), b = bounds(other, now);
  // Lengths are compared after both windows are resolved against the same now, so a live window
  // can be set against a fixed one.
  if (length(a) != length(b)) return base::Fail(ErrLengths);
  if (a.From == b.From && a.To == b.To) return base::Fail(ErrSameEntity);
  model::EntityRef f = faceOf(groups, ref);
  return Pair{{f, a}, {f, b}};
}

// One pass over the points inside the half-open window, leaving out NaN. Values 2, NaN, 6 give N
// 2, Lo 2, Hi 6, Mean 4 and Latest 6. Latest is the last accepted point in stored order, so it is
// the newest only if the points are ordered by time.
Stats statsOf(const SeriesPtr& series, const data::TimeWindow& w) {
  Stats st;
  st.Series = series;
  if (!series) return st;
  st.Unit = series->Unit.view();
  const int64_t from = nanos(w.From), to = nanos(w.To);
  double sum = 0;
  for (const data::Point& p : series->Points) {
    if (p.T < from || p.T >= to || std::isnan(p.V)) continue;
    // The first accepted value sets both ends, so the fields' initial values never enter the
    // range.
    if (st.N == 0) st.Lo = st.Hi = p.V;
    st.N++;
    st.Latest = p.V;
    st.Lo = std::min(st.Lo, p.V);
    st.Hi = std::max(st.Hi, p.V);
    sum += p.V;
  }
  if (st.N > 0) st.Mean = sum / static_cast<double>(st.N);
  return st;
}

std::vector<Row>& Rows(const Pair& pair, std::span<const SeriesPtr> a, std::span<const SeriesPtr> b,
                       const model::Groups& groups, std::vector<Row>& dst) {
  // For callers with no scratch to reuse; the working lists are built anew on each call.
  scratch s;
  return Rows(pair, a, b, groups, dst, s);
}

std::vector<Row>& Rows(const Pair& pair, std::span<const SeriesPtr> a, std::span<const SeriesPtr> b,
                       const model::Groups& groups, std::vector<Row>& dst, scratch& s) {
  // Counts the slots filled so far. Entries of dst from n on are leftovers of an earlier call
  // until the resize below.
  size_t n = 0;
  pickSeries(pair.A.Ref, a, groups, s);
  for (const SeriesPtr* sp : s.picked) {
    Row& r = slot(dst, n++);
    r = Row{};
    r.A = statsOf(*sp, pair.A.Window);
    r.Metric = (*sp)->Ref.Metric;
    r.Only = Only::A;
  }
  // B's metrics are looked up among A's rows only. Rows added for B need no search, as pickSeries
  // yields each metric once.
  const size_t onA = n;
  pickSeries(pair.B.Ref, b, groups, s);
  for (const SeriesPtr* sp : s.picked) {
    std::string_view metric = (*sp)->Ref.Metric;
    size_t k = 0;
    while (k < onA && dst[k].Metric != metric) k++;
    if (k < onA) {
      Row& r = dst[k];
      r.B = statsOf(*sp, pair.B.Window);
      r.Only = Only::Both;
      share(r);
      continue;
    }
    Row& r = slot(dst, n++);
    r = Row{};
    r.B = statsOf(*sp, pair.B.Window);
    r.Metric = metric;
    r.Only = Only::B;
  }
  dst.resize(n);
  // Each metric has a single row, so these two keys settle the order completely and the result
  // does not depend on the order in which series arrived.
  std::sort(dst.begin(), dst.end(), [](const Row& x, const Row& y) {
    if (x.Only != y.Only) return x.Only < y.Only;
    return x.Metric < y.Metric;
  });
  return dst;
}

// B minus A, so a positive result means B is higher. NaN unless the units agree.
double Row::MeanDiff() const { return Shared ? B.Mean - A.Mean : kNaN; }
double Row::LatestDiff() const { return Shared ? B.Latest - A.Latest : kNaN; }

// Rounds the difference to the coarser of the two values' steps, so that it does not claim more
// precision than they do. With a step of 0.1, 41.96 against 42.00 gives 0.04, which becomes 0. A
// step of zero leaves the difference unrounded, and NaN stays NaN.
double Row::shown(double a, double b) const {
  double d = Shared ? b - a : kNaN;
  double step = std::max(units::Step(A.Unit, a), units::Step(B.Unit, b));
  if (step > 0) d = std::round(d / step) * step;
  return d;
}

// NaN equals nothing, so a row without a shared unit never counts as the same.
bool Row::LatestSame() const { return shown(A.Latest, B.Latest) == 0; }

std::string& appendSigned(std::string& dst, std::string_view unit, double x) {
  // Also catches the negative zero that rounding a small negative difference leaves, so no sign
  // appears. Negative values and NaN go on to units::Append without a plus.
  if (x == 0) return dst.append("0");
  if (x > 0) dst.push_back('+');
  units::Append(dst, unit, x);
  return dst;
}

std::string& Row::AppendMeanDiff(std::string& dst) const { return appendSigned(dst, A.Unit, shown(A.Mean, B.Mean)); }
std::string& Row::AppendLatestDiff(std::string& dst) const {
  return appendSigned(dst, A.Unit, shown(A.Latest, B.Latest));
}

std::string& appendWindow(std::string& dst, model::TimePoint from, model::TimePoint to, timeaxis::Location loc) {
  // The local day number; UTC without a zone.
  auto day = [z = loc.Zone](model::TimePoint t) {
    std::chrono::nanoseconds off{};
    // The offset is looked up for each instant, so a window across a clock change gets the right
    // local day at both ends.
    if (z) off = z->get_info(date::sys_time<std::chrono::nanoseconds>(t.time_since_epoch())).offset;
    return date::floor<date::days>(date::local_time<std::chrono::nanoseconds>(t.time_since_epoch() + off));
  };
  timeaxis::AppendDayClock(dst, from, loc);
  dst.append(" \u2013 ");
  // The day is written again only when the end falls on another local day, as with 23:30 to 00:30.
  if (day(from) == day(to)) return timeaxis::AppendClock(dst, to, loc);
  return timeaxis::AppendDayClock(dst, to, loc);
}

}  // namespace vantrel::compare
