#pragma once
// The overlay drawer: every window's chrome, drawn immediate-mode over the
// lens from plain records the shell fills each frame. One UI per pane keeps
// the hit rectangles of what it drew last (status strip, chips, lens bar), so
// a press is tested against the window it landed in. The status content, the
// Hints tests, the lens bar's entries and the frame statistics are one per
// application and shared by the panes.
//
// Threads: main thread only; nothing is locked. A warm frame allocates
// nothing: scratch buffers and hit lists are truncated and refilled.
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "internal/draw/geom.h"
#include "internal/ui/info_view.h"
#include "internal/ui/palette_view.h"
#include "internal/ui/panels_view.h"
#include "internal/text/text.h"
#include "internal/theme/theme.h"
#include "internal/timeaxis/timeaxis.h"
#include "sdk/model/record.h"

namespace vantrel::draw {
class List;
}

namespace vantrel::ui {

struct ModuleDot {
  std::string Name;
  ModuleState State = ModuleState::Live;
  bool Off = false;  // turned off by the person
  bool Locked = false;  // refused: a package refusal holds it
  bool operator==(const ModuleDot&) const = default;
};

// The status strip's content, one per application, refilled each frame.
struct Status {
  std::string Left;
  std::string Right;  // mentions of keys and commands become chips
  // Byte ranges of Right that hold outside content (error bodies, entity
  // names): no chip is found there.
  std::vector<Range> RightOutside;
  // The bytes at the start of Right that stay when the whole does not fit
  // (the window's note): what follows it goes first, a " · " piece at a
  // time, then it is shortened. 0: the right text is all or nothing.
  int RightLead = 0;
  std::vector<ModuleDot> Modules;
  std::string News;
  model::StatusLevel NewsLevel = model::StatusLevel::Unknown;
  float NewsAlpha = 1;
  std::string Action;
  model::StatusLevel ActionLevel = model::StatusLevel::Unknown;
  std::string Version;
  model::StatusLevel VersionLevel = model::StatusLevel::Unknown;
};

// The application's tests of which words are registered commands and bound
// key names. Version is raised whenever their answers may change.
struct Hints {
  std::function<bool(std::string_view)> Command;
  std::function<bool(std::string_view)> Key;
  int Version = 0;
};

// A chip span in a text: [from, to), a key mention or a command mention.
struct HintSpan {
  int From = 0, To = 0;
  bool Key = false;
};

// What a chip click asks to run: a key name, or a command id without ">".
struct Hinted {
  std::string Text;
  bool Key = false;
};

struct LensEntry {
  std::string Keys;  // may be empty
  std::string Name;
  bool Dim = false;
};

// The lens bar's entries, shared by the application's windows.
struct LensBar {
  std::vector<LensEntry> Entries;
};

struct TimeBar {
  timeaxis::Time From{};
  timeaxis::Time To{};
  base::Duration Span;  // placement; nothing is placed when it is 0 or less
  bool Live = false;
  std::vector<timeaxis::Time> Events;  // any order
  timeaxis::Location Loc;
};

struct PeekRow {
  std::string Key;
  std::string Value;  // formatted from live data: composed per frame
};

struct Peek {
  std::string Title;
  std::string Status;
  theme::Colour StatusColour;
  std::vector<PeekRow> Rows;
};

struct TourCard {
  std::string Title;
  std::vector<Hint> Rows;
  std::string Footer;
  draw::Point At;      // the anchor
  bool Below = false;  // hangs below At; otherwise stands on it
  float Arrival = 0;   // strength of the ring, 0 for none
  bool StillRing = false;
};

// The intervals between the last 240 drawn frames; fixed storage.
class FrameStats {
 public:
  static constexpr int kKept = 240;

  void Add(base::Duration d);
  int Len() const { return n_; }
  // Oldest first.
  base::Duration At(int i) const;
  base::Duration Last() const;
  // The element at ceil(n·p − 1e-9) − 1 of the sorted intervals; 0 when none.
  base::Duration Percentile(double p);

 private:
  std::array<int64_t, kKept> ring_{};
  std::array<int64_t, kKept> scratch_{};
  int n_ = 0;
  int next_ = 0;
};

// Finds the chips of a text: ">id" after the start, a space or "(", and
// "press " + key name not after a letter. test(word, key) decides whether a
// mention becomes a chip. Spans are appended to out in text order.
void ScanHints(std::string_view text, const std::function<bool(std::string_view, bool)>& test,
               std::vector<HintSpan>& out);

// The status mark and colour of a level, as chips and rows show it.
std::pair<uint8_t, theme::Colour> levelMark(const theme::Theme& th, model::StatusLevel l);

// Bar heights and layout constants, in points.
inline constexpr float kStripHeight = 26;
inline constexpr float kTimeBarHeight = 22;
inline constexpr float kHintBarHeight = 26;
inline constexpr float kLensBarHeight = 26;

// A text fitted to a width (Fit of UI), kept with what it was made from.
struct Fitted {
  std::string In, Out;
  float Width = -1, Scale = 0;
  text::Style Style;
};

class UI {
 public:
  UI(text::System& txt, const theme::Theme& th);

