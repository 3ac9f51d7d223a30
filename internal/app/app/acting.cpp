// The application's side of actions: the action state (internal/control/
// acting) over the current window's focus, note and world, the module host
// and the narration panel; the palette glue's action slots; the actions
// panel drawn in the window that has the keyboard.
#include "internal/control/acting/acting.h"

#include "internal/app/app/app.h"
#include "internal/app/app/narration.h"
#include "internal/app/app/palette.h"
#include "internal/app/world/world.h"
#include "internal/nl/assist/assist.h"

namespace vantrel::app {

namespace {

// Keeps nothing but the reference and reads the app afresh on each call, so the answers follow the
// current window when it changes.
class actingSide final : public acting::side {
 public:
  explicit actingSide(app& a) : a_(a) {}
  model::EntityRef focus() override { return a_.current().focus; }
  model::SnapshotPtr snapshot() override { return a_.current().view.World; }
  modhost::Host* host() override { return a_.world ? &a_.world->host() : nullptr; }
  // No world and no list both come out as an empty vector.
  std::vector<modhost::Instance> instances() override {
    if (!a_.world) return {};
    auto list = a_.world->instances();
    return list ? *list : std::vector<modhost::Instance>{};
  }
  void note(std::string text) override { a_.current().note = std::move(text); }
  void narrate(std::string heading, std::string text) override { a_.hooks->narrateText(heading, text); }
  timeaxis::Location zone() override { return a_.loc; }
  actions::Panel::Clock::time_point steady() override { return a_.clock->Steady(); }
  std::shared_ptr<const nl::Run> request() override { return a_.nl ? a_.nl->run : nullptr; }

 private:
  app& a_;
};

}  // namespace

// The old state goes first, while its log and side are still in place. The side is made once and
// reused, but it must exist before the new state, which is built on it. A null log is accepted,
// and the constructor passes one.
void app::useActions(std::shared_ptr<actionlog::Log> log) {
  acts.reset();
  actlog = std::move(log);
  if (!actSide) actSide = std::make_unique<actingSide>(*this);
  acts = std::make_unique<acting::acting>(*actSide, actlog);
}

// True means the op was known and handed on, not that an action ran.
bool app::actionCall(std::string_view op, const command::Args& a) {
  if (!acts) return false;
  if (op == "showActions") {
    acts->showActions();
  } else if (op == "offerActions") {
    acts->offerActions();
  } else if (op == "runActionCommand") {
    acts->runActionCommand(a);
  } else {
    return false;
  }
  return true;
}

void app::drawActions(ui::UI& u) {
  if (!acts || !acts->panel.IsOpen() || (keyboard && pane_ != keyboard)) return;
  actions::Panel& p = acts->panel;
  if (p.Confirming()) {
    // Beside the narration panel drawn in this window, not under it.
    ui::Confirm& c = p.ConfirmView();
    // Right is the narration panel's left edge less a gap: at X 900 with a gap of 12 it is 888. It
    // is 0 when that panel isn't in this window.
    c.Right = narr->here() ? narr->panel.View().layout.panel.X - th.Spacing.M : 0;
    u.ConfirmPanel(c);
    // Read after ConfirmPanel, so the panel learns how this frame's drawing went.
    p.Drawn(p.ConfirmView().whole);
  } else {
    u.ActionsPanel(p.ListView());
  }
}

// Takes moves over the panel so that the world behind gets no hover. Moves during a press are let
// through, so a drag can cross it.
bool app::actionsPointer(const input::Event& ev) {
  pane& p = *pane_;
  if (ev.Kind != input::Kind::PointerMove || p.ptr.pressed || !acts || !acts->panel.IsOpen() ||
      (keyboard && pane_ != keyboard))
    return false;
  actions::Panel& panel = acts->panel;
  const draw::Point at{ev.Pos.X, ev.Pos.Y};
  if (!(panel.Confirming() ? panel.ConfirmView().panel : panel.ListView().panel).Contains(at)) return false;
  p.ptr.pos = at;
  p.ptr.in = false;
  updateHover();
  return true;
}

// ---- the palette glue's action slots ----

bool paletteGlue::actionsOpen() { return a_.acts && a_.acts->panel.Open(); }

// Like the slots around it, answers false while there is no action state.
bool paletteGlue::actionRunning() { return a_.acts && a_.acts->running(); }

void paletteGlue::clearActionLine() {
  if (a_.acts) a_.acts->line.clear();
}

bool paletteGlue::actionKey(const input::Event& ev) { return a_.acts && a_.acts->actionKey(ev); }

bool paletteGlue::pollAction() { return a_.acts && a_.acts->pollAction(); }

bool paletteGlue::lapseProposal() { return a_.acts && a_.acts->lapseProposal(); }

}  // namespace vantrel::app
