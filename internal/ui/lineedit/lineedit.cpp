/*
 * Edits one line of UTF-8 text through byte offsets kept on cluster boundaries. Insertions and
 * deletions end in replace, which builds the new text, has segment recompute the boundary and word
 * tables with ICU, and puts the caret on a boundary. Moves only look positions up in those tables,
 * so text_ must not change without a new segment call. Handle sends key presses to moves,
 * deletions and shortcuts, while typed characters arrive as separate text events. Insert borrows
 * the shared iterators to cut a long text, and replace then points them back at the editor's own.
 */
#include "internal/ui/lineedit/lineedit.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>

#include "base/utf8.h"

namespace vantrel::lineedit {

// The ICU break iterators and the UText over the editor's text, opened once
// and pointed at each new text.
struct Editor::segmenter {
  UText* ut = nullptr;
  UBreakIterator* chars = nullptr;
  UBreakIterator* words = nullptr;

  segmenter() {
    UErrorCode st = U_ZERO_ERROR;
    chars = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &st);
    // ICU calls do nothing when handed a failed status, so it is reset to let the word iterator
    // open even if the first one did not.
    st = U_ZERO_ERROR;
    words = ubrk_open(UBRK_WORD, "", nullptr, 0, &st);
  }
  ~segmenter() {
    if (chars) ubrk_close(chars);
    if (words) ubrk_close(words);
    if (ut) utext_close(ut);
  }
  // Points the UText at s; false when ICU refuses.
  bool point(std::string_view s) {
    UErrorCode st = U_ZERO_ERROR;
    // The old UText is passed in for reuse, null the first time. It refers to the bytes of s
    // without copying them, so s must stay alive and unchanged while an iterator walks it.
    ut = utext_openUTF8(ut, s.data(), static_cast<int64_t>(s.size()), &st);
    return U_SUCCESS(st);
  }
  // Needs a successful point() first. Setting the text also puts the iterator back at the start,
  // which segment relies on.
  bool use(UBreakIterator* bi) {
    if (!bi) return false;
    UErrorCode st = U_ZERO_ERROR;
    ubrk_setUText(bi, ut, &st);
    return U_SUCCESS(st);
  }
};

