/*
 * Validates the actions a module offers and the arguments of a request against them.
 * ValidateActions tests the definitions and Action::Check tests the values, and both use the same
 * check() for a single value, so a default obeys the rules a given argument does. Check returns
 * the arguments as text, which the ActionRequest getters parse again on reading. CheckAllowed and
 * KeepDeclared compare an offered list with configured ids and with a declared list.
 */
#include "sdk/module/action.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/format.h"
#include "base/strconv.h"
#include "sdk/manifest/valid_action.h"

namespace vantrel::module {

const base::Error ErrNoSuchParam = base::New("no such parameter");
const base::Error ErrMissing = base::New("missing");
const base::Error ErrInvalidValue = base::New("not a valid value");
const base::Error ErrOutOfBounds = base::New("out of bounds");

Param IntParam(std::string name, std::string title, int64_t min, int64_t max) {
  return Param{std::move(name), std::move(title), ParamType::Int, min, max, {}, {}};
}

Param DurationParam(std::string name, std::string title, base::Duration min, base::Duration max) {
  // Bounds are held as nanoseconds in the same int64 fields an Int uses, so bound() serves both
  // types.
  return Param{std::move(name), std::move(title), ParamType::Duration, min.Nanoseconds(), max.Nanoseconds(), {}, {}};
}

base::Error NewParamError(ParamError e) {
  // The text and the cause are taken before e is moved. Reading e.Err inside the NewTyped call
  // would be unsafe, because the order in which arguments are evaluated is not fixed.
  std::string text = base::Sprintf("%s: %s: %s", e.Action, e.Param, e.Detail);
  base::Error cause = e.Err;
  return base::NewTyped(std::move(e), std::move(text), {cause});
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

struct Problem {
  std::string detail;
  base::Error err;
};

// Both ends are inclusive. The limits also come in as text because the caller knows their unit: 11
// against 0 to 10 gives "want 0 to 10", while a duration prints as "15m0s".
Problem bound(int64_t v, int64_t min, int64_t max, const std::string& lo, const std::string& hi) {
  if (min <= v && v <= max) return {};
  return {base::Sprintf("want %s to %s", lo, hi), ErrOutOfBounds};
}

// The value test of one parameter; an empty err means the value is good.
Problem check(const Param& p, std::string_view v) {
  switch (p.Type) {
    case ParamType::Int: {
      auto n = base::ParseInt(v, 10, 64);
      if (!n) return {base::Sprintf("%q is not a whole number", v), ErrInvalidValue};
      return bound(*n, p.Min, p.Max, base::Itoa(p.Min), base::Itoa(p.Max));
    }
    case ParamType::Duration: {
      auto d = base::ParseDuration(v);
      if (!d) return {base::Sprintf("%q is not a duration, such as 90m", v), ErrInvalidValue};
      return bound(d->Nanoseconds(), p.Min, p.Max, base::Duration(p.Min).String(), base::Duration(p.Max).String());
    }
    case ParamType::Choice:
      if (std::find(p.Choices.begin(), p.Choices.end(), v) != p.Choices.end()) return {};
      return {base::Sprintf("%q is not one of %s", v, join(p.Choices, ", ")), ErrInvalidValue};
    default:
      return {"unknown parameter type", ErrInvalidValue};
  }
}

base::Error validateParams(const Action& a) {
  // The set holds views into a.Params, which outlives it. It is made anew for each action, so two
  // actions may use the same parameter name.
  std::set<std::string_view> seen;
  for (const Param& p : a.Params) {
    if (!manifest::ValidActionID(p.Name) || seen.contains(p.Name) || p.Title.empty())
      return base::Errorf("action %s: parameter %q: the name is invalid or repeated, or it has no title", a.ID,
                          p.Name);
    bool ranged = p.Type == ParamType::Int || p.Type == ParamType::Duration;
    if (ranged && p.Max < p.Min)
      return base::Errorf("action %s: parameter %s: its minimum is above its maximum", a.ID, p.Name);
    if (p.Type == ParamType::Choice && p.Choices.empty())
      return base::Errorf("action %s: parameter %s: no choices", a.ID, p.Name);
    // The type comes from a number and may hold a value outside the enum, so it is tested by
    // range. This stands before the default test, so check() sees only known types from here.
    if (static_cast<uint8_t>(p.Type) == 0 || static_cast<uint8_t>(p.Type) > 3)
      return base::Errorf("action %s: parameter %s: unknown type", a.ID, p.Name);
    seen.insert(p.Name);
    // An empty default means the parameter is required, so there is no value to test.
    if (!p.Default.empty()) {
      Problem pr = check(p, p.Default);
      if (pr.err) return base::Errorf("action %s: parameter %s: default: %s", a.ID, p.Name, pr.detail);
    }
  }
  return {};
}

}  // namespace

base::Result<module::Params> Action::Check(const module::Params& args) const {
  // A std::map iterates in byte order already.
  for (const auto& [name, _] : args) {
    bool known = std::any_of(Params.begin(), Params.end(), [&](const Param& p) { return p.Name == name; });
    if (!known) return base::Fail(NewParamError({ID, name, "no such parameter", ErrNoSuchParam}));
  }
  module::Params out;
  for (const Param& p : Params) {
    auto it = args.find(p.Name);
    // The default stands in only when the name is absent. A name given with an empty value keeps
    // that empty value and is reported as missing, even where a default exists.
    const std::string& v = it != args.end() ? it->second : p.Default;
    if (v.empty()) return base::Fail(NewParamError({ID, p.Name, "missing", ErrMissing}));
    Problem pr = check(p, v);
    if (pr.err) return base::Fail(NewParamError({ID, p.Name, pr.detail, pr.err}));
    // The text is stored as given, not normalized: "+7" stays "+7" after passing as an Int.
    out.emplace(p.Name, v);
  }
  return out;
}

int64_t ActionRequest::Int(std::string_view name) const {
  auto it = Params.find(name);
  if (it == Params.end()) return 0;
  auto n = base::ParseInt(it->second, 10, 64);
  if (n) return *n;
  // The number was well formed but too large for int64, so the sign picks the limit:
  // "99999999999999999999" gives the maximum, and the same digits after '-' give the minimum.
  if (base::Is(n.error(), base::ErrRange)) {
    return !it->second.empty() && it->second[0] == '-' ? std::numeric_limits<int64_t>::min()
                                                       : std::numeric_limits<int64_t>::max();
  }
  return 0;
}

base::Duration ActionRequest::Duration(std::string_view name) const {
  auto it = Params.find(name);
  if (it == Params.end()) return {};
  auto d = base::ParseDuration(it->second);
  return d ? *d : base::Duration{};
}

std::string ActionRequest::Choice(std::string_view name) const {
  auto it = Params.find(name);
  return it == Params.end() ? std::string() : it->second;
}

base::Error ValidateActions(const std::vector<Action>& actions) {
  std::set<std::string_view> seen;
  for (const Action& a : actions) {
    // The id is quoted here because it may be empty or malformed; the later messages print it
    // bare, as it has passed this test by then.
    if (!manifest::ValidActionID(a.ID) || seen.contains(a.ID))
      return base::Errorf("action %q: the ID is invalid or repeated", a.ID);
    if (a.Title.empty() || a.Changes.empty()) return base::Errorf("action %s: needs a title and what it changes", a.ID);
    if (a.Kinds.empty()) return base::Errorf("action %s: applies to no kind", a.ID);
    seen.insert(a.ID);
    if (base::Error err = validateParams(a)) return err;
  }
  return {};
}

base::Error CheckAllowed(const std::vector<Action>& offered, const std::vector<std::string>& allowed) {
  // With nothing allowed the offered list is not examined, so a faulty list passes here.
  if (allowed.empty()) return {};
  if (offered.empty()) return base::New("actions: the module offers no actions");
  if (base::Error err = ValidateActions(offered)) return err;
  std::vector<std::string> ids;
  for (const Action& a : offered) ids.push_back(a.ID);
  // Sorting serves the binary search below and also puts the ids in a steady order in the error
  // text.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : allowed) {
    if (!std::binary_search(ids.begin(), ids.end(), id))
      return base::Errorf("unknown action %q (offers %s)", id, join(ids, ", "));
  }
  return {};
}

Kept KeepDeclared(const std::vector<Action>& offered, const std::vector<Action>& declared) {
  Kept out;
  for (const Action& a : offered) {
    // Matching is by ID alone, and the first declared entry with that ID decides.
    auto d = std::find_if(declared.begin(), declared.end(), [&](const Action& x) { return x.ID == a.ID; });
    if (d == declared.end()) {
      out.Dropped.push_back(a.ID);
      continue;
    }
    // The title, changes and parameters come from the offered action; the declared one only limits
    // the kinds.
    Action kept = a;
    kept.Kinds.clear();
    for (const model::Kind& k : a.Kinds) {
      if (std::find(d->Kinds.begin(), d->Kinds.end(), k) != d->Kinds.end()) {
        kept.Kinds.push_back(k);
      } else {
        out.Dropped.push_back(a.ID + " on " + k.str());
      }
    }
    // An action that loses all its kinds is left out. Its kinds are already in Dropped, as in
    // "scale on pod", so the bare id is not added.
    if (!kept.Kinds.empty()) out.Actions.push_back(std::move(kept));
  }
  return out;
}

}  // namespace vantrel::module
