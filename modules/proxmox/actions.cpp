// Power actions on guests: the request on the guest's node, then the
// cluster's task followed until it ends, the bound passes or ctx ends.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/utf8.h"
#include "modules/proxmox/module.h"

namespace vantrel::proxmox {

using json = nlohmann::json;

namespace {

// The id is both the action's ID and the last segment of the POST path in Do, so changing one
// changes the request sent to the cluster. The past form opens the success message, as in "started
// ct101 on pve2".
struct actionDef {
  const char* id;
  const char* title;
  const char* changes;
  const char* past;
};

constexpr actionDef kActions[] = {
    {"start", "Start", "Starts the guest", "started"},
    {"shutdown", "Shut down", "Asks the guest's system to shut down, as its power button does", "shut down"},
    {"reboot", "Reboot", "Asks the guest's system to restart", "rebooted"},
};

// Rewords only a 403, whose general text from the client speaks of failed authentication, while
// here the likely cause is a missing privilege. This works because the client keeps the typed
// status error as a cause beneath its own text; other errors pass unchanged.
base::Error refusal(const base::Error& err, std::string_view id) {
  if (const statusError* s = base::As<statusError>(err); s != nullptr && s->status == 403) {
    return base::Wrap(base::Sprintf("%s: HTTP 403; the token needs the VM.PowerMgmt privilege on the guest", id), err);
  }
  return err;
}

}  // namespace

// Makes text from the cluster fit for one line of a message: "disk failed\nbadly" becomes "disk
// failed badly". Invalid UTF-8 is repaired first, so the loop can rely on whole sequences when it
// looks at the byte after 0xc2.
std::string printable(std::string_view s) {
  std::string valid = base::ToValidUTF8(s);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size(); i++) {
    unsigned char c = valid[i];
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xc2 && i + 1 < valid.size() && (unsigned char)valid[i + 1] >= 0x80 &&
               (unsigned char)valid[i + 1] <= 0x9f) {
      out += ' ';  // U+0080 to U+009F
      // Skips the second byte of the pair; copied alone, it would leave invalid UTF-8 in the
      // result.
      i++;
    } else {
      out += char(c);
    }
  }
  return base::CutBytes(out, 200);
}

std::vector<module::Action> Module::Actions() {
  std::vector<module::Action> out;
  for (const actionDef& a : kActions) {
    module::Action x;
    x.ID = a.id;
    x.Title = a.title;
    x.Changes = a.changes;
    x.Kinds = {model::Kind("proxmox/vm"), model::Kind("container")};
    out.push_back(std::move(x));
  }
  return out;
}

// Looks the guest up in the last reading and gathers all that Do needs while mu_ is held. The lock
// ends with this method, so the requests that follow run without it.
base::Result<Module::guestInfo> Module::guest(const model::EntityRef& ref) {
  std::lock_guard g(mu_);
  if (!client_) return base::Fail(errNotConfigured);
  model::Kind kind = ref.Kind();
  if (kind != "proxmox/vm" && kind != "container") return base::Fail(base::Errorf("the action does not apply to %s", ref.str()));
  const model::Entity* e = nullptr;
  const std::string* node = nullptr;
  // The entity and its node are set together or not at all, so the check of e below covers node
  // too. A guest without a known node is refused like an unknown one.
  if (last_) {
    auto it = last_->ents.find(ref);
    auto pl = last_->placed.find(ref);
    if (it != last_->ents.end() && pl != last_->placed.end()) {
      e = &it->second;
      node = &pl->second;
    }
  }
  if (e == nullptr) return base::Fail(base::Errorf("%s is not among the guests last read", ref.str()));
  auto vmid = e->Attrs.find("vmid");
  auto seg = segment(*node);
  if (vmid == e->Attrs.end() || !seg) return base::Fail(base::Errorf("%s is not among the guests last read", ref.str()));
  std::string type = kind == "container" ? "lxc" : "qemu";
  guestInfo out;
  out.name = e->Name;
  out.node = *node;
  // The vmid attribute is a plain number, so it is made an integer for the path. Container 101 on
  // pve2 gives "nodes/pve2/lxc/101".
  out.path = "nodes/" + *seg + "/" + type + "/" + base::Sprintf("%d", int64_t(vmid->second.Num()));
  out.c = client_;
  return out;
}