  void SetTheme(const theme::Theme& th) {
    th_ = &th;
    styles();
  }
  void SetScale(float scale);
  float Scale() const { return scale_; }
  void SetHints(const Hints* h) { hints_ = h; }
  void SetLensBar(bool shown) { lensBar_ = shown; }
  bool LensBarShown() const { return lensBar_; }

  // Starts the chrome of a frame on the overlay layer.
  void Begin(draw::List& list, float w, float h);
  float ChromeHeight() const;
  float Top() const { return lensBar_ ? kLensBarHeight : 0; }
  // round(v × scale) ÷ scale, halves away from zero.
  float Snap(float v) const;
  float Hairline() const { return 1 / scale_; }

  // The chrome, in the shell's order.
  void DrawLensBar(LensBar& bar, int active);
  void HintBar(const std::vector<Hint>& hints);
  void FrameOverlay(FrameStats& stats, base::Duration budget, std::string_view reasons);
  void DrawTimeBar(const TimeBar& bar);
  void StatusStrip(const Status& st);
  void PeekCard(const Peek& peek, draw::Point p);
  void DrawTourCard(const TourCard& card);

  // The palette, over everything else (palette_draw.cpp): the window's
  // input rectangle for the palette's line, the caret's distance from its
  // left edge, and the whole palette with its scrim, rows and footer.
  draw::Rect PaletteInput(float w, float h) const;
  float Caret(const ui::Palette& v);
  void DrawPalette(const ui::Palette& v);

  // The info panel (info_draw.cpp) at the left edge, under the lens bar:
  // it records its rectangle for the panel's Hit. layoutRows breaks the
  // values for a value width, only when the rows, the width or the scale
  // changed since the last time.
  void InfoPanel(ui::InfoPanel& p);
  void layoutRows(ui::InfoPanel& p, float width);

  // The side panels (panels_draw.cpp): the narration panel at the right
  // edge, laid out again only when its content, width or scale changed, and
  // the what-changed panel at the left; each records where it drew in its
  // view, for the view's Hit.
  float NarrationWidth(float w) const;
  void NarrationPanel(Narration& n);
  void ObservationsPanel(Observations& v);
  // The sources panel at the left (sources_draw.cpp).
  void SourcesPanel(Sources& v);
  // The actions panel (actions_draw.cpp): the list at the left, the confirm
  // step centred; the confirm step records whether it showed every row.
  void ActionsPanel(Actions& a);
  void ConfirmPanel(Confirm& c);
  // The line heights the side panels share, and the what-changed, sources
  // and actions panels' row height.
  float bodyLineHeight() const;
  float stepLineHeight() const;
  float observationRowHeight() const;

  // Shapes the news once through the cache; call when it changes.
  void ShapeNews(const Status& st);

  // Hits against what this pane drew last.
  bool NewsHit(draw::Point p) const { return newsAt_.Contains(p); }
  bool VersionHit(draw::Point p) const { return versionAt_.Contains(p); }
  // The name stays valid until this pane's next strip.
  std::pair<std::string_view, bool> ModuleHit(draw::Point p) const;
  // The chip under p, if its span still lies in the status's right text.
  std::pair<Hinted, bool> HintHit(const Status& st, draw::Point p) const;
  // In the bar: the entry index, or −1 between entries; outside: (−1, false).
  std::pair<int, bool> LensBarHit(draw::Point p) const;
  int LensActive() const { return lensActive_; }

  // Track of the time bar, shared with the shell's scrubbing.
  draw::Rect TimeTrack(float w, float h);
  float LensBarWidth(const LensBar& bar);

  // A text with its chips at baseline y from x; the advance. Chips overlapping
  // an outside range are plain text.
  float DrawHinted(std::string_view s, const std::vector<Range>& outside, const text::Style& style, float x, float y,
                theme::Colour colour);
  // s when it fits in width, else shortened with "…": the middle of its
  // first absolute path elided first, then its end cut after a word (in a
  // word when none ends in reach); empty when not even "…" fits. Measured
  // again only when s, the style, the width or the scale change.
  std::string_view Fit(Fitted& f, std::string_view s, const text::Style& style, float width);
  // A right-aligned footer of "key rest · key rest" pieces, first baseline
  // y. Wider than room, it breaks between pieces onto more lines, one step
  // line apart; FooterLines says how many.
  void FooterKeys(std::string_view s, float right, float y, float room = std::numeric_limits<float>::infinity());
  int FooterLines(std::string_view s, float room);

