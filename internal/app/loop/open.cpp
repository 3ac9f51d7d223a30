/*
 * Builds a ready main loop from a window maker, a configuration and the first remembered window
 * state. openLoop opens the window, then the text system, the theme and the application. Each
 * later step needs the earlier ones, and a failure in any of them closes the window again. Once
 * the application is set up, the surface, application and text system move into the loop, which
 * owns them from then on. A window that fails to open goes through noWindow, which adds a hint
 * only for a start through the system's loader.
 */
#include "internal/app/loop/open.h"

#include "internal/app/app/observing.h"

#include "base/format.h"
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/desktop/desktop.h"
#include "internal/kernel/config.h"
#include "internal/kernel/log.h"
#include "internal/nl/assist/assist.h"
#include "internal/text/text.h"
#include "modules/self/probe.h"

namespace vantrel::app {

base::Error noWindow(const base::Error& err, bool startedByLoader) {
  if (!startedByLoader) return err;
  return base::Errorf(
      "%w; %s", err,
      "this system may keep the Wayland, X11 or Vulkan libraries out of reach. scripts/doctor.sh in the "
      "source tree shows which SDL3 the program finds and which libraries it lacks");
}

base::Result<std::unique_ptr<loop>> openLoop(const base::Context& ctx, bool vsync, const kernel::WindowState& first,
                                             kernel::Logger& log, const kernel::Config& cfg,
                                             const windowMaker& make, base::Clock& clock) {
  auto [w, h] = windowSize(static_cast<float>(first.Width), static_cast<float>(first.Height));
  auto s = make.first(w, h, vsync);
  if (!s) return base::Fail(noWindow(s.error(), make.byLoader && make.byLoader()));
  std::unique_ptr<surface> surf = std::move(*s);
  // Usable only while surf still holds the window: it is captured by reference and moved into the
  // loop further down, so every step that can fail stands before that move.
  auto fail = [&surf](base::Error err) -> base::Result<std::unique_ptr<loop>> {
    surf->Close();
    return base::Fail(std::move(err));
  };
  auto txt = text::System::New();
  if (!txt) return fail(txt.error());
  if (cfg.Effects == kernel::Effects::Low) surf->SetLowEffects(true);
  // Asked only after the window is open, because sdlWindows fills in the name while opening the
  // first one.
  std::string driver = make.driver ? make.driver() : std::string();
  auto [lw, lh] = surf->LogicalSize();
  float scale = surf->Scale();
  // Pixels are logical size times scale, cut to whole numbers: 640x400 at scale 1.5 logs 960x600.
  log.Info("video driver: " + driver, {{"scale", scale},
                                       {"pixels", base::Sprintf("%dx%d", static_cast<int>(lw * scale),
                                                                static_cast<int>(lh * scale))},
                                       {"vsync", vsync}});
  std::shared_ptr<desktop::Follower> desk;
  if (cfg.FollowsDesktop()) desk = desktop::Follow(ctx);
  auto [look, version] = desktop::LookOf(desk.get());
  auto th = cfg.ThemeFor(look);
  if (!th) return fail(th.error());
  auto made = app::make(cfg.ReduceMotion.For(look), "linux", driver, *th, clock, txt->get());
  if (!made) return fail(made.error());
  app& a = **made;
  a.config = cfg;
  a.home = cfg.Home;
  if (base::Error err = a.bindKeys(cfg.Keymap)) return fail(base::Errorf("keymap: %w", err));
  a.useChrome(cfg.Chrome);
  a.obs->useObservations(cfg.Observations.Show, cfg.Observations.Least);
  a.observed = a.obs->log.get();
  a.useTopology(cfg.Topology);
  a.useGeo(cfg.Geo);
  a.nl->start(cfg.NL, log);
  // Taken before *txt is moved from. The reference stays good because only the owning pointer
  // moves, not the text system itself.
  text::System& ts = **txt;
  auto lp = std::make_unique<loop>(std::move(surf), std::move(*made), std::move(*txt), ts, clock, log,
                                   self::SharedProbe);
  lp->desk = std::move(desk);
  // The version read together with the look that the theme was chosen from, so both describe the
  // same moment.
  lp->deskSeen = version;
  if (make.more) lp->open = make.more(vsync);
  return lp;
}

}  // namespace vantrel::app
