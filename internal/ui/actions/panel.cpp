/*
 * Runs the dialog that lists actions on an entity and asks for confirmation before one is carried
 * out. Offer opens the list, Enter there goes through Propose to the confirmation, and Propose can
 * also be called directly with parameters filled in. Keys change the state, and show then copies
 * it into the two view structs. The panel executes nothing itself: confirming or declining closes
 * it and returns a Result holding the request. Confirming needs the caller to report through Drawn
 * that the whole dialog was drawn.
 */
#include "internal/ui/actions/panel.h"

#include <algorithm>

#include "base/strconv.h"
#include "base/utf8.h"

namespace vantrel::actions {

namespace {

std::string shown(std::string_view s) {
  std::string out;
  ui::appendShown(out, s);
  return out;
}

constexpr int64_t kPresets[] = {1, 5, 15, 30, 60, 120, 240, 480, 720, 1440, 2880, 10080};  // minutes

}  // namespace

// Picks the largest of hours and minutes that divides the duration exactly: 120 minutes gives 2h,
// 90 minutes gives 90m, and zero gives 0h. edit finds the current step by comparing texts, so the
// spelling matters.
std::string shortDuration(base::Duration d) {
  const int64_t ns = d.Nanoseconds();
  if (ns % base::Hour.Nanoseconds() == 0) return std::to_string(ns / base::Hour.Nanoseconds()) + "h";
  if (ns % base::Minute.Nanoseconds() == 0) return std::to_string(ns / base::Minute.Nanoseconds()) + "m";
  return d.String();
}

// Values that Left and Right walk through. For a duration these are both limits, the default if it
// parses, and the presets strictly between the limits, sorted and without duplicates: 5m to 60m
// with a default of 20m gives 5m, 15m, 20m, 30m, 1h. An empty list makes edit use stepInt.
std::vector<std::string> steps(const module::Param& p) {
  if (p.Type == module::ParamChoice) return p.Choices;
  if (p.Type != module::ParamDuration) return {};
  std::vector<int64_t> ns = {p.Min, p.Max};
  if (auto d = base::ParseDuration(p.Default)) ns.push_back(d->Nanoseconds());
  for (int64_t m : kPresets) {
    const int64_t v = m * base::Minute.Nanoseconds();
    if (p.Min < v && v < p.Max) ns.push_back(v);
  }
  std::sort(ns.begin(), ns.end());
  ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
  std::vector<std::string> out;
  for (int64_t v : ns) out.push_back(shortDuration(base::Duration(v)));
  return out;
}

// Moves by one within Min and Max. An unset or unreadable value starts at Max going down and at
// Min going up. With limits 1 and 10, stepping down from 50 gives 10. The limit is compared before
// adding or subtracting, so the step cannot overflow int64.
std::string stepInt(const module::Param& p, const std::string& text, bool set, int d) {
  auto n = set ? base::ParseInt(text, 10, 64) : base::Result<int64_t>(base::Fail(base::New("unset")));
  if (!n) return std::to_string(d < 0 ? p.Max : p.Min);
  int64_t v = *n;
  if (d < 0)
    v = v <= p.Min ? p.Min : std::min(v - 1, p.Max);
  else
    v = v >= p.Max ? p.Max : std::max(v + 1, p.Min);
  return std::to_string(v);
}

void Panel::Close() {
  mode = Mode::Closed;
  drawn_ = false;
}

void Panel::Offer(const model::EntityRef& r, std::string n, std::vector<modhost::Offer> o) {
  mode = Mode::List;
  ref = r;
  name = std::move(n);
  offers = std::move(o);
  title = "Actions on " + name;
  cursor = 0;
  problem.clear();
  drawn_ = false;
  show();
}

// An unknown parameter is refused before any member is changed, so the panel stays as it was.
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
  // vals is filled in the order of the action's parameters; setValues, edit and show pair the two
  // by index.
  vals.clear();
  for (const module::Param& p : o.Action.Params) {
    auto it = params.find(p.Name);
    Value v;
    // An empty value counts as not given and falls back to the default; if that is empty too, the
    // parameter stays unset.
    v.Text = it != params.end() && !it->second.empty() ? it->second : p.Default;
    v.Set = !v.Text.empty();
    v.Steps = steps(p);
    vals.push_back(std::move(v));
  }
  title = o.Action.Title + " " + name;
  facts = {{"On", ref.Kind().str() + " " + name}, {"Through", o.Instance.str()}, {"Changes", o.Action.Changes}};
  byLine = by == "model" ? "Proposed by the model" : by == "control" ? "Proposed by control" : "";
  problem.clear();
  // With no parameters there is no row to stand on, which -1 marks.
  cursor = vals.empty() ? -1 : 0;
  opened_ = now;
  // What was drawn before says nothing about this question, so confirming has to wait for a new
  // Drawn.
  drawn_ = false;
  show();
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
  Close();
  return r;
}

Result Panel::Withdraw() {
  if (mode != Mode::Confirm) return {};
  return close(Outcome::Declined, setValues());
}

// A later incomplete drawing takes the permission back.
void Panel::Drawn(bool whole) {
  if (mode == Mode::Confirm) drawn_ = whole;
}

// The delay counts from Propose, not from the drawing, and both conditions must hold.
bool Panel::Armed(Clock::time_point now) const { return mode == Mode::Confirm && drawn_ && now - opened_ >= kArm; }

std::pair<Result, bool> Panel::Key(const input::Event& ev, Clock::time_point now) {
  if (mode == Mode::List) return listKey(ev.Key, now);
  if (mode == Mode::Confirm) return confirmKey(ev.Key, now);
  return {{}, false};
}

