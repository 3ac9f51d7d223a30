// Applying a reloaded configuration to the application: the theme, keys,
// chrome, topology, modules and places.
#include "internal/app/app/app.h"
#include "internal/app/reload/reload.h"
#include "internal/app/feeds/event_feed.h"
#include "internal/app/feeds/series_feed.h"
#include "internal/app/world/world.h"
#include "internal/desktop/desktop.h"
#include "internal/kernel/log.h"
#include "internal/kernel/state.h"
#include "sdk/model/gazetteer.h"

namespace vantrel::app {

// Applies a configuration change in an order that lets it be refused early. The queue room, theme
// and keys come first, since these can fail and return an error; the later steps report trouble
// only as text in the result. Module changes go through applyModules(), which swaps the instance
// list, queues start and stop requests in the world and passes the list on to the feeds by
// useInstances(). The stored configuration is replaced last, so a refused reload leaves it as it
// was.
base::Result<std::string> app::applyConfig(const desktop::Look& look, const configChange& c) {
  const kernel::ConfigDiff& d = c.diff;
  if (world && world->room() < d.Added.size() + d.Removed.size() + d.Changed.size())
    return base::Fail(errTooManyChanges);
  // The look in force, put back when the keys then fail.
  std::optional<theme::Theme> was;
  bool wasStill = reduceMotion;
  if (d.Theme) {
    was = th;
    if (base::Error err = applyLook(look, c.cfg)) return base::Fail(reloadError(base::Errorf("theme: %w", err)));
  }
  if (d.Keymap)
    if (base::Error err = bindKeys(c.cfg.Keymap)) {
      // Set only if the theme changed in this reload, so a failure in the keys alone has no look
      // to put back.
      if (was) {
        th = std::move(*was);
        setReduceMotion(wasStill);
      }
      return base::Fail(reloadError(base::Errorf("keymap: %w", err)));
    }
  if (d.Home) home = c.cfg.Home;
  useChrome(c.cfg.Chrome);
  useTopology(c.cfg.Topology);
  useGeo(c.cfg.Geo);
  std::string extra;
  if (world) {
    extra = applyModules(c);
    if (d.Checks) {
      useChecks(c.cfg);
      hooks->useChecks(c.cfg);
    }
    if (d.Places) {
      const kernel::Places& p = c.cfg.Places;
      // Stays null when no names are configured, and that null is what gets published in place of
      // the earlier places.
      std::shared_ptr<const model::Gazetteer> g;
      if (!p.Names.empty()) g = model::NewGazetteer(p.Attributes, p.Names);
      // Published; the next tick's commit takes it up.
      (void)world->coal().SetPlaces(std::move(g));
    }
  }
  config = c.cfg;
  return extra;
}

// Builds the new list in configuration order, taking a freshly built instance over the running one
// of the same name. A module with neither is left out.
std::string app::applyModules(const configChange& c) {
  const kernel::ConfigDiff& d = c.diff;
  if (d.Added.empty() && d.Removed.empty() && d.Changed.empty()) return "";
  std::vector<modhost::Instance> list;
  for (const kernel::ModuleConfig& m : c.cfg.Modules) {
    if (auto b = c.built.find(m.Name); b != c.built.end())
      list.push_back(b->second);
    else if (auto inst = world->instance(m.Name))
      list.push_back(std::move(*inst));
  }
  world->setInstances(list);
  std::vector<std::string> parts;
  // Only removed names are forgotten here, so the off check for changed modules below still sees
  // those a person turned off.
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
    // A changed module that is turned off gets no request, because asking with on set would start
    // it. Its new instance is still in the list.
    if (!world->off().Has(name) && b != c.built.end()) ask(name, true, b->second);
  }
  for (const std::string& name : unasked) parts.push_back(name + ": " + errTooManyChanges.Text());
  restale();
  useInstances(list);
  // Joins the messages with "; " between them, and gives an empty string when there were none.
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string app::forgetOff(const std::vector<std::string>& removed) {
  std::vector<std::string> before = world->off().names();
  for (const std::string& name : removed) world->forgetOff(name);
  // The names are compared before and after, so the file is written only if a removed module had
  // been turned off.
  if (world->sourcesPath().empty() || world->off().names() == before) return "";
  if (base::Error err = kernel::SaveSources(world->sourcesPath(), world->off().names()))
    return "sources turned off are not remembered: " + err.Text();
  return "";
}

// Must follow the feed's own update: the event feeds made below take their instances from it.
void app::useInstances(const std::vector<modhost::Instance>& list) {
  if (!feed) return;
  feed->use(list);
  offeredGen++;
  catalogueAt = {};  // read again at the next refresh
  // The event feeds hold their sources from when they were made.
  for (auto& p : panes) {
    if (!p->events) continue;
    // Drained before it is replaced, as the assignment destroys the old feed.
    p->events->drain();
    p->events = std::make_unique<eventFeed>(feed->instances(), feed->held(), feed->logger());
  }
  hooks->useInstances(list);
}

}  // namespace vantrel::app
