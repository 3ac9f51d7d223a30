// The peek card: due 150 ms after the hover last changed, built from the
// window's hover and world, following a flow band's live rate and a map
// group's current members.
#include "internal/app/app/app.h"

namespace vantrel::app {

namespace {
constexpr auto kPeekDelay = std::chrono::nanoseconds(150'000'000);
}

bool app::peeking() {
  const hover& h = pane_->hov;
  return h.any() && clock->Steady() - h.since >= kPeekDelay;
}

bool app::peekDue() { return pane_->hov.any() && !peeking(); }

const ui::Peek* app::peekContent() {
  if (!peeking()) return nullptr;
  pane& p = *pane_;
  hover& h = p.hov;
  const model::SnapshotPtr& w = p.view.World;
  if (h.ev) return p.peek.OfEvent(w, h.ev, th, loc);
  if (h.onFlow) {
    if (auto f = p.stage->Flow(p.ptr.pos); f && f->From == h.flow.From && f->To == h.flow.To) {
      h.flow.Traffic = f->Traffic;
      h.flow.Thin = f->Thin;
    }
    return p.peek.OfFlow(w, h.flow.From, h.flow.To, h.flow.Traffic.Unit, h.flow.Thin, th, h.flow.Traffic.Rate);
  }
  if (h.lead.empty()) return p.peek.Of(w, h.ref, th);
  auto g = p.stage->Group(p.ptr.pos);
  if (!g || g->Refs.empty() || !(g->Refs.front() == h.lead)) return nullptr;
  return p.peek.OfGroup(w, g->Refs, th);
}

}  // namespace vantrel::app
