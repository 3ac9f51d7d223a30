// Video of the stand-in: initialisation, windows (SDL2 windows when there is a
// display, memory windows otherwise or with SDL_VIDEO_DRIVER=offscreen), the
// event queue in SDL3's layout, text input, clipboard, pointer and keyboard
// state, presentation of frames, and the test hook.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "tools/sdl3-standin/hook.h"
#include "tools/sdl3-standin/sdl2.h"
#include "tools/sdl3-standin/standin.h"

namespace vantrel::standin {

// Serves SDL3's video calls from one process-wide state, a list of windows and a ring of events.
// With a display, SDL2 events are pumped on a poll or wait, translated to SDL3's layout and
// appended to the ring that pushed and injected events share; without one, only those fill it.
// Frames enter through presentFrame, which keeps a copy per window and hands SDL2 the rectangles
// to redraw. The hook table lets a test set the values that the public calls then report. SDL_Init
// with the video flag must come before SDL_CreateWindow, and mu() guards the ring.
std::string hint(const char* name);
void hookFailCall(const char* fn, int n);
void hookSetRecordOnly(bool on);
bool hookTexturePixels(SDL_GPUTexture* tex, const uint8_t** data, int* w, int* h, int* bpp);

// Owned by Video::windows through a unique_ptr, so its address stays fixed while the list grows.
// Callers hold that address cast to SDL_Window*.
struct Window {
  SDL_WindowID id = 0;
  int w = 0, h = 0;  // logical units
  // When false, windowPixels uses a factor of 1, so the pixel size equals w by h whatever the
  // scale is.
  bool highDensity = false;
  // Null for a memory window, which then skips the SDL2 steps.
  void* sdl2 = nullptr;
  uint32_t sdl2id = 0;
  bool textInput = false;
  SDL_Rect textArea{};
  int cursor = 0;
  // Empty means the scale in Video applies; hookScale with id 0 empties it again.
  std::optional<float> scale;
  std::optional<SDL_Rect> safe;
  bool minimized = false;
  // The last presented pixels, 4 bytes each and without row padding. The next present compares
  // against them.
  std::vector<uint8_t> frame;
  int fw = 0, fh = 0;
  uint64_t presented = 0;
  // The SDL2 window shows frame as it is: the next present sends only what
  // changed. False until a present went through whole, and again when the
  // server may have lost the window's pixels.
  bool shown = false;
};

namespace {

struct Video {
  // Counts nested video initialisations; the windows go when it returns to 0.
  int initCount = 0;
  bool sdl2 = false;
  std::string driver;
  std::vector<std::unique_ptr<Window>> windows;
  // Starts at 1 because id 0 means no window in events and all windows in the hooks. It is not
  // reset on quit, so ids are not handed out again.
  SDL_WindowID nextId = 1;

