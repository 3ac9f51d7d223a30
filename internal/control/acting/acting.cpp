/*
 * Carries an action from a request to its logged result. proposeAs checks the request against
 * actionTarget and the host's offers, then opens the panel's confirm step; actionKey feeds that
 * step, and answered logs a decline or calls startAction. The run works on its own thread and
 * posts one result, which pollAction must be called to collect; until then run_ makes actionTarget
 * refuse further proposals. routeAction only prepares arguments for action.run, so a typed line
 * needs the same confirmation.
 */
#include "internal/control/acting/acting.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "sdk/manifest/valid_action.h"

namespace vantrel::acting {

namespace {

const base::Error errParams = base::New("parameters read as name=value, such as replicas=3");

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Bytes of multi-byte UTF-8 characters fall outside it, so such names are not split.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words are views into text, which must outlive the returned vector.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) i++;
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) j++;
    // j equals i only after trailing spaces, so no empty word is stored.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The entity's name, else the native part of its ref.
std::string nameOf(const model::Snapshot* snap, const model::EntityRef& ref) {
  // A null snapshot, an entity that has left the world and an empty name all fall through to the
  // ref.
  if (snap) {
    if (const model::Entity* e = snap->Entity(ref); e && !e->Name.empty()) return e->Name;
  }
  return ref.Native();
}

}  // namespace

// The first '=' splits a field, so "a=b=c" gives a the value "b=c". There is no quoting: a value
// cannot hold a comma or a space. One bad field fails the whole text.
base::Result<module::Params> actionParams(std::string_view text) {
  module::Params out;
  size_t i = 0;
  // The pass at i == size, reached with empty text or after a trailing separator, takes an empty
  // field, which substr permits and the next check skips.
  while (i <= text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] != ',' && text[j] != ' ') j++;
    std::string_view field = text.substr(i, j - i);
    if (!field.empty()) {
      size_t eq = field.find('=');
      // For "replicas=" eq is 8 and the size is 9, so eq + 1 == size catches the missing value; eq
      // == 0 catches the missing name.
      if (eq == std::string_view::npos || eq == 0 || eq + 1 == field.size()) return base::Fail(errParams);
      out[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
    }
    i = j + 1;
  }
  return out;
}

base::Error checkActionParams(std::string_view text) {
  auto got = actionParams(text);
  return got ? base::Error() : got.error();
}

base::Error checkActionID(std::string_view text) {
  if (manifest::ValidActionID(text)) return {};
  return base::New("not an action ID, such as restart");
}

acting::acting(side& s, std::shared_ptr<actionlog::Log> log)
    : s_(s), log_(std::move(log)), self_(std::make_shared<acting*>(this)) {}

// The shared pointer is nulled before stop, which may block, so a holder of self_ no longer finds
// this object while it shuts down.
acting::~acting() {
  *self_ = nullptr;
  stop(kStop);
}

// The order of the checks decides which refusal is shown: a running action outranks a waiting
// proposal, and both outrank an empty ref. The missing log comes last.
base::Result<target> acting::actionTarget(const model::EntityRef& ref) {
  if (run_) return base::Fail(base::New(run_->what + " is still running"));
  if (proposal) return base::Fail(base::New("the model's proposal awaits Y or N"));
  if (ref.str().empty()) return base::Fail(base::New("focus an entity to see its actions"));
  // The target keeps the snapshot beside the entity pointer, because the pointer refers into that
  // snapshot.
  target t{s_.snapshot(), nullptr};
  if (t.snap) t.entity = t.snap->Entity(ref);
  if (!t.entity) return base::Fail(base::New("the focus is not in the world"));
  if (!log_) return base::Fail(base::New("actions need the action log, which is off"));
  return t;
}

void acting::offerActions() {
  auto t = actionTarget(s_.focus());
  if (!t) {
    s_.note(t.error().Text());
    return;
  }
  modhost::Host* h = s_.host();
  std::vector<modhost::Offer> offers;
  if (h) offers = h->Offered(*t->entity);
  // A missing host ends here too, as an empty list.
  if (offers.empty()) {
    s_.note("no actions are allowed on " + t->entity->Name + "; its module's actions: in config allows them");
    return;
  }
  panel.Offer(t->entity->Ref, t->entity->Name, std::move(offers));
}

