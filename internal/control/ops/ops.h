#pragma once
// The application's side of the control socket: the server's handler turns
// each request into a job on a bounded queue, the main loop serves the jobs
// once per tick (pollControl) and answers each on the job's own reply queue.
// The operations give another program what the assistant has: the windows,
// the commands, the tools, the view as text, running commands and tools,
// proposing actions and asking the model. Control's steps are shown in the
// narration panel under "control". The application is reached only through
// App, which the shell implements.
//
// Threads: handle runs on a connection's request task; pollControl,
// serveControl and every operation run on the main thread, which never
// waits on a client. A reply's later part runs on the connection's task and
// uses only what it captured (the toolbox built on the main thread, or the
// assistant's run); so does the view's work, with what the main thread took
// of the window in use.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/command/command.h"
#include "internal/control/control.h"
#include "internal/kernel/config.h"
#include "internal/nl/toolbox.h"

namespace vantrel::nl {
class Run;
}
namespace vantrel::kernel {
class Logger;
}

namespace vantrel::ops {

// The view block's budget.
inline constexpr size_t kViewBudget = 8192;
// How many step labels control's narration keeps.
inline constexpr size_t kMaxLabels = 50;
// The narration panel's heading for control's steps.
inline constexpr std::string_view kHeading = "control";

// One open window as the windows answer lists it.
struct Window {
  std::string Lens;     // the lens in front
  std::string Focus;    // the focus's ref; empty for none
  int64_t Follows = 0;  // the number of the window it follows; 0 for none
  bool InUse = false;
};

// The view block of one view request: its text is written on the
// connection's task from what the main thread took.
class viewWork {
 public:
  virtual ~viewWork() = default;
  // The block; on the connection's task, once.
  virtual std::string text() = 0;
};

// What the operations need of the application, all on the main thread.
class App {
 public:
  virtual ~App() = default;

  // ---- windows ----
  // Every open window in the window list's order.
  virtual std::vector<Window> windows() = 0;
  // Runs fn with window n (from 1) in use; afterwards the window in use
  // before is in use again and window n is drawn on the next pass.
  virtual void within(int64_t n, const std::function<void()>& fn) = 0;

  // ---- commands and the view ----
  virtual const command::Registry& commands() = 0;
  // Runs a checked command as the assistant's view tools do: the answer
  // says where the view is now ("now at: …").
  [[nodiscard]] virtual base::Result<std::string> runTool(std::string_view id, const command::Args& args) = 0;
  // The assistant's step label of a tool called with these arguments.
  virtual std::string stepAction(std::string_view tool, const command::Args& args) = 0;
  // The window in use as the view block within budget bytes: what it is
  // made of is taken now, its text is written by the work later.
  virtual std::shared_ptr<viewWork> view(size_t budget) = 0;
  // The assistant's tools for the window in use, in its order: the view
  // tools, the lookup tools, the action tools.
  [[nodiscard]] virtual base::Result<std::vector<nl::Tool>> tools() = 0;

  // ---- the assistant ----
  // A run of the model has not ended yet.
  virtual bool answering() = 0;
  // Asks the model as the person's own questions are asked (the narration
  // panel opens on the question in the window in use); the run started.
  [[nodiscard]] virtual base::Result<std::shared_ptr<nl::Run>> ask(std::string question) = 0;

  // ---- the narration panel ----
  // Shown afresh under the heading, with no steps.
  virtual void narrate(std::string_view heading) = 0;
  // The panel moves to the window in use; it and the window it left draw.
  virtual void narrateHere() = 0;
  // The panel's steps; true when they changed.
  virtual bool narrationSteps(const std::vector<std::string>& labels) = 0;

  // ---- actions ----
  // The action panel lists offers or asks for a confirmation.
  virtual bool actionPanelOpen() = 0;
  // Proposes the action of args (action, ref, params) as proposer through
  // the confirm panel; the proposal as people read it ("restart on api").
  [[nodiscard]] virtual base::Result<std::string> proposeAs(const command::Args& args, std::string_view proposer) = 0;
};

// What the main thread answers: resp; or when later is set, later run on
// the connection's task with its context; or when view is set, the text of
// the view's work, written on the connection's task.
struct controlReply {
  control::Response resp;
  std::function<control::Response(const base::Context&)> later;
  std::shared_ptr<viewWork> view;
};

struct controlJob {
  base::Context ctx;
  control::Request r;
  std::shared_ptr<base::Chan<controlReply>> reply;  // capacity 1
};

class controlling {
 public:
  static constexpr size_t kJobs = 16;

  // wake, when set, wakes the main loop's wait once a job is queued.
  controlling(std::function<void()> wake, kernel::Logger& log) : wake(std::move(wake)), log(log) {}

  // The server's handler: queues r as a job and waits for the main thread's
  // reply, both bounded by ctx ("the app is closing" when it ends first);
  // a later part of the reply runs here.
  control::Response handle(const base::Context& ctx, const control::Request& r);

  base::Chan<controlJob> jobs{kJobs};
  std::function<void()> wake;
  kernel::Logger& log;
  // The step labels of control's current narration, the last kMaxLabels.
  std::vector<std::string> labels;
  // The narration panel shows control's steps; asking the model clears it.
  bool narrating = false;
};

// Opens the control socket at path served by c's handler, when cfg enables
// control; the stop function closes the server and waits for its task.
// With control off nothing is made and the stop function does nothing.
[[nodiscard]] base::Result<std::function<void()>> listenControl(const base::Context& ctx, const std::string& path,
                                                                controlling& c, kernel::Logger& log,
                                                                const kernel::Config& cfg);

// Serves every queued job without waiting; true when one was served. A job
// whose client has gone is still served; its reply is dropped. Nothing
// when c is null.
bool pollControl(controlling* c, App& a);
// One request: windows, or the operation in the window it names.
controlReply serveControl(controlling& c, App& a, const base::Context& ctx, const control::Request& r);

// With an error, ok false and its text; without, ok true and the JSON value.
control::Response controlAnswer(std::string json, const base::Error& err);
// The label of a control step that ran a command: the assistant's label
// when a view tool runs it, else its display name with a lower-case first
// byte (else the identifier); " (failed)" appended when it failed.
std::string commandLabel(App& a, std::string_view id, const command::Args& args, bool failed);
// Logs the step, then shows it in the narration panel under "control"
// unless the model is answering.
void controlStep(controlling& c, App& a, std::string_view op, std::string_view name, std::string label);

}  // namespace vantrel::ops