  float scale = 1;
  // A width or height of 0 stands for the whole window.
  SDL_Rect safe{};
  bool pixelCoords = false;
  // Replaces only the name that is reported; SDL_Init does not consult it.
  std::optional<std::string> driverOverride;
  // Bit n allows present mode n, so 0x7 allows modes 0, 1 and 2.
  uint32_t presentModes = 0x7;
  std::optional<std::string> clipboard;
  SDL_Keymod mods = 0;
  float mouseX = 0, mouseY = 0;
  std::string dumpDir;
};

// A local static is built on first use, so dumpFromEnv can call this while the library is still
// being loaded.
Video& video() {
  static Video v;
  return v;
}

// The event queue: a fixed ring; texts live in a string per slot.
constexpr size_t kQueue = 4096;
// Holds count events from head onwards, wrapping at kQueue. Access needs mu(), which also serves
// as the mutex for cv.
struct Queue {
  SDL_Event ev[kQueue];
  std::string text[kQueue];
  size_t head = 0, count = 0;
  // Texts of the last four polled text events. The pointer given to a caller keeps its text until
  // a fourth later text event reuses the string.
  std::string polled[4];
  size_t polledAt = 0;
  std::condition_variable cv;
};
// Allocated once and not freed, so no destructor takes the queue away at exit while another thread
// still waits or pushes.
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The window's own scale wins over the common one. The value comes back as the hook set it, so it
// can be 0 or negative.
float scaleOf(const Window* w) { return w->scale ? *w->scale : video().scale; }

Window* byId(SDL_WindowID id) {
  for (auto& w : video().windows) {
    if (w->id == id) return w.get();
  }
  return nullptr;
}

// Memory windows keep sdl2id at 0, so the null test stops an event with id 0 from matching one of
// them.
Window* bySdl2(uint32_t id) {
  for (auto& w : video().windows) {
    if (w->sdl2 != nullptr && w->sdl2id == id) return w.get();
  }
  return nullptr;
}

// Names the two event types whose text pointer the queue has to back with its own string.
const char* textOf(const SDL_Event& e) {
  if (e.type == SDL_EVENT_TEXT_INPUT) return e.text.text;
  if (e.type == SDL_EVENT_TEXT_EDITING) return e.edit.text;
  return nullptr;
}

// Under mu().
bool pushLocked(const SDL_Event& e) {
  Queue& q = queue();
  // A full ring refuses the new event and keeps the old ones.
  if (q.count == kQueue) return fail("stand-in: event queue full");
  // With head at 4095 and one event queued, the next slot is 4096 % 4096 = 0.
  size_t at = (q.head + q.count) % kQueue;
  q.ev[at] = e;
  // A time set by the sender is kept; only 0 is filled in.
  if (q.ev[at].common.timestamp == 0) q.ev[at].common.timestamp = nowNs();
  // The sender's text may be gone before the event is polled, so it is copied into the slot. The
  // pointer inside the event stays stale until popLocked replaces it.
  if (const char* t = textOf(e)) {
    q.text[at].assign(t);
  }
  q.count++;
  // Wakes waiters in memory mode. With SDL2 they sleep elsewhere, and SDL_PushEvent wakes them
  // separately.
  q.cv.notify_all();
  return true;
}

// Needs mu(). With a null out the oldest event is dropped unread.
bool popLocked(SDL_Event* out) {
  Queue& q = queue();
  if (q.count == 0) return false;
  SDL_Event& e = q.ev[q.head];
  if (out != nullptr) {
    *out = e;
    if (textOf(e) != nullptr) {
      std::string& keep = q.polled[q.polledAt++ % 4];
      // Swapping moves the text out of the slot before a later push can overwrite it, without
      // copying the characters.
      keep.swap(q.text[q.head]);
      if (out->type == SDL_EVENT_TEXT_INPUT) {
        out->text.text = keep.c_str();
      } else {
        out->edit.text = keep.c_str();
      }
    }
  }
  q.head = (q.head + 1) % kQueue;
  q.count--;
  return true;
}

// Returns 0 for kinds that have no window event, which makes translate drop them.
SDL_EventType windowType(sdl2::Kind k) {
  switch (k) {
    case sdl2::Kind::WindowShown: return SDL_EVENT_WINDOW_SHOWN;
    case sdl2::Kind::WindowHidden: return SDL_EVENT_WINDOW_HIDDEN;
    case sdl2::Kind::WindowExposed: return SDL_EVENT_WINDOW_EXPOSED;
    case sdl2::Kind::WindowMoved: return SDL_EVENT_WINDOW_MOVED;
    case sdl2::Kind::WindowResized: return SDL_EVENT_WINDOW_RESIZED;
    case sdl2::Kind::WindowPixelSize: return SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED;
    case sdl2::Kind::WindowMinimized: return SDL_EVENT_WINDOW_MINIMIZED;
    case sdl2::Kind::WindowMaximized: return SDL_EVENT_WINDOW_MAXIMIZED;
    case sdl2::Kind::WindowRestored: return SDL_EVENT_WINDOW_RESTORED;
    case sdl2::Kind::WindowEnter: return SDL_EVENT_WINDOW_MOUSE_ENTER;
    case sdl2::Kind::WindowLeave: return SDL_EVENT_WINDOW_MOUSE_LEAVE;
    case sdl2::Kind::WindowFocusGained: return SDL_EVENT_WINDOW_FOCUS_GAINED;
    case sdl2::Kind::WindowFocusLost: return SDL_EVENT_WINDOW_FOCUS_LOST;
    case sdl2::Kind::WindowClose: return SDL_EVENT_WINDOW_CLOSE_REQUESTED;
    default: return 0;
  }
}

// SDL2 window coordinates (pixels) to this window's coordinates.
float toWindow(const Window* w, float v) { return video().pixelCoords ? v : v / scaleOf(w); }

// Turns one SDL2 event into SDL3's layout and queues it (main thread).
void translate(const sdl2::Event& in) {
  SDL_Event e{};
  // An unknown window gives id 0. Key and text events are still queued with it, while pointer and
  // window events are dropped.
  Window* w = bySdl2(in.window);
  SDL_WindowID id = w != nullptr ? w->id : 0;
  switch (in.kind) {
    case sdl2::Kind::Quit: e.type = SDL_EVENT_QUIT; break;
    case sdl2::Kind::KeyDown:
    case sdl2::Kind::KeyUp:
      e.key.type = in.kind == sdl2::Kind::KeyDown ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
      e.key.windowID = id;
      e.key.scancode = in.scancode;
      e.key.key = in.key;
      e.key.mod = in.mod;
      e.key.down = in.kind == sdl2::Kind::KeyDown;
      e.key.repeat = in.repeat;
      break;
    case sdl2::Kind::TextInput:
      e.text.type = SDL_EVENT_TEXT_INPUT;
      e.text.windowID = id;
      // The pointer is only borrowed from in; pushLocked copies the text before this function
      // returns.
      e.text.text = in.text;
      break;
    case sdl2::Kind::TextEditing:
      e.edit.type = SDL_EVENT_TEXT_EDITING;
      e.edit.windowID = id;
      e.edit.text = in.text;
      e.edit.start = in.start;
      e.edit.length = in.length;
      break;
    case sdl2::Kind::MouseMotion:
      // Without a window there is no scale to convert the position with.
      if (w == nullptr) return;
      e.motion.type = SDL_EVENT_MOUSE_MOTION;
      e.motion.windowID = id;
      // At scale 2, pixel 300 becomes 150; with pixelCoords on it stays 300.
      e.motion.x = toWindow(w, in.x);
      e.motion.y = toWindow(w, in.y);
      e.motion.xrel = toWindow(w, in.xrel);
      e.motion.yrel = toWindow(w, in.yrel);
      break;
    case sdl2::Kind::ButtonDown:
    case sdl2::Kind::ButtonUp:
      if (w == nullptr) return;
      e.button.type = in.kind == sdl2::Kind::ButtonDown ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
      e.button.windowID = id;
      e.button.button = in.button;
      e.button.down = in.kind == sdl2::Kind::ButtonDown;
      e.button.clicks = in.clicks;
      e.button.x = toWindow(w, in.x);
      e.button.y = toWindow(w, in.y);
      break;
    case sdl2::Kind::Wheel:
      if (w == nullptr) return;
      e.wheel.type = SDL_EVENT_MOUSE_WHEEL;
      e.wheel.windowID = id;
      e.wheel.x = in.wheelX;
      e.wheel.y = in.wheelY;
      e.wheel.direction = in.wheelFlipped;
      e.wheel.mouse_x = toWindow(w, in.x);
      e.wheel.mouse_y = toWindow(w, in.y);
      // The cast cuts towards zero, so a scroll of 0.5 gives 0 and one of -1.7 gives -1.
      e.wheel.integer_x = static_cast<Sint32>(in.wheelX);
      e.wheel.integer_y = static_cast<Sint32>(in.wheelY);
      break;
    default: {
      SDL_EventType t = windowType(in.kind);
      if (t == 0 || w == nullptr) return;
      // After these events the old pixels may no longer be on screen. Clearing shown makes the
      // next presentFrame send the whole frame, even if it equals the last one.
      if (in.kind == sdl2::Kind::WindowExposed || in.kind == sdl2::Kind::WindowShown ||
          in.kind == sdl2::Kind::WindowRestored || in.kind == sdl2::Kind::WindowMaximized ||
          in.kind == sdl2::Kind::WindowResized || in.kind == sdl2::Kind::WindowPixelSize) {
        w->shown = false;
      }
      if (in.kind == sdl2::Kind::WindowResized || in.kind == sdl2::Kind::WindowPixelSize) {
        float s = scaleOf(w);
        w->w = static_cast<int>(std::lround(in.data1 / s));
        w->h = static_cast<int>(std::lround(in.data2 / s));
      }
      e.window.type = t;
      e.window.windowID = id;
      e.window.data1 = in.data1;
      e.window.data2 = in.data2;
    }
  }
  std::lock_guard lock(mu());
  pushLocked(e);
}

// Drains SDL2's events into the ring. Call it without holding mu(), because translate takes that
// lock for each event.
void pump() {
  if (!video().sdl2) return;
  sdl2::Event in;
  while (sdl2::poll(in)) translate(in);
}

bool videoUp() { return video().initCount > 0; }

}  // namespace

// ---- for gpu.cpp ----

Window* findWindow(SDL_Window* handle) {
  // The handle is compared with the owned windows but not read through, so a destroyed or foreign
  // pointer gives null.
  auto* w = reinterpret_cast<Window*>(handle);
  for (auto& p : video().windows) {
    if (p.get() == w) return w;
  }
  return nullptr;
}

SDL_WindowID windowId(const Window* w) { return w->id; }

// A high-density window of 640 by 360 at scale 1.5 gives 960 by 540. Neither side drops below 1.
void windowPixels(const Window* w, int* pw, int* ph) {
  float s = w->highDensity ? scaleOf(w) : 1.0f;
  // A hook may have set a scale of 0 or less; such a value counts as 1.
  if (s <= 0) s = 1;
  *pw = std::max(1, static_cast<int>(std::lround(w->w * s)));
  *ph = std::max(1, static_cast<int>(std::lround(w->h * s)));
}

bool windowMinimized(const Window* w) {
  std::lock_guard lock(mu());
  return w->minimized;
}

bool windowSupportsMode(const Window*, SDL_GPUPresentMode mode) {
  std::lock_guard lock(mu());
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  return mode < 32 && (video().presentModes & (1u << mode)) != 0;
}

// Brings w->frame up to date with the texture in one of three ways: a full copy when there is no
// usable earlier frame, a check of the texture's cuts when they cover what was written since its
// last present, or a scan of all rows. Only then does SDL2 get the frame and the rectangles.
void presentFrame(Window* w, Texture& t) {
  if (recordOnly()) {  // counted, but neither kept, shown nor dumped
    w->presented++;
    return;
  }
  const int W = static_cast<int>(t.w), H = static_cast<int>(t.h);
  size_t n = static_cast<size_t>(W) * H * 4;
  // The byte count alone is not enough: 100 by 200 and 200 by 100 both take 80000 bytes, but their
  // rows do not line up.
  const bool sized = w->fw == W && w->fh == H && w->frame.size() == n;
  if (w->frame.size() != n) w->frame.resize(n);
  // The frame is copied row by row, noting the rectangle of pixels that
  // differ from the frame before, so that only that goes to the window.
  struct Copy {
    // The bounds further down start inside out, x0 at W and x1 at 0, so the first changed pixel
    // sets them and an unchanged frame leaves them empty.
    uint8_t* to;
    const uint8_t* from;
    int w;
    bool whole;
    mutable std::atomic<int> x0, y0, x1, y1;
  } copy{w->frame.data(), t.data.data(), W, !sized || !w->shown, {W}, {H}, {0}, {0}};
  // Written since the last present only within its cuts: only those are
  // compared.
  const bool cuts = !copy.whole && t.presentedAt != UINT64_MAX && t.wholeAt <= t.presentedAt;
  // Has to be read before the next line overwrites it; the loop below uses it to tell new cuts
  // from those already presented.
  const uint64_t since = t.presentedAt;
  t.presentedAt = t.writes;
  t.seenAt = t.writes;
  // One slot per cut, so t.nCuts must not exceed kCuts.
  sdl2::Rect parts[kCuts];
  int nParts = 0;
  if (cuts) {
    const size_t row = static_cast<size_t>(W) * 4;
    for (int i = 0; i < t.nCuts; i++) {
      int x0 = W, y0 = H, x1 = 0, y1 = 0;
      const Cut& c = t.cuts[i];
      if (c.at <= since) continue;  // presented already
      // Cuts may reach past the texture, so they are clamped. Their right and lower edges are
      // exclusive.
      const int cx0 = std::max(c.x0, 0), cx1 = std::min(c.x1, W);
      for (int y = std::max(c.y0, 0); y < std::min(c.y1, H) && cx0 < cx1; y++) {
        const auto* a = reinterpret_cast<const uint32_t*>(copy.from + y * row);
        auto* b = reinterpret_cast<uint32_t*>(copy.to + y * row);
        // Narrows the row to its first and last changed pixel. If pixels 3 and 5 differ, l ends at
        // 3 and r at 6, and three pixels are copied, the equal one between them included.
        int l = cx0, r = cx1;
        while (l < r && a[l] == b[l]) l++;
        // Past this test pixel l is known to differ, which stops the backward loop without a bound
        // of its own.
        if (l == r) continue;
        while (a[r - 1] == b[r - 1]) r--;
        std::memcpy(b + l, a + l, static_cast<size_t>(r - l) * 4);
        x0 = std::min(x0, l);
        x1 = std::max(x1, r);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y + 1);
      }
      // A cut whose pixels all match adds no rectangle, so nParts can stay 0. Where cuts overlap,
      // the later one finds the shared pixels already copied, but the earlier rectangle covers
      // them.
      if (x0 < x1 && y0 < y1) parts[nParts++] = sdl2::Rect{x0, y0, x1, y1};
    }
  } else {
  // Each call handles rows y0 up to but not including y1 and touches no other rows. The shared
  // bounds are atomic so that ranges can run at the same time.
  forRows([](const void* c, int y0, int y1) {
    const auto& k = *static_cast<const Copy*>(c);
    const size_t row = static_cast<size_t>(k.w) * 4;
    if (k.whole) {
      std::memcpy(k.to + y0 * row, k.from + y0 * row, (y1 - y0) * row);
      return;
    }
    // Bounds are gathered locally and merged once per range, which keeps the atomics out of the
    // row loop.
    int lo = k.w, hi = 0, top = -1, bottom = -1;
    for (int y = y0; y < y1; y++) {
      const auto* a = reinterpret_cast<const uint32_t*>(k.from + y * row);
      auto* b = reinterpret_cast<uint32_t*>(k.to + y * row);
      // Equal rows are skipped here, so the loops below are sure to meet a differing pixel and
      // need no bound.
      if (std::memcmp(a, b, row) == 0) continue;
      int l = 0, r = k.w;
      while (a[l] == b[l]) l++;
      while (a[r - 1] == b[r - 1]) r--;
      std::memcpy(b + l, a + l, static_cast<size_t>(r - l) * 4);
      lo = std::min(lo, l);
      hi = std::max(hi, r);
      if (top < 0) top = y;
      bottom = y + 1;
    }
    if (top < 0) return;
    // Lowers v to x unless it is already as low. A failed exchange reloads o, so a smaller value
    // stored meanwhile by another range is kept.
    auto lower = [](std::atomic<int>& v, int x) {
      for (int o = v.load(); x < o && !v.compare_exchange_weak(o, x);) {
      }
    };
    auto raise = [](std::atomic<int>& v, int x) {
      for (int o = v.load(); x > o && !v.compare_exchange_weak(o, x);) {
      }
    };
    // The result is the box around all ranges: changes at x 10 to 20 in rows 0 to 5 and x 50 to 60
    // in rows 90 to 95 give 10, 0, 60, 95.
    lower(k.x0, lo);
    lower(k.y0, top);
    raise(k.x1, hi);
    raise(k.y1, bottom);
  }, &copy, H, 64);
  }
  if (!cuts) {
    parts[0] = copy.whole ? sdl2::Rect{0, 0, W, H}
                          : sdl2::Rect{copy.x0.load(), copy.y0.load(), copy.x1.load(), copy.y1.load()};
    nParts = 1;
  }
  w->fw = W;
  w->fh = H;
  w->presented++;
  if (w->sdl2 != nullptr) {
    std::string err;
    w->shown = sdl2::present(w->sdl2, w->frame.data(), w->fw, w->fh, parts, nParts, err);
    // Shared by all windows, so only the first failed present in the process is printed.
    static bool told = false;
    if (!w->shown && !told) {
      std::fprintf(stderr, "libSDL3.so.0 (stand-in): present: %s\n", err.c_str());
      told = true;
    }
  }
  // The directory is copied under the lock, so the slow PNG writing happens without holding it.
  std::string dir;
  {
    std::lock_guard lock(mu());
    dir = video().dumpDir;
  }
  if (!dir.empty()) {
    std::string err;
    char name[64];
    // The third present of window 1 goes to /window1-00003.png. Presents in record-only mode raise
    // the number too, so it can skip.
    std::snprintf(name, sizeof name, "/window%u-%05llu.png", w->id, static_cast<unsigned long long>(w->presented));
    writePNG(dir + name, w->frame.data(), w->fw, w->fh, err);
  }
}

