#include "internal/app/app/controlling.h"

#include <thread>

#include "base/format.h"
#include "base/jsontext.h"
#include "internal/app/app/app.h"
#include "internal/app/commands/commands.h"
#include "internal/kernel/log.h"
#include "internal/nl/toolbox.h"
#include "internal/app/pane/pane.h"
#include "internal/app/app/view_block.h"
#include "internal/control/acting/acting.h"
#include "internal/nl/assist/assist.h"

namespace vantrel::app {

namespace {

constexpr size_t kViewBudget = 8192;

// One row per open window in window-list order: its number, the lens in
// front, its focus and the window it follows when there are, and in_use.
control::Response controlWindows(app& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.panes.size(); i++) {
    const pane& p = *a.panes[i];
    if (i) out += ',';
    base::AppendF(out, "{\"window\":%d,\"lens\":", static_cast<int64_t>(i + 1));
    base::AppendJSONString(out, p.lensName());
    if (!p.focus.str().empty()) {
      out += ",\"focus\":";
      base::AppendJSONString(out, p.focus.str());
    }
    if (int64_t f = p.follows ? a.placeOf(p.follows) : 0) base::AppendF(out, ",\"follows\":%d", f);
    if (&p == &a.current()) out += ",\"in_use\":true";
    out += '}';
  }
  out += ']';
  control::Response r;
  r.ok = true;
  r.Result = std::move(out);
  return r;
}

// Every command of the registry in its order but those closed to control:
// identifier, display name and the schema of its parameters.
control::Response controlCommands(const command::Registry& reg) {
  std::string out = "[";
  bool first = true;
  for (const command::Command& c : reg.All()) {
    if (controlRefusal(reg, c.ID)) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    base::AppendJSONString(out, c.ID);
    out += ",\"name\":";
    base::AppendJSONString(out, c.Name);
    out += ",\"schema\":";
    out += nl::Schema(c.Params);
    out += '}';
  }
  out += ']';
  control::Response r;
  r.ok = true;
  r.Result = std::move(out);
  return r;
}

}  // namespace

control::Response app::controlRun(const control::Request& r) {
  if (base::Error err = controlRefusal(cmds, r.Command)) return control::ErrorResponse(err.Text());
  auto strs = r.StringArgs();
  if (!strs) return control::ErrorResponse(strs.error().Text());
  command::Args args;
  for (auto& [k, v] : *strs) args.Set(k, v);
  if (base::Error err = cmds.check(r.Command, args, true).err) return control::ErrorResponse(err.Text());
  if (r.Command == "action.run") {
    auto said = acts->controlPropose(args);
    if (!said) return control::ErrorResponse(said.error().Text());
    return control::TextResponse(*said);
  }
  auto said = assist::runTool(*nlHost, r.Command, args);
  if (!said) return control::ErrorResponse(said.error().Text());
  return control::TextResponse(*said);
}

base::Result<std::function<void()>> listenControl(const base::Context& ctx, const std::string& path,
                                                 controlling& c, kernel::Logger& log, const kernel::Config& cfg) {
  if (!cfg.Control.Enabled) return std::function<void()>([] {});
  auto ln = control::Listen(path);
  if (!ln) return base::Fail(ln.error());
  auto server = std::make_shared<control::Server>(
      5 * base::Second, [&c](const base::Context& x, const control::Request& r) { return c.handle(x, r); }, log, 16);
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
  if (jobs.Send(ctx, controlJob{ctx, r, reply})) return control::ErrorResponse("the app is closing");
  if (wake) wake();
  auto got = reply->Recv(ctx);
  if (!got) return control::ErrorResponse("the app is closing");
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
  if (r.Op == "windows") return {controlWindows(*this), {}};
  if (r.Window == 0) return serveHere(ctx, r);
  auto open = static_cast<int64_t>(panes.size());
  if (r.Window > open)
    return {control::ErrorResponse(
        base::Sprintf("no window %d: %d %s open", r.Window, open, open == 1 ? "window" : "windows")), {}};
  pane* was = &current();
  pane* in = panes[static_cast<size_t>(r.Window - 1)].get();
  use(in);
  controlReply out = serveHere(ctx, r);
  use(was);
  in->poked = true;
  return out;
}

controlReply app::serveHere(const base::Context&, const control::Request& r) {
  if (r.Op == "view") return {control::TextResponse(scene().Block(kViewBudget)), {}};
  if (r.Op == "commands") return {controlCommands(cmds), {}};
  if (r.Op == "run") return {controlRun(r), {}};
  return {control::ErrorResponse(base::Sprintf("unknown op %q", r.Op)), {}};
}

}  // namespace vantrel::app