  // Drawing operations shared with the palette and side panels.
  float Text(std::string_view s, const text::Style& style, float x, float y, theme::Colour c);
  float TextBytes(std::string_view s, const text::Style& style, float x, float y, theme::Colour c);
  float MeasureBytes(std::string_view s, const text::Style& style);
  float Measure(std::string_view s, const text::Style& style);
  void Panel(draw::Rect r);
  float Mark(uint8_t kind, float x, float y, theme::Colour c);
  float MarkWidth() const { return 2 * Snap(3); }
  // The centred baseline of a band [y, y + h] for a style.
  float Baseline(float y, float h, const text::Style& style) const;
  float LineHeight(const text::Style& style) const;

  // Styles of the current theme: UI and value faces at Caption, title face.
  const text::Style& Caption() const { return uiCaption_; }
  const text::Style& ValueCaption() const { return valueCaption_; }
  const text::Style& Title() const { return bodyBold_; }

  // Cache answers of the strip's right text (for tests).
  size_t CachedWords(bool key) const { return key ? keys_.size() : commands_.size(); }

 private:
  struct moduleAt {
    std::string Name;
    draw::Rect At;
  };
  struct hintAt {
    HintSpan Span;
    draw::Rect At;
  };

  friend struct narrationWrap;

  void styles();
  void layoutNarration(Narration& n, float width);
  void narrationHeader(const Narration& n, draw::Rect panel);
  void narrationPiece(const Narration& n, const ui::narrationPiece& p);
  std::pair<const text::Style*, float> pieceStyle(SpanKind kind, bool caption) const;
  void observationRow(const Observations& v, int i, float y);
  void drawInfoRow(const InfoRow& row, bool first, std::string_view line, float labelX, float valueX, float top,
                   float lineH);
  void sourceRow(const Sources& v, int i, float y);
  void rowText(const SourceRow& r, draw::Rect at, theme::Colour name);
  void installedSection(const Sources& v, float y);
  void actionRow(const Actions& a, int i, float y, float h);
  float factLabelWidth(const Confirm& c);
  // A confirm fact's value over at most two lines: the bytes of its first
  // line (all of it when it fits), and the second line fitted.
  struct factLines {
    size_t first = 0, lines = 1;
    Fitted rest;
    // What it was made of.
    std::string of;
    float room = -1, scale = 0;
  };
  size_t splitFact(factLines& fl, std::string_view value, float room);
  float confirmLine(std::string_view label, std::string_view value, float left, float valueLeft, float top,
                    theme::Colour colour);
  void paletteLine(const ui::Palette& v, draw::Rect r);
  float paletteRow(const PaletteRow& row, bool selected, float x, float y, float w);
  float markedText(std::string_view s, std::span<const int64_t> marks, float x, float y, theme::Colour c);
  void paletteFooter(const ui::Palette& v, float x, float y);
  bool knownWord(std::string_view word, bool key);
  void findHints(std::string_view s, const std::vector<Range>& outside, bool cached);
  float hintRun(text::RunID run, bool key, float size, float x, float y);
  float footerRun(std::string_view s, float x, float y, bool draw);
  size_t footerLineEnd(std::string_view s, float room);
  void hintedRight(const Status& st, size_t n, float x, float top);
  std::pair<std::string_view, float> fitRight(const Status& st, float room);
  void frameGraph(FrameStats& stats, base::Duration budget, float x, float y, float w, float h);
  void arrivalRing(const TourCard& card, draw::Rect r);
  draw::Rect place(draw::Point p, float w, float h) const;
  float legendWidth();

  text::System& txt_;
  const theme::Theme* th_;
  draw::List* l_ = nullptr;
  float w_ = 0, h_ = 0;
  float scale_ = 1;
  bool lensBar_ = true;
  const Hints* hints_ = nullptr;
  text::Style uiCaption_, valueCaption_, bodyBold_;
  text::Style uiTitle_, uiBody_, uiBodySemi_;
  std::vector<Range> none_;

  std::string buf_;
  std::vector<uint32_t> bins_;
  std::vector<HintSpan> hintBuf_;
  std::function<bool(std::string_view, bool)> cachedTest_, directTest_;

  // The strip's word caches, valid for one Hints record at one version.
  std::map<std::string, bool, std::less<>> commands_, keys_;
  const Hints* cacheFrom_ = nullptr;
  int cacheVersion_ = -1;

  // Hits of this pane's last strip and lens bar.
  draw::Rect newsAt_, versionAt_;
  std::vector<moduleAt> modulesAt_;
  size_t modulesN_ = 0;
  std::vector<hintAt> hintsAt_;
  // The strip's right text as fitted last: how many of its bytes were shown
  // whole, or the shortened lead, for which right text in which room.
  struct {
    std::string right;
    float room = -1, scale = 0;
    size_t n = 0;
    float w = 0;
  } rightFit_;
  Fitted lead_;
  // The narration panel's title, the actions list's change texts and the
  // confirm step's fact lines as fitted last.
  Fitted narrTitle_;
  std::vector<Fitted> rowFits_;
  std::vector<factLines> factLines_;
  draw::Rect bar_;
  std::vector<draw::Rect> barAt_;
  int lensActive_ = -1;
};

}  // namespace vantrel::ui