// ---- the hook ----
namespace {

// Queues the event as given, without scaling its coordinates. A null event returns false, whereas
// a text event dropped because its window has text input off returns true.
bool hookInject(const SDL_Event* e) {
  if (e == nullptr) return false;
  std::lock_guard lock(mu());
  if (e->type == SDL_EVENT_TEXT_INPUT || e->type == SDL_EVENT_TEXT_EDITING) {
    SDL_WindowID id = e->type == SDL_EVENT_TEXT_INPUT ? e->text.windowID : e->edit.windowID;
    Window* w = byId(id);
    if (w == nullptr || !w->textInput) return true;  // dropped, as SDL does
  }
  return pushLocked(*e);
}

// Id 0 sets the common scale and clears each window's own, so existing windows follow it too. An
// unknown id changes nothing, and no event is queued.
void hookScale(SDL_WindowID id, float s) {
  std::lock_guard lock(mu());
  if (id == 0) {
    video().scale = s;
    for (auto& w : video().windows) w->scale.reset();
  } else if (Window* w = byId(id)) {
    w->scale = s;
  }
}

// Follows the same id rule as hookScale.
void hookSafeArea(SDL_WindowID id, int x, int y, int w, int h) {
  std::lock_guard lock(mu());
  if (id == 0) {
    video().safe = SDL_Rect{x, y, w, h};
    for (auto& p : video().windows) p->safe.reset();
  } else if (Window* p = byId(id)) {
    p->safe = SDL_Rect{x, y, w, h};
  }
}

// When on, window sizes are reported in pixels and pointer positions are passed on undivided.
void hookPixelCoords(bool on) {
  std::lock_guard lock(mu());
  video().pixelCoords = on;
}

// Null brings back the name of the driver actually in use.
void hookDriver(const char* name) {
  std::lock_guard lock(mu());
  if (name == nullptr) {
    video().driverOverride.reset();
  } else {
    video().driverOverride = name;
  }
}

void hookPresentModes(uint32_t mask) {
  std::lock_guard lock(mu());
  video().presentModes = mask;
}

// Null or an empty text lets SDL_GetClipboardText ask SDL2 when there is a display.
void hookClipboard(const char* text) {
  std::lock_guard lock(mu());
  if (text == nullptr) {
    video().clipboard.reset();
  } else {
    video().clipboard = text;
  }
}

// Seen by SDL_GetModState only in memory mode; with a display SDL2 answers. The same goes for
// hookMouse and SDL_GetMouseState.
void hookMods(SDL_Keymod m) {
  std::lock_guard lock(mu());
  video().mods = m;
}

void hookMouse(float x, float y) {
  std::lock_guard lock(mu());
  video().mouseX = x;
  video().mouseY = y;
}

// Id 0 means all windows. Only the flag changes; the SDL2 window is not minimised.
void hookMinimized(SDL_WindowID id, bool on) {
  std::lock_guard lock(mu());
  for (auto& p : video().windows) {
    if (id == 0 || p->id == id) p->minimized = on;
  }
}

size_t hookLogSize() { return callLog().size(); }
size_t hookLogLine(size_t i, char* buf, size_t cap) { return callLog().format(i, buf, cap); }
void hookLogClear() { callLog().clear(); }

// Lends out the window's own buffer. The next present overwrites it and may move it, and
// destroying the window frees it, so copy what must last.
bool hookLastFrame(SDL_WindowID id, const uint8_t** rgba, int* w, int* h) {
  Window* p = byId(id);
  if (p == nullptr || p->presented == 0) return false;
  *rgba = p->frame.data();
  *w = p->fw;
  *h = p->fh;
  return true;
}

// Returns 0 both for an unknown window and for one that has not presented yet.
uint64_t hookPresented(SDL_WindowID id) {
  Window* p = byId(id);
  return p != nullptr ? p->presented : 0;
}

// Null or an empty path turns dumping off.
void hookDumpDir(const char* dir) {
  std::lock_guard lock(mu());
  video().dumpDir = dir != nullptr ? dir : "";
}

// The values are matched to StandinHook by position, so the order here must follow the order of
// its fields.
const StandinHook hookTable = {
    1,
    hookInject,
    hookScale,
    hookSafeArea,
    hookPixelCoords,
    hookDriver,
    hookPresentModes,
    hookClipboard,
    hookMods,
    hookMouse,
    hookMinimized,
    hookFailCall,
    hookSetRecordOnly,
    hookLogSize,
    hookLogLine,
    hookLogClear,
    hookLastFrame,
    hookPresented,
    hookDumpDir,
    hookTexturePixels,
    useBaselineKernels,
};

// Runs as the library is loaded, so frames can be dumped without the program calling the hook.
// hookDumpDir can still change the directory later.
__attribute__((constructor)) void dumpFromEnv() {
  if (const char* d = std::getenv("VANTREL_STANDIN_DUMP"); d != nullptr) video().dumpDir = d;
}

}  // namespace
}  // namespace vantrel::standin

