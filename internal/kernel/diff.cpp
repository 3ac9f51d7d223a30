/*
 * Compares two parsed configurations and reports the differences by module name, by section flag
 * and by a list of section names. Diff is the entry point: it has diffModules sort the module
 * instances into three lists, then compares the remaining sections one by one. Accessors such as
 * Watches() are compared instead of raw optional fields, so spelling out a default is no change.
 * Nothing is kept between calls.
 */
#include "internal/kernel/diff.h"

#include <algorithm>
#include <map>

namespace vantrel::kernel {

bool ConfigDiff::Empty() const { return *this == ConfigDiff{}; }

bool sameOptions(const yaml::Node& a, const yaml::Node& b) {
  auto none = [](const yaml::Node& n) { return !n.present() || n.Resolve().IsNull(); };
  // Once either side is absent or null, the two are the same only if both are.
  if (none(a) || none(b)) return none(a) && none(b);
  return yaml::Equal(a, b);
}

ModuleChanges diffModules(const std::vector<ModuleConfig>& old, const std::vector<ModuleConfig>& next) {
  ModuleChanges out;
  std::map<std::string, const ModuleConfig*, std::less<>> index;
  // The pointers refer into old, which outlives the map. If a name occurs twice, the later entry
  // wins.
  for (const auto& m : old) index[m.Name] = &m;
  for (const auto& m : next) {
    auto it = index.find(m.Name);
    if (it == index.end()) {
      out.Added.push_back(m.Name);
      continue;
    }
    const ModuleConfig& was = *it->second;
    // Matched names leave the index, so whatever remains after the loop was removed. A name
    // repeated in next finds nothing the second time and counts as added.
    index.erase(it);
    if (was.Kind != m.Kind || was.Actions != m.Actions || !sameOptions(was.Options, m.Options)) {
      out.Changed.push_back(m.Name);
    }
  }
  for (const auto& [name, m] : index) out.Removed.push_back(name);
  std::sort(out.Added.begin(), out.Added.end());
  std::sort(out.Changed.begin(), out.Changed.end());
  std::sort(out.Removed.begin(), out.Removed.end());
  return out;
}

namespace {

// Bindings compared without their lines, in order.
bool sameBindings(const command::Overrides& a, const command::Overrides& b) {
  // With both end iterators given, lists of different length compare unequal instead of being read
  // past the end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const command::Binding& x, const command::Binding& y) {
    return x.Keys == y.Keys && x.Written == y.Written && x.Command == y.Command && x.Args == y.Args &&
           x.Only == y.Only;
  });
}

}  // namespace

ConfigDiff Diff(const Config& old, const Config& next) {
  ConfigDiff d;
  ModuleChanges m = diffModules(old.Modules, next.Modules);
  d.Added = std::move(m.Added);
  d.Removed = std::move(m.Removed);
  d.Changed = std::move(m.Changed);
  d.Places = !(old.Places == next.Places);
  // Auto can resolve to the same record as a named theme, so going from auto to dark shows up
  // through themeAuto alone.
  d.Theme = old.themeAuto != next.themeAuto || old.ReduceMotion != next.ReduceMotion || !(old.Theme == next.Theme);
  d.Keymap = !sameBindings(old.Keymap, next.Keymap);
  d.Effects = old.Effects != next.Effects;
  d.Home = old.Home != next.Home;
  d.Watch = old.Watches() != next.Watches();
  d.Chrome = old.Chrome.ShowsLensBar() != next.Chrome.ShowsLensBar();
  d.Checks = !(old.Revocations == next.Revocations) || !(old.Updates == next.Updates);
  // A value that is not a number never equals anything.
  d.Topology = !(old.Topology.BlobsBelow == next.Topology.BlobsBelow) || old.Topology.Links != next.Topology.Links;
  d.Geo = !(old.Geo == next.Geo);
  if (old.Control.Enabled != next.Control.Enabled) d.Later.push_back("control");
  if (old.IdentityRules() != next.IdentityRules()) d.Later.push_back("identity");
  if (old.MemoryLimit != next.MemoryLimit) d.Later.push_back("memory_limit");
  if (!(old.NL == next.NL)) d.Later.push_back("nl");
  if (!(old.Observations == next.Observations)) d.Later.push_back("observations");
  return d;
}

}  // namespace vantrel::kernel
