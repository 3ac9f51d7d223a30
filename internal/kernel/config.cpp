/*
 * Turns configuration text into a checked Config, and later picks the theme for a desktop look.
 * ParseConfig reads the text twice: first leniently for the theme's name, then key by key through
 * readKey over a Config already holding defaults. Hard errors end the reading at once, while
 * errors gathered in the ErrorList are reported together before the whole-section checks run. The
 * theme section is kept as a node so that themeFor can lay it over another base theme.
 */
#include "internal/kernel/config.h"

#include "base/format.h"
#include "internal/kernel/config_read.h"
#include "internal/nav/name.h"
#include "internal/theme/decode.h"

namespace vantrel::kernel {

std::string ReduceMotion::String() const {
  switch (v_) {
    case Auto: return "auto";
    case On: return "true";
    case Off: return "false";
  }
  // Reached only by a value outside the enum: 7 prints as reduce_motion(7).
  return base::Sprintf("reduce_motion(%d)", static_cast<int>(v_));
}

std::string Effects::String() const {
  switch (v_) {
    case Full: return "full";
    case Low: return "low";
  }
  return base::Sprintf("effects(%d)", static_cast<int>(v_));
}

std::vector<model::IdentityRule> Config::IdentityRules() const {
  // Copying into the base type cuts off each rule's Line.
  return std::vector<model::IdentityRule>(Identity.begin(), Identity.end());
}

namespace {

std::vector<IdentityRule> defaultRules() {
  std::vector<IdentityRule> out;
  for (auto& r : model::DefaultIdentityRules()) out.push_back(IdentityRule{std::move(r), 0});
  return out;
}

// The theme selection, read leniently: the last `theme` key's node, and in
// it the last `name` with its line.
struct ThemePick {
  theme::Selector selector;
  yaml::Node node;
};

ThemePick pickTheme(std::string_view text) {
  ThemePick pick;
  auto root = yaml::Parse(text);
  // Text that does not parse yields an empty pick; ParseConfig parses again and reports the error
  // there.
  if (!root || !root->Resolve().IsMapping()) return pick;
  for (const auto& [k, v] : root->Resolve().Pairs()) {
    if (k.value() == "theme") pick.node = v.Resolve();
  }
  if (!pick.node.IsMapping()) return pick;
  for (const auto& [k, v] : pick.node.Pairs()) {
    const yaml::Node& r = v.Resolve();
    // A null or non-scalar name is passed over here, so an earlier valid one stands.
    if (k.value() == "name" && r.IsScalar() && !r.IsNull()) pick.selector = {r.value(), r.line()};
  }
  return pick;
}

// One top-level key; a hard error ends the reading.
base::Error readKey(const std::string& key, const yaml::Node& value, Config& c, yaml::ErrorList& errs, bool& known) {
  // Set first so that every branch can simply return; only the fall-through at the end takes it
  // back.
  known = true;
  const yaml::Node& v = value.Resolve();
  // A key with no value keeps its default, but empties a list.
  if (v.IsNull()) {
    if (key == "modules") c.Modules.clear();
    if (key == "identity") c.Identity.clear();
    if (key == "watch_config") c.WatchConfig.reset();
    return {};
  }
  if (key == "reduce_motion") return readReduceMotion(v, c.ReduceMotion);
  if (key == "effects") return readEffects(v, c.Effects);
  if (key == "memory_limit") return readMemoryLimit(v, c.MemoryLimit);
  if (key == "topology") return readTopology(v, c.Topology);
  if (key == "geo") return readGeo(v, c.Geo);
  if (key == "observations") return readObservations(v, c.Observations, errs);
  if (key == "revocations") return readRevocations(v, c.Revocations);
  if (key == "updates") return readUpdates(v, c.Updates);
  if (key == "identity") return readIdentity(v, c.Identity, errs);
  if (key == "theme") return theme::DecodeTheme(v, c.Theme, errs, true);
  if (key == "modules") return readModules(v, c.Modules, errs);
  if (key == "nl") return readNL(v, c.NL, errs);
  if (key == "places") return readPlaces(v, c.Places, errs);
  if (key == "keymap") return readKeymap(v, c.Keymap);
  if (key == "home") {
    yaml::DecodeInto(v, c.Home, errs);
    return {};
  }
  if (key == "watch_config") {
    bool on = true;
    // Decoded through a local because the field is optional: a value that fails to decode leaves
    // it as it was.
    if (yaml::DecodeInto(v, on, errs)) c.WatchConfig = on;
    return {};
  }
  if (key == "control") {
    yaml::MappingReader r(v, "kernel.Control", errs);
    r.Read("enabled", c.Control.Enabled);
    (void)r.Finish();
    return {};
  }
  if (key == "chrome") {
    yaml::MappingReader r(v, "kernel.Chrome", errs);
    yaml::Node lensBar = r.Get("lens_bar").Resolve();
    // An absent lens_bar leaves the setting alone, while one without a value unsets it, which
    // ShowsLensBar reads as shown.
    if (lensBar.present()) {
      if (lensBar.IsNull()) {
        c.Chrome.LensBar.reset();
      } else {
        bool shown = true;
        if (yaml::DecodeInto(lensBar, shown, errs)) c.Chrome.LensBar = shown;
      }
    }
    (void)r.Finish();
    return {};
  }
  known = false;
  return {};
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view text) {
  // Decoding the theme section writes over c.Theme, so its base must be in place before any key is
  // read.
  ThemePick pick = pickTheme(text);
  auto base = pick.selector.Base();
  if (!base) return base::Fail(base::Errorf("theme: %w", base.error()));

  Config c;
  c.Theme = *base;
  // Set before reading, so a file without an identity key keeps these rules.
  c.Identity = defaultRules();
  c.themeAuto = pick.selector.Auto();
  c.themeNode = pick.node;

  auto root = yaml::Parse(text);
  if (!root) return base::Fail(root.error());
  const yaml::Node& doc = root->Resolve();
  yaml::ErrorList errs;
  // An empty document is valid and leaves every default standing.
  if (!doc.IsNull()) {
    if (!doc.IsMapping()) {
      errs.TypeError(doc, "kernel.Config");
    } else {
      for (const auto& [k, v] : doc.Pairs()) {
        bool known = false;
        // A hard error is returned alone; whatever errs has gathered so far is not reported with
        // it.
        if (base::Error err = readKey(k.value(), v, c, errs, known)) return base::Fail(err);
        if (!known) {
          // Gathered rather than returned, so several unknown keys show up in one report.
          errs.Add(k.line(), base::Sprintf("line %d: field %s not found in type kernel.Config", k.line(), k.value()));
        }
      }
    }
  }
  if (!errs.empty()) return base::Fail(errs.Err());

  // A theme that follows the desktop carries its base's name, whatever decoding the section left
  // there.
  if (c.themeAuto) c.Theme.Name = base->Name;
  // Validate already names the section.
  if (base::Error err = c.Theme.Validate()) return base::Fail(err);
  if (base::Error err = validateModules(c.Modules)) return base::Fail(err);
  // Rewrites matching entries of c.Modules in place, so from here on they carry the built-in kind.
  c.BuiltIn = runBuiltIn(c.Modules);
  if (base::Error err = c.NL.Validate()) return base::Fail(base::Errorf("nl: %w", err));
  if (!c.Home.empty()) {
    if (base::Error err = nav::CheckName(c.Home)) return base::Fail(base::Errorf("home: %w", err));
  }
  return c;
}

base::Result<theme::Theme> Config::themeFor(bool highContrast, bool prefersLight) const {
  // A fixed theme ignores the desktop, and ParseConfig has already validated it.
  if (!themeAuto) return Theme;
  // High contrast wins over the light preference: with both set, the name is high-contrast.
  std::string name = highContrast ? "high-contrast" : prefersLight ? "light" : "dark";
  auto t = theme::Named(name);
  if (!t) return base::Fail(t.error());
  if (themeNode.present()) {
    yaml::ErrorList errs;
    // Lays the file's own settings over the fresh base, so they survive a change of desktop look.
    if (base::Error err = theme::DecodeTheme(themeNode, *t, errs, false)) {
      return base::Fail(base::Errorf("theme: %w", err));
    }
    if (!errs.empty()) return base::Fail(base::Errorf("theme: %w", errs.Err()));
  }
  // Put back after the overrides, as in ParseConfig, so that the name tells which base was chosen.
  t->Name = name;
  if (base::Error err = t->Validate()) return base::Fail(err);
  return t;
}

}  // namespace vantrel::kernel
