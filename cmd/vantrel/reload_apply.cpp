// Applying a reloaded configuration on the main thread: the loop takes
// watched content and finished results once per pass, applies a change
// between frames and sets the note; the application applies the theme, keys,
// chrome, topology, modules and places.
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/loop.h"
#include "cmd/vantrel/reload.h"
#include "cmd/vantrel/series_feed.h"
#include "cmd/vantrel/world.h"
#include "internal/desktop/desktop.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"
#include "sdk/model/gazetteer.h"

namespace vantrel::app {

namespace {

// Every run of white space, line breaks included, as one blank.
std::string oneLine(std::string_view text) {
  std::string out;
  // A blank is only owed here and is written before the next visible character, so white space at
  // either end vanishes: " a:\n\n b " becomes "a: b".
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
  // The lock is held across Wake, so once use has returned no poke is still working on the surface
  // it replaced.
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
  auto r = std::make_unique<reloads>(ctx, reg, path, [w = waker] { w->poke(); });
  r->seen = std::move(seen);
  app_->reload = std::move(r);
}

void loop::watchAs(const kernel::Config& cfg) {
  if (!app_->reload) return;
  reloads& r = *app_->reload;
  // A watch that ended by itself is cleared first; otherwise it would pass for a running one and
  // no new watch would be made.
  if (r.watch && r.watch->ended()) stopReloads();
  bool want = cfg.Watches();
  if (want && !r.watch) {
    auto w = configWatch::watchFile(r.path, log, r.seen, r.wake);
    if (!w) {
      // r.watch stays empty, so the next call that wants a watch tries again.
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

bool loop::pollReload() {
  if (!app_->reload) return false;
  reloads& r = *app_->reload;
  if (r.watch && r.watch->ended()) {
    stopReloads();
  } else if (r.watch) {
    if (auto content = r.watch->saved().TryRecv()) r.start(std::move(*content), false, app_->config);
  }
  auto res = r.finished();
  if (!res) return false;
  r.busy = false;
  r.parsed++;
  reloaded(std::move(*res));
  // A queued request starts only after the finished result was applied, so it is given the
  // configuration now in force and not the one before it. Its flags are cleared before start,
  // which may run while nothing else is pending.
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
  // A copy, because applyConfig overwrites a.config and the note below compares the old places
  // with the new ones.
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
  if (err) {
    // The note has room for one line, so the error's line breaks are folded; the log gets the
    // error itself. After a failure r.seen is left alone.
    a.current().note = "config not loaded: " + oneLine(err.Text());
    log.Warn("config not loaded", {{"err", err}});
    return;
  }
  reloads& r = *a.reload;
  // Only content that was applied becomes the seen text. The watch is told of it before watchAs,
  // which may close that watch or start a new one from r.seen.
  r.seen = res.c.text;
  if (r.watch) r.watch->remember(r.seen);
  watchAs(a.config);
  std::function<bool(std::string_view)> held;
  if (a.world) held = [w = a.world](std::string_view name) { return w->off().Has(name); };
  std::string note = changeNote(old, a.config.Places, held, res.c.diff);
  if (note.empty() && res.asked) note = "config: nothing changed";
  // Logged before extra is joined on, so the log line holds the changes alone while the note also
  // shows what went wrong on the way.
  if (!note.empty()) log.Info("config reloaded", {{"changes", note}});
  if (!extra.empty()) note += (note.empty() ? "" : "; ") + extra;
  a.current().note = note;
}

base::Result<std::string> loop::applyConfig(const configChange& c) {
  auto [look, version] = desktop::LookOf(desk.get());
  (void)version;
  auto extra = app_->applyConfig(look, c);
  if (!extra) return extra;
  // The windows are brought up to date first, so the loop below reaches the surfaces that exist
  // under the new configuration.
  windows();
  for (auto& w : wins) w->surf->SetLowEffects(c.cfg.Effects == kernel::Effects::Low);
  useTheme();
  return extra;
}

// ---- the application's side ----

base::Result<std::string> app::applyConfig(const desktop::Look& look, const configChange& c) {
  // The steps that can refuse the change come first: room for the module requests, the theme, then
  // the keys. The new theme waits in next until the keys are bound, so a bad keymap leaves the old
  // theme in place. After that nothing returns an error; lesser trouble comes back as text for the
  // note.
  const kernel::ConfigDiff& d = c.diff;
  // Each added, removed or changed module may need one request: 2 added and 2 changed need room
  // for 4, and with room for 3 the whole configuration is refused.
  if (world && world->room() < d.Added.size() + d.Removed.size() + d.Changed.size())
    return base::Fail(errTooManyChanges);
  std::optional<theme::Theme> next;
  if (d.Theme) {
    auto t = c.cfg.ThemeFor(look);
    if (!t) return base::Fail(reloadError(base::Errorf("theme: %w", t.error())));
    next = std::move(*t);
  }
  if (d.Keymap)
    if (base::Error err = bindKeys(c.cfg.Keymap)) return base::Fail(reloadError(base::Errorf("keymap: %w", err)));
  if (next) {
    th = std::move(*next);
    setReduceMotion(c.cfg.ReduceMotion.For(look));
  }
  if (d.Home) home = c.cfg.Home;
  useChrome(c.cfg.Chrome);
  useTopology(c.cfg.Topology);
  hooks->useGeo(c.cfg.Geo);
  std::string extra;
  if (world) {
    extra = applyModules(c);
    if (d.Checks) hooks->useChecks(c.cfg);
    if (d.Places) {
      const kernel::Places& p = c.cfg.Places;
      std::shared_ptr<const model::Gazetteer> g;
      // With no names configured g stays null, and that null is published in place of the old
      // gazetteer.
      if (!p.Names.empty()) g = model::NewGazetteer(p.Attributes, p.Names);
      // Published; the next tick's commit takes it up.
      (void)world->coal().SetPlaces(std::move(g));
    }
  }
  config = c.cfg;
  return extra;
}

std::string app::applyModules(const configChange& c) {
  const kernel::ConfigDiff& d = c.diff;
  if (d.Added.empty() && d.Removed.empty() && d.Changed.empty()) return "";
  std::vector<modhost::Instance> list;
  for (const kernel::ModuleConfig& m : c.cfg.Modules) {
    // The list follows the configuration's order. An instance built for this change wins over the
    // one the world holds; a module with neither is left out.
    if (auto b = c.built.find(m.Name); b != c.built.end())
      list.push_back(b->second);
    else if (auto inst = world->instance(m.Name))
      list.push_back(std::move(*inst));
  }
  // Set before the requests: those for added modules carry only a name, and their instances are in
  // this list.
  world->setInstances(list);
  std::vector<std::string> parts;
  if (std::string saved = forgetOff(d.Removed); !saved.empty()) parts.push_back(std::move(saved));
  // The room was measured before anything changed; a request that still
  // finds the queue full is named.
  std::vector<std::string> unasked;
  auto ask = [&](const std::string& name, bool on, std::optional<modhost::Instance> restart) {
    if (!world->request(sourceChange{name, on, std::move(restart), base::Error()})) unasked.push_back(name);
  };
  for (const std::string& name : d.Removed) ask(name, false, std::nullopt);
  for (const std::string& name : d.Added) ask(name, true, std::nullopt);
  for (const std::string& name : d.Changed) {
    auto b = c.built.find(name);
    // A module that is turned off is not restarted by a change; its new instance is already in the
    // list set above.
    if (!world->off().Has(name) && b != c.built.end()) ask(name, true, b->second);
  }
  for (const std::string& name : unasked) parts.push_back(name + ": " + errTooManyChanges.Text());
  restale();
  useInstances(list);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string app::forgetOff(const std::vector<std::string>& removed) {
  std::vector<std::string> before = world->off().names();
  for (const std::string& name : removed) world->forgetOff(name);
  // The file is written only when a removed name really was among those turned off, and not at all
  // without a path. A failed write does not stop the reload; its text joins the note.
  if (world->sourcesPath().empty() || world->off().names() == before) return "";
  if (base::Error err = kernel::SaveSources(world->sourcesPath(), world->off().names()))
    return "sources turned off are not remembered: " + err.Text();
  return "";
}

void app::useInstances(const std::vector<modhost::Instance>& list) {
  if (!feed) return;
  feed->use(list);
  catalogueAt = {};  // read again at the next refresh
  hooks->useInstances(list);
}

}  // namespace vantrel::app
