#pragma once
// The one registry every user-visible action runs through: commands by
// identifier with name=value arguments, checked against their declared
// parameters before the handler runs. Main thread only; no locks.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::command {

using ID = std::string;

// The arguments of one call, by name. Lookups take a string_view and do
// not allocate.
class Args {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;
  Args() = default;
  Args(std::initializer_list<Map::value_type> init) : m_(init) {}

  // True only when the argument is present and exactly "true".
  bool Bool(std::string_view name) const;
  // The value, or nullptr when absent.
  const std::string* Get(std::string_view name) const;
  void Set(std::string name, std::string value) { m_[std::move(name)] = std::move(value); }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }
  bool operator==(const Args&) const = default;

 private:
  Map m_;
};

// Appends the currently valid values to the list it is given.
using ListFn = std::function<void(std::vector<std::string>&)>;
using CheckFn = std::function<base::Error(std::string_view)>;
using NoteFn = std::function<std::string(std::string_view)>;

enum class ValueKind : int { FixedValues = 0, FreeValues = 1, ListedValues = 2 };

// "declares no values, so it cannot be completed"
extern const base::Error ErrNoValues;

// The allowed values of a parameter; made by the constructors below.
class Values {
 public:
  Values() = default;
  // A copy with the note set.
  Values Noted(NoteFn note) const;
  // Fixed values present, or a list function set.
  bool Declared() const { return fixed_.has_value() || static_cast<bool>(list_); }

 private:
  friend struct Param;
  friend Values oneOfValues(std::vector<std::string> values);
  friend Values freeValues(CheckFn check, std::vector<std::string> examples);
  friend Values Listed(ListFn list);
  friend Values Suggested(CheckFn check, ListFn list);
  friend Values Several(ListFn list);

  std::optional<std::vector<std::string>> fixed_;
  CheckFn check_;
  ListFn list_;
  NoteFn note_;
};

Values oneOfValues(std::vector<std::string> values);
Values freeValues(CheckFn check, std::vector<std::string> examples);

// Valid when one of the values, exactly. With no values nothing is declared.
template <typename... S>
Values OneOf(const S&... values) {
  return oneOfValues(std::vector<std::string>{std::string(values)...});
}
// Valid when check accepts it; the examples are offered.
template <typename... S>
Values Free(CheckFn check, const S&... examples) {
  return freeValues(std::move(check), std::vector<std::string>{std::string(examples)...});
}
// Valid when list gives it now.
Values Listed(ListFn list);
// Valid when check accepts it; list only suggests.
Values Suggested(CheckFn check, ListFn list);
// A comma-separated list of values that list gives, each piece checked.
Values Several(ListFn list);

struct Param {
  std::string Name;
  std::string Doc;
  bool Required = false;
  command::Values Values;

  [[nodiscard]] base::Error Check(std::string_view value) const;
  ValueKind Kind() const;
  // Appends the offered values to list and returns it.
  std::vector<std::string> Suggest(std::vector<std::string> list) const;
  std::string Note(std::string_view value) const;
  bool Listed() const { return static_cast<bool>(Values.list_); }
};

// A command's handler: a callable taking the arguments and giving an error
// (empty for success), or giving nothing when it cannot fail.
class Handler {
 public:
  Handler() = default;
  Handler(std::nullptr_t) {}
  template <class F>
    requires(std::invocable<F&, const Args&> && !std::same_as<std::decay_t<F>, Handler>)
  Handler(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Args&>>) {
      fn_ = [f = std::move(f)](const Args& a) mutable {
        f(a);
        return base::Error();
      };
    } else {
      fn_ = std::move(f);
    }
  }
  base::Error operator()(const Args& a) const { return fn_(a); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<base::Error(const Args&)> fn_;
};

// Whether the control socket may list and run a command. Every row of the
// application's table says which; Unset marks a row that forgot.
enum class Control : uint8_t { Unset = 0, Open = 1, Closed = 2 };

struct Command {
  command::ID ID;
  std::string Name;
  std::vector<command::Param> Params;
  Handler Run;
  command::Control Control = Control::Unset;

  const command::Param* Param(std::string_view name) const;
};

// The full argument check against a parameter list outside a registry;
// id serves only the messages.
[[nodiscard]] base::Error CheckArgs(std::string_view id, const std::vector<Param>& params,
                                    const Args& args);
[[nodiscard]] base::Error checkArgs(std::string_view id, const std::vector<Param>& params,
                                    const Args& args, bool full);

class Registry {
 public:
  [[nodiscard]] base::Error Add(Command cmd);
  // The registered command, or nullptr. Valid until the next Add.
  const Command* Lookup(std::string_view id) const;
  const std::vector<Command>& All() const { return cmds_; }
  [[nodiscard]] base::Error Check(std::string_view id, const Args& args) const;
  // Checks, runs the handler on this thread and, when it succeeded, tells
  // the observer. The handler's error is returned.
  [[nodiscard]] base::Error Run(std::string_view id, const Args& args) const;
  void Observe(std::function<void(std::string_view)> fn) { observe_ = std::move(fn); }

  struct Checked {
    const Command* cmd = nullptr;
    base::Error err;
  };
  // With full false, values of listed parameters are not examined.
  Checked check(std::string_view id, const Args& args, bool full) const;

 private:
  std::vector<Command> cmds_;
  std::function<void(std::string_view)> observe_;
};

struct Call {
  ID id;
  Args args;
};
// The text split at runs of white space (any Unicode space).
std::vector<std::string_view> fields(std::string_view text);

// "id name=value ..." split at white space; no fields give an empty call.
[[nodiscard]] base::Result<Call> ParseCall(std::string_view text);

}  // namespace vantrel::command
