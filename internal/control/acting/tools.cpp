// The assistant's action tools: list_actions over the lookup, and
// propose_action, which opens the confirm step through the main thread and
// waits for the person's answer, the action's result or the lapse.
#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"
#include "internal/control/acting/acting.h"
#include "internal/nl/lookup/lookup.h"
#include "internal/nl/session.h"
#include "internal/timewin/timewin.h"

namespace vantrel::acting {

namespace {

const base::Error kNotInWorld = base::New("not in the world");

std::string span(base::Duration d) {
  std::string out;
  timewin::AppendSpan(out, d);
  return out;
}

// Converts the limit to nanoseconds, the unit of base::Duration, so two minutes become
// 120000000000 and span writes them as "2m".
base::Duration limitSpan() {
  return base::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(kLimit).count());
}

// Compares which control block the pointers share, not addresses. The weak pointer keeps that
// block alive after its run is destroyed, so a later run at the same address doesn't pass for the
// old one. A null b matches nothing, not even an empty a.
bool sameRequest(const std::weak_ptr<const nl::Run>& a, const std::shared_ptr<const nl::Run>& b) {
  if (!b) return false;
  return !a.owner_before(b) && !b.owner_before(a);
}

// propose_action's run, on the request's task: the proposal handed to the
// main thread, then its answer awaited.
base::Result<std::string> proposeAction(const std::shared_ptr<acting*>& self, const base::Context& ctx,
                                        const command::Args& args) {
  const std::string* text = args.Get("params");
  auto params = actionParams(text ? *text : std::string_view());
  if (!params) return base::Fail(params.error());
  const std::string* ref = args.Get("ref");
  const std::string* action = args.Get("action");
  // The closure owns copies of its values and doesn't refer to args. It reads the acting pointer
  // only when it runs, so an acting that is gone by then is seen as null and answered with an
  // error.
  auto got = nl::Await<toolAnswer>(
      ctx, [self, ref = model::EntityRef(ref ? *ref : std::string()), action = action ? *action : std::string(),
            params = std::move(*params)]() -> std::shared_ptr<base::Chan<toolAnswer>> {
        if (acting* a = *self) return a->propose(ref, action, params);
        // The channel has room for one answer, so the send succeeds although nobody is receiving
        // yet.
        auto gone = std::make_shared<base::Chan<toolAnswer>>(1);
        (void)gone->TrySend(toolAnswer{{}, base::New("actions need the action log, which is off")});
        return gone;
      });
  // Two different failures: Await itself giving up, for example because the context was cancelled,
  // and an answer that arrived but carries an error.
  if (!got) return base::Fail(got.error());
  if (got->err) return base::Fail(got->err);
  return std::move(got->text);
}

}  // namespace

std::string paramDoc(const module::Param& p) {
  std::string out;
  switch (p.Type) {
    case module::ParamType::Int:
      out = base::Sprintf("%s, a whole number from %d to %d", p.Name, p.Min, p.Max);
      break;
    case module::ParamType::Duration:
      // For a duration, Min and Max hold nanoseconds; span turns bounds of one minute and 24 hours
      // into "1m" and "1d".
      out = base::Sprintf("%s, a duration from %s to %s", p.Name, span(base::Duration(p.Min)),
                          span(base::Duration(p.Max)));
      break;
    case module::ParamType::Choice:
      out = p.Name + ", one of ";
      for (size_t i = 0; i < p.Choices.size(); i++) {
        if (i > 0) out += ", ";
        out += p.Choices[i];
      }
      break;
    default:
      out = p.Name;
  }
  // The default is quoted with escapes, so a value that contains quotes or commas stays distinct
  // from the text around it.
  if (!p.Default.empty()) out += ", " + base::Quote(p.Default) + " if not given";
  return out;
}

// A missing or unknown ref is an error, while an entity without offers is a normal answer that the
// model can read. Each offer takes one line, with its parameters after semicolons.
base::Result<std::string> listActions(const lookup::Lookup& l, const command::Args& args) {
  const std::string* ref = args.Get("ref");
  const model::Entity* e = ref ? l.entity(*ref) : nullptr;
  if (!e) return base::Fail(kNotInWorld);
  std::vector<modhost::Offer> offers;
  if (l.offered) offers = l.offered(*e);
  if (offers.empty()) return "no actions are allowed on " + e->Name;
  std::string out;
  for (const modhost::Offer& o : offers) {
    out += o.Action.ID + ": " + o.Action.Changes;
    if (o.Action.Params.empty()) out += "; no parameters";
    for (const module::Param& p : o.Action.Params) out += "; " + paramDoc(p);
    out += '\n';
  }
  return out;
}

