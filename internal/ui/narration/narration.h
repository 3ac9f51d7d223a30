#pragma once
// The narration panel's model: the assistant's answer as it is written,
// parsed from its markup (paragraphs, "- " and "* " list items, `code`
// spans, [[ref]] citations) into the blocks the drawing reads, with the
// citations resolved to entities of the world through the merge groups and
// turned into links that Tab and Enter follow; the steps, the tokens note,
// the end note and a pending Y/N question.
//
// Every setter answers whether anything shown changed, so the caller draws
// only then; the view's Version rises on every change that needs a new
// layout. Texts shown lose their control and bidi-override characters; the
// stored answer keeps them, so an unchanged answer still compares equal.
//
// Threads: main thread only; nothing is locked.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/input/input.h"
#include "internal/ui/panels_view.h"
#include "sdk/model/groups.h"
#include "sdk/model/snapshot.h"

namespace vantrel::narration {

class Panel {
 public:
  Panel();

  bool IsOpen() const { return open_; }
  void Close() { open_ = false; }
  void Toggle() { open_ = !open_; }
  // A question sent: cleared, shown, thinking.
  void Open(std::string_view question);
  // Cleared and shown, not thinking.
  void Show(std::string_view question);
  // Cleared with the hint as header and no tokens note; open stays.
  void Reset(std::string_view hint);

  bool SetWorld(model::SnapshotPtr world);
  bool SetGroups(std::shared_ptr<const model::Groups> groups);
  // Only these refs (or their faces) may link; an empty list lets none.
  void CiteOnly(std::vector<model::EntityRef> refs);
  // The whole answer so far; an answer that only grew is taken as Append.
  bool SetText(std::string_view text);
  // More of the answer: the blocks before the last stay as they are, and
  // text that only lengthens the last line is added to its last span.
  bool Append(std::string_view more);
  const std::string& Text() const { return text_; }
  // Raised by every Open, Show and Reset.
  uint64_t Cleared() const { return cleared_; }
  bool SetSteps(const std::vector<std::string>& labels);
  bool SetTokens(int64_t used, int64_t limit);
  bool End(std::string_view note);
  // An empty question withdraws the pending one.
  bool Ask(std::string_view question);

  // Tab and Shift+Tab move the link focus, Enter gives the focused link's
  // target: (target, taken).
  std::pair<model::EntityRef, bool> Key(input::Key key, input::Mod mods);
  std::pair<model::EntityRef, bool> Follow(int index) const;
  // Wheel notches; positive scrolls back towards the beginning.
  void Scroll(float notches);

  ui::Narration& View() { return view_; }
  const ui::Narration& View() const { return view_; }
  const std::vector<model::EntityRef>& Links() const { return links_; }

  // A citation: the span of a block it fills, and the cited ref.
  struct cite {
    int block = 0, span = 0;
    model::EntityRef ref;
  };
  // How the last block ends: in plain text or an open code span, which
  // more text lengthens, or otherwise.
  enum class ending : uint8_t { text, code, other };

 private:
  void clear(std::string_view question);
  void setNote();
  void changed() { view_.Version++; }
  // Parses text_ from offset from, after the first keep blocks; was is the
  // block that stood at keep before.
  void reparse(size_t from, size_t keep, const ui::NarrationBlock* was);
  // Block and those after it changed (grown: only its last span grew).
  void touch(size_t block, bool grown);
  // Relinks every citation; those of blocks from fresh on were just parsed
  // and do not count as changes.
  bool relink(size_t fresh = std::string::npos);
  bool allowed(const model::EntityRef& ref) const;

  bool open_ = false;
  model::SnapshotPtr world_;
  std::shared_ptr<const model::Groups> groups_;
  std::string text_;
  size_t lastStart_ = std::string::npos;  // the offset of the last block's first line
  ending last_ = ending::other;
  size_t shown_ = 0;  // the bytes of text_ the last span holds up to
  uint64_t cleared_ = 0;
  std::vector<cite> cites_;
  std::vector<model::EntityRef> links_;
  bool limited_ = false;
  std::vector<model::EntityRef> only_;  // sorted; meaningful when limited_
  std::vector<std::string> steps_;
  int64_t used_ = 0, limit_ = 0;
  std::string ended_;
  std::string ask_;
  std::string name_;  // scratch of relink
  ui::Narration view_;
};

using ui::appendShown;

}  // namespace vantrel::narration