// Fails before the panel opens if the gate, the offer or the parameters do not fit. A missing or
// empty ref means the focus, but a ref that names nothing is refused and does not fall back.
base::Result<module::ActionRequest> acting::proposeAs(const command::Args& args, std::string_view by) {
  const std::string* refArg = args.Get("ref");
  model::EntityRef ref = refArg && !refArg->empty() ? model::EntityRef(*refArg) : s_.focus();
  auto t = actionTarget(ref);
  if (!t) return base::Fail(t.error());
  const std::string* act = args.Get("action");
  std::string id = act ? *act : std::string();
  modhost::Host* h = s_.host();
  std::vector<modhost::Offer> offers;
  if (h) offers = h->Offered(*t->entity);
  auto offer = std::find_if(offers.begin(), offers.end(), [&](const modhost::Offer& o) { return o.Action.ID == id; });
  if (offer == offers.end()) return base::Fail(base::Errorf("%s is not allowed on %s", id, t->entity->Name));
  const std::string* text = args.Get("params");
  auto params = actionParams(text ? *text : std::string_view());
  if (!params) return base::Fail(params.error());
  module::ActionRequest req;
  req.Action = id;
  req.Entity = t->entity->Ref;
  // The returned request holds the parameters as typed; defaults that the panel fills in, such as
  // for=1h, are not in it.
  req.Params = *params;
  if (base::Error err = panel.Propose(t->entity->Ref, t->entity->Name, *params, std::string(by), *offer, s_.steady()))
    return base::Fail(err);
  return req;
}

void acting::runActionCommand(const command::Args& args) {
  auto got = proposeAs(args, "owner");
  if (!got) s_.note(got.error().Text());
}

base::Result<std::string> acting::controlPropose(const command::Args& args) {
  // Checked before proposeAs, which would replace what the owner has open, as the owner's own
  // command may.
  if (panel.Open()) return base::Fail(base::New("the owner is using the action panel; try again later"));
  auto req = proposeAs(args, "control");
  if (!req) return base::Fail(req.error());
  return "proposed " + actionWhat(*req) + "; it runs only if the owner presses Y in the confirm panel";
}

// True means the key is used up and must not reach other handlers.
bool acting::actionKey(const input::Event& ev) {
  if (!panel.Open() || ev.Kind != input::Kind::KeyPress) return false;
  // Shift is let through because a capital Y or N also answers.
  if (ev.Mods & (input::ModCtrl | input::ModAlt | input::ModSuper)) return false;
  // A held key never decides: it is taken and does nothing.
  if (ev.Repeat && panel.mode == actions::Mode::Confirm) return true;
  // The panel needs the time because a y too soon after drawing is taken without confirming.
  auto [res, used] = panel.Key(ev, s_.steady());
  answered("", std::move(res));
  return used;
}

// An empty reason means the owner answered by key; otherwise the reason goes into the model's
// answer in place of that text.
void acting::answered(std::string_view reason, actions::Result r) {
  if (r.Outcome == actions::Outcome::None) return;
  proposalPtr p;
  // The exchange clears the member at once, since actionTarget refuses everything while a proposal
  // is set. For other proposers p stays null and nobody is answered.
  if (r.By == "model") p = std::exchange(proposal, nullptr);
  if (r.Outcome == actions::Outcome::Confirmed) {
    startAction(std::move(p), r);
    return;
  }
  std::string what = actionWhat(r.Req);
  base::Error err = log_ ? log_->Declined(r.Req, r.By) : base::New("the action log is off");
  s_.note(err ? "action log: " + err.Text() : "declined: " + what);
  if (p) {
    std::string why = reason.empty() ? "the owner declined " + what : std::string(reason);
    p->reply.TrySend(toolAnswer{"declined: " + why, {}});
  }
}

void acting::startAction(proposalPtr p, const actions::Result& r) {
  auto run = std::make_unique<runningAction>();
  run->req = r.Req;
  run->what = actionWhat(r.Req);
  run->answers = std::move(p);
  // Room for one result lets the task post it and finish before pollAction looks.
  run->done = std::make_shared<base::Chan<actionDone>>(1);
  run->closing = std::make_shared<std::atomic<bool>>(false);
  line = "Running " + run->what + "…";
  level = model::StatusLevel::Unknown;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  run->cancel = cancel;
  // The task captures copies and not this object. The host is a plain pointer, so it has to
  // outlive the task, which stop ensures by joining; the snapshot is held by its own shared
  // pointer.
  run->task = std::jthread([host = s_.host(), snap = s_.snapshot(), req = r.Req, by = r.By, log = log_,
                            done = run->done, closing = run->closing, ctx = ctx] {
    module::ActionResult res;
    base::Error err;
    if (!host || !snap) {
      err = base::New("the world is gone");
    } else {
      auto got = host->Do(ctx, *snap, req);
      if (got)
        res = std::move(*got);
      else
        err = got.error();
    }
    // Only an error is reworded: an action that still succeeds while closing is logged as a
    // success.
    if (err && closing->load()) err = base::New("the app closed before the action ended");
    // Logged before the result is posted, so the entry exists even when stop drops the result.
    base::Error logErr = log ? log->Done(req, by, res, err) : base::Error();
    done->TrySend(actionDone{std::move(res), std::move(err), std::move(logErr)});
  });
  run_ = std::move(run);
}

