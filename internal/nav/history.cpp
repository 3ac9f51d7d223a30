/*
 * Compares views and moves them between two stacks whose newest entry is last. A visit pushes the
 * place being left and drops the forward stack. Back and Forward pop from one stack and put the
 * place being left on the other.
 */
#include "internal/nav/history.h"

#include <algorithm>

namespace vantrel::nav {

bool Place::Same(const Place& o) const {
  if (Window.Live != o.Window.Live || !(Window.Span == o.Window.Span)) return false;
  if (!Window.Live && Window.End != o.Window.End) return false;
  return Lens == o.Lens && Camera == o.Camera && Focus == o.Focus && Filter == o.Filter && Apart == o.Apart &&
         Root == o.Root && RootKind == o.RootKind && Flow == o.Flow && Other == o.Other && Ago == o.Ago &&
         Swapped == o.Swapped && Anchors == o.Anchors;
}

void History::Push(const Place& p) {
  // Only a push can add to the total, since move trades one entry for another, so the limit is
  // enforced just here.
  if (back_.size() >= kMax) back_.erase(back_.begin());
  back_.push_back(p);
  ahead_.clear();
}

namespace {

std::pair<Place, bool> move(std::vector<Place>& from, std::vector<Place>& to, const Place& leaving) {
  if (from.empty()) return {Place{}, false};
  Place p = std::move(from.back());
  from.pop_back();
  to.push_back(leaving);
  return {std::move(p), true};
}

}  // namespace

std::pair<Place, bool> History::Back(const Place& leaving) { return move(back_, ahead_, leaving); }

std::pair<Place, bool> History::Forward(const Place& leaving) { return move(ahead_, back_, leaving); }

std::vector<Place>& History::Recent(std::vector<Place>& out) const {
  out.clear();
  // Walking from the newest means the first copy met is the one kept.
  for (auto it = back_.rbegin(); it != back_.rend(); ++it)
    if (std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  return out;
}

}  // namespace vantrel::nav