// Gives no tools at all without a log, a lookup or any configured action ID. The tools share
// ownership of the lookup and reach this object through self_, so they may outlive this call.
std::vector<nl::Tool> acting::actionTools(std::shared_ptr<const lookup::Lookup> l) {
  if (!log_ || !l || l->actionIDs.empty()) return {};
  // Captures l by value because the check is kept inside the tools; the ref lambda below is used
  // only during this call and can capture by reference.
  auto found = [l](std::string_view ref) -> base::Error { return l->entity(ref) ? base::Error() : kNotInWorld; };
  auto ref = [&] { return command::Param{"ref", "an entity's ref", true, command::Free(found)}; };
  std::vector<nl::Tool> tools;
  tools.push_back({"list_actions",
                   "List the actions allowed on an entity: each one's ID, what it changes and its parameters",
                   {ref()}, false,
                   [l](const base::Context&, const command::Args& args) { return listActions(*l, args); }});
  tools.push_back(
      {"propose_action",
       "Propose one action on an entity. The owner confirms or declines it in a panel; the result says which, and "
       "how it went",
       {ref(),
        command::Param{"action", "an action's ID from list_actions", true,
                       command::Listed([l](std::vector<std::string>& out) {
                         out.insert(out.end(), l->actionIDs.begin(), l->actionIDs.end());
                       })},
        command::Param{"params", "its parameters as name=value, comma-separated", false,
                       command::Free(checkActionParams, "replicas=3", "for=1h")}},
       false,
       [self = self_](const base::Context& ctx, const command::Args& args) {
         return proposeAction(self, ctx, args);
       }});
  return tools;
}

// Gives back the channel on which the one answer will arrive. A refusal is sent on it at once and
// leaves proposal and proposedIn untouched, so a refused attempt doesn't use up the question's
// single proposal.
std::shared_ptr<base::Chan<toolAnswer>> acting::propose(const model::EntityRef& ref, const std::string& action,
                                                        const module::Params& params) {
  // The struct keyword is needed because the member proposal hides the type of the same name here.
  auto p = std::make_shared<struct proposal>();
  p->deadline = s_.steady() + kLimit;
  // Points at the reply inside the proposal but shares ownership of the whole, so the channel
  // stays valid for the waiting task after the member is cleared.
  std::shared_ptr<base::Chan<toolAnswer>> reply(p, &p->reply);
  if (base::Error err = proposeOn(ref, action, params)) {
    (void)reply->TrySend(toolAnswer{{}, std::move(err)});
    return reply;
  }
  proposal = std::move(p);
  proposedIn = s_.request();
  return reply;
}

base::Error acting::proposeOn(const model::EntityRef& ref, const std::string& action, const module::Params& params) {
  // proposedIn is not cleared when a proposal is answered, so a second one in the same request is
  // refused even after the first was declined.
  if (sameRequest(proposedIn, s_.request()))
    return base::New("one action per question: this answer has proposed one already");
  if (panel.Open()) return base::New("the owner is using the action panel; try again later");
  auto t = actionTarget(ref);
  if (!t) return t.error();
  // Without a host the list stays empty and the action is refused below as not allowed.
  std::vector<modhost::Offer> offers;
  if (modhost::Host* h = s_.host()) offers = h->Offered(*t->entity);
  auto offer =
      std::find_if(offers.begin(), offers.end(), [&](const modhost::Offer& o) { return o.Action.ID == action; });
  if (offer == offers.end())
    return base::Errorf("%s is not allowed on %s; list_actions gives those that are", action, t->entity->Name);
  return panel.Propose(t->entity->Ref, t->entity->Name, params, "model", *offer, s_.steady());
}

// Has to be called repeatedly on the main thread, as no timer is set here. Returns true when it
// ended a proposal, and false when there is none or it may still wait.
bool acting::lapseProposal() {
  if (!proposal) return false;
  std::shared_ptr<const nl::Run> cur = s_.request();
  std::string reason;
  // cur is not null when Done is called, since sameRequest is false for a null second argument.
  if (sameRequest(proposedIn, cur) && !cur->Done()) {
    // The deadline itself already counts as lapsed: one nanosecond earlier the proposal still
    // waits.
    if (s_.steady() < proposal->deadline) return false;
    reason = "not answered within " + span(limitSpan());
  } else {
    reason = "the request ended";
  }
  // Only a confirm step that the model opened is withdrawn; a panel the owner has since put to
  // another use is left alone.
  if (panel.mode == actions::Mode::Confirm && panel.by == "model") {
    answered(reason, panel.Withdraw());
    return true;
  }
  // The member is emptied before the reply goes out. The reply is text and not an error, so the
  // model reads a decline.
  proposalPtr p = std::exchange(proposal, nullptr);
  (void)p->reply.TrySend(toolAnswer{"declined: " + reason, {}});
  return true;
}

}  // namespace vantrel::acting
