// Applying a reloaded configuration on the main thread: the loop takes
// watched content and finished results once per pass, applies a change
// between frames and sets the note.
#include "internal/app/app/app.h"
#include "internal/app/loop/loop.h"
#include "internal/app/reload/reload.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/desktop/desktop.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"
#include "sdk/model/gazetteer.h"

namespace vantrel::app {

namespace {

// Every run of white space, line breaks included, as one blank.
std::string oneLine(std::string_view text) {
  // A blank is written only just before the next visible character, so leading and trailing white
  // space vanish: "\n a:\n\n  b \n" becomes "a: b".
  std::string out;
  bool blank = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (space) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

void wakeVia::poke() {
  // The lock is held through Wake, so once use() has returned, no poke is still running on the
  // former surface.
  std::lock_guard g(mu_);
  if (s_) s_->Wake();
}

void wakeVia::use(surface* s) {
  std::lock_guard g(mu_);
  s_ = s;
}

// ---- the loop's side ----

void loop::startReloads(const base::Context& ctx, const module::Registry& reg, const std::string& path,
                        std::string seen) {
  // The task's callback keeps its own copy of waker and never touches the loop or its surface
  // directly; use() can swap the surface underneath it.
  auto r = std::make_unique<reloads>(ctx, reg, path, [w = waker] { w->poke(); });
  r->seen = std::move(seen);
  app_->reload = std::move(r);
}

void loop::watchAs(const kernel::Config& cfg) {
  if (!app_->reload) return;
  reloads& r = *app_->reload;
  // A watch that ended by itself is dropped first, so the code below sees none and can start a new
  // one in the same call.
  if (r.watch && r.watch->ended()) stopReloads();
  bool want = cfg.Watches();
  if (want && !r.watch) {
    // The watch starts from the text already seen. If it can't start, r.watch stays empty and the
    // next watchAs tries again; >reload config does not depend on it.
    auto w = configWatch::watchFile(r.path, log, r.seen, r.wake);
    if (!w) {
      log.Warn("config is not watched; >reload config reads it", {{"err", w.error()}});
      return;
    }
    r.watch = std::move(*w);
  } else if (!want && r.watch) {
    stopReloads();
  }
}

void loop::stopReloads() {
  if (!app_->reload || !app_->reload->watch) return;
  app_->reload->watch->close();
  app_->reload->watch.reset();
}

// Returns true when a finished result was taken, also when that result was a failure. New content
// is only handed to the task here; its result is picked up by this or a later pass.
bool loop::pollReload() {
  if (!app_->reload) return false;
  reloads& r = *app_->reload;
  if (r.watch && r.watch->ended()) {
    stopReloads();
  } else if (r.watch) {
    if (auto content = r.watch->saved().TryRecv())
      r.start(std::move(*content), false, app_->config);
    else if (r.watch->takeUnreadable())
      r.start(std::nullopt, false, app_->config);  // read again by the task, which says why it fails
  }
  auto res = r.finished();
  if (!res) return false;
  r.busy = false;
  r.parsed++;
  reloaded(std::move(*res));
  // A queued request starts after the finished result was applied, so it is given the
  // configuration as it now stands. It carries no content, which makes the task read the path
  // itself.
  if (r.queued) {
    bool asked = r.queuedAsked;
    r.queued = false;
    r.queuedAsked = false;
    r.start(std::nullopt, asked, app_->config);
  }
  return true;
}

void loop::reloaded(vantrel::app::reloaded res) {
  vantrel::app::app& a = *app_;
  // Copied before applyConfig runs, because changeNote needs the earlier places beside the new
  // ones.
  const kernel::Places old = a.config.Places;
  base::Error err = res.err;
  std::string extra;
  if (!err) {
    auto applied = applyConfig(res.c);
    if (applied)
      extra = std::move(*applied);
    else
      err = applied.error();
  }
  // Covers a failed load and a failed apply alike. Returning here leaves r.seen at the last text
  // that was applied.
  if (err) {
    a.current().note = "config not loaded: " + oneLine(err.Text());
    log.Warn("config not loaded", {{"err", err}});
    return;
  }
  reloads& r = *a.reload;
  // r.seen is set before watchAs, which hands it to any watch it starts; a running watch gets the
  // same text through remember.
  r.seen = res.c.text;
  if (r.watch) r.watch->remember(r.seen);
  watchAs(a.config);
  std::function<bool(std::string_view)> held;
  if (a.world) held = [w = a.world](std::string_view name) { return w->off().Has(name); };
  std::string note = changeNote(old, a.config.Places, held, res.c.diff);
  // Only a reload someone asked for reports that nothing changed. An unasked one without changes
  // or extra text sets an empty note, which clears the one shown.
  if (note.empty() && res.asked) note = "config: nothing changed";
  if (!note.empty()) log.Info("config reloaded", {{"changes", note}});
  if (!extra.empty()) note += (note.empty() ? "" : "; ") + extra;
  a.current().note = note;
}

// A failure returns before any window is touched. On success low effects are set either way on
// every window, so leaving Low switches them off again.
base::Result<std::string> loop::applyConfig(const configChange& c) {
  auto [look, version] = desktop::LookOf(desk.get());
  (void)version;
  auto extra = app_->applyConfig(look, c);
  if (!extra) return extra;
  windows();
  for (auto& w : wins) w->surf->SetLowEffects(c.cfg.Effects == kernel::Effects::Low);
  useTheme();
  return extra;
}

}  // namespace vantrel::app
