// The jobs between the connections' tasks and the main thread, and the
// socket opened when the configuration allows it.
#include <thread>

#include "internal/control/ops/ops.h"
#include "internal/kernel/log.h"

namespace vantrel::ops {

base::Result<std::function<void()>> listenControl(const base::Context& ctx, const std::string& path,
                                                  controlling& c, kernel::Logger& log, const kernel::Config& cfg) {
  if (!cfg.Control.Enabled) return std::function<void()>([] {});
  auto ln = control::Listen(path);
  if (!ln) return base::Fail(ln.error());
  auto server = std::make_shared<control::Server>(
      5 * base::Second, [&c](const base::Context& x, const control::Request& r) { return c.handle(x, r); }, log, control::kSlots);
  std::shared_ptr<control::Listener> l(std::move(*ln));
  auto serving = std::make_shared<std::thread>([server, l, ctx, &log] {
    if (base::Error err = server->Serve(ctx, *l)) log.Warn("control socket", {{"err", err}});
  });
  log.Info("control socket open", {{"path", path}});
  return std::function<void()>([server, serving] {
    server->Close();
    if (serving->joinable()) serving->join();
  });
}

control::Response controlling::handle(const base::Context& ctx, const control::Request& r) {
  auto reply = std::make_shared<base::Chan<controlReply>>(1);
  // The queue makes its slots at its first value: made here, the main
  // thread's reply allocates nothing.
  (void)reply->TrySend({});
  (void)reply->TryRecv();
  if (jobs.Send(ctx, controlJob{ctx, r, reply})) return control::ErrorResponse("the app is closing");
  if (wake) wake();
  auto got = reply->Recv(ctx);
  if (!got) return control::ErrorResponse("the app is closing");
  if (got->later) return got->later(ctx);
  if (got->view) return control::TextResponse(got->view->text());
  return std::move(got->resp);
}

bool pollControl(controlling* c, App& a) {
  if (!c) return false;
  bool any = false;
  while (auto job = c->jobs.TryRecv()) {
    any = true;
    job->reply->TrySend(serveControl(*c, a, job->ctx, job->r));
  }
  return any;
}

}  // namespace vantrel::ops
