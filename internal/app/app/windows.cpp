// Opening and closing windows: a pane per window, a new one a copy of the
// current place, a closed one's work stopped and what it held handed over.
#include <algorithm>

#include "internal/app/app/app.h"
#include "internal/app/app/narration.h"
#include "internal/nl/assist/assist.h"
#include "internal/scene/camera.h"

namespace vantrel::app {

namespace {

// Shows a place in the current pane with the stage's cross-fade off.
void showStill(app& a, const nav::Place& at) {
  pane& p = a.current();
  p.stage->SetReduceMotion(true);
  a.show(at);
  p.stage->SetReduceMotion(a.reduceMotion);
}

}  // namespace

base::Error app::openView() {
  nav::Place at = here();
  pane* from = pane_;
  auto made = newPane();
  if (!made) return made.error();
  pane* to = *made;
  pane_ = to;
  to->view.World = from->view.World;
  to->view.Placement = from->view.Placement;
  resize(from->w, from->h);
  showStill(*this, at);
  to->cam->JumpTo(at.Camera);
  return base::Error();
}

void app::closeView(pane* p) {
  auto it = std::find_if(panes.begin(), panes.end(), [p](const auto& q) { return q.get() == p; });
  if (it == panes.end()) return;
  if (panes.size() == 1) {
    quit = true;
    return;
  }
  auto at = static_cast<size_t>(it - panes.begin());
  std::unique_ptr<pane> gone = std::move(*it);
  panes.erase(it);
  gone->stop();
  for (auto& q : panes)
    if (q->follows == p) {
      q->follows = nullptr;
      q->note = "the window this one followed closed";
    }
  if (before == p) before = nullptr;
  if (pane_ == p) pane_ = panes[at == 0 ? 0 : at - 1].get();
  handOver(p);
}

void app::handOver(pane* p) {
  if (narrIn == p) narrIn = pane_;
  if (keyboard == p) keyboard = pane_;
  nl->handOver(p);
}

int64_t app::placeOf(const pane* p) const {
  for (size_t i = 0; i < panes.size(); i++)
    if (panes[i].get() == p) return static_cast<int64_t>(i) + 1;
  return 0;
}

std::string app::number(const pane* p) const { return std::to_string(placeOf(p)); }

void app::showLens(std::string_view name) {
  nav::Place at = here();
  at.Lens = name;
  showStill(*this, at);
}

}  // namespace vantrel::app
