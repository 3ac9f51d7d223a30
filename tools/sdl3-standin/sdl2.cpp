/*
 * Loads SDL2 at run time and drives its video, windows, input and clipboard through a table of
 * function pointers. start fills the table and brings video up; before that handle is null, and
 * polling, waiting, waking and the small queries report nothing, while the window functions call
 * through the table unchecked and so need a successful start first. present converts RGBA rows
 * into the window's own surface and remembers which surface it filled, so that later frames can
 * send just the changed rectangles. poll turns SDL2 events into neutral records and skips those it
 * has no kind for.
 */
#include "tools/sdl3-standin/sdl2.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/sdl3-standin/rows.h"

namespace vantrel::standin::sdl2 {
namespace {

// SDL2's functions, bound from a private (RTLD_LOCAL) handle.
struct Fns {
// The list is expanded twice, into the fields and into the dlsym lookups in bind, so a name added
// here gets both a typed pointer and a check that the library has it.
#define VANTREL_SDL2(X)                                                                          \
  X(SDL_Init) X(SDL_QuitSubSystem) X(SDL_GetError) X(SDL_SetHint) X(SDL_GetCurrentVideoDriver) \
  X(SDL_CreateWindow) X(SDL_DestroyWindow) X(SDL_GetWindowID) X(SDL_GetWindowSize)             \
  X(SDL_GetWindowSurface) X(SDL_UpdateWindowSurfaceRects) X(SDL_PollEvent) X(SDL_StartTextInput)    \
  X(SDL_StopTextInput) X(SDL_GetMouseState) X(SDL_GetModState) X(SDL_GetClipboardText)         \
  X(SDL_HasClipboardText) X(SDL_free) X(SDL_VideoInit) X(SDL_VideoQuit) X(SDL_WaitEventTimeout)  \
  X(SDL_PushEvent)
// decltype does not evaluate its operand, so SDL2's header supplies the type without the program
// linking against the symbol.
#define VANTREL_SDL2_FIELD(n) decltype(&::n) n = nullptr;
  VANTREL_SDL2(VANTREL_SDL2_FIELD)
#undef VANTREL_SDL2_FIELD
};

// All null until bind succeeds; a non-null handle is the sign that these may be called.
Fns f;
// The surface each window showed its last whole present on: a present that
// finds another surface (or none yet) sends the whole frame. Main thread.
struct Shown {
  void* win;
  SDL_Surface* surface;
  // The surface's size at that present, which tells a new surface from an old one that had the
  // same address.
  int w, h;
};
std::vector<Shown> shown;
// Set once by the main thread; wake reads it from others.
std::atomic<void*> handle{nullptr};
bool bind(std::string& err) {
  if (handle != nullptr) return true;
  void* h = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror may return null, which must not be assigned to a string.
    const char* e = dlerror();
    err = e ? e : "libSDL2-2.0.so.0: cannot open";
    return false;
  }
  // Symbols go into a local table first, so a failed bind leaves f as it was and a later call can
  // try again.
  Fns g;
  bool ok = true;
// The lookups go on after a miss, but err keeps the first missing name: without SDL_Init it reads
// "libSDL2-2.0.so.0: no SDL_Init".
#define VANTREL_SDL2_BIND(n)                                       \
  g.n = reinterpret_cast<decltype(g.n)>(dlsym(h, #n));             \
  if (g.n == nullptr) {                                            \
    if (ok) err = std::string("libSDL2-2.0.so.0: no ") + #n;       \
    ok = false;                                                    \
  }
  VANTREL_SDL2(VANTREL_SDL2_BIND)
#undef VANTREL_SDL2_BIND
  if (!ok) {
    dlclose(h);
    return false;
  }
  f = g;
  // Stored after f is filled: the atomic store publishes the table, so a thread in wake that sees
  // a non-null handle also sees the finished pointers. Swapping the two lines would break that.
  handle = h;
  return true;
}

Kind windowKind(uint8_t e) {
  switch (e) {
    case SDL_WINDOWEVENT_SHOWN: return Kind::WindowShown;
    case SDL_WINDOWEVENT_HIDDEN: return Kind::WindowHidden;
    case SDL_WINDOWEVENT_EXPOSED: return Kind::WindowExposed;
    case SDL_WINDOWEVENT_MOVED: return Kind::WindowMoved;
    case SDL_WINDOWEVENT_RESIZED: return Kind::WindowResized;
    case SDL_WINDOWEVENT_SIZE_CHANGED: return Kind::WindowPixelSize;
    case SDL_WINDOWEVENT_MINIMIZED: return Kind::WindowMinimized;
    case SDL_WINDOWEVENT_MAXIMIZED: return Kind::WindowMaximized;
    case SDL_WINDOWEVENT_RESTORED: return Kind::WindowRestored;
    case SDL_WINDOWEVENT_ENTER: return Kind::WindowEnter;
    case SDL_WINDOWEVENT_LEAVE: return Kind::WindowLeave;
    case SDL_WINDOWEVENT_FOCUS_GAINED: return Kind::WindowFocusGained;
    case SDL_WINDOWEVENT_FOCUS_LOST: return Kind::WindowFocusLost;
    case SDL_WINDOWEVENT_CLOSE: return Kind::WindowClose;
    default: return Kind::None;
  }
}

}  // namespace

// err is written at each failed driver and not cleared, so it may hold an earlier driver's reason
// even when true is returned. When all fail, it holds the last one's.
bool start(const char* drivers, std::string& err) {
  if (!bind(err)) return false;
  // Frames go to the window through X shared memory, not through an OpenGL
  // renderer of SDL2's own.
  f.SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  std::string list = drivers != nullptr ? drivers : "";
  if (list.empty()) {
    if (f.SDL_Init(SDL_INIT_VIDEO) != 0) {
      err = f.SDL_GetError();
      return false;
    }
    return true;
  }
  size_t at = 0;
  // For "x11,wayland" the first round finds the comma at 3 and tries x11; the second starts at 4,
  // finds none, tries wayland and stops. The <= lets a list that ends in a comma give one last
  // empty name.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    std::string one = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    f.SDL_SetHint(SDL_HINT_VIDEODRIVER, one.c_str());
    if (f.SDL_Init(SDL_INIT_VIDEO) == 0) return true;
    err = f.SDL_GetError();
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return false;
}

// Shuts down video but leaves the library loaded and bound, so a later start goes straight to
// SDL_Init.
void stop() {
  if (handle != nullptr) f.SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

const char* driver() {
  const char* d = handle != nullptr ? f.SDL_GetCurrentVideoDriver() : nullptr;
  return d != nullptr ? d : "";
}

void* createWindow(const char* title, int w, int h, std::string& err) {
  SDL_Window* win = f.SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                                       SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
  if (win == nullptr) err = f.SDL_GetError();
  return win;
}

void destroyWindow(void* win) {
  // A later window may get the same address; a stale entry would then match it and could stop its
  // first frame from being sent whole.
  std::erase_if(shown, [win](const Shown& e) { return e.win == win; });
  f.SDL_DestroyWindow(static_cast<SDL_Window*>(win));
}

uint32_t windowID(void* win) { return f.SDL_GetWindowID(static_cast<SDL_Window*>(win)); }

void windowSize(void* win, int* w, int* h) { f.SDL_GetWindowSize(static_cast<SDL_Window*>(win), w, h); }

constexpr int kMaxRects = 16;
SDL_Rect updateRects[kMaxRects];

bool present(void* win, const uint8_t* rgba, int w, int h, const Rect* rects, int n, std::string& err) {
  auto* sw = static_cast<SDL_Window*>(win);
  SDL_Surface* s = f.SDL_GetWindowSurface(sw);
  if (s == nullptr) {
    err = f.SDL_GetError();
    return false;
  }
  const SDL_PixelFormat* pf = s->format;
  if (pf->BytesPerPixel != 4) {
    err = "stand-in: window surface is not 32-bit";
    return false;
  }
  // A surface made anew (the window was resized) holds nothing yet.
  Shown* last = nullptr;
  for (Shown& e : shown) {
    if (e.win == win) last = &e;
  }
  // The pointer into the vector holds to the end of the call, since nothing below adds or erases
  // entries.
  if (last == nullptr) last = &shown.emplace_back(Shown{win, nullptr, 0, 0});
  const Rect whole{0, 0, w, h};
  // The caller's rectangles describe changes against the last present, so they are worthless on
  // another surface. A present that failed left a null surface here and ends up in this branch
  // too.
  if (last->surface != s || last->w != s->w || last->h != s->h) {
    rects = &whole;
    n = 1;
  }
  last->surface = nullptr;  // until this present is whole
  // The overlap of frame and surface: a 640 x 480 frame on a 600 x 500 surface is cut to 600 x
  // 480.
  const int cw = s->w < w ? s->w : w, ch = s->h < h ? s->h : h;
  SDL_Rect* out = updateRects;
  int used = 0;
  for (int i = 0; i < n && i < kMaxRects; i++) {
  Rect changed = rects[i];
  changed.x0 = changed.x0 < 0 ? 0 : changed.x0;
  changed.y0 = changed.y0 < 0 ? 0 : changed.y0;
  changed.x1 = changed.x1 > cw ? cw : changed.x1;
  changed.y1 = changed.y1 > ch ? ch : changed.y1;
  if (changed.x0 < changed.x1 && changed.y0 < changed.y1) {
    struct Convert {
      uint8_t* dst;
      int pitch;
      const uint8_t* rgba;
      int w, x0, x1, y0;
      const SDL_PixelFormat* pf;
      bool xrgb;
    } cv{static_cast<uint8_t*>(s->pixels), s->pitch, rgba, w, changed.x0, changed.x1, changed.y0, pf,
         pf->Rloss == 0 && pf->Gloss == 0 && pf->Bloss == 0 && pf->Rshift == 16 && pf->Gshift == 8 && pf->Bshift == 0};
    // Captures nothing and gets its inputs through the pointer, so it can serve as a plain row
    // callback. r0 and r1 count from the rectangle's top: with y0 at 100, the range 64 to 128
    // converts rows 164 to 227.
    auto convert = [](const void* c, int r0, int r1) {
      const auto& k = *static_cast<const Convert*>(c);
      const SDL_PixelFormat* pf = k.pf;
      for (int y = k.y0 + r0; y < k.y0 + r1; y++) {
        // Surface rows are pitch bytes apart and may be padded; the source rows are packed at w *
        // 4 bytes.
        auto* row = reinterpret_cast<uint32_t*>(k.dst + static_cast<size_t>(y) * k.pitch);
        const uint8_t* src = k.rgba + static_cast<size_t>(y) * k.w * 4;
        if (k.xrgb) {
          // The usual X visual: one swap of red and blue per pixel.
          const uint32_t amask = pf->Amask;
          const int x1 = k.x1;
          int x = k.x0;
#if defined(__SSE2__)
          const __m128i lowByte = _mm_set1_epi32(0xff), green = _mm_set1_epi32(0xff00);
          const __m128i alpha = _mm_set1_epi32(static_cast<int>(amask));
          for (; x + 4 <= x1; x += 4) {
            // Read as a little-endian word, the bytes 11 22 33 ff (hex, R G B A) are 0xff332211;
            // the shifts and masks make 0x112233 of it, then amask is added. Loads and stores are
            // unaligned because x0 can be any column.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
            __m128i o = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, lowByte), 16), _mm_and_si128(v, green));
            o = _mm_or_si128(o, _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), lowByte), alpha));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), o);
          }
#endif
          // Finishes the up to three pixels left over, or does the whole row where SSE2 is absent.
          for (; x < x1; x++) {
            uint32_t v;
            std::memcpy(&v, src + x * 4, 4);
            row[x] = ((v & 0xffu) << 16) | (v & 0xff00u) | ((v >> 16) & 0xffu) | amask;
          }
          continue;
        }
        for (int x = k.x0; x < k.x1; x++) {
          uint32_t r = src[x * 4], g = src[x * 4 + 1], b = src[x * 4 + 2];
          // The loss drops low bits a narrower channel cannot hold: with a loss of 2, 255 becomes
          // 63 before it is shifted into place.
          row[x] = ((r >> pf->Rloss) << pf->Rshift) | ((g >> pf->Gloss) << pf->Gshift) |
                   ((b >> pf->Bloss) << pf->Bshift) | pf->Amask;
        }
      }
    };
    // A few rows are converted here; waking the workers costs more.
    if (changed.y1 - changed.y0 <= 64) {
      convert(&cv, 0, changed.y1 - changed.y0);
    } else {
      forRows(convert, &cv, changed.y1 - changed.y0, 64);
    }
    // SDL wants a position and a size, so columns 8 to 20 become x 8, w 12. The loop's limit keeps
    // used within the array.
    out[used++] = SDL_Rect{changed.x0, changed.y0, changed.x1 - changed.x0, changed.y1 - changed.y0};
  }
  }
  // With nothing left after clipping, no call is made and the present still counts as done.
  if (used > 0 && f.SDL_UpdateWindowSurfaceRects(sw, out, used) != 0) {
    err = f.SDL_GetError();
    return false;
  }
  *last = Shown{win, s, s->w, s->h};
  return true;
}

