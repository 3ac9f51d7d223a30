/*
 * Carries control requests from the caller's thread to the application and brings the replies
 * back. handle queues a job and blocks on its reply channel; pollControl drains the queue, and
 * serveControl picks the window before serveHere does the work. startControl sets up the queue and
 * its wake function.
 */
#include "cmd/vantrel/controlling.h"

#include "base/format.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/loop.h"
#include "cmd/vantrel/pane.h"
#include "cmd/vantrel/view_block.h"

namespace vantrel::app {

namespace {
constexpr size_t kViewBudget = 8192;
}

control::Response controlling::handle(const base::Context& ctx, const control::Request& r) {
  // Room for one reply lets the serving side leave it without waiting for a reader, and shared
  // ownership keeps the channel alive if handle has already returned.
  auto reply = std::make_shared<base::Chan<controlReply>>(1);
  if (jobs.Send(ctx, controlJob{ctx, r, reply})) return control::ErrorResponse("the app is closing");
  // Woken after the send, so the job is already queued when the loop looks.
  if (wake) wake();
  auto got = reply->Recv(ctx);
  if (!got) return control::ErrorResponse("the app is closing");
  // A deferred reply finishes here, on the caller's side, without holding up pollControl.
  if (got->later) return got->later(ctx);
  return std::move(got->resp);
}

bool app::pollControl() {
  if (!ctl) return false;
  bool any = false;
  while (auto job = ctl->jobs.TryRecv()) {
    any = true;
    // A job whose client has gone is still served; its reply is dropped.
    job->reply->TrySend(serveControl(job->ctx, job->r));
  }
  return any;
}

controlReply app::serveControl(const base::Context& ctx, const control::Request& r) {
  // Window 0 means the current pane; other numbers count from 1, so window 2 is panes[1]. Asking
  // for 3 with two open gives "no window 3: 2 windows open".
  if (r.Window == 0) return serveHere(ctx, r);
  auto open = static_cast<int64_t>(panes.size());
  if (r.Window > open)
    return {control::ErrorResponse(
        base::Sprintf("no window %d: %d %s open", r.Window, open, open == 1 ? "window" : "windows")), {}};
  pane* was = &current();
  pane* in = panes[static_cast<size_t>(r.Window - 1)].get();
  // serveHere works on the current pane, so the target is made current for the call and the former
  // one is put back afterwards.
  use(in);
  controlReply out = serveHere(ctx, r);
  use(was);
  in->poked = true;
  return out;
}

controlReply app::serveHere(const base::Context&, const control::Request& r) {
  if (r.Op == "view") return {control::TextResponse(scene().Block(kViewBudget)), {}};
  return {control::ErrorResponse(base::Sprintf("unknown op %q", r.Op)), {}};
}

std::function<void()> loop::startControl(const base::Context&, const kernel::Config&) {
  std::function<void()> wake;
  if (!wins.empty() || win) wake = [w = waker] { w->poke(); };
  application().ctl = std::make_unique<controlling>(std::move(wake), log);
  return [] {};
}

}  // namespace vantrel::app
