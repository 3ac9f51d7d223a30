// The windows remembered at quit (windows.yaml) and reopened at start.
#include <cmath>

#include "internal/app/app/app.h"
#include "internal/app/app/follow.h"
#include "internal/app/loop/loop.h"

namespace vantrel::app {

// Follows counts from 1 in the remembered list, while the result counts only the windows that
// opened. With opened {yes, no, yes} the places are {1, 0, 2}: a third window following 1 gives
// {0, 1}, and one following 2 loses its leader and gives {0, 0}.
std::vector<int64_t> followsOpened(const std::vector<kernel::WindowState>& states, const std::vector<bool>& opened) {
  const size_t n = std::min(states.size(), opened.size());
  std::vector<int64_t> place(n, 0);
  int64_t k = 0;
  for (size_t i = 0; i < n; i++)
    if (opened[i]) place[i] = ++k;
  std::vector<int64_t> out(static_cast<size_t>(k), 0);
  // Takes a place from 1 up; 0 means no leader and must not be looked up here, as at - 1 would
  // leave the vector.
  auto leaderOf = [&out](int64_t at) { return out[static_cast<size_t>(at - 1)]; };
  for (size_t i = 0; i < n; i++) {
    int64_t f = states[i].Follows;
    if (!opened[i] || f < 1 || f > static_cast<int64_t>(n) || !opened[static_cast<size_t>(f - 1)]) continue;
    int64_t leader = place[static_cast<size_t>(f - 1)], me = place[i];
    // Links are entered in list order, so the check sees only those accepted so far; a refused one
    // stays 0.
    if (wouldLoop<int64_t>(leader, me, 0, leaderOf, out.size())) continue;
    out[static_cast<size_t>(me - 1)] = leader;
  }
  return out;
}

// Returns the first failure's text, or an empty string. Later windows are still tried after one
// fails.
std::string loop::restore(const std::vector<kernel::WindowState>& remembered, bool oneWindow) {
  vantrel::app::app& a = *app_;
  if (remembered.empty() || a.panes.size() != 1) return "";
  a.showLens(remembered.front().Lens);
  if (oneWindow) {
    // The windows not opened are kept, so that windowStates can write them back at quit.
    held.assign(remembered.begin() + 1, remembered.end());
    return "";
  }
  std::string failed;
  std::vector<bool> opened(remembered.size(), false);
  opened[0] = true;
  for (size_t i = 1; i < remembered.size(); i++) {
    const kernel::WindowState& s = remembered[i];
    if (base::Error err = a.openView()) {
      if (failed.empty()) failed = err.Text();
      continue;
    }
    pane* p = &a.current();
    a.resize(static_cast<float>(s.Width), static_cast<float>(s.Height));
    a.showLens(s.Lens);
    mirror();
    // A pane counts as opened only if it still has a place after mirror(); otherwise the current
    // pane's note gives the reason.
    opened[i] = a.placeOf(p) != 0;
    if (!opened[i] && failed.empty()) failed = a.current().note;
  }
  std::vector<int64_t> follows = followsOpened(remembered, opened);
  for (size_t i = 0; i < follows.size() && i < a.panes.size(); i++)
    if (follows[i] != 0) a.panes[i]->follows = a.panes[static_cast<size_t>(follows[i] - 1)].get();
  if (!wins.empty()) setFocus(*wins.front());
  useFocus();
  return failed;
}

std::vector<kernel::WindowState> loop::windowStates() const {
  const vantrel::app::app& a = *app_;
  std::vector<kernel::WindowState> out;
  for (const auto& p : a.panes) {
    kernel::WindowState s;
    s.Lens = p->lensName();
    s.Width = std::llround(p->w);
    s.Height = std::llround(p->h);
    s.Follows = p->follows ? a.placeOf(p->follows) : 0;
    out.push_back(std::move(s));
  }
  // The held windows are saved only while a single pane is open. It takes place 1 as before, so
  // their Follows numbers still fit.
  if (a.panes.size() == 1) out.insert(out.end(), held.begin(), held.end());
  return out;
}

base::Error loop::saveWindows() {
  // With no path set, nothing is saved and that counts as success.
  if (remember.empty()) return base::Error();
  return kernel::SaveWindows(remember, windowStates());
}

}  // namespace vantrel::app
