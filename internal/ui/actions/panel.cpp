#include "internal/ui/actions/panel.h"

#include <algorithm>

namespace vantrel::actions {

void Panel::Offer(const model::EntityRef& r, std::string n, std::vector<modhost::Offer> o) {
  mode = Mode::List;
  ref = r;
  name = std::move(n);
  offers = std::move(o);
  title = "Actions on " + name;
  cursor = 0;
  problem.clear();
  drawn_ = false;
}

base::Error Panel::Propose(const model::EntityRef& r, std::string n, const module::Params& params, std::string b,
                           const modhost::Offer& o, Clock::time_point now) {
  // Params is ordered by name, so the first unknown one is the first by name.
  for (const auto& [k, v] : params) {
    bool known = std::any_of(o.Action.Params.begin(), o.Action.Params.end(),
                             [&](const module::Param& p) { return p.Name == k; });
    if (!known) return module::NewParamError({o.Action.ID, k, "no such parameter", module::ErrNoSuchParam});
  }
  mode = Mode::Confirm;
  ref = r;
  name = std::move(n);
  offer = o;
  by = std::move(b);
  vals.clear();
  for (const module::Param& p : o.Action.Params) {
    auto it = params.find(p.Name);
    Value v;
    v.Text = it != params.end() ? it->second : p.Default;
    v.Set = !v.Text.empty();
    vals.push_back(std::move(v));
  }
  title = o.Action.Title + " " + name;
  facts = {{"On", ref.Kind().str() + " " + name}, {"Through", o.Instance.str()}, {"Changes", o.Action.Changes}};
  byLine = by == "model" ? "Proposed by the model" : by == "control" ? "Proposed by control" : "";
  problem.clear();
  cursor = vals.empty() ? -1 : 0;
  opened_ = now;
  drawn_ = false;
  return {};
}

module::Params Panel::setValues() const {
  module::Params out;
  for (size_t i = 0; i < vals.size() && i < offer.Action.Params.size(); i++)
    if (vals[i].Set) out[offer.Action.Params[i].Name] = vals[i].Text;
  return out;
}

Result Panel::close(Outcome o, module::Params params) {
  Result r;
  r.Outcome = o;
  r.Req.Instance = offer.Instance;
  r.Req.Action = offer.Action.ID;
  r.Req.Entity = ref;
  r.Req.Params = std::move(params);
  r.By = by;
  mode = Mode::Closed;
  drawn_ = false;
  return r;
}

Result Panel::Withdraw() {
  if (mode != Mode::Confirm) return {};
  return close(Outcome::Declined, setValues());
}

void Panel::Drawn() {
  if (mode == Mode::Confirm) drawn_ = true;
}

bool Panel::Armed(Clock::time_point now) const { return mode == Mode::Confirm && drawn_ && now - opened_ >= kArm; }

std::pair<Result, bool> Panel::Key(const input::Event& ev, Clock::time_point now) {
  if (mode == Mode::List) {
    int rows = static_cast<int>(offers.size());
    switch (ev.Key) {
      case input::KeyUp:
        cursor = std::max(0, cursor - 1);
        return {{}, true};
      case input::KeyDown:
        cursor = std::min(rows - 1, cursor + 1);
        return {{}, true};
      case input::KeyEsc:
        mode = Mode::Closed;
        return {{}, true};
      case input::KeyEnter:
        if (cursor >= 0 && cursor < rows) {
          modhost::Offer o = offers[static_cast<size_t>(cursor)];
          (void)Propose(ref, name, {}, "owner", o, now);
        }
        return {{}, true};
      default:
        return {{}, false};
    }
  }
  if (mode != Mode::Confirm) return {{}, false};
  int rows = static_cast<int>(vals.size());
  input::Key k = ev.Key;
  if (k == 'n' || k == 'N' || k == input::KeyEsc) return {close(Outcome::Declined, setValues()), true};
  if (k == 'y' || k == 'Y') {
    if (!Armed(now)) return {{}, true};
    auto checked = offer.Action.Check(setValues());
    if (!checked) {
      problem = checked.error().Text();
      return {{}, true};
    }
    return {close(Outcome::Confirmed, std::move(*checked)), true};
  }
  if (k == input::KeyUp && rows > 0) cursor = std::max(0, cursor - 1);
  if (k == input::KeyDown && rows > 0) cursor = std::min(rows - 1, cursor + 1);
  if (cursor >= 0 && cursor < rows && offer.Action.Params[static_cast<size_t>(cursor)].Type == module::ParamInt) {
    Value& v = vals[static_cast<size_t>(cursor)];
    if (k >= '0' && k <= '9' && (!v.Set || v.Text.size() < 18)) {
      if (!v.Set || v.Text == "0") v.Text.clear();
      v.Text += static_cast<char>(k);
      v.Set = true;
      problem.clear();
    } else if (k == input::KeyBackspace && v.Set) {
      v.Text.pop_back();
      v.Set = !v.Text.empty();
      problem.clear();
    }
  }
  return {{}, true};
}

}  // namespace vantrel::actions
