#pragma once
// The view records of the side panels: what their models
// (internal/ui/narration, observations, sources and actions) fill and the
// overlay drawer draws (UI::NarrationPanel, UI::ObservationsPanel,
// UI::SourcesPanel, UI::ActionsPanel, UI::ConfirmPanel). The drawing keeps
// its layout inside the view, so that the hit tests answer from the
// rectangles of the last draw.
//
// Threads: main thread only, like the models and the drawer.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/draw/geom.h"
#include "sdk/model/record.h"

namespace vantrel::ui {

// A byte range [From, To) of a text.
struct Range {
  int From = 0, To = 0;
  bool operator==(const Range&) const = default;
};

// Appends s to out without C0 and C1 controls or bidi overrides and
// isolates; a tab becomes a space. Texts from modules, manifests, the index
// and the model go through it before they are shown.
void appendShown(std::string& out, std::string_view s);

// The liveness of a module instance.
enum class ModuleState : uint8_t { Live = 0, Stale = 1, Disconnected = 2, Error = 3 };

// ---- the narration panel ----

enum SpanKind : uint8_t {
  SpanText = 0,     // plain text
  SpanCode = 1,     // a code span
  SpanLink = 2,     // a citation that resolved: Text is the entity's name
  SpanUnknown = 3,  // a citation that did not: the ref and " (unknown)"
};

struct NarrationSpan {
  std::string Text;
  SpanKind Kind = SpanText;
  int Link = -1;  // the link number; −1 for none
  bool operator==(const NarrationSpan&) const = default;
};

struct NarrationBlock {
  bool Item = false;  // a list item
  std::vector<NarrationSpan> Spans;
};

// One run of text on one line, relative to the body's top-left corner
// before scrolling.
struct narrationPiece {
  std::string text;
  SpanKind kind = SpanText;
  int link = -1;
  float x = 0, y = 0, w = 0;
  bool muted = false;  // a caption line in the muted colour
  bool warn = false;   // a caption line in the warn colour
};

// Where the wrapping stood: the pieces in use, the pen, the line's margin,
// whether the line has text, a space before, the open piece's start, and
// whether it stood within a broken word.
struct narrationPen {
  size_t n = 0;
  float x = 0, y = 0, indent = 0;
  bool started = false, afterSpace = false;
  size_t from = std::string::npos;
  bool broken = false;  // at a line of a word broken across lines
};

// The layout the drawing keeps from frame to frame.
struct narrationLayout {
  bool laid = false;
  uint64_t version = 0;
  float width = 0, line = 0, scale = 0;
  std::vector<narrationPiece> pieces;  // the first n are in use; storage reused
  size_t n = 0;
  float height = 0;
  // The pen at the start of each block, and at the last word (or the last
  // line of a broken word) of the last block's last span: a layout goes on
  // from there when only that span grew.
  std::vector<narrationPen> blocks;
  narrationPen blocksEnd;  // after the last block
  narrationPen last;
  size_t lastAt = std::string::npos;  // its offset in that span; npos for none
  draw::Rect panel, body;
  float offset = 0;
};

struct Narration {
  std::string Question;  // the header: the question, a title or the hint
  std::vector<NarrationBlock> Blocks;
  std::vector<std::string> Steps;
  bool Thinking = false;  // asked, and no answer text yet
  std::string Tokens;     // the tokens note; empty for none
  std::string Note;       // the pending question, else the end note
  int Focused = -1;       // the focused link; −1 for none
  float Scroll = 0;       // pixels scrolled back from the end
  uint64_t Version = 0;   // raised by every change that needs a new layout
  // The blocks before Kept are as the last layout saw them (the drawing sets
  // it to the count of blocks); Grown: block Kept only had text added to its
  // last span since.
  size_t Kept = 0;
  bool Grown = false;

  // The link under p (or −1) and whether p lies on the panel, from the
  // last draw.
  std::pair<int, bool> Hit(draw::Point p) const;

  narrationLayout layout;  // written by the drawing only
};

// ---- the what-changed panel ----

struct ObservationRow {
  std::string Text;   // the group's one-line text
  std::string When;   // when it last changed, in words
  std::string Names;  // its entities, in words
  model::StatusLevel Level = model::StatusLevel::Unknown;
  bool Seen = false;  // false for a new row
};

struct Observations {
  std::vector<ObservationRow> Rows;
  int New = 0;      // how many rows are new
  int Cursor = -1;  // the cursor's row; −1 for none
  int First = 0;    // the first row shown
  bool Follow = false;  // the next draw brings the cursor's row into view

  // The row under p (or −1) and whether p lies on the panel, from the last
  // draw.
  std::pair<int, bool> Hit(draw::Point p) const;

  // Written by the drawing.
  draw::Rect panel, body;
  float rowHeight = 0;
  int fit = 0;
  std::string count;  // the header's count, reused
};

// ---- the sources panel ----

struct SourceRow {
  std::string Name;   // the instance name; for a package, its id and version
  std::string About;  // one line the shell composes
  // Byte ranges of About that hold outside text (a refusal's reason, a
  // package's name): no chip is found there.
  std::vector<Range> AboutOutside;
  ModuleState State = ModuleState::Live;
  bool Off = false;
  std::vector<std::string> Details;  // drawn as plain text
  bool operator==(const SourceRow&) const = default;
};

struct Sources {
  std::vector<SourceRow> Rows;
  SourceRow Installed;  // an empty Name shows no installed section
  std::string Note;
  int Cursor = 0;  // within the rows; 0 with none

  // The row under p (or −1) and whether p lies on the panel, from the last
  // draw.
  std::pair<int, bool> Hit(draw::Point p) const;

  // Written by the drawing.
  draw::Rect panel, body;
  float rowHeight = 0, stepHeight = 0;
};

// ---- the actions panel ----

struct ActionRow {
  std::string Title;
  std::string Changes;
};

// The list of actions offered on an entity.
struct Actions {
  std::string Title;
  std::vector<ActionRow> Rows;
  int Cursor = 0;

  draw::Rect panel;  // written by the drawing
};

struct ConfirmFact {
  std::string Label;
  std::string Value;
};

struct ConfirmParam {
  std::string Title;
  std::string Value;
  bool Set = false;

  // "‹ " Value " ›", made again only when Value differs from what it was
  // made of.
  const std::string& text();

  // The drawing's own: the text shown and the value it was made of.
  std::string shown, of;
};

// The confirm step of one action.
struct Confirm {
  std::string Title;
  std::vector<ConfirmFact> Facts;
  std::vector<ConfirmParam> Params;
  int Cursor = -1;      // the parameter row; −1 for none
  std::string Problem;  // why the last Y was refused
  std::string By;       // the proposer line; empty for the owner
  // The right end of the room the step is centred in (the left of the
  // narration panel beside it); 0 for the window's width.
  float Right = 0;

  // Written by the drawing: where it drew, and whether every parameter row
  // was shown whole.
  draw::Rect panel;
  bool whole = false;
};

}  // namespace vantrel::ui
