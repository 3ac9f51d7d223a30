#pragma once
// Test-only: palette views for the layout tests, the golden dumps and the
// pictures: an empty prompt, fourteen rows with headings, marks and a
// selection, a filter error, an input-method composition and a note with a
// command chip.
#include <string>
#include <vector>

#include "internal/ui/palette_view.h"

namespace vantrel::ui::testing {

struct PaletteScene {
  std::string name;
  Palette v;
  std::vector<int64_t> marks;  // storage the rows' marks point into
};

inline Palette paletteBase() {
  Palette v;
  v.Prompt = "Find entities, >commands, @places, /filter, ?ask";
  v.Hints = {{"\xe2\x86\x91\xe2\x86\x93", "move"}, {"enter", "open"}, {"shift+enter", "select"},
             {"tab", "complete"}, {"esc", "close"}};
  return v;
}

inline std::vector<PaletteScene> paletteScenes() {
  std::vector<PaletteScene> out;
  {
    PaletteScene s{"empty", paletteBase(), {}};
    out.push_back(std::move(s));
  }
  {
    PaletteScene s{"rows", paletteBase(), {}};
    Palette& v = s.v;
    v.Input = "iad1-app";
    v.Cursor = 8;
    v.SelFrom = v.SelTo = 8;
    // Marks of "iad1-app" in each entity name: 0..3 and 5..7.
    s.marks = {0, 1, 2, 3, 5, 6, 7, 1, 2};
    auto ent = [&](std::string name, std::string right, uint8_t st) {
      PaletteRow r;
      r.Text = std::move(name);
      r.Right = std::move(right);
      r.Dot = true;
      r.Status = st;
      return r;
    };
    v.Rows.push_back({true, "Entities"});
    const char* names[] = {"iad1-app-01", "iad1-app-02", "iad1-app-03", "iad1-app-04", "iad1-app-05", "iad1-app-06"};
    for (int i = 0; i < 6; i++) {
      PaletteRow r = ent(names[i], i == 2 ? "host \xc2\xb7 5 sources" : "host \xc2\xb7 demo", uint8_t(i % 5));
      r.Detail = i == 0 ? "iad1/host/app-01" : "";
      v.Rows.push_back(std::move(r));
    }
    PaletteRow muted = ent("iad1-app-gone-with-a-name-long-enough-to-be-cut-at-the-clip-before-the-right-text",
                           "a long right-hand label for the kind and its source", 0);
    muted.Muted = true;
    v.Rows.push_back(std::move(muted));
    v.Rows.push_back({true, "Commands"});
    for (const char* c : {"Open in a new window", "Show observations", "Clear focus"}) {
      PaletteRow r;
      r.Text = c;
      r.Detail = "view.open";
      r.Right = "ctrl+n";
      v.Rows.push_back(std::move(r));
    }
    v.Rows.push_back({true, "Places"});
    v.Rows.push_back({false, "home", {}, "Topology \xc2\xb7 live 15m", {}, "home"});
    v.Selected = 2;
    out.push_back(std::move(s));
  }
  {
    PaletteScene s{"filter", paletteBase(), {}};
    s.v.Input = "/kind:host status:bad";
    s.v.Cursor = 21;
    s.v.SelFrom = s.v.SelTo = 21;
    s.v.WrongFrom = 11;
    s.v.WrongTo = 21;
    s.v.Note = "status: needs one of unknown, ok, warn, crit, down, got \"bad\"";
    s.v.Error = true;
    out.push_back(std::move(s));
  }
  {
    PaletteScene s{"compose", paletteBase(), {}};
    s.v.Input = "web ";
    s.v.Cursor = 4;
    s.v.SelFrom = 0;
    s.v.SelTo = 3;
    s.v.Compose = "nihon";
    s.v.ComposeCursor = 3;
    out.push_back(std::move(s));
  }
  {
    PaletteScene s{"note", paletteBase(), {}};
    s.v.Input = ">time.last ";
    s.v.Cursor = 11;
    s.v.SelFrom = s.v.SelTo = 11;
    s.v.Rows.push_back({false, "span=", {}, "how far back", {}, "required"});
    s.v.Rows.push_back({false, "until=", {}, "the end", {}, ""});
    s.v.Selected = 0;
    s.v.Note = "time.last needs span=; try >view.home";
    s.v.Error = true;
    out.push_back(std::move(s));
  }
  return out;
}

// Points the rows scene's marks into its own storage; call once the scene
// stands where it will be drawn.
inline void pointMarks(PaletteScene& s) {
  if (s.name != "rows") return;
  auto& rows = s.v.Rows;
  for (size_t i = 1; i <= 6; i++) rows[i].Marks = std::span<const int64_t>(s.marks.data(), 7);
  rows[1].DetailMarks = std::span<const int64_t>(s.marks.data(), 4);
  rows[7].Marks = std::span<const int64_t>(s.marks.data(), 7);
  rows[9].Marks = std::span<const int64_t>(s.marks.data() + 7, 2);
}

}  // namespace vantrel::ui::testing
