#pragma once
// The actions panel's model: closed, the list of actions offered on one
// entity, or the confirm step of one action with its parameter values, its
// proposer and a problem line. Keys move and decide; a decision comes back
// as a Result. Y is armed only once the confirm step has been drawn and
// kArm has passed since it opened; an unarmed Y is taken and does nothing,
// so a proposal that opens while the person types is not run by a key
// meant for something else.
//
// Threads: the main thread only.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/input/input.h"
#include "internal/module/host.h"
#include "sdk/module/action.h"

namespace vantrel::actions {

enum class Mode { Closed = 0, List = 1, Confirm = 2 };
enum class Outcome { None = 0, Confirmed = 1, Declined = 2 };

struct Result {
  actions::Outcome Outcome = Outcome::None;
  module::ActionRequest Req;
  std::string By;
};

// One parameter's value in the confirm step.
struct Value {
  std::string Text;
  bool Set = false;
};

class Panel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kArm{500};

  bool Open() const { return mode != Mode::Closed; }
  // The list of offers on the entity; the cursor on the first row.
  void Offer(const model::EntityRef& ref, std::string name, std::vector<modhost::Offer> offers);
  // The confirm step; a parameter name the action does not have is refused
  // (the first in name order) and the panel stays as it was.
  [[nodiscard]] base::Error Propose(const model::EntityRef& ref, std::string name, const module::Params& params,
                                    std::string by, const modhost::Offer& offer, Clock::time_point now);
  // The key's decision and whether the panel used it.
  std::pair<Result, bool> Key(const input::Event& ev, Clock::time_point now);
  // Declines an open confirm step with the values as set; else nothing.
  Result Withdraw();
  // The confirm step was drawn.
  void Drawn();
  bool Armed(Clock::time_point now) const;
  // The values as set, by parameter name.
  module::Params setValues() const;

  Mode mode = Mode::Closed;
  model::EntityRef ref;
  std::string name;
  std::vector<modhost::Offer> offers;
  modhost::Offer offer;
  std::string by;
  std::vector<Value> vals;
  std::string title;
  // "On", "Through" and "Changes" as label and value.
  std::vector<std::pair<std::string, std::string>> facts;
  std::string byLine;
  std::string problem;
  int cursor = 0;  // -1: no parameter row

 private:
  Result close(Outcome o, module::Params params);
  Clock::time_point opened_{};
  bool drawn_ = false;
};

}  // namespace vantrel::actions
