// The dispatch of one request and the operations, on the main thread; the
// slow parts are handed back to the connection's task as a later.
#include <algorithm>

#include "base/format.h"
#include "base/jsontext.h"
#include "internal/control/ops/ops.h"
#include "internal/kernel/log.h"
#include "internal/nl/assist/assist.h"
#include "internal/nl/session.h"

namespace vantrel::ops {

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims a view first and copies once at the end; text that is all whitespace gives an empty
// string.
std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Wraps an answer that is complete already: the later is left empty, so nothing remains for the
// connection's task to run.
controlReply now(control::Response r) { return {std::move(r), {}}; }
controlReply failing(const base::Error& err) { return now(control::ErrorResponse(err.Text())); }

// A command the socket may not list or run.
bool closed(const command::Command& c) { return c.Control != command::Control::Open; }

// Missing args give an empty set. One value that is not a string, as in {"n":1}, fails the whole
// conversion.
base::Result<command::Args> argsOf(const control::Request& r) {
  auto m = r.StringArgs();
  if (!m) return base::Fail(m.error());
  command::Args out;
  for (auto& [k, v] : *m) out.Set(k, v);
  return out;
}

controlReply controlWindows(App& a) {
  std::string out = "[";
  std::vector<Window> ws = a.windows();
  for (size_t i = 0; i < ws.size(); i++) {
    const Window& w = ws[i];
    if (i) out += ',';
    // Windows are numbered from 1 in the order of a.windows(), the same numbers serveControl
    // accepts in r.Window; 0 is kept for a request that names no window.
    base::AppendF(out, "{\"window\":%d,\"lens\":", static_cast<int64_t>(i + 1));
    base::AppendJSONString(out, w.Lens);
    // focus, follows and in_use are written only when set, so a reader must take a missing key as
    // empty, 0 or false.
    if (!w.Focus.empty()) {
      out += ",\"focus\":";
      base::AppendJSONString(out, w.Focus);
    }
    if (w.Follows != 0) base::AppendF(out, ",\"follows\":%d", w.Follows);
    if (w.InUse) out += ",\"in_use\":true";
    out += '}';
  }
  out += ']';
  return now(controlAnswer(std::move(out), {}));
}

controlReply controlCommands(App& a) {
  std::string out = "[";
  bool first = true;
  for (const command::Command& c : a.commands().All()) {
    // Must use the same test as controlRun, or the list would offer commands that are then
    // refused. Because entries are skipped, the comma depends on first and not on a position.
    if (closed(c)) continue;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    base::AppendJSONString(out, c.ID);
    out += ",\"name\":";
    base::AppendJSONString(out, c.Name);
    out += ",\"schema\":";
    // The schema goes in unquoted, so it has to be JSON itself; EncodeResponse turns the whole
    // answer into an error if the finished text does not parse.
    out += nl::Schema(c.Params);
    out += '}';
  }
  out += ']';
  return now(controlAnswer(std::move(out), {}));
}

// Only puts an action before the owner; nothing is run here. The step is recorded after proposeAs
// has succeeded, so a refused proposal leaves no label.
controlReply controlPropose(controlling& c, App& a, const command::Args& args) {
  if (a.actionPanelOpen()) return failing(base::New("the owner is using the action panel; try again later"));
  auto what = a.proposeAs(args, "control");
  if (!what) return failing(what.error());
  controlStep(c, a, "run", "action.run", "proposed " + *what);
  return now(control::TextResponse("proposed " + *what + "; it runs only if the owner presses Y in the confirm panel"));
}

controlReply controlRun(controlling& c, App& a, const control::Request& r) {
  const command::Registry& reg = a.commands();
  // Refuses only a command that exists and is closed; an id that Lookup does not find passes this
  // test and goes on to reg.Check.
  if (const command::Command* cmd = reg.Lookup(r.Command); cmd && closed(*cmd))
    return failing(base::Errorf("%s is not open to control", r.Command));
  auto args = argsOf(r);
  if (!args) return failing(args.error());
  if (base::Error err = reg.Check(r.Command, *args)) return failing(err);
  // Branches off after the closed, argument and registry checks, so a proposal passes the same
  // ones as any other command, and action.run never reaches runTool from here.
  if (r.Command == "action.run") return controlPropose(c, a, *args);
  auto got = a.runTool(r.Command, *args);
  // Recorded before the result is looked at, so that a failed run is narrated too, with "
  // (failed)" after its label.
  controlStep(c, a, "run", r.Command, commandLabel(a, r.Command, *args, !got));
  if (!got) return failing(got.error());
  return now(control::TextResponse(*got));
}

// The assistant's tools for the window in use, without the one through
// which the model proposes actions: control proposes through action.run.
base::Result<nl::Toolbox> controlToolbox(App& a) {
  auto tools = a.tools();
  if (!tools) return base::Fail(tools.error());
  // controlTools and controlTool both build their box through this function, so the erased tool is
  // missing from the listing and from the calls alike.
  std::erase_if(*tools, [](const nl::Tool& t) { return t.Name == "propose_action"; });
  return nl::NewToolbox(std::move(*tools));
}

controlReply controlTools(App& a) {
  auto box = controlToolbox(a);
  if (!box) return failing(box.error());
  std::string out = "[";
  bool first = true;
  for (const nl::ToolSpec& s : box->Specs()) {
    const nl::Tool* t = box->Tool(s.Name);
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    base::AppendJSONString(out, s.Name);
    out += ",\"description\":";
    base::AppendJSONString(out, s.Description);
    out += ",\"schema\":";
    out += s.Schema;
    out += t && t->Frame ? ",\"moves_view\":true}" : ",\"moves_view\":false}";
  }
  out += ']';
  return now(controlAnswer(std::move(out), {}));
}

control::Response toolAnswer(const nl::ToolResult& res) {
  return res.IsError ? control::ErrorResponse(res.Text) : control::TextResponse(res.Text);
}

// Takes one of two routes. A tool with Frame set runs here on the main thread and its label can
// tell of failure; any other is narrated first and handed back as a later, so its label cannot
// show how it ended.
controlReply controlTool(controlling& c, App& a, const base::Context& ctx, const control::Request& r) {
  auto box = controlToolbox(a);
  if (!box) return failing(box.error());
  nl::ToolCall call{"control", r.Tool, r.Args};
  if (base::Error err = box->Check(call)) return failing(err);
  auto args = argsOf(r);
  // The label alone needs text arguments. If args holds a number, say, the label is made from an
  // empty set, while the call still carries r.Args as sent.
  std::string label = a.stepAction(r.Tool, args ? *args : command::Args());
  const nl::Tool* t = box->Tool(r.Tool);
  if (t && t->Frame) {
    nl::ToolResult res = box->Call(ctx, call);
    controlStep(c, a, "tool", r.Tool, res.IsError ? label + " (failed)" : label);
    return now(toolAnswer(res));
  }
  controlStep(c, a, "tool", r.Tool, std::move(label));
  // The later runs after this function has returned, so it owns the box and the call instead of
  // referring to locals. It uses the context it is given, not ctx.
  return {{}, [box = std::move(*box), call = std::move(call)](const base::Context& x) {
            return toolAnswer(box.Call(x, call));
          }};
}

// Starts the question here and leaves the waiting to the later, so the main thread is not held
// while the model answers. It logs the op but not the question.
controlReply controlAsk(controlling& c, App& a, const control::Request& r) {
  c.log.Info("control", {{"op", std::string_view("ask")}});
  if (a.answering())
    return failing(base::New("the app's model is answering another question; try again when it is done"));
  auto args = r.StringArgs();
  if (!args) return failing(args.error());
  auto run = a.ask(trimmed((*args)["question"]));
  if (!run) return failing(run.error());
  return {{}, [run = std::move(*run)](const base::Context& x) {
            // The run is cancelled only if the wait was cut short and it is still going; one that
            // finished meanwhile has its answer or error returned as usual.
            if (run->Ended().Wait(x) && !run->Done()) {
              run->Cancel();
              return control::ErrorResponse("the question was cancelled");
            }
            if (base::Error err = run->Err()) return control::ErrorResponse(assist::failure(err));
            return control::TextResponse(run->Text());
          }};
}

controlReply serveHere(controlling& c, App& a, const base::Context& ctx, const control::Request& r) {
  if (r.Op == "commands") return controlCommands(a);
  if (r.Op == "run") return controlRun(c, a, r);
  if (r.Op == "tool") return controlTool(c, a, ctx, r);
  if (r.Op == "tools") return controlTools(a);
  // A view fills the third part of the reply, leaving both the response and the later empty.
  if (r.Op == "view") return {{}, {}, a.view(kViewBudget)};
  if (r.Op == "ask") return controlAsk(c, a, r);
  return failing(base::Errorf("unknown op %q", r.Op));
}

}  // namespace

