/*
 * Keeps commands in a list and runs them by ID once their arguments pass. ParseCall turns text
 * into an ID and Args; Registry::Run then finds the command, checks the arguments, calls the
 * handler and, on success, tells the observer. What a parameter accepts is held in its Values, and
 * which of check, list and fixed values are set there decides how Param::Check judges. The first
 * failure found ends the work and is returned as an error.
 */
#include "internal/command/command.h"

#include <algorithm>

#include "base/format.h"
#include "base/utf8.h"

namespace vantrel::command {

const base::Error ErrNoValues = base::New("declares no values, so it cannot be completed");

bool Args::Bool(std::string_view name) const {
  const std::string* v = Get(name);
  return v != nullptr && *v == "true";
}

const std::string* Args::Get(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : &it->second;
}

Values Values::Noted(NoteFn note) const {
  Values v = *this;
  v.note_ = std::move(note);
  return v;
}

Values oneOfValues(std::vector<std::string> values) {
  Values v;
  // An empty list leaves fixed_ unset, so Declared() is false and Registry::Add refuses the
  // parameter.
  if (!values.empty()) v.fixed_ = std::move(values);
  return v;
}

Values freeValues(CheckFn check, std::vector<std::string> examples) {
  Values v;
  v.check_ = std::move(check);
  // Set even when there are no examples, unlike in oneOfValues, so a parameter with only a check
  // still counts as declared.
  v.fixed_ = std::move(examples);
  return v;
}

Values Listed(ListFn list) {
  Values v;
  v.list_ = std::move(list);
  return v;
}

Values Suggested(CheckFn check, ListFn list) {
  Values v;
  v.check_ = std::move(check);
  v.list_ = std::move(list);
  return v;
}

Values Several(ListFn list) {
  Values v;
  // The copy has to come before the next statement moves list into the check; the other way round
  // v.list_ would get a moved-from function.
  v.list_ = list;
  v.check_ = [list = std::move(list)](std::string_view value) -> base::Error {
    std::vector<std::string> listed;
    list(listed);
    for (;;) {
      size_t comma = value.find(',');
      // Without a comma, substr takes all that is left. "work,,incident" gives "work" and then an
      // empty piece, which is refused unless the list contains an empty string.
      std::string_view piece = value.substr(0, comma);
      if (std::find(listed.begin(), listed.end(), piece) == listed.end()) {
        return base::Errorf("%q is not listed", piece);
      }
      if (comma == std::string_view::npos) return {};
      value.remove_prefix(comma + 1);
    }
  };
  return v;
}

base::Error Param::Check(std::string_view value) const {
  if (value.empty()) return base::Errorf("%s needs a value", Name);
  // The check goes before the list because Suggested and Several set both. Trying the list first
  // would refuse "work,incident" and any new name that Suggested allows.
  if (Values.check_) {
    if (base::Error err = Values.check_(value)) return base::Errorf("%s %q: %w", Name, value, err);
    return {};
  }
  if (Values.list_) {
    std::vector<std::string> listed;
    Values.list_(listed);
    if (std::find(listed.begin(), listed.end(), value) == listed.end()) {
      return base::Errorf("no %s %q", Name, value);
    }
    return {};
  }
  if (Values.fixed_) {
    const auto& fixed = *Values.fixed_;
    if (std::find(fixed.begin(), fixed.end(), value) != fixed.end()) return {};
  }
  std::string joined;
  if (Values.fixed_) {
    for (size_t i = 0; i < Values.fixed_->size(); i++) {
      if (i > 0) joined += ", ";
      joined += (*Values.fixed_)[i];
    }
  }
  return base::Errorf("%s %q is not one of %s", Name, value, joined);
}

ValueKind Param::Kind() const {
  // Tested before check_, so Suggested and Several count as listed although they also carry a
  // check.
  if (Values.list_) return ValueKind::ListedValues;
  if (Values.check_) return ValueKind::FreeValues;
  return ValueKind::FixedValues;
}

std::vector<std::string> Param::Suggest(std::vector<std::string> list) const {
  if (Values.list_) {
    Values.list_(list);
  } else if (Values.fixed_) {
    list.insert(list.end(), Values.fixed_->begin(), Values.fixed_->end());
  }
  return list;
}

std::string Param::Note(std::string_view value) const {
  return Values.note_ ? Values.note_(value) : std::string();
}

const Param* Command::Param(std::string_view name) const {
  for (const auto& p : Params) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

base::Error checkArgs(std::string_view id, const std::vector<Param>& params, const Args& args,
                      bool full) {
  // Undeclared arguments are reported before missing ones. Args iterates in name order, so of
  // several unknown names the alphabetically first is reported.
  for (const auto& [name, value] : args) {
    bool declared = std::any_of(params.begin(), params.end(),
                                [&](const Param& p) { return p.Name == name; });
    if (!declared) return base::Errorf("command %q has no argument %q", id, name);
  }
  for (const Param& p : params) {
    const std::string* v = args.Get(p.Name);
    if (v == nullptr) {
      if (p.Required) return base::Errorf("%s needs %s=", id, p.Name);
      continue;
    }
    // A partial check skips the value of any parameter with a list, even its check_ and the test
    // for an empty value. Presence of required arguments has already been enforced above.
    if (p.Listed() && !full) continue;
    if (base::Error err = p.Check(*v)) return err;
  }
  return {};
}

base::Error CheckArgs(std::string_view id, const std::vector<Param>& params, const Args& args) {
  return checkArgs(id, params, args, true);
}

base::Error Registry::Add(Command cmd) {
  if (cmd.ID.empty() || !cmd.Run) return base::Errorf("command %q needs an ID and a handler", cmd.ID);
  if (Lookup(cmd.ID) != nullptr) return base::Errorf("command %q is already registered", cmd.ID);
  for (const Param& p : cmd.Params) {
    if (!p.Values.Declared()) {
      // Wrapping with %w lets callers recognise ErrNoValues with base::Is.
      return base::Errorf("command %q parameter %q %w", cmd.ID, p.Name, ErrNoValues);
    }
  }
  cmds_.push_back(std::move(cmd));
  return {};
}

const Command* Registry::Lookup(std::string_view id) const {
  for (const Command& c : cmds_) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

Registry::Checked Registry::check(std::string_view id, const Args& args, bool full) const {
  const Command* cmd = Lookup(id);
  if (cmd == nullptr) return {nullptr, base::Errorf("unknown command %q", id)};
  // The command is returned even when its arguments fail, so callers must look at err and not just
  // at cmd.
  return {cmd, checkArgs(id, cmd->Params, args, full)};
}

base::Error Registry::Check(std::string_view id, const Args& args) const {
  return check(id, args, true).err;
}

base::Error Registry::Run(std::string_view id, const Args& args) const {
  Checked c = check(id, args, true);
  if (c.err) return c.err;
  // cmd is not null here, since an unknown ID has already returned through c.err. A failing
  // handler returns before the observer hears of the call.
  if (base::Error err = c.cmd->Run(args)) return err;
  if (observe_) observe_(id);
  return {};
}

// The pieces are views into text, so text must outlive them. Stepping by whole runes lets
// multi-byte spaces split as well.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    base::Rune r = base::DecodeRune(text, i);
    if (base::IsSpace(r.r)) {
      i += r.size;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      r = base::DecodeRune(text, i);
      if (base::IsSpace(r.r)) break;
      i += r.size;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

base::Result<Call> ParseCall(std::string_view text) {
  Call call;
  std::vector<std::string_view> fs = fields(text);
  if (fs.empty()) return call;
  call.id = std::string(fs[0]);
  for (size_t k = 1; k < fs.size(); k++) {
    std::string_view field = fs[k];
    size_t eq = field.find('=');
    // Only the first equals sign splits: "b=c=d" gives b the value "c=d", and "e=" gives e an
    // empty value. A field with no sign or no name before it is an error.
    if (eq == std::string_view::npos || eq == 0) {
      return base::Fail(base::Errorf("argument %q should be name=value", field));
    }
    // A repeated name overwrites, so "x=1 x=2" leaves 2.
    call.args.Set(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
  }
  return call;
}

}  // namespace vantrel::command
