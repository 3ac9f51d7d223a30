#pragma once
// Input event translation: SDL3 events, in SDL3's own layout, to the
// program's input events in a window's logical units. The loop of Events is
// written over a small event source so that it runs on injected events as
// well as on SDL's queue; everything else is pure functions.
//
// Threading: the main thread, which owns SDL's event queue.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/duration.h"
#include "internal/input/input.h"
#include "internal/render/sdl3/sdl3.h"

namespace vantrel::sdlgpu {

// What translation needs of the window an event belongs to, and the state
// it keeps there.
struct eventWindow {
  uint32_t id = 0;
  float pointScale = 1;           // logical units per SDL window coordinate
  float logicalW = 0, logicalH = 0;
  input::Point pointer;           // the last pointer position, logical units
  struct {
    bool cumulative = false;  // the driver reports pinch scale since the gesture began
    float last = 1;
  } pinch;
};

// Where Events takes SDL events from.
class eventSource {
 public:
  virtual ~eventSource() = default;
  // Takes one event into event(): timeoutMs 0 polls, more waits at most that
  // many milliseconds. False when none came.
  virtual bool poll(int32_t timeoutMs) = 0;
  virtual const sdl3::SDL_Event& event() const = 0;
  // SDL's keyboard modifier state right now.
  virtual sdl3::SDL_Keymod modState() = 0;
};

// The milliseconds to wait for the first event: 0 for a wait of 0 or less,
// else the wait rounded down, at least 1.
int32_t waitMillis(base::Duration wait);

// The SDL window id an event carries, 0 for events that belong to no window.
uint32_t eventWindowID(const sdl3::SDL_Event& e);

// The Key of a key code: the named-key table, else printable ASCII as it
// is; nullopt for any other key.
std::optional<input::Key> keyFrom(sdl3::SDL_Keycode k);

// Shift 1, control 2, alt 4, GUI 8, either side.
input::Mod modsFrom(sdl3::SDL_Keymod m);

// The zoom ratio of a pinch update of scale s, updating the window's pinch
// state.
float pinchRatio(eventWindow& w, float s);

// Translates one event for its target window into out (cleared first);
// false when it translates to nothing. modState is asked only for button
// events. Updates the target's pointer and pinch state.
bool translate(const sdl3::SDL_Event& e, eventWindow& target, eventSource& src, input::Event& out);

// One pass of Events: drains src into out (appending, in SDL's order),
// waiting at most wait for the first event. An event goes to the window of
// its id, else to called; it keeps its own id either way.
void pumpEvents(eventSource& src, std::span<eventWindow* const> windows, eventWindow& called,
                base::Duration wait, std::vector<input::Event>& out);

}  // namespace vantrel::sdlgpu
