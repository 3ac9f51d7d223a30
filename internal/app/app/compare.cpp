/*
 * Turns the compare commands into a place and a place into a pair of sides. The selection and
 * before commands both go through compareOn, which tries comparePair first and visits only if that
 * works, so a refusal leaves just a note. The poll rebuilds the pair from the current place on
 * each tick, so a swap has to be recorded in the pane as well as in the lens. Pair, feeds and
 * remembered refs share the side index, 0 for left and 1 for right, and must move together.
 */
#include "internal/app/app/compare.h"

#include <span>
#include <utility>

#include "base/timemath.h"
#include "internal/app/app/app.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/timewin/timewin.h"

namespace vantrel::app {

namespace {

const char kNeedTwo[] = "Compare needs two entities: Shift+click to select them, or focus one and select another";
// Also the error text of comparePair, which compareNote passes through unchanged.
const char kNeedFocus[] = "compare with before needs a focus: click an entity first";

}  // namespace

base::Error compareSelected(app& a) {
  const std::vector<model::EntityRef>& sel = a.selected;
  const model::EntityRef& focus = a.current().focus;
  // Exactly two selected win over the focus, in selection order; three or more get the note.
  if (sel.size() == 2) compareOn(a, sel[0], sel[1], {});
  else if (sel.size() == 1 && !focus.empty() && focus != sel[0]) compareOn(a, focus, sel[0], {});
  else a.current().note = kNeedTwo;
  return {};
}

base::Error compareBefore(app& a, const command::Args& args) {
  model::EntityRef focus = a.current().focus;
  if (focus.empty()) {
    a.current().note = kNeedFocus;
    return {};
  }
  // Left at its default when no ago is given, which comparePair reads as the window just before.
  base::Duration ago;
  if (const std::string* s = args.Get("ago"); s && !s->empty()) {
    auto d = timewin::ParseSpan(*s);
    if (!d) return d.error();
    ago = *d;
  }
  compareOn(a, focus, {}, ago);
  return {};
}

void compareOn(app& a, const model::EntityRef& focus, const model::EntityRef& other, base::Duration ago) {
  nav::Place to = a.here();
  to.Lens = "compare";
  to.Focus = focus;
  to.Other = other;
  to.Ago = ago;
  to.Swapped = false;
  if (auto pair = comparePair(a, to); !pair) {
    a.current().note = compareNote(pair.error());
    return;
  }
  a.visit(to);
}

base::Error compareSwap(app& a) {
  pane& p = a.current();
  if (p.lensName() != "compare") {
    p.note = "swapping sides needs Compare open";
    return {};
  }
  // The flag must turn with the rest, or the next poll would rebuild the pair in the old order.
  p.swapped = !p.swapped;
  if (p.cmp) p.cmp->Swap();
  std::swap(p.cmpFeeds[0], p.cmpFeeds[1]);
  // Refs travel with their feeds, so pollCompare finds each side unchanged and reopens nothing.
  std::swap(p.cmpRefs[0], p.cmpRefs[1]);
  p.poked = true;
  return {};
}

base::Result<compare::Pair> comparePair(app& a, const nav::Place& place) {
  if (place.Focus.empty()) return base::Fail(base::New(kNeedFocus));
  timewin::Time now = a.now();
  const model::Groups& groups = a.current().view.Merge;
  const timewin::Window& w = place.Window;
  base::Result<compare::Pair> pair;
  if (!place.Other.empty()) {
    pair = compare::Entities(place.Focus, place.Other, w, now, groups);
  } else if (place.Ago > base::Duration()) {
    timewin::Time end = w.Live ? now : w.End;
    // Saturates, so a huge ago cannot overflow. A live hour at 12:00 with ago 7d gives a right
    // side ending at 12:00 seven days earlier.
    end = base::AddSat(end, std::chrono::nanoseconds(-place.Ago.Nanoseconds()));
    pair = compare::Windows(place.Focus, w, groups, timewin::Until(end, w.Span, now), now);
  } else {
    pair = compare::Before(place.Focus, w, groups, now);
  }
  // Swapped last, so the choice of case above always starts from Focus.
  if (pair && place.Swapped) std::swap(pair->A, pair->B);
  return pair;
}

std::string compareNote(const base::Error& err) {
  if (base::Is(err, compare::ErrSameEntity)) return "both are the same entity: select two different ones";
  if (base::Is(err, compare::ErrLengths)) return "Compare needs windows of the same length";
  return err.Text();
}

bool pairFor(app& a, pane& p, const nav::Place& place) {
  auto pair = a.within(&p, [&] { return comparePair(a, place); });
  if (!pair) {
    p.note = compareNote(pair.error());
    return false;
  }
  if (p.cmp) p.cmp->SetPair(*pair);
  return true;
}

void followSide(app& a, pane& p, int i, const model::EntityRef& ref) {
  (void)a;
  seriesFeed* f = p.cmpFeeds[i].get();
  if (!f) {
    // Without a feed the side gets an empty series at once, so it counts as arrived instead of
    // waiting forever.
    if (p.cmp) p.cmp->SetSeries(static_cast<compare::Which>(i), {});
    return;
  }
  const model::Groups& g = p.view.Merge;
  const std::vector<model::EntityRef>* members = g.Absent() ? nullptr : &g.Members(g.FaceOf(ref));
  if (members && !members->empty()) f->open(*members);
  else f->open(std::span(&ref, 1));
  // Nothing offered: a feed that follows nothing never delivers.
  if (f->refs().empty() && p.cmp) p.cmp->SetSeries(static_cast<compare::Which>(i), {});
}

bool pollCompare(app& a, pane& p) {
  if (p.lensName() != "compare") {
    for (int i = 0; i < 2; i++) {
      if (p.cmpFeeds[i] && p.cmpFeeds[i]->on()) p.cmpFeeds[i]->close();
      // Forgetting the refs makes the next poll in Compare call followSide, which reopens the
      // closed feeds.
      p.cmpRefs[i] = model::EntityRef();
    }
    return false;
  }
  if (!p.cmp) return false;
  auto pair = a.within(&p, [&] { return comparePair(a, a.here()); });
  if (!pair) return false;
  // Set on every tick because a live window moves with the clock.
  p.cmp->SetPair(*pair);
  int64_t px = p.cmp->SparkPixels(p.content(a.th), a.th, p.scale);
  bool any = false;
  const compare::Side* sides[2] = {&pair->A, &pair->B};
  for (int i = 0; i < 2; i++) {
    if (sides[i]->Ref != p.cmpRefs[i]) {
      p.cmpRefs[i] = sides[i]->Ref;
      followSide(a, p, i, sides[i]->Ref);
    }
    seriesFeed* f = p.cmpFeeds[i].get();
    if (!f) continue;
    if (auto r = f->poll(sides[i]->Window.From, sides[i]->Window.To, px, a.win.Live)) {
      p.cmp->SetSeries(static_cast<compare::Which>(i), r->series);
      any = true;
    }
  }
  return any;
}

}  // namespace vantrel::app
