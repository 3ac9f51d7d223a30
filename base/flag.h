#pragma once
// Command-line flags with Go's conventions: -name or --name, a value after
// "=" or as the next argument, booleans without a value, parsing stops at the
// first argument that is not a flag (or after "--").
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

// ErrHelp: -h or -help was given and no such flag is defined.
extern const Error ErrHelp;

class FlagSet {
 public:
  // set parses and stores one value; its error text follows "invalid value
  // %q for flag -%s: ". kind is the value's kind in the usage ("string",
  // "duration"); empty for a boolean.
  using Setter = std::function<Error(std::string_view)>;

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Value(std::string name, std::string kind, Setter set, std::string usage);

  // Parses args; a failure's text is what Go's flag package prints, and it
  // has already been written to out followed by the usage (for ErrHelp, only
  // the usage). usage may be replaced with SetUsage.
  [[nodiscard]] Error Parse(const std::vector<std::string>& args, std::string& out);

  const std::vector<std::string>& Args() const { return rest_; }

  // The list of flags in name order, as Go's PrintDefaults writes it.
  std::string Defaults() const;

  void SetUsage(std::function<std::string()> usage) { usage_ = std::move(usage); }

 private:
  struct Flag {
    std::string name, kind, usage;
    Setter set;
    bool isBool = false;
  };
  const Flag* find(std::string_view name) const;
  Error fail(Error err, std::string& out) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::function<std::string()> usage_;
};

}  // namespace vantrel::base
