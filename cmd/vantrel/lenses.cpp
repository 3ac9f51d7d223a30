// The application's side of the grid and treemap lenses: making them for a
// pane, their settings and catalogue, and the commands' operations on them
// (choosing, stepping and sorting, drilling the treemap from the focus, and
// the metric and measure names the commands complete).
#include <algorithm>

#include "base/format.h"
#include "cmd/vantrel/app.h"
#include "cmd/vantrel/pane.h"
#include "cmd/vantrel/series_feed.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/text/text.h"

namespace vantrel::app {

// The caller gets the owning pointer and the pane keeps a bare one beside it, so the lens must
// live as long as p.grid or p.treemap is used. An unknown name or another kind of text source
// gives null and leaves the pane as it was.
std::shared_ptr<lens::Lens> metricLens(std::string_view name, text::Source* txt, pane& p) {
  // Both shape and measure text, which only the real text system does.
  auto* sys = dynamic_cast<text::System*>(txt);
  if (!sys) return nullptr;
  if (name == "grid") {
    auto l = std::make_shared<grid::Lens>(sys);
    p.grid = l.get();
    return l;
  }
  if (name == "treemap") {
    auto l = std::make_shared<treemap::Lens>(sys);
    p.treemap = l.get();
    return l;
  }
  return nullptr;
}

// Run it after metricLens has set the pane's pointers, since a lens that is still null is skipped.
void app::metricLensesOf(pane& p) {
  metricMotion(p);
  catalogueOf(p);
}

void app::metricMotion(pane& p) {
  if (p.grid) p.grid->SetReduceMotion(reduceMotion);
  if (p.treemap) p.treemap->SetReduceMotion(reduceMotion);
}

void app::catalogueOf(pane& p) {
  if (p.grid) p.grid->SetCatalogue(catalogue);
  if (p.treemap) p.treemap->SetCatalogue(catalogue);
}

// Feeds only the lens in front, and returns true only when that lens was handed series.
bool app::feedMetricLens() {
  pane& p = *pane_;
  const std::string& front = p.lensName();
  bool isGrid = front == "grid" && p.grid, isTreemap = front == "treemap" && p.treemap;
  if (!feed || (!isGrid && !isTreemap)) return false;
  if (!p.lensFeed) p.lensFeed = feed->sibling();
  const std::vector<data::SeriesRef>& refs = isGrid ? p.grid->Series() : p.treemap->Series();
  // An empty list is followed too, ahead of the return below, so the feed does not stay on the
  // series of an earlier choice.
  if (refs != p.lensFeed->refs()) p.lensFeed->follow(refs);
  if (refs.empty()) return false;
  data::TimeWindow w = dataWindow();
  // The treemap needs only the latest value of each series.
  int64_t px = isGrid ? p.grid->SparkPixels(p.content(th), th, p.scale) : 2;
  auto got = p.lensFeed->poll(w.From, w.To, px, win.Live);
  // With no result the lens keeps the series it already has.
  if (!got) return false;
  if (isGrid) {
    // Partial or failed outweighs ranked: a load that is both ranked and partial is shown as
    // partial.
    grid::Load load = got->partial || got->failed ? grid::Load::LoadPartial
                      : got->ranked ? grid::Load::LoadRanked
                                    : grid::Load::LoadComplete;
    p.grid->SetSeries(got->series, load);
  } else {
    p.treemap->SetSeries(got->series);
  }
  return true;
}

// False means the treemap's root was left alone, because another lens is in front or the focus
// cannot be drilled.
bool app::drillFocus() {
  pane& p = *pane_;
  if (p.lensName() != "treemap" || !p.treemap || !p.treemap->Drillable(p.focus)) return false;
  p.treemap->SetRoot({.Ref = p.focus});
  return true;
}

namespace {

int stepOf(const command::Args& a) {
  const std::string* s = a.Get("step");
  // Only the exact text "-1" steps back; a missing step or "-2" steps forward by one.
  return s && *s == "-1" ? -1 : 1;
}

void addOnce(std::vector<std::string>& out, std::string_view v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.emplace_back(v);
}

}  // namespace

// An operation for a lens the pane does not have falls through to ops, as does a name not matched
// here. A choice without its metric or measure changes nothing and still succeeds.
base::Error app::lensCall(std::string_view op, const command::Args& a) {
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
      // Without "by" the order flips between name and value; with it, whatever is not "name" means
      // by value.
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
      // Choose runs only for an offered name, and either refusal gives the same error.
      if (!offered || !p.treemap->Choose(*by)) return base::Errorf("Treemap cannot size tiles by %s", *by);
      return {};
    }
  }
  return ops->call(op, a);
}

// Adds to out without clearing it. The measure and metric kinds need a world and add nothing
// without one; other kinds go to ops.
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
  ops->list(kind, out);
}

}  // namespace vantrel::app
