#pragma once
// The actions panel's model: closed, the list of actions offered on one
// entity, or the confirm step of one action with its parameter values, its
// proposer and a problem line. Keys move, step and type values and decide;
// a decision comes back as a Result for the caller to act on. Y is armed
// only once the confirm step has been drawn with every parameter row whole
// and kArm has passed since it opened; an unarmed Y is taken and does
// nothing, so a proposal that opens while the person types is not run by a
// key meant for something else.
//
// The views (ListView, ConfirmView) are rebuilt from the model on every
// change; texts from modules and proposers lose their control and bidi
// characters there.
//
// Threads: the main thread only.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/input/input.h"
#include "internal/module/host.h"
#include "internal/ui/panels_view.h"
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
  std::string Text;  // as it will be submitted
  bool Set = false;  // counts as given
  std::vector<std::string> Steps;  // what Left and Right step through; none for an integer
};

class Panel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kArm{500};

  bool IsOpen() const { return mode != Mode::Closed; }
  bool Open() const { return IsOpen(); }
  bool Confirming() const { return mode == Mode::Confirm; }
  void Close();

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
  // The confirm step was drawn; whole is false when a parameter row was cut.
  void Drawn(bool whole = true);
  bool Armed(Clock::time_point now) const;
  // The values as set, by parameter name.
  module::Params setValues() const;

  ui::Actions& ListView() { return list_; }
  ui::Confirm& ConfirmView() { return confirm_; }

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
  std::pair<Result, bool> listKey(input::Key k, Clock::time_point now);
  std::pair<Result, bool> confirmKey(input::Key k, Clock::time_point now);
  bool edit(size_t row, input::Key k);
  void show();

  Clock::time_point opened_{};
  bool drawn_ = false;
  ui::Actions list_;
  ui::Confirm confirm_;
};

// The values Left and Right step through: a duration's bounds, default and
// the presets between the bounds, ascending; a choice's choices; none for
// an integer.
std::vector<std::string> steps(const module::Param& p);
// A whole number of hours as "3h" (0 as "0h"), else of minutes as "90m",
// else in the usual duration text ("1m30s").
std::string shortDuration(base::Duration d);
// An integer stepped by d within the bounds; an unset or unreadable value
// jumps to Max (d < 0) or Min (d > 0).
std::string stepInt(const module::Param& p, const std::string& text, bool set, int d);

}  // namespace vantrel::actions
