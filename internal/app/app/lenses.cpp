// The application's side of the grid and treemap lenses: making them for a
// pane, their settings and catalogue, and the commands' operations on them
// (choosing, stepping and sorting, drilling the treemap from the focus, and
// the metric and measure names the commands complete); the stream commands'
// floor, scope and top.
#include "internal/control/acting/acting.h"
#include <algorithm>

#include "base/format.h"
#include "internal/app/app/app.h"
#include "sdk/model/record.h"
#include "internal/app/pane/pane.h"
#include "internal/packages/packages.h"
#include "internal/lens/geo/geo.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/stream/stream.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/text/text.h"

namespace vantrel::app {

void app::metricLensesOf(pane& p) {
  metricMotion(p);
  catalogueOf(p);
}

void app::metricMotion(pane& p) {
  if (p.grid) p.grid->SetReduceMotion(reduceMotion);
  if (p.treemap) p.treemap->SetReduceMotion(reduceMotion);
  if (p.geo) p.geo->SetReduceMotion(reduceMotion);
}

void app::catalogueOf(pane& p) {
  if (p.grid) p.grid->SetCatalogue(catalogue);
  if (p.treemap) p.treemap->SetCatalogue(catalogue);
}

bool app::drillFocus() {
  pane& p = *pane_;
  if (p.lensName() != "treemap" || !p.treemap || !p.treemap->Drillable(p.focus)) return false;
  drill(p.focus, {});
  return true;
}

namespace {

int stepOf(const command::Args& a) {
  const std::string* s = a.Get("step");
  return s && *s == "-1" ? -1 : 1;
}

void addOnce(std::vector<std::string>& out, std::string_view v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
}

// The stream commands: the floor named or the next one up, the near scope
// set or toggled, back to the top.
void streamCall(stream::Lens& s, std::string_view op, const command::Args& a) {
  if (op == "stream.SetMinSeverity") {
    const auto& kNames = model::kSeverityNames;
    int next = (static_cast<int>(s.MinSeverity()) + 1) % 5;  // from critical back to debug
    if (const std::string* level = a.Get("level")) {
      auto it = std::find(std::begin(kNames), std::end(kNames), *level);
      if (it == std::end(kNames)) return;
      next = static_cast<int>(it - std::begin(kNames));
    }
    s.SetMinSeverity(static_cast<model::Severity>(next));
  } else if (op == "stream.SetNear") {
    const std::string* near = a.Get("near");
    s.SetNear(near ? *near == "true" : !s.Near());
  } else if (op == "stream.Top") {
    s.Top();
  }
}

}  // namespace

base::Error app::lensCall(std::string_view op, const command::Args& a) {
  if (updatesCall(op, a)) return {};
  pane& p = *pane_;
  if (p.grid) {
    if (op == "grid.Next") {
      p.grid->Next(stepOf(a));
      return {};
    }
    if (op == "grid.Choose") {
      const std::string* metric = a.Get("metric");
      const std::string* kind = a.Get("kind");
      if (metric) p.grid->Choose(*metric, kind ? std::string_view(*kind) : std::string_view());
      return {};
    }
    if (op == "grid.SetOrder") {
      const std::string* by = a.Get("by");
      grid::Order o = by ? (*by == "name" ? grid::Order::ByName : grid::Order::ByValue)
                         : (p.grid->Order() == grid::Order::ByName ? grid::Order::ByValue : grid::Order::ByName);
      p.grid->SetOrder(o);
      return {};
    }
  }
  if (p.treemap) {
    if (op == "treemap.Next") {
      p.treemap->Next(stepOf(a));
      return {};
    }
    if (op == "treemap.Choose") {
      const std::string* by = a.Get("by");
      if (!by) return {};
      // A closed lens would only remember the name: ask the world's measures.
      std::vector<std::string> names;
      lensList("measure", names);
      bool offered = std::find(names.begin(), names.end(), *by) != names.end();
      if (!offered || !p.treemap->Choose(*by)) return base::Errorf("Treemap cannot size tiles by %s", *by);
      return {};
    }
  }
  if (op.starts_with("stream.")) {
    auto entry = p.lenses.Get("stream");
    if (auto* s = entry ? dynamic_cast<stream::Lens*>(entry->Lens.get()) : nullptr) {
      streamCall(*s, op, a);
      return {};
    }
  }
  if (actionCall(op, a)) return {};
  return ops->call(op, a);
}

void app::lensList(std::string_view kind, std::vector<std::string>& out) {
  const lens::View& v = pane_->view;
  if (kind == "measure") {
    if (!v.World) return;
    for (const treemap::Measure& m : treemap::Choices(*v.World, catalogue))
      addOnce(out, m.Name);
    return;
  }
  if (kind == "metric" || kind == "metric kind") {
    if (!v.World) return;
    for (const grid::Choice& c : grid::Choices(catalogue, *v.World))
      addOnce(out, kind == "metric" ? std::string_view(c.Metric) : c.Kind.view());
    return;
  }
  if (kind == "module id" && modules()) {
    modules()->offeredIDs(out);
    return;
  }
  if (kind == "action" && acts) {
    acts->actionIDs(out);
    return;
  }
  ops->list(kind, out);
}

}  // namespace vantrel::app
