// The lenses a pane makes over the real text system: the grid, treemap,
// stream, timeline, geo and compare entries and the detail overlay. The
// stream, timeline and compare lenses take the local time zone; the stream
// and timeline fill the pane's feed hooks.
#include "internal/app/pane/pane.h"

#include "internal/lens/compare/compare.h"
#include "internal/lens/detail/detail.h"
#include "internal/lens/flow/lens.h"
#include "internal/lens/geo/geo.h"
#include "internal/lens/grid/grid.h"
#include "internal/lens/stream/stream.h"
#include "internal/lens/timeline/timeline.h"
#include "internal/lens/treemap/treemap.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "internal/timeaxis/timeaxis.h"

namespace vantrel::app {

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
  if (name == "stream") {
    auto l = std::make_shared<stream::Lens>(sys, timeaxis::Local());
    stream::Lens* s = l.get();
    p.stream.SetEvents = [s](std::vector<model::Event> events) { s->SetEvents(std::move(events)); };
    p.motion.push_back([s](bool on) { s->SetReduceMotion(on); });
    return l;
  }
  if (name == "timeline") {
    auto l = std::make_shared<timeline::Lens>(sys, timeaxis::Local());
    timeline::Lens* t = l.get();
    p.timeline.Entities = [t]() -> const std::vector<model::EntityRef>& { return t->Entities(); };
    p.timeline.SparkPixels = [t](const draw::Rect& r, const theme::Theme& th, float scale) {
      return t->SparkPixels(r, th, scale);
    };
    p.timeline.SetSeries = [t](std::span<const std::shared_ptr<const data::Series>> s) { t->SetSeries(s); };
    return l;
  }
  if (name == "flow") {
    auto l = std::make_shared<flow::Lens>(sys);
    flow::Lens* f = l.get();
    p.flow = f;
    p.motion.push_back([f](bool on) { f->SetReduceMotion(on); });
    return l;
  }
  if (name == "compare") {
    auto l = std::make_shared<compare::Lens>(sys, timeaxis::Local());
    compare::Lens* c = l.get();
    p.cmp = c;
    p.motion.push_back([c](bool on) { c->SetReduceMotion(on); });
    return l;
  }
  return nullptr;
}

std::shared_ptr<lens::Lens> newDetail(text::Source* txt, detail::Pane*& out) {
  auto* sys = dynamic_cast<text::System*>(txt);
  if (!sys) return nullptr;
  auto d = std::make_shared<detail::Pane>(sys);
  out = d.get();
  return d;
}

std::shared_ptr<lens::Lens> newGeo(text::Source* txt, const theme::Theme& th, pane& p) {
  auto* sys = dynamic_cast<text::System*>(txt);
  if (!sys) return nullptr;
  auto g = std::make_shared<geolens::Lens>(sys, &th.Motion);
  geolens::Lens* l = g.get();
  p.geo = l;
  p.geoCalls.Expand = [l](const lens::Group& grp) { l->Expand(grp); };
  return g;
}

}  // namespace vantrel::app