namespace {

// Covers C0, DEL and C1. Line breaks and tabs are in the range too, so clean has to turn them into
// spaces before asking.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// A word is a segment that begins with a letter or a number.
bool wordStart(std::string_view s, int64_t at) {
  char32_t r = base::DecodeRune(s, static_cast<size_t>(at)).r;
  // Spaces and punctuation are segments for ICU as well, and this test drops them: "foo, bar"
  // keeps only 0 to 3 and 5 to 8.
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

// The limit is tested before each step, so the result can pass it by up to three bytes, the rest
// of a four-byte character. It keeps a huge paste from being processed to its end.
std::string clean(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  bool bad = false;  // inside a run of invalid bytes
  for (size_t i = 0; i < s.size() && out.size() < limit;) {
    base::Rune r = base::DecodeRune(s, i);
    // A U+FFFD that was really in the text decodes with size 3, so the size tells it from an
    // invalid byte.
    bool invalid = r.r == base::kRuneError && r.size == 1;
    if (invalid) {
      if (!bad) base::AppendRune(out, base::kRuneError);
      bad = true;
      i += 1;
      continue;
    }
    bad = false;
    // The pair is taken together to give one space; "\n\r" is no pair and gives two.
    if (r.r == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += ' ';
      i += 2;
      continue;
    }
    if (r.r == '\n' || r.r == '\r' || r.r == '\t') {
      out += ' ';
    } else if (!isControl(r.r)) {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

Editor::Editor() : seg_(std::make_unique<segmenter>()) { segment(); }
Editor::~Editor() = default;

std::pair<int64_t, int64_t> Editor::Selection() const {
  return {std::min(anchor_, cursor_), std::max(anchor_, cursor_)};
}

// The view points into text_ and is good only until the next edit.
std::string_view Editor::Selected() const {
  auto [a, b] = Selection();
  return std::string_view(text_).substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

void Editor::SetPlatform(std::string_view os) {
  if (os == "darwin") {
    primary_ = input::ModSuper;
    word_ = input::ModAlt;
  } else {
    primary_ = input::ModCtrl;
    word_ = input::ModCtrl;
  }
}

// Fills bounds_ and words_ in ascending order, which the searches and early exits of the moves
// need. Over a UTF-8 UText ICU reports byte offsets, so they are stored unconverted.
void Editor::segment() {
  bounds_.clear();
  words_.clear();
  bounds_.push_back(0);
  const int64_t n = static_cast<int64_t>(text_.size());
  if (n == 0) return;
  // On this path words_ stays empty, so word moves go to the start or the end of the text.
  if (!seg_->point(text_)) {
    // Without a segmenter every byte of a character is one step.
    for (size_t i = 0; i < text_.size();) {
      // Each step spans a whole decoded character, and the minimum of 1 keeps the loop advancing.
      i += std::max<size_t>(1, base::DecodeRune(text_, i).size);
      bounds_.push_back(static_cast<int64_t>(i));
    }
    return;
  }
  if (seg_->use(seg_->chars)) {
    for (int32_t b = ubrk_next(seg_->chars); b != UBRK_DONE; b = ubrk_next(seg_->chars)) bounds_.push_back(b);
  }
  // If the character iterator was not usable, the end is still a boundary and the text becomes a
  // single step.
  if (bounds_.back() != n) bounds_.push_back(n);
  if (seg_->use(seg_->words)) {
    int32_t a = ubrk_first(seg_->words);
    for (int32_t b = ubrk_next(seg_->words); b != UBRK_DONE; a = b, b = ubrk_next(seg_->words))
      if (wordStart(text_, a)) words_.push_back({a, b});
  }
}

// Here at is the wanted caret offset in the new text. The new text is built in scratch_ and
// swapped in, so both buffers keep their storage for the next edit.
void Editor::replace(int64_t start, int64_t end, std::string_view s, int64_t at) {
  scratch_.assign(text_, 0, static_cast<size_t>(start));
  scratch_.append(s);
  scratch_.append(text_, static_cast<size_t>(end));
  text_.swap(scratch_);
  segment();
  // Joined pieces can form a new cluster. Inserting "e" before a lone U+0301 asks for offset 1,
  // but the boundaries are 0 and 3, so the caret goes to 3.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), at);
  cursor_ = anchor_ = it == bounds_.end() ? bounds_.back() : *it;
}

void Editor::Set(std::string_view s) {
  std::string c = clean(s, kMaxBytes + 256);
  // Emptying the text first gives Insert the full room and leaves no selection, so the caret ends
  // behind the new text.
  replace(0, static_cast<int64_t>(text_.size()), {}, 0);
  Insert(c);
}

void Editor::Insert(std::string_view s) {
  // This limit lies above kMaxBytes, so a text that clean stopped early is longer than any room
  // and gets cut below at a cluster boundary.
  std::string c = clean(s, kMaxBytes + 256);
  auto [a, b] = Selection();
  // The selected bytes count as free, since replace removes them in the same step.
  int64_t room = kMaxBytes - (static_cast<int64_t>(text_.size()) - (b - a));
  if (static_cast<int64_t>(c.size()) > room) {
    // Cut at the last cluster boundary of c that fits.
    int64_t cut = 0;
    if (room > 0 && seg_->point(c) && seg_->use(seg_->chars)) {
      // Finds the last boundary before room + 1, so one at room itself is allowed. With room 4 and
      // two "e" + U+0301 clusters the boundaries are 0, 3 and 6, and 3 is taken.
      int32_t p = ubrk_preceding(seg_->chars, static_cast<int32_t>(room) + 1);
      cut = p == UBRK_DONE ? 0 : p;
    }
    c.resize(static_cast<size_t>(std::max<int64_t>(0, cut)));
  }
  replace(a, b, c, a + static_cast<int64_t>(c.size()));
}

void Editor::Compose(std::string_view s, int64_t c) {
  compose_ = base::ToValidUTF8(s);
  // Clamped after the conversion, which can change the length: "a\xff" grows from 2 to 4 bytes.
  // The loop then steps back over continuation bytes to the start of a character.
  c = std::clamp<int64_t>(c, 0, static_cast<int64_t>(compose_.size()));
  while (c > 0 && c < static_cast<int64_t>(compose_.size()) &&
         (static_cast<unsigned char>(compose_[static_cast<size_t>(c)]) & 0xC0) == 0x80)
    c--;
  composeC_ = c;
}

int64_t Editor::before() const {
  // The first boundary not below the caret is found, so the entry in front of it is strictly
  // smaller.
  auto it = std::lower_bound(bounds_.begin(), bounds_.end(), cursor_);
  return it == bounds_.begin() ? 0 : *(it - 1);
}

int64_t Editor::after() const {
  auto it = std::upper_bound(bounds_.begin(), bounds_.end(), cursor_);
  return it == bounds_.end() ? bounds_.back() : *it;
}

int64_t Editor::wordLeft() const {
  int64_t to = 0;
  for (const auto& w : words_) {
    if (w.first >= cursor_) break;
    to = w.first;
  }
  return to;
}

// Goes to the end of the first word that ends past the caret: in "foo bar" from 0 to 3, then from
// 3 to 7.
int64_t Editor::wordRight() const {
  for (const auto& w : words_)
    if (w.second > cursor_) return w.second;
  return static_cast<int64_t>(text_.size());
}

void Editor::moveTo(int64_t p, bool extend) {
  cursor_ = p;
  if (!extend) anchor_ = p;
}

void Editor::Left(bool extend) {
  if (anchor_ != cursor_ && !extend) {
    cursor_ = anchor_ = Selection().first;
    return;
  }
  moveTo(before(), extend);
}

void Editor::Right(bool extend) {
  if (anchor_ != cursor_ && !extend) {
    cursor_ = anchor_ = Selection().second;
    return;
  }
  moveTo(after(), extend);
}

// Unlike Left and Right, these start from the caret even when a selection is dropped.
void Editor::WordLeft(bool extend) { moveTo(wordLeft(), extend); }
void Editor::WordRight(bool extend) { moveTo(wordRight(), extend); }
void Editor::Home(bool extend) { moveTo(0, extend); }
void Editor::End(bool extend) { moveTo(static_cast<int64_t>(text_.size()), extend); }

void Editor::SelectAll() {
  anchor_ = 0;
  cursor_ = static_cast<int64_t>(text_.size());
}

// With a selection, p is ignored and the selected text goes. Otherwise p may lie on either side of
// the caret, and p equal to the caret deletes nothing.
void Editor::deleteTo(int64_t p) {
  auto [a, b] = Selection();
  if (a == b) {
    a = std::min(cursor_, p);
    b = std::max(cursor_, p);
  }
  if (a != b) replace(a, b, {}, a);
}

void Editor::DeleteBack() { deleteTo(before()); }
void Editor::DeleteForward() { deleteTo(after()); }
void Editor::DeleteWordBack() { deleteTo(wordLeft()); }
void Editor::DeleteWordForward() { deleteTo(wordRight()); }

bool Editor::key(const input::Event& ev, Clipboard* clip) {
  // The word modifier counts even with others held, whereas the shortcuts below compare Mods
  // exactly, so Ctrl+Shift+A does not select all.
  const bool w = (ev.Mods & word_) != 0;
  const bool extend = (ev.Mods & input::ModShift) != 0;
  switch (ev.Key) {
    case input::KeyLeft:
      w ? WordLeft(extend) : Left(extend);
      return true;
    case input::KeyRight:
      w ? WordRight(extend) : Right(extend);
      return true;
    case input::KeyHome:
      Home(extend);
      return true;
    case input::KeyEnd:
      End(extend);
      return true;
    case input::KeyBackspace:
      w ? DeleteWordBack() : DeleteBack();
      return true;
    case input::KeyDelete:
      w ? DeleteWordForward() : DeleteForward();
      return true;
    case input::KeyInsert:
      // Shift+Insert pastes, as the primary modifier and V do.
      if (ev.Mods != input::ModShift) return false;
      if (clip) Insert(clip->ClipboardText());
      return true;
    default:
      break;
  }
  // Named keys that the switch did not take are left to the caller; what passes is a character
  // key.
  if (ev.Key >= input::KeyLeft || ev.Key < 0) return false;
  if (ev.Key == 'a' && ev.Mods == primary_) {
    SelectAll();
    return true;
  }
  if (ev.Key == 'v' && ev.Mods == primary_) {
    if (clip) Insert(clip->ClipboardText());
    return true;
  }
  // Reports a typing key as used without inserting anything, because its character comes in a
  // TextInput event; inserting here would double it.
  return ev.Mods == 0 || ev.Mods == input::ModShift;
}

bool Editor::Handle(const input::Event& ev, Clipboard* clip) {
  switch (ev.Kind) {
    case input::Kind::KeyPress:
      return key(ev, clip);
    case input::Kind::TextInput:
      // Committed text ends the composition, so the preview is cleared before the insert.
      Compose({}, 0);
      Insert(ev.Text);
      return true;
    case input::Kind::TextEditing:
      Compose(ev.Text, ev.Cursor);
      return true;
    default:
      return false;
  }
}

}  // namespace vantrel::lineedit
