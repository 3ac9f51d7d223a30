/*
 * Registers flags as records with a setter each and parses an argument list against them. Parse
 * splits an argument into name and value, looks the name up with find and hands the value to the
 * setter, which stores it. A failure leaves through fail, which appends the message and the usage
 * to out. Flags must be registered before Parse runs, as a name not found is an error.
 */
#include "base/flag.h"

#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"

namespace vantrel::base {

const Error ErrHelp = New("flag: help requested");

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The setter keeps the bare pointer, so target must live as long as Parse may run.
  flags_.push_back({std::move(name), "string", std::move(usage),
                    [target](std::string_view v) {
                      target->assign(v);
                      return Error();
                    },
                    false});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), "", std::move(usage),
                    [target](std::string_view v) -> Error {
                      auto b = ParseBool(v);
                      if (!b) return New("parse error");
                      *target = *b;
                      return Error();
                    },
                    true});
}

void FlagSet::Value(std::string name, std::string kind, Setter set, std::string usage) {
  flags_.push_back({std::move(name), std::move(kind), std::move(usage), std::move(set), false});
}

// The first of two flags with one name wins. The pointer is into flags_, so registering another
// flag may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    out += "  -";
    out += f->name;
    if (!f->kind.empty()) {
      out += ' ';
      out += f->kind;
    }
    // A one-letter boolean fits on its line; everything else goes below.
    if (f->name.size() == 1 && f->kind.empty()) {
      out += '\t';
    } else {
      out += "\n    \t";
    }
    out += f->usage;
    out += '\n';
  }
  return out;
}

Error FlagSet::fail(Error err, std::string& out) const {
  if (!Is(err, ErrHelp)) {
    out += err.Text();
    out += '\n';
  }
  if (usage_) {
    out += usage_();
  } else {
    out += Sprintf("Usage of %s:\n", name_);
    out += Defaults();
  }
  return err;
}

Error FlagSet::Parse(const std::vector<std::string>& args, std::string& out) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view a = args[i];
    // A lone "-" or an empty string counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(Errorf("bad flag syntax: %s", a), out);
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=': "-a=b=c" is flag a with value "b=c".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") return fail(ErrHelp, out);
      return fail(Errorf("flag provided but not defined: -%s", name), out);
    }
    if (f->isBool) {
      // A boolean takes a value only after '=': in "-v false" the word false stays behind as the
      // first ordinary argument.
      if (hasValue) {
        if (Error e = f->set(value))
          return fail(Errorf("invalid boolean value %q for -%s: %v", value, name, e), out);
      } else {
        (void)f->set("true");
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(Errorf("flag needs an argument: -%s", name), out);
      // The next argument is taken whatever it looks like, even with a leading '-'.
      value = args[++i];
    }
    // Flags set before a failing one keep their new values, and rest_ stays empty.
    if (Error e = f->set(value)) return fail(Errorf("invalid value %q for flag -%s: %v", value, name, e), out);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace vantrel::base
