#pragma once
// The application's one palette for all its windows: the finder adapter
// over the world's entity finder, opening with places and suggestions, the
// command rows with their keys, input while it is open, carrying out what
// Enter asks for, going to an entity, the caret handed to the platform's
// input method, drawing it last in a frame, and the one-line label of a
// place.
//
// What the palette needs of the command table (running a command with its
// error into the window's note, filtering a window, visiting a place) comes
// through paletteTable, which the application fills.
//
// Threads: the main thread only, like the application object.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app/app_hooks.h"
#include "internal/timeaxis/timeaxis.h"
#include "internal/timewin/timewin.h"
#include "internal/ui/palette/palette.h"

namespace vantrel::text {
class System;
}
namespace vantrel::ui {
class UI;
}

namespace vantrel::app {

class app;

inline constexpr const char* kPalettePrompt = "Find entities, >commands, @places, /filter, ?ask";

// The palette's narrow view of the command table.
struct paletteTable {
  // Runs a command; a failure goes to the window's note.
  std::function<void(std::string_view id, const command::Args& args)> run;
  // Filters the current window to a filter text ("" clears it).
  std::function<void(std::string_view filter)> filterTo;
  // Visits a place focused on ref in the current window.
  std::function<void(const model::EntityRef& ref)> visit;
  // Asks the model the question.
  std::function<void(std::string question)> ask;
};

// A place as the palette labels it.
struct placeView {
  std::string Lens;
  model::EntityRef Focus;
  timewin::Window Win;
  std::string Filter;
};

// "Topology · web-1 · live 15m · /kind:host"; the end of a past window in
// loc (the application's zone).
std::string placeLabel(const placeView& p, const model::Snapshot* world, timeaxis::Location loc);

// The palette's Finder over the application's world.
class worldFinder : public palette::Finder {
 public:
  explicit worldFinder(app& a) : a_(a) {}
  void Find(std::string_view query) override;
  bool Found(search::Answer& dst) override;
  uint64_t Version() override;

 private:
  app& a_;
};

class paletteGlue : public appHooks {
 public:
  explicit paletteGlue(app& a);
  ~paletteGlue() override;

  // The consumer slot.
  bool paletteOpen() override { return pal.IsOpen(); }
  void paletteInput(const input::Event& ev) override;
  bool paletteSearching() override { return pal.Pending(); }
  bool pollPalette() override;
  std::pair<draw::Rect, float> paletteCaret() override;
  void drawPalette(draw::List& list) override;
  // The assistant's slots go to the application's assistant (assist.cpp).
  bool cancelAsk() override;
  bool confirmKey(const input::Event& ev) override;
  bool asking() override;
  bool pollAsk() override;
  // The action slots go to the application's action state (acting.cpp).
  bool actionsOpen() override;
  bool actionRunning() override;
  void clearActionLine() override;
  bool actionKey(const input::Event& ev) override;
  bool pollAction() override;
  bool lapseProposal() override;
  // The narration slots go to the narration panel (narration.cpp).
  void narrate(std::string_view title) override;
  void resetNarration() override;
  void narrateText(std::string_view title, std::string_view text) override;
  bool narrationAsk(std::string_view question) override;
  bool narrationShown() override;
  void toggleNarration() override;
  bool showRun(const nl::Run& run) override;
  std::string stepAction(const nl::Step& s) override;
  void citeOnly(std::vector<std::string> refs) override;

  // The commands, registered once, and their rows once the keys are bound.
  void registerCommands();
  void bound();
  void openWith(std::string_view text);
  // Opens with an empty line and types "/": the filter in force, to edit.
  void editFilter();
  std::vector<std::string> suggestions();
  std::vector<palette::Command> paletteCommands();
  void act(const palette::Action& a);
  void find(const model::EntityRef& ref, bool add);
  // The filter in force changed.
  void setFilter(std::string_view filter);

  palette::Palette pal;
  paletteTable table;
  std::string filter;  // the filter in force as text
  text::System* txt = nullptr;  // the renderer's text system; nothing is drawn without it

 private:
  app& a_;
  worldFinder finder_;
  // The current pane's merge groups as the palette holds them: replaced
  // only when they change, so that rows rebuild only then.
  std::shared_ptr<const model::Groups> groups_;
  std::unique_ptr<ui::UI> ui_;
};

}  // namespace vantrel::app
