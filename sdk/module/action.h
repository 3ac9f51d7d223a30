#pragma once
// Actions a module offers on its entities, their typed parameters, and the
// checks every path to an action shares.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "sdk/model/ref.h"
#include "sdk/model/vocab.h"

namespace vantrel::module {

// The codes the module protocol carries too.
enum class ParamType : uint8_t { Invalid = 0, Int = 1, Duration = 2, Choice = 3 };
inline constexpr ParamType ParamInt = ParamType::Int;
inline constexpr ParamType ParamDuration = ParamType::Duration;
inline constexpr ParamType ParamChoice = ParamType::Choice;

struct Param {
  std::string Name;
  std::string Title;
  ParamType Type = ParamType::Invalid;
  int64_t Min = 0;  // inclusive; a duration's bounds in nanoseconds
  int64_t Max = 0;
  std::vector<std::string> Choices;
  std::string Default;  // empty: the request must give a value

  Param WithDefault(std::string v) const {
    Param p = *this;
    p.Default = std::move(v);
    return p;
  }
};

Param IntParam(std::string name, std::string title, int64_t min, int64_t max);
Param DurationParam(std::string name, std::string title, base::Duration min, base::Duration max);

using Params = std::map<std::string, std::string, std::less<>>;

struct Action {
  std::string ID;
  std::string Title;
  std::string Changes;
  std::vector<model::Kind> Kinds;
  std::vector<Param> Params;

  // The complete argument map (given values and defaults), or a ParamError.
  [[nodiscard]] base::Result<module::Params> Check(const module::Params& args) const;
};

struct ActionRequest {
  model::ModuleID Instance;
  std::string Action;
  model::EntityRef Entity;
  module::Params Params;

  // Values of a checked request: 0 (or "") when missing or unreadable; a
  // whole number beyond int64 gives the nearest limit.
  int64_t Int(std::string_view name) const;
  base::Duration Duration(std::string_view name) const;
  std::string Choice(std::string_view name) const;
};

extern const base::Error ErrNoSuchParam;   // "no such parameter"
extern const base::Error ErrMissing;       // "missing"
extern const base::Error ErrInvalidValue;  // "not a valid value"
extern const base::Error ErrOutOfBounds;   // "out of bounds"

// "<action>: <param>: <detail>", wrapping one of the four sentinels.
struct ParamError {
  std::string Action;
  std::string Param;
  std::string Detail;
  base::Error Err;
};
base::Error NewParamError(ParamError e);

// Tests a module's whole action list; stops at the first problem.
[[nodiscard]] base::Error ValidateActions(const std::vector<Action>& actions);
// Tests an instance's configured allowed IDs against what the module offers.
[[nodiscard]] base::Error CheckAllowed(const std::vector<Action>& offered, const std::vector<std::string>& allowed);

struct Kept {
  std::vector<Action> Actions;        // offered and declared, kinds narrowed
  std::vector<std::string> Dropped;   // "id" or "id on kind", in the order met
};
Kept KeepDeclared(const std::vector<Action>& offered, const std::vector<Action>& declared);

}  // namespace vantrel::module
