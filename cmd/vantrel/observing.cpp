/*
 * Feeds the world's snapshots to a what-changed log and carries the log's news to the status
 * strip. The log is handed this object as its viewer, so what InView answers rests on the pane
 * that is current at that moment. seeShown has the log mark what is in view, news copies its text
 * into the strip with a fade, and a click there opens the panel, whose Enter key turns a row into
 * the application's selection.
 */
#include "cmd/vantrel/observing.h"

#include "base/alloc_hook.h"

#include "cmd/vantrel/app.h"
#include "internal/scene/camera.h"
#include "cmd/vantrel/world.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

bool changesPanel::Update(const observe::Log& log) {
  if (log.Version() == ver_) return false;
  ver_ = log.Version();
  rows = log.Groups();
  std::reverse(rows.begin(), rows.end());
  // The selection keeps its index, not its group, and is pulled back when the list shrinks: with 3
  // rows left a selected 4 becomes 2, and with none it becomes 0.
  if (selected >= static_cast<int>(rows.size())) selected = std::max(0, static_cast<int>(rows.size()) - 1);
  return true;
}

std::pair<bool, std::vector<model::EntityRef>> changesPanel::Key(const input::Event& ev) {
  switch (ev.Key) {
    case input::KeyUp:
      if (selected > 0) selected--;
      return {true, {}};
    case input::KeyDown:
      if (selected + 1 < static_cast<int>(rows.size())) selected++;
      return {true, {}};
    case input::KeyEnter:
      if (selected < static_cast<int>(rows.size())) return {true, rows[selected].Refs};
      return {true, {}};
    default:
      return {false, {}};
  }
}

observing::observing(app& a) : a_(a) { useObservations(true, model::StatusLevel::Warn); }

void observing::useObservations(bool show, model::StatusLevel least) {
  observe::Options o;
  o.Now = [this] { return a_.now(); };
  o.View = this;
  o.Least = least;
  log = std::make_unique<observe::Log>(std::move(o));
  hide = !show;
}

void observing::observe() {
  if (a_.world) log->Feed(a_.world->snap());
}

bool observing::InView(const model::EntityRef& ref) {
  pane& p = a_.current();
  // A front lens that is no Locator cannot place entities, so nothing counts as in view there.
  auto* loc = dynamic_cast<lens::Locator*>(p.stage->Front().Lens.get());
  if (!loc) return false;
  auto at = loc->ScreenOf(ref);
  if (!at) return false;
  draw::Rect c = p.content(a_.th);
  return at->X >= 0 && at->X < p.w && at->Y >= c.Y && at->Y < c.Y + c.H;
}

void observing::seeShown() {
  pane& p = a_.current();
  bool now = p.stage->Settled() && (p.lensName() != "topology" || p.cam->Settled());
  // Marks once per rest: a still view is not marked again until it has moved or the lens or focus
  // has changed. For the topology lens the camera must have come to rest too.
  if (now && !(still && front == p.lensName() && focus == p.focus)) log->SeeInView();
  still = now;
  front = p.lensName();
  focus = p.focus;
}

void observing::news() {
  // The news text changes with the world: shaping it is change work, even
  // when it runs inside a frame.
  base::AllocTag watched(base::AllocPath::Change);
  ui::Status& st = a_.strip;
  st.News.clear();
  auto [text, id, level] = log->News(st.News);
  st.NewsLevel = level;
  if (hide) {
    st.News.clear();
    id = 0;
  }
  pane& p = a_.current();
  // The fade starts only when news appears where none was shown; one group replacing another keeps
  // the old start. Hidden news sets id to 0, so news shown after that fades in afresh.
  if (shown == 0 && id != 0) since = p.drawnAt;
  shown = id;
  if (st.News != shaped) {
    shaped.assign(st.News);
    if (p.chrome) p.chrome->ShapeNews(st);
  }
  st.NewsAlpha = 1;
  if (newsFading(p.drawnAt)) {
    // newsFading has held the elapsed time below Normal, so the quotient stays under 1: 50 ms into
    // a Normal of 200 ms gives 0.25.
    double normal = static_cast<double>(a_.th.Motion.Normal.Nanoseconds());
    st.NewsAlpha = static_cast<float>(std::chrono::duration<double, std::nano>(p.drawnAt - since).count() / normal);
  }
}

bool observing::newsFading(std::chrono::system_clock::time_point t) const {
  if (shown == 0 || cut) return false;
  return t - since < std::chrono::nanoseconds(a_.th.Motion.Normal.Nanoseconds());
}

bool observing::changesKey(const input::Event& ev) {
  if (!list.open || ev.Kind != input::Kind::KeyPress || ev.Mods != 0) return false;
  if (ev.Key == input::KeyEsc) {
    list.Close();
    return true;
  }
  bool enter = ev.Key == input::KeyEnter;
  auto [taken, refs] = list.Key(ev);
  if (enter) showChanged(std::move(refs));
  return taken;
}

bool observing::changesPointer(const input::Event&) {
  // The panel's drawing and hit test come with the side panels; nothing is
  // drawn to be hit until then.
  return false;
}

bool observing::newsClick(const input::Event& ev) {
  pane& p = a_.current();
  if (ev.Kind != input::Kind::PointerDown || ev.Button != 1 || !p.chrome) return false;
  if (!p.chrome->NewsHit(draw::Point{ev.Pos.X, ev.Pos.Y})) return false;
  list.Open();
  return true;
}

void observing::showChanged(std::vector<model::EntityRef> refs) {
  list.Close();
  pane& p = a_.current();
  std::vector<model::EntityRef> kept;
  if (a_.world)
    for (auto& r : refs)
      if (a_.world->snap()->Entity(r)) kept.push_back(std::move(r));
  if (kept.empty()) {
    p.note = "what changed is no longer in the world";
    return;
  }
  a_.selected = std::move(kept);
  a_.hooks->visitSelection();
}

}  // namespace vantrel::app
