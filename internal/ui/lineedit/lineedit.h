#pragma once
// A one-line text field: the text, a caret and a selection that move by
// user-perceived characters (extended grapheme clusters) and by words, an
// input-method composition shown at the caret before it is committed, paste
// from a clipboard, and the keys of the platform's conventions. Every
// position is a byte offset into the UTF-8 text and lies on a cluster
// boundary. The editor draws nothing; the palette draws from its accessors.
//
// The text never holds line breaks, tabs or other control characters of
// U+0000 to U+00FF, and never more than kMaxBytes bytes: an insert that does
// not fit takes what fits, cut at a cluster boundary.
//
// Threads: main thread only; no locks.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/input/input.h"

namespace vantrel::lineedit {

inline constexpr int64_t kMaxBytes = 4096;

// Where the editor reads pasted text from.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string ClipboardText() = 0;
};

// s with each run of invalid UTF-8 replaced by U+FFFD, CR LF and every other
// LF, CR and TAB turned into one space, and the other control characters of
// U+0000 to U+00FF removed. Stops once the result holds at least limit bytes.
std::string clean(std::string_view s, size_t limit = SIZE_MAX);

class Editor {
 public:
  Editor();
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  const std::string& Text() const { return text_; }
  int64_t Cursor() const { return cursor_; }
  // The smaller and the larger of the anchor and the caret.
  std::pair<int64_t, int64_t> Selection() const;
  std::string_view Selected() const;
  std::pair<std::string_view, int64_t> Composing() const { return {compose_, composeC_}; }
  // The cluster boundaries: 0, the end of every cluster; [0] when empty.
  const std::vector<int64_t>& Bounds() const { return bounds_; }

  // "darwin": super for the shortcuts, alt for word moves; else ctrl for both.
  void SetPlatform(std::string_view os);

  void Set(std::string_view s);
  void Insert(std::string_view s);
  void Compose(std::string_view s, int64_t c);
  void Left(bool extend);
  void Right(bool extend);
  void WordLeft(bool extend);
  void WordRight(bool extend);
  void Home(bool extend);
  void End(bool extend);
  void SelectAll();
  void DeleteBack();
  void DeleteForward();
  void DeleteWordBack();
  void DeleteWordForward();

  // Whether the editor used the event. clip may be null.
  bool Handle(const input::Event& ev, Clipboard* clip);

 private:
  struct segmenter;

  void segment();
  void replace(int64_t start, int64_t end, std::string_view s, int64_t at);
  void deleteTo(int64_t p);
  void moveTo(int64_t p, bool extend);
  int64_t before() const;
  int64_t after() const;
  int64_t wordLeft() const;
  int64_t wordRight() const;
  bool key(const input::Event& ev, Clipboard* clip);

  std::string text_;
  int64_t cursor_ = 0;
  int64_t anchor_ = 0;
  std::vector<int64_t> bounds_{0};
  std::vector<std::pair<int64_t, int64_t>> words_;
  std::string compose_;
  int64_t composeC_ = 0;
  std::unique_ptr<segmenter> seg_;
  input::Mod primary_ = input::ModCtrl;
  input::Mod word_ = input::ModCtrl;
  std::string scratch_;
};

}  // namespace vantrel::lineedit