bool poll(Event& out) {
  static SDL_Event e;
  // Event::text points in here, hence static. The extra byte holds a terminator even when SDL's
  // array is full.
  static char text[SDL_TEXTINPUTEVENT_TEXT_SIZE + 1];
  while (handle != nullptr && f.SDL_PollEvent(&e) != 0) {
    out = Event{};
    switch (e.type) {
      case SDL_QUIT: out.kind = Kind::Quit; return true;
      case SDL_WINDOWEVENT:
        out.kind = windowKind(e.window.event);
        if (out.kind == Kind::None) continue;
        out.window = e.window.windowID;
        out.data1 = e.window.data1;
        out.data2 = e.window.data2;
        return true;
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        out.kind = e.type == SDL_KEYDOWN ? Kind::KeyDown : Kind::KeyUp;
        out.window = e.key.windowID;
        out.key = static_cast<uint32_t>(e.key.keysym.sym);
        out.scancode = static_cast<uint32_t>(e.key.keysym.scancode);
        out.mod = e.key.keysym.mod;
        out.repeat = e.key.repeat != 0;
        return true;
      case SDL_TEXTINPUT:
        out.kind = Kind::TextInput;
        out.window = e.text.windowID;
        std::memcpy(text, e.text.text, sizeof e.text.text);
        text[sizeof e.text.text] = 0;
        out.text = text;
        return true;
      case SDL_TEXTEDITING:
        out.kind = Kind::TextEditing;
        out.window = e.edit.windowID;
        std::memcpy(text, e.edit.text, sizeof e.edit.text);
        text[sizeof e.edit.text] = 0;
        out.text = text;
        out.start = e.edit.start;
        out.length = e.edit.length;
        return true;
      case SDL_MOUSEMOTION:
        out.kind = Kind::MouseMotion;
        out.window = e.motion.windowID;
        out.x = static_cast<float>(e.motion.x);
        out.y = static_cast<float>(e.motion.y);
        out.xrel = static_cast<float>(e.motion.xrel);
        out.yrel = static_cast<float>(e.motion.yrel);
        return true;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        out.kind = e.type == SDL_MOUSEBUTTONDOWN ? Kind::ButtonDown : Kind::ButtonUp;
        out.window = e.button.windowID;
        out.button = e.button.button;
        out.clicks = e.button.clicks;
        out.x = static_cast<float>(e.button.x);
        out.y = static_cast<float>(e.button.y);
        return true;
      case SDL_MOUSEWHEEL:
        out.kind = Kind::Wheel;
        out.window = e.wheel.windowID;
        out.wheelX = e.wheel.preciseX;
        out.wheelY = e.wheel.preciseY;
        out.wheelFlipped = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? 1 : 0;
        out.x = static_cast<float>(e.wheel.mouseX);
        out.y = static_cast<float>(e.wheel.mouseY);
        return true;
      // This also swallows the user event that wake pushes: its work was done once it ended the
      // wait.
      default: continue;
    }
  }
  return false;
}