using namespace vantrel::standin;

extern "C" const StandinHook* vantrel_standin_hook(void) { return &hookTable; }

bool vantrel::sdl3::SDL_Init(SDL_InitFlags flags) {
  if (injectedFailure("SDL_Init")) return false;
  if ((flags & SDL_INIT_VIDEO) == 0) return true;
  Video& v = video();
  // Later calls only count; the driver chosen by the first one stays.
  if (v.initCount > 0) {
    v.initCount++;
    return true;
  }
  std::string want;
  // The environment goes before the hint, and an empty variable counts as unset.
  if (const char* e = std::getenv("SDL_VIDEO_DRIVER"); e != nullptr && *e != 0) {
    want = e;
  } else {
    want = hint(SDL_HINT_VIDEO_DRIVER);
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  bool haveDisplay = (display != nullptr && *display != 0) || (wayland != nullptr && *wayland != 0);
  // Without a display the result is offscreen even if another driver was asked for.
  if (want == "offscreen" || want == "dummy" || !haveDisplay) {
    v.sdl2 = false;
    v.driver = "offscreen";
  } else {
    std::string err;
    // initCount is still 0 here, so a later call can try again.
    if (!sdl2::start(want.c_str(), err)) return fail("%s", err.c_str());
    v.sdl2 = true;
    v.driver = sdl2::driver();
  }
  v.initCount = 1;
  return true;
}

void vantrel::sdl3::SDL_QuitSubSystem(SDL_InitFlags flags) {
  if ((flags & SDL_INIT_VIDEO) == 0) return;
  Video& v = video();
  // Surplus quits are ignored, which keeps the count from going below 0.
  if (v.initCount == 0) return;
  if (--v.initCount == 0) {
    // The SDL2 windows go first, while their pointers are still at hand and SDL2 is still running.
    // Window handles held by callers are dead afterwards.
    for (auto& w : v.windows) {
      if (w->sdl2 != nullptr) sdl2::destroyWindow(w->sdl2);
    }
    v.windows.clear();
    if (v.sdl2) sdl2::stop();
    v.sdl2 = false;
  }
}

SDL_Window* vantrel::sdl3::SDL_CreateWindow(const char* title, int w, int h, SDL_WindowFlags flags) {
  if (!videoUp()) {
    fail("Video subsystem has not been initialized");
    return nullptr;
  }
  if (injectedFailure("SDL_CreateWindow")) return nullptr;
  if (w <= 0 || h <= 0) {
    fail("Parameter 'w'/'h' is invalid");
    return nullptr;
  }
  auto win = std::make_unique<Window>();
  win->w = w;
  win->h = h;
  win->highDensity = (flags & SDL_WINDOW_HIGH_PIXEL_DENSITY) != 0;
  {
    std::lock_guard lock(mu());
    // Taken before the SDL2 window exists, so a failed creation leaves a gap in the ids.
    win->id = video().nextId++;
  }
  if (video().sdl2) {
    int pw = 0, ph = 0;
    // SDL2 is given pixels: a high-density window of 800 by 600 at scale 2 is created as 1600 by
    // 1200.
    windowPixels(win.get(), &pw, &ph);
    std::string err;
    win->sdl2 = sdl2::createWindow(title != nullptr ? title : "", pw, ph, err);
    if (win->sdl2 == nullptr) {
      fail("%s", err.c_str());
      return nullptr;
    }
    win->sdl2id = sdl2::windowID(win->sdl2);
  }
  // Taken before the move below leaves win empty.
  Window* out = win.get();
  std::lock_guard lock(mu());
  video().windows.push_back(std::move(win));
  return reinterpret_cast<SDL_Window*>(out);
}

SDL_WindowID vantrel::sdl3::SDL_GetWindowID(SDL_Window* handle) {
  Window* w = findWindow(handle);
  if (w == nullptr) {
    fail("Invalid window");
    return 0;
  }
  return w->id;
}

void vantrel::sdl3::SDL_DestroyWindow(SDL_Window* handle) {
  Window* w = findWindow(handle);
  if (w == nullptr) return;
  // Must come before the erase, which frees w.
  if (w->sdl2 != nullptr) sdl2::destroyWindow(w->sdl2);
  std::lock_guard lock(mu());
  auto& ws = video().windows;
  ws.erase(std::remove_if(ws.begin(), ws.end(), [w](const auto& p) { return p.get() == w; }), ws.end());
}

// The name lives in a static string, so a later call can change the text behind an earlier
// pointer. Before initialisation the result is null, even with an override set.
const char* vantrel::sdl3::SDL_GetCurrentVideoDriver(void) {
  static std::string name;
  if (!videoUp()) return nullptr;
  std::lock_guard lock(mu());
  name = video().driverOverride ? *video().driverOverride : video().driver;
  return name.c_str();
}

float vantrel::sdl3::SDL_GetWindowDisplayScale(SDL_Window* handle) {
  Window* w = findWindow(handle);
  if (w == nullptr) {
    fail("Invalid window");
    return 0;
  }
  std::lock_guard lock(mu());
  return scaleOf(w);
}

bool vantrel::sdl3::SDL_GetWindowSizeInPixels(SDL_Window* handle, int* pw, int* ph) {
  Window* w = findWindow(handle);
  if (w == nullptr) return fail("Invalid window");
  int a = 0, b = 0;
  windowPixels(w, &a, &b);
  if (pw != nullptr) *pw = a;
  if (ph != nullptr) *ph = b;
  return true;
}

bool vantrel::sdl3::SDL_GetWindowSize(SDL_Window* handle, int* ww, int* wh) {
  Window* w = findWindow(handle);
  if (w == nullptr) return fail("Invalid window");
  int a = w->w, b = w->h;
  // Reports the same numbers as SDL_GetWindowSizeInPixels in this mode.
  if (video().pixelCoords) windowPixels(w, &a, &b);
  if (ww != nullptr) *ww = a;
  if (wh != nullptr) *wh = b;
  return true;
}

bool vantrel::sdl3::SDL_GetWindowSafeArea(SDL_Window* handle, SDL_Rect* rect) {
  Window* w = findWindow(handle);
  if (w == nullptr) return fail("Invalid window");
  if (rect == nullptr) return fail("Parameter 'rect' is invalid");
  std::lock_guard lock(mu());
  // The window's own area wins over the common one; an empty result falls back to the full window
  // in the units SDL_GetWindowSize uses.
  SDL_Rect safe = w->safe ? *w->safe : video().safe;
  if (safe.w > 0 && safe.h > 0) {
    *rect = safe;
  } else {
    int a = w->w, b = w->h;
    if (video().pixelCoords) windowPixels(w, &a, &b);
    *rect = SDL_Rect{0, 0, a, b};
  }
  return true;
}

bool vantrel::sdl3::SDL_StartTextInput(SDL_Window* handle) {
  Window* w = findWindow(handle);
  if (w == nullptr) return fail("Invalid window");
  // An injected failure returns before the flag changes, so hookInject goes on treating text as
  // before.
  if (injectedFailure("SDL_StartTextInput")) return false;
  {
    std::lock_guard lock(mu());
    w->textInput = true;
  }
  if (w->sdl2 != nullptr) sdl2::textInput(true);
  return true;
}

bool vantrel::sdl3::SDL_StopTextInput(SDL_Window* handle) {
  Window* w = findWindow(handle);
  if (w == nullptr) return fail("Invalid window");
  if (injectedFailure("SDL_StopTextInput")) return false;
  {
    std::lock_guard lock(mu());
    w->textInput = false;
  }
  if (w->sdl2 != nullptr) sdl2::textInput(false);
  return true;
}

bool vantrel::sdl3::SDL_SetTextInputArea(SDL_Window* handle, const SDL_Rect* rect, int cursor) {
  Window* w = findWindow(handle);
  if (w == nullptr) return fail("Invalid window");
  // A null rectangle resets the area to zeros. The values are stored and logged, and SDL2 is not
  // told.
  w->textArea = rect != nullptr ? *rect : SDL_Rect{};
  w->cursor = cursor;
  logCall("SDL_SetTextInputArea")
      .u(w->id)
      .i(w->textArea.x)
      .i(w->textArea.y)
      .i(w->textArea.w)
      .i(w->textArea.h)
      .i(cursor);
  return true;
}

// The caller owns the malloc'd result. No text gives an empty string; null means that the
// allocation failed.
char* vantrel::sdl3::SDL_GetClipboardText(void) {
  std::string text;
  {
    std::lock_guard lock(mu());
    if (video().clipboard) text = *video().clipboard;
  }
  if (text.empty() && video().sdl2) sdl2::clipboard(text);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

bool vantrel::sdl3::SDL_PushEvent(SDL_Event* e) {
  if (e == nullptr) return fail("Parameter 'event' is invalid");
  bool ok = false;
  {
    std::lock_guard lock(mu());
    ok = pushLocked(*e);
  }
  // A thread waiting with SDL2 does not watch the condition variable, so it needs this extra wake.
  if (ok && video().sdl2) sdl2::wake();
  return ok;
}

void vantrel::sdl3::SDL_PumpEvents(void) { pump(); }

bool vantrel::sdl3::SDL_PollEvent(SDL_Event* e) {
  pump();
  std::lock_guard lock(mu());
  // A null event only asks whether something is queued and leaves it there.
  if (e == nullptr) return queue().count > 0;
  return popLocked(e);
}

// Pumps, checks the ring, then sleeps, and repeats until an event or the deadline comes. A
// negative timeout waits without end, and 0 still pumps and checks once.
bool vantrel::sdl3::SDL_WaitEventTimeout(SDL_Event* e, Sint32 timeoutMS) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS < 0 ? 0 : timeoutMS);
  for (;;) {
    pump();
    std::unique_lock lock(mu());
    if (queue().count > 0) return e == nullptr ? true : popLocked(e);
    auto now = std::chrono::steady_clock::now();
    if (timeoutMS >= 0 && now >= deadline) return false;
    // An endless wait is cut into slices of one hour, after which the loop simply goes round
    // again.
    auto until = timeoutMS < 0 ? now + std::chrono::hours(1) : deadline;
    if (video().sdl2) {
      // SDL2 sleeps on the display connection; a push from another thread
      // wakes it through SDL2's own queue.
      lock.unlock();
      // Rounded up, so 0.4 ms left becomes a wait of 1 ms instead of a busy loop of zero waits.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      sdl2::wait(static_cast<int>(std::min<int64_t>(left, 3600 * 1000)));
      continue;
    }
    // Releases mu() while asleep so that others can push. An early wake-up does no harm, since the
    // loop checks the ring again.
    queue().cv.wait_until(lock, until);
  }
}

// The buttons are reported as 0 in both modes; only the position is filled in.
SDL_MouseButtonFlags vantrel::sdl3::SDL_GetMouseState(float* x, float* y) {
  float a = 0, b = 0;
  if (video().sdl2) {
    sdl2::mouse(&a, &b);
    if (!video().pixelCoords) {
      // The call names no window, so the common scale is used, not a window's own.
      float s = video().scale > 0 ? video().scale : 1;
      a /= s;
      b /= s;
    }
  } else {
    std::lock_guard lock(mu());
    a = video().mouseX;
    b = video().mouseY;
  }
  if (x != nullptr) *x = a;
  if (y != nullptr) *y = b;
  return 0;
}

SDL_Keymod vantrel::sdl3::SDL_GetModState(void) {
  if (video().sdl2) return sdl2::mods();
  std::lock_guard lock(mu());
  return video().mods;
}
