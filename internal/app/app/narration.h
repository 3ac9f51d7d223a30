#pragma once
// The narration panel's place in the application: the one panel, the
// window it is shown in (the application's narrIn), a running request
// brought into it each tick (its text, a label for each step the model
// took, the tokens, the pending question and the note it ended with), the
// hint that says how to ask, and its keys and pointer in that window.
//
// Threads: the main thread only. The run is read through its own locked
// accessors.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/input/input.h"
#include "internal/ui/narration/narration.h"

namespace vantrel::nl {
class Run;
class Session;
struct Step;
}  // namespace vantrel::nl
namespace vantrel::ui {
class UI;
}
namespace vantrel::command {
class Args;
}

namespace vantrel::app {

class app;

// A conversation's budget, as the tokens note shows it.
inline constexpr int64_t kTokenBudget = 200000;

class narrating {
 public:
  explicit narrating(app& a);

  // Shown, or taking input, in the current window: open, and this window
  // is the panel's or none has been chosen.
  bool here() const;
  // The current window becomes the panel's; it and the one before draw.
  void showIn();
  // nl.panel: shown or hidden here, unless it is open in another window;
  // either way this window becomes the panel's.
  void toggle();

  std::string askHint() const;
  // The run into the panel: its text, the labels of new steps (appended
  // to labels, the run's steps copied into steps), the conversation's
  // tokens, the pending question (the assistant's pending, which may be
  // empty) and, once it ended, its note. True when anything shown changed.
  bool showRun(const nl::Run& run, const nl::Session* conversation, std::vector<nl::Step>& steps,
               std::vector<std::string>& labels, const std::function<bool(const nl::Run&)>& pending);
  std::string stepAction(const nl::Step& s) const;
  // The panel has not yet taken all the run's text (showRun takes at most
  // kTakeEach bytes of it a pass).
  bool behind() const { return behind_; }
  static constexpr size_t kTakeEach = 16 << 10;
  // The entity's name in the current window's world, else the native part
  // of its ref (empty when it does not parse).
  std::string entityName(const model::EntityRef& ref) const;

  bool narrationKey(const input::Event& ev);
  bool narrationPointer(const input::Event& ev);
  // The committed world and the current window's merge groups; true when
  // a citation changed.
  bool sync();
  // In the current window, when shown here.
  void draw(ui::UI& u);

  narration::Panel panel;

 private:
  // The window goes to the entity as the palette's find does.
  void go(const model::EntityRef& ref);

  app& a_;
  std::shared_ptr<const model::Groups> groups_;
  // The run whose text the panel holds since its last clearing, and a
  // buffer for what it wrote since.
  const nl::Run* fed_ = nullptr;
  uint64_t fedCleared_ = 0;
  bool behind_ = false;
  std::string more_;
};

}  // namespace vantrel::app
