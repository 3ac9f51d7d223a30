/*
 * Connects the loop's surface interface to SDL GPU windows. sdlWindows returns the functions
 * openLoop calls: the first window is opened from scratch and further ones from an existing
 * window, each wrapped in an sdlSurface that owns it and passes calls on. The driver's name is
 * recorded when the first window opens and read back later through a shared string.
 */
#include <filesystem>
#include <memory>

#include "base/format.h"

#include "internal/app/loop/open.h"
#include "internal/render/sdlgpu/window.h"
#include "internal/selfpath/selfpath.h"
#include "internal/text/text.h"

namespace vantrel::app {

namespace {

// The SDL GPU window as the loop's surface.
class sdlSurface final : public surface {
 public:
  explicit sdlSurface(std::unique_ptr<sdlgpu::Window> w) : w_(std::move(w)) {}

  void Events(std::vector<input::Event>& buf, base::Duration timeout) override { w_->Events(buf, timeout); }
  base::Duration AcquireWait() override { return w_->AcquireWait(); }
  void Close() override { w_->Close(); }
  uint32_t ID() override { return w_->ID(); }
  std::pair<float, float> LogicalSize() override {
    draw::Point p = w_->LogicalSize();
    return {p.X, p.Y};
  }
  draw::Point PointerNow() override { return w_->PointerNow(); }
  base::Error Render(const draw::List& list, text::Source& txt, draw::Color bg) override {
    // The window has a separate Render for the real text system; any other text source takes the
    // general one.
    if (auto* sys = dynamic_cast<text::System*>(&txt)) return w_->Render(list, *sys, bg);
    return w_->Render(list, txt, nullptr, bg);
  }
  base::Result<bool> Breathe(float pulse, draw::Color bg) override { return w_->Breathe(pulse, bg); }
  draw::Rect SafeArea() override { return w_->SafeArea(); }
  float Scale() override { return w_->Scale(); }
  void SetBloom(float s) override { w_->SetBloom(s); }
  void SetLowEffects(bool on) override { w_->SetLowEffects(on); }
  bool Sync() override { return w_->Sync(); }
  base::Error TextInput(bool on) override { return w_->TextInput(on); }
  base::Error TextInputArea(draw::Rect area, float caret) override { return w_->TextInputArea(area, caret); }
  void Wake() override { w_->Wake(); }
  std::string ClipboardText() override { return w_->ClipboardText(); }

  // Lets the opener reach the SDL window behind a surface, which the surface interface doesn't
  // offer.
  sdlgpu::Window& window() { return *w_; }

 private:
  std::unique_ptr<sdlgpu::Window> w_;
};

// First and further windows both pass through windowSize here, so a caller's size needs no check
// of its own; fractions are cut off.
sdlgpu::WindowOptions optionsFor(float w, float h, bool vsync) {
  auto [sw, sh] = windowSize(w, h);
  return sdlgpu::WindowOptions{"Vantrel", static_cast<int>(sw), static_cast<int>(sh), vsync};
}

// A failed load names the tree's stand-in when the program runs from a build
// folder that has one (<build>/cmd/vantrel/vantrel beside
// <build>/sdl3-standin/libSDL3.so.0), as make demo would use it.
base::Error withStandin(base::Error err) {
  // Recognised by the start of the message, so this text must stay in step with the loader's
  // wording.
  if (!err.Text().starts_with("load SDL3")) return err;
  auto exe = selfpath::Executable();
  if (!exe) return err;
  std::error_code ec;
  // Three steps up lead from <build>/cmd/vantrel/vantrel to <build>.
  auto standin = std::filesystem::path(*exe).parent_path().parent_path().parent_path() / "sdl3-standin" /
                 "libSDL3.so.0";
  // With ec given, a path that can't be examined throws nothing and simply counts as absent, which
  // leaves the error as it was.
  if (!std::filesystem::is_regular_file(standin, ec)) return err;
  return base::Errorf("%w\nthe build's stand-in: VANTREL_SDL3=%s", err, standin.string());
}

}  // namespace

windowMaker sdlWindows() {
  // Shared by the first and driver functions, because both outlive this call. It stays empty until
  // a first window has opened.
  auto driver = std::make_shared<std::string>();
  windowMaker m;
  m.first = [driver](float w, float h, bool vsync) -> base::Result<std::unique_ptr<surface>> {
    auto win = sdlgpu::Window::OpenWindow(optionsFor(w, h, vsync));
    if (!win) return base::Fail(withStandin(win.error()));
    *driver = (*win)->VideoDriver();
    // The driver's name has to be read before this move, which leaves win without its window.
    return std::unique_ptr<surface>(std::make_unique<sdlSurface>(std::move(*win)));
  };
  m.more = [](bool vsync) -> opener {
    return [vsync](surface& existing, float w, float h) -> base::Result<std::unique_ptr<surface>> {
      // Further windows are opened through the existing SDL window, so a surface of another kind,
      // such as a test's double, gets an error instead.
      auto* s = dynamic_cast<sdlSurface*>(&existing);
      if (!s) return base::Fail(base::New("open window: the first window is not an SDL window"));
      auto win = s->window().Open(optionsFor(w, h, vsync));
      // Passed on without the library hint, since SDL is already loaded once a first window
      // exists.
      if (!win) return base::Fail(win.error());
      return std::unique_ptr<surface>(std::make_unique<sdlSurface>(std::move(*win)));
    };
  };
  m.driver = [driver] { return *driver; };
  m.byLoader = [] { return selfpath::StartedByLoader(); };
  return m;
}

}  // namespace vantrel::app
