// The detail lens in the application: each pane's "detail" entry, its
// clock, zone, motion and actions, and the commands that open and leave it
// (view.open, lens.detail, view.unfocus).
#include <memory>
#include <string>
#include <vector>

#include "cmd/vantrel/app.h"
#include "cmd/vantrel/series_feed.h"
#include "cmd/vantrel/world.h"
#include "internal/lens/detail/detail.h"
#include "internal/text/text.h"
#include "internal/timeaxis/timeaxis.h"

namespace vantrel::app {

// Any source other than a text::System gives null and leaves out untouched. On success out is a
// borrowed pointer, good only while the returned lens lives.
std::shared_ptr<lens::Lens> newDetail(text::Source* txt, detail::Pane*& out) {
  auto* sys = dynamic_cast<text::System*>(txt);
  if (!sys) return nullptr;
  auto d = std::make_shared<detail::Pane>(sys);
  out = d.get();
  return d;
}

// The clock and the action list are callbacks that read the application's state when called, so
// the application must outlive their use. The key text is looked up here and now, so changed key
// bindings need another call, which detailKeys makes for each pane.
void app::detailOf(pane& p) {
  if (!p.detail) return;
  detail::Lens& l = p.detail->Detail();
  l.SetLocation(loc);
  l.SetClock([this] { return model::TimePoint(now().time_since_epoch()); });
  l.SetReduceMotion(reduceMotion);
  l.SetActions(
      [this](const model::Entity& e) {
        std::vector<std::string> ids;
        if (world)
          for (const auto& o : world->host().Offered(e)) ids.push_back(o.Action.ID);
        return ids;
      },
      keys ? keys->Keys({"action.offer"}) : std::string());
}

void app::detailKeys() {
  for (auto& p : panes) detailOf(*p);
}

base::Error app::viewOpen(const command::Args& a) {
  if (const std::string* ref = a.Get("ref"); ref && !ref->empty()) {
    openOn(model::EntityRef(*ref));
    return {};
  }
  return open();
}

base::Error app::open() {
  pane& p = *pane_;
  if (p.lensName() == "detail") return {};
  if (p.focus.empty()) {
    p.note = "Detail shows the focus: click an entity, or find one with ";
    if (keys) p.note += keys->Keys({"palette.open"});
    return {};
  }
  // When drillFocus returns true the command ends here and openOn is not called.
  if (drillFocus()) return {};
  openOn(p.focus);
  return {};
}

// Starts from the current place and changes only what differs. Without a camera from focusPlace it
// keeps the camera's target, not its momentary position, so a flight under way still counts by its
// end. detailFetch comes after visit because it asks the lens which entity it shows.
void app::openOn(const model::EntityRef& ref) {
  place to = here();
  to.lens = "detail";
  to.focus = ref;
  to.camera = ops->focusPlace(*pane_, ref);
  if (!to.camera) to.camera = pane_->cam->Target();
  to.apart = false;
  visit(to);
  detailFetch(*pane_);
}

void app::detailFetch(pane& p) {
  if (!p.detail) return;
  detail::Lens& l = p.detail->Detail();
  // Noted before the feed is checked, so that pollDetail does not fetch again on each pass when
  // there is no feed.
  p.detailFed = l.Ref();
  if (!feed) {
    l.SetSeries(l.Ref(), {});
    return;
  }
  if (!p.detailFeed) p.detailFeed = std::shared_ptr<seriesFeed>(feed->sibling());
  std::vector<model::EntityRef> ents;
  if (l.Members()) ents = *l.Members();
  else ents.push_back(l.Ref());
  p.detailFeed->open(ents);
  // With nothing to query, the lens gets its empty series now instead of waiting for a poll.
  if (p.detailFeed->refs().empty()) l.SetSeries(l.Ref(), {});
}

// Returns true when at least one pane received new series. The feed follows the lens: closed when
// the lens is not open, refetched when its entity changes.
bool app::pollDetail() {
  bool any = false;
  for (auto& pp : panes) {
    pane& p = *pp;
    if (!p.detail) continue;
    detail::Lens& l = p.detail->Detail();
    if (!l.Opened()) {
      if (p.detailFeed && p.detailFeed->on()) p.detailFeed->close();
      // Forgetting the entity makes a later opening on the same one differ from detailFed, and so
      // fetch again.
      p.detailFed = model::EntityRef();
      continue;
    }
    // Shown again from the history, or moved on to its merged group's face.
    if (!(l.Ref() == p.detailFed)) detailFetch(p);
    if (!p.detailFeed) continue;
    data::TimeWindow w = dataWindow();
    int64_t px = l.SparkPixels(p.content(th), th.Spacing, p.scale);
    auto r = p.detailFeed->poll(w.From, w.To, px, win.Live);
    if (!r) continue;
    l.SetSeries(l.Ref(), r->series);
    p.poked = true;
    any = true;
  }
  return any;
}

void app::leaveOverlay() {
  place to = here();
  to.lens = pane_->stage->Back().Name;
  visit(to);
}

// Falls back to the pane's centre unless the front lens can locate the focused entity on screen.
draw::Point app::openFrom(const place& to) const {
  const pane& p = *pane_;
  draw::Point centre{p.w / 2, p.h / 2};
  if (to.lens != "detail" || to.focus.empty()) return centre;
  auto* loc = dynamic_cast<lens::Locator*>(p.stage->Front().Lens.get());
  if (!loc) return centre;
  return loc->ScreenOf(to.focus).value_or(centre);
}

}  // namespace vantrel::app
