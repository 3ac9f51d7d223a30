#pragma once
// Windows and input of the stand-in over Debian's SDL2, reached only through
// dlopen/dlsym with RTLD_LOCAL (SDL2 exports the same names as SDL3). SDL2's
// events come out in a neutral record that the caller turns into SDL3's
// layout.
//
// Threading: the main thread only, like SDL2's video; wake from any thread.
#include <cstdint>
#include <string>

namespace vantrel::standin::sdl2 {

enum class Kind : uint8_t {
  None,
  Quit,
  WindowShown,
  WindowHidden,
  WindowExposed,
  WindowMoved,
  WindowResized,
  WindowPixelSize,
  WindowMinimized,
  WindowMaximized,
  WindowRestored,
  WindowEnter,
  WindowLeave,
  WindowFocusGained,
  WindowFocusLost,
  WindowClose,
  KeyDown,
  KeyUp,
  TextInput,
  TextEditing,
  MouseMotion,
  ButtonDown,
  ButtonUp,
  Wheel,
};

struct Event {
  Kind kind = Kind::None;
  uint32_t window = 0;  // SDL2 window id
  int32_t data1 = 0, data2 = 0;
  uint32_t key = 0, scancode = 0;
  uint16_t mod = 0;
  bool repeat = false;
  uint8_t button = 0, clicks = 0;
  float x = 0, y = 0, xrel = 0, yrel = 0;
  float wheelX = 0, wheelY = 0;
  uint32_t wheelFlipped = 0;
  const char* text = nullptr;  // valid until the next poll
  int32_t start = 0, length = 0;
};

// Opens libSDL2 and starts its video with the first driver of the
// comma-separated list that starts (null or "": SDL2's choice). False with
// the reason in err.
bool start(const char* drivers, std::string& err);
void stop();
const char* driver();

void* createWindow(const char* title, int w, int h, std::string& err);
void destroyWindow(void* win);
uint32_t windowID(void* win);
void windowSize(void* win, int* w, int* h);
// Pixels [x0, x1) x [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Shows RGBA pixels (rows top first, w x h) in the window from its top
// left corner, sending only the n changed rectangles (at most 16; the
// pixels outside them equal those of the last present to this window); the
// whole frame when the window's surface is new. Empty rectangles send
// nothing.
bool present(void* win, const uint8_t* rgba, int w, int h, const Rect* rects, int n, std::string& err);

// Takes one pending SDL2 event; false when none.
bool poll(Event& out);
// Sleeps until an SDL2 event is pending (left queued) or ms have passed.
void wait(int ms);
// Queues an event that ends a wait; any thread.
void wake();
void textInput(bool on);
void mouse(float* x, float* y);
uint16_t mods();
// The clipboard's text; false when there is none.
bool clipboard(std::string& out);

}  // namespace vantrel::standin::sdl2