// An error wins and the json is dropped. Otherwise the json is stored as it is, without quoting,
// so it must be a whole JSON value.
control::Response controlAnswer(std::string json, const base::Error& err) {
  if (err) return control::ErrorResponse(err.Text());
  control::Response out;
  out.ok = true;
  out.Result = std::move(json);
  return out;
}

// Tries three sources in turn: the label of the first view tool tied to the command, the command's
// name, then the bare id. A name "Open File" becomes "open File", and "open File (failed)" after a
// failure.
std::string commandLabel(App& a, std::string_view id, const command::Args& args, bool failed) {
  std::string label;
  for (const nl::AllowRow& row : assist::viewTools()) {
    if (row.Command == id) {
      label = a.stepAction(row.Tool, args);
      break;
    }
  }
  if (label.empty()) {
    const command::Command* cmd = a.commands().Lookup(id);
    if (cmd && !cmd->Name.empty()) {
      label = cmd->Name;
      if (label[0] >= 'A' && label[0] <= 'Z') label[0] = static_cast<char>(label[0] - 'A' + 'a');
    } else {
      label = std::string(id);
    }
  }
  if (failed) label += " (failed)";
  return label;
}

// Logs every step, but narrates none while the app's model is answering. The first narrated step
// puts up the heading and clears old labels; those after it add to the same list for as long as
// c.narrating holds.
void controlStep(controlling& c, App& a, std::string_view op, std::string_view name, std::string label) {
  c.log.Info("control", {{"op", op}, {"name", name}});
  if (a.answering()) return;
  if (!c.narrating) {
    a.narrate(kHeading);
    c.labels.clear();
    c.narrating = true;
  }
  a.narrateHere();
  c.labels.push_back(std::move(label));
  // Drops the oldest labels: with a limit of 3, a fourth label pushes out the first.
  if (c.labels.size() > kMaxLabels) c.labels.erase(c.labels.begin(), c.labels.end() - kMaxLabels);
  a.narrationSteps(c.labels);
}

controlReply serveControl(controlling& c, App& a, const base::Context& ctx, const control::Request& r) {
  // Comes before the window checks, so the list can be had even when the request names a window
  // that is not open.
  if (r.Op == "windows") return controlWindows(a);
  if (r.Window == 0) return serveHere(c, a, ctx, r);
  auto open = static_cast<int64_t>(a.windows().size());
  // Only the upper bound is tested here; Request::check has refused negative numbers before the
  // handler is called. With one window open, asking for 4 gives "no window 4: 1 window open".
  if (r.Window > open)
    return failing(base::Errorf("no window %d: %d %s open", r.Window, open, open == 1 ? "window" : "windows"));
  controlReply out;
  // The callback fills a local by reference, so it must have run by the time within returns. A
  // later in the reply is not run inside within.
  a.within(r.Window, [&] { out = serveHere(c, a, ctx, r); });
  return out;
}

}  // namespace vantrel::ops
