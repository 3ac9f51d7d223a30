/*
 * Drains the SDL event queue and turns what matters into the program's own input events.
 * pumpEvents polls the source, finds the window an event names, and has translate fill a new entry
 * at the end of the output. Positions come out in the window's logical units, using the scale and
 * size held in its eventWindow. That record also carries state between events: the last pointer
 * position and the running pinch scale, so events must be translated in the order they arrive.
 */
#include "internal/render/sdlgpu/events.h"

#include <limits>

namespace vantrel::sdlgpu {

namespace s = sdl3;

int32_t waitMillis(base::Duration wait) {
  if (wait <= base::Duration(0)) return 0;
  int64_t ms = wait.Milliseconds();
  // A positive wait must not turn into a plain poll: 300 microseconds is 0 whole milliseconds and
  // becomes 1. At the other end, 40 days is 3,456,000,000 ms, which does not fit an int32_t, so it
  // becomes 2,147,483,647.
  if (ms < 1) return 1;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return int32_t(ms);
}

uint32_t eventWindowID(const s::SDL_Event& e) {
  uint32_t t = e.type;
  // SDL_Event is a union, so the type decides which member may be read. SDL numbers its window
  // events consecutively, which lets one range test cover them; types not handled here give 0,
  // meaning no window.
  if (t >= s::SDL_EVENT_WINDOW_SHOWN && t <= s::SDL_EVENT_WINDOW_HDR_STATE_CHANGED) return e.window.windowID;
  switch (t) {
    case s::SDL_EVENT_KEY_DOWN:
    case s::SDL_EVENT_KEY_UP: return e.key.windowID;
    case s::SDL_EVENT_TEXT_EDITING: return e.edit.windowID;
    case s::SDL_EVENT_TEXT_INPUT: return e.text.windowID;
    case s::SDL_EVENT_MOUSE_MOTION: return e.motion.windowID;
    case s::SDL_EVENT_MOUSE_BUTTON_DOWN:
    case s::SDL_EVENT_MOUSE_BUTTON_UP: return e.button.windowID;
    case s::SDL_EVENT_MOUSE_WHEEL: return e.wheel.windowID;
    case s::SDL_EVENT_PINCH_BEGIN:
    case s::SDL_EVENT_PINCH_UPDATE:
    case s::SDL_EVENT_PINCH_END: return e.pinch.windowID;
    case s::SDL_EVENT_FINGER_DOWN:
    case s::SDL_EVENT_FINGER_UP:
    case s::SDL_EVENT_FINGER_MOTION:
    case s::SDL_EVENT_FINGER_CANCELED: return e.tfinger.windowID;
    default: return 0;
  }
}

std::optional<input::Key> keyFrom(s::SDL_Keycode k) {
  // These keys need naming because their keycodes lie outside the printable range tested below,
  // such as escape at 0x1B and delete at 0x7F. Keypad plus, minus, equals and 0 become the plain
  // characters; the other keypad digits give no key.
  switch (k) {
    case s::SDLK_LEFT: return input::KeyLeft;
    case s::SDLK_RIGHT: return input::KeyRight;
    case s::SDLK_UP: return input::KeyUp;
    case s::SDLK_DOWN: return input::KeyDown;
    case s::SDLK_ESCAPE: return input::KeyEsc;
    case s::SDLK_RETURN:
    case s::SDLK_KP_ENTER: return input::KeyEnter;
    case s::SDLK_TAB: return input::KeyTab;
    case s::SDLK_BACKSPACE: return input::KeyBackspace;
    case s::SDLK_DELETE: return input::KeyDelete;
    case s::SDLK_INSERT: return input::KeyInsert;
    case s::SDLK_HOME: return input::KeyHome;
    case s::SDLK_END: return input::KeyEnd;
    case s::SDLK_F1: return input::KeyF1;
    case s::SDLK_F2: return input::KeyF2;
    case s::SDLK_F3: return input::KeyF3;
    case s::SDLK_F4: return input::KeyF4;
    case s::SDLK_KP_PLUS: return input::Key('+');
    case s::SDLK_KP_MINUS: return input::Key('-');
    case s::SDLK_KP_EQUALS: return input::Key('=');
    case s::SDLK_KP_0: return input::Key('0');
    default: break;
  }
  // Printable ASCII keycodes pass through unchanged, so the A key, 0x61, becomes input::Key(0x61).
  if (k >= 0x20 && k <= 0x7E) return input::Key(k);
  return std::nullopt;
}

input::Mod modsFrom(s::SDL_Keymod m) {
  input::Mod out = 0;
  // Each SDL mask holds the left and the right key's bit, so either side sets the modifier.
  if (m & s::SDL_KMOD_SHIFT) out |= input::ModShift;
  if (m & s::SDL_KMOD_CTRL) out |= input::ModCtrl;
  if (m & s::SDL_KMOD_ALT) out |= input::ModAlt;
  if (m & s::SDL_KMOD_GUI) out |= input::ModSuper;
  return out;
}

float pinchRatio(eventWindow& w, float scale) {
  // Cumulative scales are measured from the start of the gesture, so each is divided by the one
  // before: 1.2 and then 1.5 give 1.2 and 1.25, whose product is 1.5 again. Only positive scales
  // are stored in last, which keeps the divisor above zero. Otherwise the scale is already a step
  // and is returned as is, with negatives raised to 0.
  if (w.pinch.cumulative && scale > 0) {
    float r = scale / w.pinch.last;
    w.pinch.last = scale;
    return r;
  }
  return scale < 0 ? 0 : scale;
}

namespace {

input::Event& reset(input::Event& out, input::Kind k) {
  // Every case of translate that yields an event starts here and then sets only its own fields, so
  // a field missing from this list could carry over from a reused event.
  out.Kind = k;
  out.Pos = {};
  out.Delta = {};
  out.Scale = 0;
  out.Button = 0;
  out.Key = 0;
  out.Mods = 0;
  out.Repeat = false;
  out.Text.clear();
  out.Cursor = 0;
  out.Window = 0;
  out.Finger = 0;
  return out;
}

bool finger(const s::SDL_Event& e, const eventWindow& w, input::Kind k, input::Event& out) {
  reset(out, k);
  const s::SDL_TouchFingerEvent& f = e.tfinger;
  out.Finger = f.fingerID;
  // SDL gives finger positions as fractions of the window, so they are multiplied by the logical
  // size and not by pointScale: 0.5 in a window 800 wide is 400. The stored pointer position is
  // left alone.
  out.Pos = {f.x * w.logicalW, f.y * w.logicalH};
  out.Delta = {f.dx * w.logicalW, f.dy * w.logicalH};
  return true;
}

}  // namespace

bool translate(const s::SDL_Event& e, eventWindow& w, eventSource& src, input::Event& out) {
  using input::Kind;
  const float p = w.pointScale;
  switch (e.type) {
    case s::SDL_EVENT_MOUSE_MOTION:
      reset(out, Kind::PointerMove);
      out.Pos = {e.motion.x * p, e.motion.y * p};
      out.Delta = {e.motion.xrel * p, e.motion.yrel * p};
      // Kept for pinches, which are placed at the last position given by a motion, button or wheel
      // event.
      w.pointer = out.Pos;
      return true;
    case s::SDL_EVENT_MOUSE_BUTTON_DOWN:
    case s::SDL_EVENT_MOUSE_BUTTON_UP:
      reset(out, e.type == s::SDL_EVENT_MOUSE_BUTTON_DOWN ? Kind::PointerDown : Kind::PointerUp);
      out.Pos = {e.button.x * p, e.button.y * p};
      out.Button = input::ButtonFrom(e.button.button);
      out.Mods = modsFrom(src.modState());  // SDL's mouse events carry no modifiers
      w.pointer = out.Pos;
      return true;
    case s::SDL_EVENT_WINDOW_MOUSE_LEAVE: reset(out, Kind::PointerLeave); return true;
    case s::SDL_EVENT_MOUSE_WHEEL:
      reset(out, Kind::Wheel);
      out.Pos = {e.wheel.mouse_x * p, e.wheel.mouse_y * p};
      // Wheel amounts are scroll steps, not distances, so pointScale is not applied.
      out.Delta = {e.wheel.x, e.wheel.y};
      w.pointer = out.Pos;
      return true;
    // Yields no event, but restarts the baseline so that the first update is measured against 1.
    case s::SDL_EVENT_PINCH_BEGIN: w.pinch.last = 1; return false;
    case s::SDL_EVENT_PINCH_UPDATE:
      reset(out, Kind::Pinch);
      out.Scale = pinchRatio(w, e.pinch.scale);
      out.Pos = w.pointer;
      return true;
    case s::SDL_EVENT_KEY_DOWN: {
      std::optional<input::Key> k = keyFrom(e.key.key);
      // Leaves before reset, so out is untouched when the key has no counterpart.
      if (!k) return false;
      reset(out, Kind::KeyPress);
      out.Key = *k;
      out.Mods = modsFrom(e.key.mod);
      out.Repeat = e.key.repeat;
      return true;
    }
    case s::SDL_EVENT_WINDOW_SHOWN:
    case s::SDL_EVENT_WINDOW_EXPOSED:
    case s::SDL_EVENT_WINDOW_RESIZED:
    case s::SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
    case s::SDL_EVENT_WINDOW_RESTORED:
    case s::SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED: reset(out, Kind::WindowChanged); return true;
    case s::SDL_EVENT_TEXT_INPUT:
      if (!e.text.text || !*e.text.text) return false;
      reset(out, Kind::TextInput);
      out.Text = e.text.text;
      return true;
    case s::SDL_EVENT_TEXT_EDITING:
      reset(out, Kind::TextEditing);
      // Empty text is still reported, unlike in TextInput, because it tells the reader that the
      // composition is now empty. The cursor comes after, as it is worked out against out.Text.
      if (e.edit.text) out.Text = e.edit.text;
      out.Cursor = input::CursorBytes(out.Text, e.edit.start);
      return true;
    case s::SDL_EVENT_QUIT: reset(out, Kind::Quit); return true;
    case s::SDL_EVENT_WINDOW_CLOSE_REQUESTED: reset(out, Kind::CloseRequest); return true;
    case s::SDL_EVENT_WINDOW_FOCUS_GAINED: reset(out, Kind::FocusGained); return true;
    case s::SDL_EVENT_FINGER_DOWN: return finger(e, w, Kind::TouchDown, out);
    case s::SDL_EVENT_FINGER_MOTION: return finger(e, w, Kind::TouchMove, out);
    case s::SDL_EVENT_FINGER_UP: return finger(e, w, Kind::TouchUp, out);
    case s::SDL_EVENT_FINGER_CANCELED: return finger(e, w, Kind::TouchCancel, out);
    default: return false;
  }
}

void pumpEvents(eventSource& src, std::span<eventWindow* const> windows, eventWindow& called,
                base::Duration wait, std::vector<input::Event>& out) {
  // Waiting happens at most once, and only when the queue is empty at the start. With three events
  // queued and a wait of 16 ms, all three are taken without blocking. Results are appended to out,
  // which is not cleared.
  bool got = src.poll(0);
  if (!got) {
    int32_t ms = waitMillis(wait);
    if (ms > 0) got = src.poll(ms);
  }
  while (got) {
    const s::SDL_Event& e = src.event();
    uint32_t id = eventWindowID(e);
    // Events without a window, or naming one not in the list, use the called window's scale and
    // state.
    eventWindow* target = &called;
    if (id != 0) {
      for (eventWindow* w : windows) {
        if (w->id == id) {
          target = w;
          break;
        }
      }
    }
    out.emplace_back();  // translated in place; dropped again when it means nothing
    if (translate(e, *target, src, out.back())) {
      // Set after translate, because reset zeroes it. It is the id SDL gave, even when the called
      // window stood in.
      out.back().Window = id;
    } else {
      out.pop_back();
    }
    // Polls only after the translation is done, since the next event may overwrite the record e
    // refers to.
    got = src.poll(0);
  }
}

}  // namespace vantrel::sdlgpu
