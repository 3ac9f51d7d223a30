/*
 * Opens SDL windows on one shared GPU device, gathers their input and puts frames on their
 * swapchains. Opening starts SDL video, then makes the window, the device if there is none yet,
 * the swapchain claim and the renderer, noting what Close has to undo. Sync caches the scale and
 * pixel size that drawing, pointer conversion and Breathe rely on, so it has to run again after a
 * window changes. Render and Breathe take the same path: acquire a command buffer, wait for the
 * swapchain texture, record, submit.
 */
#include "internal/render/sdlgpu/window.h"

#include <algorithm>
#include <cstdlib>

#include "base/alloc_hook.h"
#include "base/format.h"
#include "internal/render/sdlgpu/load.h"
#include "internal/render/sdlgpu/window_rules.h"
#include "internal/text/text.h"

namespace vantrel::sdlgpu {

using namespace sdl3;

namespace {

// Keeps an unset variable apart from one set to an empty string, which videoDriverHint treats
// differently. The view points into the process environment, so it is for use at once, not for
// storing.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// SDL's event queue as an event source, through the hot calls.
class queueSource final : public eventSource {
 public:
  explicit queueSource(calls& c) : c_(c) {}
  bool poll(int32_t timeoutMs) override { return c_.pollEvent(timeoutMs); }
  const SDL_Event& event() const override { return c_.event(); }
  SDL_Keymod modState() override { return Lib().SDL_GetModState(); }

 private:
  // Borrowed from the window's renderer; the source itself lives on the stack for one Events call.
  calls& c_;
};

}  // namespace

base::Result<std::unique_ptr<Window>> Window::OpenWindow(const WindowOptions& o) {
  return open(std::make_shared<device>(), o, true);
}

base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& o) { return open(d_, o, false); }

base::Result<std::unique_ptr<Window>> Window::open(std::shared_ptr<device> d, const WindowOptions& o,
                                                   bool first) {
  // Plain new, because make_unique cannot reach the private constructor.
  std::unique_ptr<Window> w(new Window(std::move(d)));
  if (base::Error err = w->startVideo(first)) return base::Fail(err);
  // Set only once SDL_Init has succeeded. SDL counts the starts of a subsystem, so each window
  // owes exactly one SDL_QuitSubSystem, which Close pays.
  w->video_ = true;
  if (base::Error err = w->make(o)) {
    w->Close();  // releases exactly what was made
    return base::Fail(err);
  }
  // Needs the renderer that make has just set, since Sync reads sizes through its calls.
  w->Sync();
  std::string driver = w->VideoDriver();
  w->ev_.pinch.cumulative = driver == "wayland" || driver == "x11";
  w->ev_.pinch.last = 1;
  return w;
}

base::Error Window::startVideo(bool first) {
  auto loaded = Load();
  if (!loaded) return loaded.error();
  const General& l = Lib();
  // The driver is chosen when video first starts; a later window only adds to SDL's count.
  if (first) {
    if (const char* hint = videoDriverHint(env("SDL_VIDEO_DRIVER"), env("WAYLAND_DISPLAY"))) {
      l.SDL_SetHint(SDL_HINT_VIDEO_DRIVER, hint);
    }
  }
  // SDL reads these while it starts, so they come before SDL_Init. This one stops SDL from turning
  // interrupt and terminate signals into quit events.
  l.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  l.SDL_SetHint(SDL_HINT_APP_ID, "vantrel");
  l.SDL_SetHint(SDL_HINT_APP_NAME, "Vantrel");
  if (!l.SDL_Init(SDL_INIT_VIDEO)) return base::Errorf("init SDL video: %w", sdlError());
  return {};
}

