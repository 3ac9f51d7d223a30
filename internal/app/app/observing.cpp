/*
 * Turns world snapshots into a change log and shows the outcome in the status strip and a panel.
 * Each snapshot goes to the log, which asks back through InView whether an entity is on screen.
 * Once the view rests, seeShown has the log mark what is visible, and news copies the log's
 * current news into the strip. Key and pointer handlers return true when they consumed the event,
 * and both routes end in showChanged.
 */
#include "internal/app/app/observing.h"

#include "base/alloc_hook.h"

#include "internal/app/app/app.h"
#include "internal/scene/camera.h"
#include "internal/app/world/world.h"
#include "internal/ui/ui.h"

namespace vantrel::app {

observing::observing(app& a) : a_(a) { useObservations(true, model::StatusLevel::Warn); }

void observing::useObservations(bool show, model::StatusLevel least) {
  observe::Options o;
  // The clock callback and the View pointer both refer to this object, so it must stay at one
  // address while the log lives.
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
  // A front lens that cannot locate entities counts as showing none of them.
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
  // Marks on the first still frame, or when lens or focus changed between still frames; an
  // unchanged still view does not ask the log again.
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
  // The fade starts only when news appears after none; one group replacing another keeps the old
  // start time.
  if (shown == 0 && id != 0) since = p.drawnAt;
  shown = id;
  if (st.News != shaped) {
    shaped.assign(st.News);
    if (p.chrome) p.chrome->ShapeNews(st);
  }
  st.NewsAlpha = 1;
  // With a Normal of 200 ms, a frame 50 ms after since gives 50 / 200 = 0.25; from 200 ms on the
  // alpha stays 1.
  if (newsFading(p.drawnAt)) {
    double normal = static_cast<double>(a_.th.Motion.Normal.Nanoseconds());
    st.NewsAlpha = static_cast<float>(std::chrono::duration<double, std::nano>(p.drawnAt - since).count() / normal);
  }
}

bool observing::newsFading(std::chrono::system_clock::time_point t) const {
  if (shown == 0 || cut) return false;
  return t - since < std::chrono::nanoseconds(a_.th.Motion.Normal.Nanoseconds());
}

void observing::toggle() {
  if (list.IsOpen())
    list.Close();
  else
    list.Open();
}

bool observing::update() { return list.Update(*log, a_.clock->Steady(), a_.now(), a_.loc); }

bool observing::changesKey(const input::Event& ev) {
  if (!list.IsOpen() || ev.Kind != input::Kind::KeyPress || ev.Mods != 0) return false;
  if (ev.Key == input::KeyEsc) {
    list.Close();
    return true;
  }
  // Read before list.Key runs, so Enter is judged by the cursor as it stood when pressed.
  const bool row = list.View().Cursor >= 0;
  auto [refs, taken] = list.Key(ev.Key);
  if (ev.Key == input::KeyEnter && row) showChanged(std::move(refs));
  return taken;
}

bool observing::changesPointer(const input::Event& ev) {
  pane& p = a_.current();
  // A pointer already pressed in the pane keeps its events, even when it crosses the panel.
  if (!list.IsOpen() || !input::IsPointer(ev.Kind) || p.ptr.pressed) return false;
  const draw::Point at{ev.Pos.X, ev.Pos.Y};
  auto [row, on] = list.View().Hit(at);
  if (!on) return false;
  switch (ev.Kind) {
    case input::Kind::PointerMove:
      p.ptr.pos = at;
      p.ptr.in = false;
      a_.updateHover();
      break;
    case input::Kind::PointerDown:
      if (auto [refs, ok] = list.Follow(row); ok && ev.Button == 1) showChanged(std::move(refs));
      break;
    case input::Kind::Wheel:
      list.Scroll(ev.Delta.Y);
      break;
    default:
      break;
  }
  return true;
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
  if (p.lensName() == "detail") {
    a_.openOn(kept.front());
    return;
  }
  // The selection must be set before frameSelection, which frames what is selected.
  a_.selected = std::move(kept);
  nav::Place to = a_.here();
  if (p.lensName() == "topology")
    if (auto cam = a_.frameSelection()) to.Camera = *cam;
  a_.visit(to);
}

void observing::draw(ui::UI& u) {
  if (list.IsOpen()) u.ObservationsPanel(list.View());
}

}  // namespace vantrel::app
