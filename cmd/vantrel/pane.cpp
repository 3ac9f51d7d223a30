#include "cmd/vantrel/pane.h"

#include "cmd/vantrel/discs.h"
#include "internal/theme/theme.h"

namespace vantrel::app {

namespace {
constexpr float kLensBar = 26, kBottomBars = 74;
}

pane::~pane() = default;

base::Result<std::unique_ptr<pane>> pane::make(const theme::Theme& th) {
  std::unique_ptr<pane> p(new pane());
  p->cam = std::make_unique<viewCamera>();
  p->field = std::make_unique<field::Field>(p->cam.get(), &th.Motion);
  for (const char* name : kLensNames) {
    std::shared_ptr<lens::Lens> l;
    if (std::string_view(name) == "topology") {
      auto d = std::make_shared<discs>(*p->field, *p->cam);
      p->topo = d.get();
      l = d;
    } else {
      l = std::make_shared<blankLens>();
    }
    if (base::Error err = p->lenses.Add(name, std::move(l))) return base::Fail(err);
  }
  p->stage = std::make_unique<lens::Stage>(*p->lenses.Get("topology"));
  return p;
}

draw::Rect pane::content(const theme::Theme& th) const {
  float top = ui.lensBar ? kLensBar : 0;
  return {0, top, w, h - top - (kBottomBars + 2 * th.Spacing.S)};
}

}  // namespace vantrel::app
