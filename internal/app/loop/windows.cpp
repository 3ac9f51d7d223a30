// The OS windows kept in step with the panes, and the keyboard focus moved
// between them.
#include <algorithm>

#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"

namespace vantrel::app {

namespace {
const base::Error errNoOpener = base::New("another window cannot open here");
}  // namespace

void loop::useFocus() {
  if (!focus) return;
  app_->use(focus->pane);
  app_->keyboard = focus->pane;
}

void loop::setFocus(window& w) {
  if (focus != &w) {
    if (focus) {
      app_->before = focus->pane;
      if (app_->hooks->actionsOpen()) focus->pane->poked = true;
    }
    focus = &w;
  }
  app_->keyboard = w.pane;
}

void loop::mirror() {
  if (wins.empty()) return;
  vantrel::app::app& a = *app_;
  for (size_t i = 0; i < a.panes.size();) {
    pane* p = a.panes[i].get();
    bool shown = std::any_of(wins.begin(), wins.end(), [p](const auto& w) { return w->pane == p; });
    // A pane that could not get a window is gone from the list, unless it
    // was the last one.
    if (shown || openFor(p) || a.placeOf(p) != 0) i++;
  }
  for (size_t i = 0; i < wins.size();) {
    window* w = wins[i].get();
    if (a.placeOf(w->pane) != 0) {
      i++;
      continue;
    }
    if (focus == w) focus = nullptr;
    if (win == w->surf.get()) waker->use(nullptr);
    w->surf->Close();
    wins.erase(wins.begin() + static_cast<ptrdiff_t>(i));
  }
  if (wins.empty()) return;
  if (!focus) {
    focus = wins.front().get();
    for (auto& w : wins)
      if (w->pane == &a.current()) focus = w.get();
  }
  if (win != wins.front()->surf.get()) {
    win = wins.front()->surf.get();
    waker->use(win);
  }
  useFocus();
}

bool loop::openFor(pane* p) {
  vantrel::app::app& a = *app_;
  base::Result<std::unique_ptr<surface>> s = base::Fail(errNoOpener);
  if (open && win) s = open(*win, p->w, p->h);
  if (!s) {
    log.Warn("open window", {{"err", s.error()}});
    a.closeView(p);
    a.current().note = "no new window: " + s.error().Text();
    return false;
  }
  auto w = std::make_unique<window>();
  w->surf = std::move(*s);
  w->surf->SetBloom(a.th.Bloom);
  if (a.config.Effects == kernel::Effects::Low) w->surf->SetLowEffects(true);
  w->pane = p;
  wins.push_back(std::move(w));
  setFocus(*wins.back());
  // A second window open: the states --one-window kept back are forgotten.
  held.clear();
  return true;
}

}  // namespace vantrel::app
