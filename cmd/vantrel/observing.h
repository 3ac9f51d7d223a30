#pragma once
// The what-changed log's place in the application: made with the configured
// settings, fed once per tick, told what is in view, marking what was seen
// once the view rests, fading the newest unseen change into the status
// strip; and the what-changed panel's model (its rows are the log's groups).
//
// Threads: the main thread only.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/input/input.h"
#include "internal/observe/observe.h"

namespace vantrel::app {

class app;

// The what-changed panel's model: the log's groups, newest first, a
// selection and the keys that move it.
class changesPanel {
 public:
  bool open = false;
  bool follow = false;
  int selected = 0;
  int scroll = 0;
  std::vector<observe::Group> rows;

  void Open() {
    open = true;
    follow = true;
  }
  void Close() { open = false; }
  // Takes the log's groups, newest first, when its version moved.
  bool Update(const observe::Log& log);
  // Up and Down move; Enter gives the selected row's entities (taken, refs).
  std::pair<bool, std::vector<model::EntityRef>> Key(const input::Event& ev);

 private:
  uint64_t ver_ = ~uint64_t(0);
};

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
  bool changesKey(const input::Event& ev);
  bool changesPointer(const input::Event& ev);
  bool newsClick(const input::Event& ev);
  void showChanged(std::vector<model::EntityRef> refs);

  std::unique_ptr<observe::Log> log;
  std::string front;
  model::EntityRef focus;
  bool still = false;
  uint64_t shown = 0;  // the group the news shows
  std::chrono::system_clock::time_point since{};
  bool cut = false;
  changesPanel list;
  bool hide = false;
  std::string shaped;

 private:
  app& a_;
};

}  // namespace vantrel::app
