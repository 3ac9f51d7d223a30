#pragma once
// The application's action state and what runs on it: the gate every
// proposal passes, offering the actions on the focus, proposals by the
// person and by control, the keys of the actions panel, the answers it
// gives, running a confirmed action on a task of its own (one at a time,
// within kLimit) and taking in its result for the status strip, the texts
// that describe an action, the palette's route for a typed action and the
// action log's view; and the assistant's two action tools, list_actions
// and propose_action, with the model's proposal that waits for the
// person's answer, one per request, lapsing after kLimit.
//
// The application is reached through `side` only: the current window's
// focus, note and world, the module host, the configured instances, the
// narration panel, the assistant's current request and the clocks.
//
// Threads: the main thread only. A run's task touches none of this state:
// it gets the host, the snapshot of the moment of confirmation, the
// request, the proposer and the log, and hands its one result back through
// a queue of one that pollAction looks at without waiting. Of the action
// tools, list_actions runs on the request's task over the lookup alone;
// propose_action waits there and hands propose to the main thread (Await).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/command/command.h"
#include "internal/control/actionlog/actionlog.h"
#include "internal/module/host.h"
#include "internal/nl/toolbox.h"
#include "internal/timeaxis/timeaxis.h"
#include "internal/ui/actions/panel.h"
#include "sdk/model/snapshot.h"

namespace vantrel::nl {
class Run;
}
namespace vantrel::lookup {
struct Lookup;
}

namespace vantrel::acting {

// The limit of a run, and how long a model's proposal waits for an answer.
inline constexpr std::chrono::minutes kLimit{2};

// What the action state needs of the application.
class side {
 public:
  virtual ~side() = default;
  // The current window's focus (empty for none) and its world (null).
  virtual model::EntityRef focus() = 0;
  virtual model::SnapshotPtr snapshot() = 0;
  // The module host; null without a world.
  virtual modhost::Host* host() = 0;
  // The configured instances in configuration order.
  virtual std::vector<modhost::Instance> instances() = 0;
  virtual void note(std::string text) = 0;
  // The narration panel opens in the current window under the heading
  // with the text as a finished answer.
  virtual void narrate(std::string heading, std::string text) = 0;
  virtual timeaxis::Location zone() = 0;
  virtual actions::Panel::Clock::time_point steady() = 0;
  // The assistant's current request, ended or not; null for none.
  virtual std::shared_ptr<const nl::Run> request() = 0;
};

// An answer for a model's waiting tool call: exactly one of text and err.
struct toolAnswer {
  std::string text;
  base::Error err;
};

// A model's pending proposal; the deadline is on side's steady clock.
struct proposal {
  base::Chan<toolAnswer> reply{1};
  actions::Panel::Clock::time_point deadline{};
};

using proposalPtr = std::shared_ptr<proposal>;

struct actionDone {
  module::ActionResult res;
  base::Error err;
  base::Error logErr;
};

struct runningAction {
  module::ActionRequest req;
  std::string what;
  proposalPtr answers;  // the model's proposal this run answers
  std::shared_ptr<base::Chan<actionDone>> done;
  base::CancelFunc cancel;
  std::shared_ptr<std::atomic<bool>> closing;
  std::jthread task;
};

// A palette line routed to a command.
struct routed {
  std::string label;
  std::string id;
  command::Args args;
};

// The entity a ref names in a snapshot, kept with it.
struct target {
  model::SnapshotPtr snap;
  const model::Entity* entity = nullptr;
};

// name=value pairs separated by commas, spaces or both; a repeated name
// keeps its last value.
[[nodiscard]] base::Result<module::Params> actionParams(std::string_view text);
[[nodiscard]] base::Error checkActionParams(std::string_view text);
// "not an action ID, such as restart" unless text is one.
[[nodiscard]] base::Error checkActionID(std::string_view text);
// One action parameter described for the model: its name, type, bounds or
// choices, and its default.
std::string paramDoc(const module::Param& p);
// list_actions: what the lookup's host offers on the entity of args' ref.
[[nodiscard]] base::Result<std::string> listActions(const lookup::Lookup& l, const command::Args& args);

class acting {
 public:
  // log may be null: actions are off.
  acting(side& s, std::shared_ptr<actionlog::Log> log);
  // Waits for a running action within kStop, else cancels it; joins it.
  ~acting();
  acting(const acting&) = delete;
  acting& operator=(const acting&) = delete;

  // ---- the gate, offers and proposals ----
  [[nodiscard]] base::Result<target> actionTarget(const model::EntityRef& ref);
  // action.offer: the list on the focus, or a note.
  void offerActions();
  // The shared proposal path of the person and of control.
  [[nodiscard]] base::Result<module::ActionRequest> proposeAs(const command::Args& args, std::string_view by);
  // action.run: proposeAs as the owner, a failure into the note.
  void runActionCommand(const command::Args& args);
  // The control client's proposal: refused while the panel is open; the
  // answer text on success.
  [[nodiscard]] base::Result<std::string> controlPropose(const command::Args& args);

  // ---- keys, answers and runs ----
  bool actionKey(const input::Event& ev);
  void answered(std::string_view reason, actions::Result r);
  void startAction(proposalPtr p, const actions::Result& r);
  bool pollAction();
  // Shut-down: waits for a running action until within has passed, then
  // cancels it (logged as failed once) and joins its task.
  void stop(std::chrono::nanoseconds within);

  // ---- texts and lists ----
  std::string actionWhat(const module::ActionRequest& req);
  // The palette's route for "<action> <entity words> [name=value…]".
  std::optional<routed> routeAction(std::string_view text,
                                    const std::function<std::optional<std::pair<std::string, std::string>>(
                                        std::string_view)>& clearMatch);
  // Every action ID a configured instance allows, each once, in order.
  void actionIDs(std::vector<std::string>& list);
  std::vector<std::string> allowedIDs(const model::Entity& e);
  // actions.log: the newest 20 in the narration panel.
  void showActions();

  // ---- the model's action tools ----
  // list_actions and propose_action over the lookup; none with the log off
  // or when no configured instance allows an action.
  std::vector<nl::Tool> actionTools(std::shared_ptr<const lookup::Lookup> l);
  // The model's proposal: its reply queue, which holds the refusal at once
  // when proposeOn fails.
  std::shared_ptr<base::Chan<toolAnswer>> propose(const model::EntityRef& ref, const std::string& action,
                                                  const module::Params& params);
  // The checks of a model's proposal and the opening of its confirm step.
  [[nodiscard]] base::Error proposeOn(const model::EntityRef& ref, const std::string& action,
                                      const module::Params& params);
  // Every tick after pollAction: declines a model's proposal that waited
  // past its deadline or whose request ended; true when it did.
  bool lapseProposal();

  bool running() const { return run_ != nullptr; }
  const runningAction* current() const { return run_.get(); }

  actions::Panel panel;
  // The model's proposal that waits for the person's answer.
  proposalPtr proposal;
  // The request that proposed last, kept after its proposal was answered;
  // its identity only.
  std::weak_ptr<const nl::Run> proposedIn;
  std::string line;
  model::StatusLevel level = model::StatusLevel::Unknown;
  // The limit of one run; tests shorten it.
  std::chrono::nanoseconds limit = kLimit;
  static constexpr std::chrono::seconds kStop{5};

 private:
  side& s_;
  std::shared_ptr<actionlog::Log> log_;
  std::unique_ptr<runningAction> run_;
  // This state while it lives, for propose_action's work on the main
  // thread; cleared by the destructor. Read on the main thread only.
  std::shared_ptr<acting*> self_;
};

}  // namespace vantrel::acting