base::Error Window::make(const WindowOptions& o) {
  const General& l = Lib();
  win_ = l.SDL_CreateWindow(o.Title.c_str(), o.Width, o.Height,
                            SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY);
  if (!win_) return base::Errorf("create window: %w", sdlError());
  id_ = l.SDL_GetWindowID(win_);
  if (id_ == 0) return base::Errorf("window id: %w", sdlError());
  ev_.id = id_;
  // A second window finds the device already made. The three shader formats let SDL choose among
  // its Vulkan, Direct3D 12 and Metal backends; false leaves debug mode off and nullptr leaves the
  // choice to SDL.
  if (!d_->gpu) {
    d_->gpu = l.SDL_CreateGPUDevice(SDL_GPU_SHADERFORMAT_SPIRV | SDL_GPU_SHADERFORMAT_DXIL | SDL_GPU_SHADERFORMAT_MSL,
                                    false, nullptr);
    if (!d_->gpu) return base::Errorf("%w: %w", base::New("no SDL GPU device with SPIR-V support"), sdlError());
  }
  dev_ = d_->gpu;
  // Listed windows keep the GPU device alive. The list holds bare pointers, so Close must take
  // this one out before the object goes.
  d_->windows.push_back(this);
  listed_ = true;
  // The present mode queries and swapchain settings below work only on a claimed window.
  if (!l.SDL_ClaimWindowForGPUDevice(dev_, win_)) return base::Errorf("claim window: %w", sdlError());
  claimed_ = true;
  SDL_GPUPresentMode mode = presentMode(o.VSync, l.SDL_WindowSupportsGPUPresentMode(dev_, win_, SDL_GPU_PRESENTMODE_IMMEDIATE),
                                        l.SDL_WindowSupportsGPUPresentMode(dev_, win_, SDL_GPU_PRESENTMODE_MAILBOX));
  if (!l.SDL_SetGPUSwapchainParameters(dev_, win_, SDL_GPU_SWAPCHAINCOMPOSITION_SDR, mode)) {
    return base::Errorf("swapchain: %w", sdlError());
  }
  if (!l.SDL_StopTextInput(win_)) return base::Errorf("text input: %w", sdlError());
  // The composition chosen above can decide the texture format, so the format is read only now.
  auto r = renderer::make(dev_, l.SDL_GetGPUSwapchainTextureFormat(dev_, win_), &d_->pages);
  if (!r) return r.error();
  r_ = std::move(*r);
  return {};
}

Window::~Window() { Close(); }

// Undoes make step by step, each guarded by a pointer or flag that is then cleared. This is what
// lets it run on a half-made window and again from the destructor.
void Window::Close() {
  const General& l = Lib();
  if (dev_) {
    // Lets submitted frames finish before the renderer and swapchain they use are released.
    l.SDL_WaitForGPUIdle(dev_);
    if (r_) r_->release();
    if (win_ && claimed_) l.SDL_ReleaseWindowFromGPUDevice(dev_, win_);
    claimed_ = false;
  }
  if (listed_) {
    auto& ws = d_->windows;
    ws.erase(std::remove(ws.begin(), ws.end(), this), ws.end());
    listed_ = false;
  }
  // Tested after this window has left the list, so the last one out destroys the device, pages
  // first because they need it. A later window that failed before being listed leaves the device
  // to the others.
  if (d_ && d_->gpu && d_->windows.empty()) {
    d_->pages.release(d_->gpu);
    l.SDL_DestroyGPUDevice(d_->gpu);
    d_->gpu = nullptr;
  }
  r_.reset();
  dev_ = nullptr;
  if (win_) l.SDL_DestroyWindow(win_);
  win_ = nullptr;
  if (video_) l.SDL_QuitSubSystem(SDL_INIT_VIDEO);
  video_ = false;
}

bool Window::Sync() {
  calls& c = r_->hot();
  float scale = displayScale(c.displayScale(win_));
  auto [pw, ph] = c.sizeInPixels(win_);
  // The logical size follows from these three values. A change in the window-coordinate width
  // alone updates pointScale below but is not reported.
  bool changed = scale != scale_ || pw != pw_ || ph != ph_;
  scale_ = scale;
  pw_ = pw;
  ph_ = ph;
  auto [ww, wh] = c.windowSize(win_);
  (void)wh;
  // With 1600 pixels at scale 2 and a window width of 800, this is 1600 / 2 / 800 = 1; a driver
  // that reports the width as 1600 gives 0.5.
  ev_.pointScale = pointScaleOf(pw_, scale_, ww);
  ev_.logicalW = float(pw_) / scale_;
  ev_.logicalH = float(ph_) / scale_;
  return changed;
}

draw::Rect Window::SafeArea() {
  SDL_Rect r{};
  bool ok = Lib().SDL_GetWindowSafeArea(win_, &r);
  draw::Point L = LogicalSize();
  return safeAreaOf(ok, r, ev_.pointScale, L.X, L.Y);
}

void Window::Events(std::vector<input::Event>& buf, base::Duration wait) {
  base::AllocTag watched(base::AllocPath::Render);
  targets_.clear();
  // SDL has one queue for the whole process, so this call also meets events of the other windows
  // and needs their state. The list is rebuilt each time because windows come and go; clear keeps
  // its capacity.
  for (Window* w : d_->windows) targets_.push_back(&w->ev_);
  queueSource src(r_->hot());
  pumpEvents(src, targets_, ev_, wait, buf);
}