// Polls the task's status on the guest's node until it reads "stopped", and returns an empty error
// only when the exit status is "OK".
base::Error Module::await(const base::Context& ctx, const client& c, const std::string& node, const std::string& task) {
  const base::Error timedOut =
      base::Errorf("the task did not finish within %v; it may still finish on the cluster", taskTimeout);
  // The bound lives in a child context, so that ended can tell it from the caller's own end.
  auto [wait, cancel] = base::WithTimeout(ctx, std::chrono::nanoseconds(taskTimeout.Nanoseconds()));
  auto nodeSeg = segment(node);
  auto taskSeg = segment(task);
  if (!nodeSeg || !taskSeg) return base::New("the cluster gave no task to follow");
  std::string path = "nodes/" + *nodeSeg + "/tasks/" + *taskSeg + "/status";
  // The caller's cancellation or deadline is reported as it is. The timeout text appears only when
  // the inner bound passed while ctx was still live.
  auto ended = [&]() -> base::Error {
    base::Error e = wait.Err();
    if (base::Is(e, base::ErrDeadlineExceeded) && !ctx.Err()) return timedOut;
    return ctx.Err() ? ctx.Err() : e;
  };
  for (;;) {
    // Declared inside the loop so that nothing carries over from the previous poll. An answer
    // without a status leaves the text empty, which counts as still running.
    std::string status, exit;
    base::Error err = c.call(wait, "GET", path, nullptr,
                             [&](const json& d) {
                               if (!d.is_object()) return false;
                               if (auto s = d.find("status"); s != d.end() && s->is_string()) status = *s;
                               if (auto x = d.find("exitstatus"); x != d.end() && x->is_string()) exit = *x;
                               return true;
                             },
                             "the task");
    // Must come before the check of err: a request cut off by the bound fails too, and would
    // otherwise be reported as a failed request instead of a timeout.
    if (wait.Err()) return ended();
    if (err) return err;
    if (status == "stopped") {
      if (exit == "OK") return {};
      return base::New("the task failed: " + c.scrub(printable(exit)));
    }
    if (clock_->Sleep(wait, std::chrono::nanoseconds(taskPoll.Nanoseconds()))) return ended();
  }
}

// Action, parameters and guest are checked before the POST, so a refusal at those steps sends
// nothing to the cluster.
base::Result<module::ActionResult> Module::Do(const base::Context& ctx, const module::ActionRequest& req) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  const actionDef* def = nullptr;
  for (const actionDef& a : kActions) {
    if (req.Action == a.id) def = &a;
  }
  if (def == nullptr) return base::Fail(base::Errorf("no action %q", req.Action));
  module::Action act;
  for (module::Action& a : Actions()) {
    if (a.ID == req.Action) act = std::move(a);
  }
  if (auto checked = act.Check(req.Params); !checked) return base::Fail(checked.error());
  auto g = guest(req.Entity);
  if (!g) return base::Fail(g.error());
  std::string task;
  bool gotTask = false;
  base::Error err = g->c->call(ctx, "POST", g->path + "/status/" + def->id, nullptr,
                               [&](const json& d) {
                                 if (d.is_string()) {
                                   task = d.get<std::string>();
                                   gotTask = true;
                                 }
                                 // Accepts data of the wrong type as well, so that such an answer
                                 // ends in the "no task to follow" error below and not in the
                                 // client's general one for unreadable answers.
                                 return true;
                               },
                               def->id);
  if (err) return base::Fail(refusal(err, def->id));
  // The ID becomes a path segment in await, so one holding a slash, "?" or "#" is refused, as is
  // one over 256 bytes. The POST has already succeeded here, so this error does not mean that the
  // guest was left alone.
  if (!gotTask || task.empty() || task.size() > 256 || task.find_first_of("/?#") != std::string::npos) {
    return base::Fail(base::Errorf("%s: the cluster gave no task to follow", def->id));
  }
  if (base::Error werr = await(ctx, *g->c, g->node, task)) return base::Fail(base::Errorf("%s: %w", def->id, werr));
  return module::ActionResult{std::string(def->past) + " " + g->name + " on " + g->node};
}

}  // namespace vantrel::proxmox