void wait(int ms) {
  // Passing null for the event is what leaves it in the queue for poll.
  if (handle != nullptr) f.SDL_WaitEventTimeout(nullptr, ms);
}

void wake() {
  if (handle == nullptr) return;
  SDL_Event e{};
  e.type = SDL_USEREVENT;
  f.SDL_PushEvent(&e);
}

void textInput(bool on) {
  if (handle == nullptr) return;
  if (on) {
    f.SDL_StartTextInput();
  } else {
    f.SDL_StopTextInput();
  }
}

void mouse(float* x, float* y) {
  int ix = 0, iy = 0;
  if (handle != nullptr) f.SDL_GetMouseState(&ix, &iy);
  *x = static_cast<float>(ix);
  *y = static_cast<float>(iy);
}

uint16_t mods() { return handle != nullptr ? static_cast<uint16_t>(f.SDL_GetModState()) : 0; }

// out is left untouched when false is returned. SDL2 hands over its own allocation, which is
// copied and then given back through SDL_free.
bool clipboard(std::string& out) {
  if (handle == nullptr || f.SDL_HasClipboardText() != SDL_TRUE) return false;
  char* t = f.SDL_GetClipboardText();
  if (t == nullptr) return false;
  out = t;
  f.SDL_free(t);
  return true;
}

}  // namespace vantrel::standin::sdl2