draw::Point Window::PointerNow() {
  // SDL_GetMouseState answers from the last pump. Pumping refreshes it and leaves the events
  // queued for Events.
  Lib().SDL_PumpEvents();
  float x = 0, y = 0;
  Lib().SDL_GetMouseState(&x, &y);
  return {x * ev_.pointScale, y * ev_.pointScale};
}

base::Error Window::TextInput(bool on) {
  bool ok = on ? Lib().SDL_StartTextInput(win_) : Lib().SDL_StopTextInput(win_);
  return ok ? base::Error() : sdlError();
}

base::Error Window::TextInputArea(const draw::Rect& r, float caret) {
  textArea a = textInputArea(r, caret, ev_.pointScale);
  return Lib().SDL_SetTextInputArea(win_, &a.rect, a.cursor) ? base::Error() : sdlError();
}

std::string Window::ClipboardText() {
  char* t = Lib().SDL_GetClipboardText();
  if (!t) return {};
  std::string out(t);
  // SDL allocated the text, so it goes back through SDL_free once copied.
  Lib().SDL_free(t);
  return out;
}

void Window::Wake() {
  // SDL copies the event into its queue, so a local is enough.
  SDL_Event e{};
  e.type = SDL_EVENT_USER;
  Lib().SDL_PushEvent(&e);
}

base::Error Window::Render(const draw::List& list, text::System& text, draw::Color background) {
  return Render(list, text, &text.Atlas(), background);
}

base::Error Window::Render(const draw::List& list, text::Source& text, text::Atlas* atlas,
                           draw::Color background) {
  calls& c = r_->hot();
  auto cmd = c.acquireCommandBuffer(dev_);
  if (!cmd) return cmd.error();
  auto start = std::chrono::steady_clock::now();
  base::Error acquired = c.swapchainTexture(*cmd, win_);
  acquire_ = base::Duration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  // No texture and no error means there is nothing to draw into just now, as with a minimised
  // window. The command buffer is still submitted, because SDL wants every acquired one handed
  // back.
  if (acquired || !c.swapTexture()) return joinErrors(acquired, c.submit(*cmd));
  base::Error recorded = r_->record(*cmd, c.swapTexture(), c.swapWidth(), c.swapHeight(), list, text, atlas,
                                    scale_, background);
  // Submitted even when recording failed: a buffer that holds a swapchain texture can no longer be
  // cancelled.
  base::Error submitted = c.submit(*cmd);
  if (recorded || submitted) r_->forgetScene();
  return joinErrors(recorded, submitted);
}

base::Result<bool> Window::Breathe(float pulse, draw::Color background) {
  // False asks the caller for a full Render. The size compared is the one cached by the last Sync.
  if (!r_ || !r_->canBreathe(uint32_t(pw_), uint32_t(ph_), background)) return false;
  if (!r_->breathShows(pulse)) return true;  // the window shows it already
  calls& c = r_->hot();
  auto cmd = c.acquireCommandBuffer(dev_);
  if (!cmd) return base::Fail(cmd.error());
  auto start = std::chrono::steady_clock::now();
  base::Error acquired = c.swapchainTexture(*cmd, win_);
  acquire_ = base::Duration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (acquired || !c.swapTexture()) {
    base::Error err = joinErrors(acquired, c.submit(*cmd));
    if (err) return base::Fail(err);
    return true;
  }
  // The kept frame is drawn at its own size and copied over the whole
  // swapchain texture; one that changed size meanwhile gets a whole frame
  // next.
  base::Error recorded = r_->breathe(*cmd, c.swapTexture(), uint32_t(pw_), uint32_t(ph_), pulse);
  base::Error submitted = c.submit(*cmd);
  if (recorded || submitted || c.swapWidth() != uint32_t(pw_) || c.swapHeight() != uint32_t(ph_)) r_->forgetScene();
  if (base::Error err = joinErrors(recorded, submitted)) return base::Fail(err);
  return true;
}

void Window::SetBloom(float gain) {
  // Close resets the renderer, so after it the setters do nothing and Stats gives empty figures.
  if (r_) r_->setBloom(gain);
}
void Window::SetLowEffects(bool low) {
  if (r_) r_->setLowEffects(low);
}
sdlgpu::Stats Window::Stats() const { return r_ ? r_->stats() : sdlgpu::Stats{}; }

std::string Window::VideoDriver() const {
  const char* d = Lib().SDL_GetCurrentVideoDriver ? Lib().SDL_GetCurrentVideoDriver() : nullptr;
  return d ? d : "";
}

}  // namespace vantrel::sdlgpu