bool acting::pollAction() {
  if (!run_) return false;
  auto got = run_->done->TryRecv();
  if (!got) return false;
  // Moving the run out reopens the gate for new proposals.
  std::unique_ptr<runningAction> run = std::move(run_);
  // The work is over by now; cancelling releases the timeout.
  run->cancel();
  if (run->task.joinable()) run->task.join();
  std::string text;
  if (got->err) {
    text = run->what + " failed: " + modhost::Scrub(got->err.Text());
    level = model::StatusLevel::Crit;
  } else {
    text = run->what + ": " + modhost::Scrub(got->res.Message.empty() ? "done" : got->res.Message);
    level = model::StatusLevel::OK;
  }
  // A failed log write is appended to the text but leaves the level alone: the action itself may
  // have succeeded.
  if (got->logErr) text += " · not logged: " + modhost::Scrub(got->logErr.Text());
  line = text;
  if (run->answers) {
    if (got->err)
      run->answers->reply.TrySend(toolAnswer{{}, base::New(text)});
    else
      run->answers->reply.TrySend(toolAnswer{"ok: " + text, {}});
  }
  return true;
}

// A result that arrives in time is taken off the queue but not shown in the strip, since the task
// has already logged it.
void acting::stop(std::chrono::nanoseconds within) {
  if (!run_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), within);
  auto got = run_->done->Recv(ctx);
  cancel();
  if (!got) {
    // Set before the cancel, so a task that fails because of the cancel already sees the flag and
    // logs the closing text.
    run_->closing->store(true);
    run_->cancel();
  }
  // This join has no limit of its own, so a cancelled action has to return once its context ends.
  if (run_->task.joinable()) run_->task.join();
  run_->cancel();
  run_.reset();
}

// Looks the name up in the current world, not the one at proposal time; a run keeps the text it
// got at its start.
std::string acting::actionWhat(const module::ActionRequest& req) {
  model::SnapshotPtr snap = s_.snapshot();
  return actionlog::describe(req.Action, req.Params) + " on " + nameOf(snap.get(), req.Entity);
}

// "scale api replicas=3 for=2h" has four words: last moves from 4 to 2, "api" is matched and the
// rest becomes "replicas=3,for=2h". In "scale replicas=3" last stays 2, so "replicas=3" is taken
// as the entity.
std::optional<routed> acting::routeAction(
    std::string_view text,
    const std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)>& clearMatch) {
  std::vector<std::string_view> words = wordsOf(text);
  model::SnapshotPtr snap = s_.snapshot();
  if (words.size() < 2 || !snap) return std::nullopt;
  std::string id(words[0]);
  // The cast matters because tolower is undefined for negative char values. Offers are compared
  // exactly, so only lower-case IDs can match.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Parameters from the end back, from the third word on.
  size_t last = words.size();
  while (last > 2 && words[last - 1].find('=') != std::string_view::npos) last--;
  std::string entityWords;
  for (size_t i = 1; i < last; i++) {
    if (i > 1) entityWords += ' ';
    entityWords += words[i];
  }
  auto found = clearMatch(entityWords);
  if (!found) return std::nullopt;
  const model::Entity* e = snap->Entity(model::EntityRef(found->first));
  modhost::Host* h = s_.host();
  if (!e || !h) return std::nullopt;
  std::vector<modhost::Offer> offers = h->Offered(*e);
  auto offer = std::find_if(offers.begin(), offers.end(), [&](const modhost::Offer& o) { return o.Action.ID == id; });
  if (offer == offers.end()) return std::nullopt;
  routed r;
  r.label = offer->Action.Title + " " + found->second + "… to confirm";
  r.id = "action.run";
  r.args.Set("action", id);
  r.args.Set("ref", found->first);
  // Joined with commas for actionParams, which checks them when the command runs.
  if (last < words.size()) {
    std::string params;
    for (size_t i = last; i < words.size(); i++) {
      if (i > last) params += ',';
      params += words[i];
    }
    r.args.Set("params", params);
  }
  return r;
}

// Appends to what the caller already has, and an ID already in the list is not added again.
void acting::actionIDs(std::vector<std::string>& list) {
  for (const modhost::Instance& inst : s_.instances())
    for (const std::string& id : inst.Actions)
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

std::vector<std::string> acting::allowedIDs(const model::Entity& e) {
  std::vector<std::string> out;
  if (modhost::Host* h = s_.host())
    for (const modhost::Offer& o : h->Offered(e)) out.push_back(o.Action.ID);
  return out;
}

void acting::showActions() {
  if (!log_) {
    s_.note("the action log is off");
    return;
  }
  auto got = log_->Last(20);
  if (!got) {
    s_.note("action log: " + got.error().Text());
    return;
  }
  s_.narrate("Actions, newest first: " + log_->Path, actionlog::actionsText(*got, s_.zone()));
}

}  // namespace vantrel::acting