std::pair<Result, bool> Panel::listKey(input::Key k, Clock::time_point now) {
  const int rows = static_cast<int>(offers.size());
  switch (k) {
    case input::KeyUp:
      cursor = std::max(0, cursor - 1);
      break;
    case input::KeyDown:
      // For an empty list the inner min gives -1 and the outer max brings it back to 0.
      cursor = std::max(0, std::min(rows - 1, cursor + 1));
      break;
    case input::KeyEsc:
      Close();
      break;
    case input::KeyEnter:
      if (cursor >= 0 && cursor < rows) {
        // No parameters are passed, so the action's defaults fill the dialog and the unknown-name
        // check has nothing to refuse.
        modhost::Offer o = offers[static_cast<size_t>(cursor)];
        (void)Propose(ref, name, {}, "owner", o, now);
      }
      return {{}, true};
    default:
      return {{}, false};
  }
  show();
  return {{}, true};
}

// Returns true for keys it has no use for as well, so the question keeps them from the caller;
// listKey lets unknown keys through.
std::pair<Result, bool> Panel::confirmKey(input::Key k, Clock::time_point now) {
  const int rows = static_cast<int>(vals.size());
  if (k == 'n' || k == 'N' || k == input::KeyEsc) return {close(Outcome::Declined, setValues()), true};
  if (k == 'y' || k == 'Y') {
    if (!Armed(now)) return {{}, true};
    // A failed check leaves the dialog open with its reason. On success the request carries the
    // parameters Check returned, not the typed texts.
    auto checked = offer.Action.Check(setValues());
    if (!checked) {
      problem = checked.error().Text();
      show();
      return {{}, true};
    }
    return {close(Outcome::Confirmed, std::move(*checked)), true};
  }
  if (k == input::KeyUp) {
    cursor = std::max(cursor - 1, rows > 0 ? 0 : -1);
  } else if (k == input::KeyDown) {
    cursor = std::min(cursor + 1, rows - 1);
  } else if (cursor >= 0 && cursor < rows && edit(static_cast<size_t>(cursor), k)) {
    problem.clear();
  } else {
    return {{}, true};
  }
  show();
  return {{}, true};
}

// Tells whether the value or its set flag really changed; confirmKey clears the problem and
// refreshes the view only then.
bool Panel::edit(size_t row, input::Key k) {
  const module::Param& p = offer.Action.Params[row];
  Value& v = vals[row];
  const std::string before = v.Text;
  const bool wasSet = v.Set;
  if (k == input::KeyLeft || k == input::KeyRight) {
    const int d = k == input::KeyLeft ? -1 : 1;
    if (!v.Steps.empty()) {
      auto at = std::find(v.Steps.begin(), v.Steps.end(), v.Text);
      const int last = static_cast<int>(v.Steps.size()) - 1;
      // An unset value, or a text that is not among the steps, enters from the end the key points
      // away from: Left takes the last step, Right the first.
      int i = d < 0 ? last : 0;
      if (v.Set && at != v.Steps.end()) i = std::clamp(static_cast<int>(at - v.Steps.begin()) + d, 0, last);
      v.Text = v.Steps[static_cast<size_t>(i)];
    } else {
      v.Text = stepInt(p, v.Text, v.Set, d);
    }
    v.Set = true;
  } else if (p.Type == module::ParamInt && k >= '0' && k <= '9') {
    // Any 18 digits fit int64, whose maximum has 19, so typing cannot overflow it.
    if (v.Text.size() >= 18) return false;
    // Typing 5 after a lone 0 gives 5 rather than 05.
    if (!v.Text.empty() && v.Text[0] == '0') v.Text.erase(0, 1);
    v.Text.push_back(static_cast<char>(k));
    v.Set = true;
  } else if (p.Type == module::ParamInt && k == input::KeyBackspace) {
    if (v.Text.empty()) return false;
    // Back to the start of the last character.
    size_t end = v.Text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(v.Text[end]) & 0xC0) == 0x80) end--;
    v.Text.resize(end);
    // Deleting the last character makes the parameter unset, so setValues leaves it out instead of
    // sending an empty text.
    v.Set = !v.Text.empty();
  }
  return v.Text != before || v.Set != wasSet;
}

// The views hold copies, so a state change stays invisible until this runs. In closed mode it
// leaves both views untouched.
void Panel::show() {
  if (mode == Mode::List) {
    list_.Title = shown(title);
    list_.Rows.resize(offers.size());
    for (size_t i = 0; i < offers.size(); i++) {
      list_.Rows[i].Title = shown(offers[i].Action.Title);
      list_.Rows[i].Changes = shown(offers[i].Action.Changes);
    }
    list_.Cursor = cursor;
    return;
  }
  if (mode != Mode::Confirm) return;
  ui::Confirm& c = confirm_;
  c.Title = shown(title);
  c.Facts.resize(facts.size());
  for (size_t i = 0; i < facts.size(); i++) {
    c.Facts[i].Label = facts[i].first;
    c.Facts[i].Value = shown(facts[i].second);
  }
  c.Params.resize(vals.size());
  for (size_t i = 0; i < vals.size(); i++) {
    c.Params[i].Title = shown(offer.Action.Params[i].Title);
    c.Params[i].Value = shown(vals[i].Text);
    c.Params[i].Set = vals[i].Set;
  }
  c.Cursor = cursor;
  c.Problem = shown(problem);
  c.By = byLine;
}

}  // namespace vantrel::actions
