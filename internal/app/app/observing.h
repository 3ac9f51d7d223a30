#pragma once
// The what-changed log's place in the application: made with the configured
// settings, fed once per tick, told what is in view, marking what was seen
// once the view rests, fading the newest unseen change into the status
// strip; and the what-changed panel over it, one for every window: its
// keys, pointer and drawing, and showing a row's entities.
//
// Threads: the main thread only.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/input/input.h"
#include "internal/observe/observe.h"
#include "internal/ui/observations/observations.h"

namespace vantrel::ui {
class UI;
}

namespace vantrel::app {

class app;

class observing final : public observe::Viewer {
 public:
  explicit observing(app& a);

  // A new log with the settings (least unknown: warn); show false keeps the
  // news out of the strip.
  void useObservations(bool show, model::StatusLevel least);
  void observe();
  bool InView(const model::EntityRef& ref) override;
  void seeShown();
  // Fills the strip's news fields; at the end of every strip build.
  void news();
  bool newsFading(std::chrono::system_clock::time_point t) const;
  // observations.show: closes the panel when open, else opens it.
  void toggle();
  // Once per pass after the log was fed: the panel's rows when due; true
  // when they were listed again.
  bool update();
  bool changesKey(const input::Event& ev);
  bool changesPointer(const input::Event& ev);
  bool newsClick(const input::Event& ev);
  // Closes the panel and goes to what is still in the world: Detail on
  // the first with Detail in front, else all selected and framed.
  void showChanged(std::vector<model::EntityRef> refs);
  void draw(ui::UI& u);

  std::unique_ptr<observe::Log> log;
  std::string front;
  model::EntityRef focus;
  bool still = false;
  uint64_t shown = 0;  // the group the news shows
  std::chrono::system_clock::time_point since{};
  bool cut = false;
  observations::Panel list;
  bool hide = false;
  std::string shaped;

 private:
  app& a_;
};

}  // namespace vantrel::app
