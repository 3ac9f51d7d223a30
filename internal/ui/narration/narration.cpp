/*
 * Keeps the shown form of a growing answer in step with its raw text. New text either lengthens
 * the last span directly or goes through reparse, which cuts text_ into blocks and spans and
 * records in cites_ where each citation sits. relink then fills those spans from the world and the
 * groups and rebuilds links_, which Key and Follow index. lastStart_, last_ and shown_ carry the
 * parse state from one piece to the next, so they must be updated together with text_. touch
 * records the first block that changed.
 */
#include "internal/ui/narration/narration.h"

#include <algorithm>

#include "sdk/units/units.h"

namespace vantrel::narration {

namespace {

constexpr float kNotch = 40;

// Compares plain ASCII bytes, so no byte of a multi-byte UTF-8 character counts as space, and a
// negative char is harmless where std::isspace would be undefined.
bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void appendSpan(ui::NarrationBlock& b, std::string_view text, ui::SpanKind kind) {
  ui::NarrationSpan& sp = b.Spans.emplace_back();
  appendShown(sp.Text, text);
  sp.Kind = kind;
}

}  // namespace

namespace {

using cited = Panel::cite;
using ending = Panel::ending;

// The spans of one block's text, appending its citations; how it ends.
ending inlineSpans(std::string_view s, ui::NarrationBlock& b, int index, std::vector<cited>& cites) {
  ending last = ending::other;
  while (!s.empty()) {
    const size_t i = s.find_first_of("`[");
    if (i == std::string_view::npos) {
      appendSpan(b, s, ui::SpanText);
      return ending::text;
    }
    // A single "[" is plain text and closes its own span, so "a [b] c" gives the spans "a [" and
    // "b] c". At the end of the text it still counts as a text ending; a second "[" arriving later
    // makes Append reparse.
    if (s[i] == '[' && (i + 1 >= s.size() || s[i + 1] != '[')) {
      appendSpan(b, s.substr(0, i + 1), ui::SpanText);
      s.remove_prefix(i + 1);
      last = ending::text;
      continue;
    }
    if (i > 0) appendSpan(b, s.substr(0, i), ui::SpanText);
    if (s[i] == '`') {
      const size_t j = s.find('`', i + 1);
      if (j == std::string_view::npos) {
        // An unclosed code span runs to the end of the block and reports code, so that later plain
        // text can be added to it.
        appendSpan(b, s.substr(i + 1), ui::SpanCode);
        return ending::code;
      }
      appendSpan(b, s.substr(i + 1, j - i - 1), ui::SpanCode);
      s.remove_prefix(j + 1);
      // A closed code span must not grow: text after it needs a span of its own, which the other
      // ending forces through a reparse.
      last = ending::other;
      continue;
    }
    const size_t j = s.find("]]", i + 2);
    // A citation still being written hides the rest of its block.
    if (j == std::string_view::npos) return ending::other;
    // The span count is taken before the placeholder is added, so it is the placeholder's index.
    // relink later writes the text, kind and link there.
    cites.push_back({index, static_cast<int>(b.Spans.size()), model::EntityRef(trim(s.substr(i + 2, j - i - 2)))});
    b.Spans.emplace_back();
    s.remove_prefix(j + 2);
    last = ending::other;
  }
  return last;
}

// Parses text (starting at offset at of the whole answer) into blocks
// appended to blocks; the offset of the last block's first line and how
// that block ends.
struct parsed {
  size_t lastStart = std::string_view::npos;
  ending last = ending::other;
};

// Offsets are absolute: at is where text begins in the whole answer, so lastStart can be handed
// back later as a new starting point. For "first\n\nsecond" parsed from 0 it is 7. buf is only
// scratch space lent by the caller to reuse its memory.
parsed parse(std::string_view text, size_t at, std::vector<ui::NarrationBlock>& blocks, std::vector<cited>& cites,
             std::string& buf) {
  parsed out;
  buf.clear();
  bool item = false;
  size_t start = 0;  // the offset of the block being built
  // Closes the block being gathered. An empty buf adds none, so runs of blank lines leave no empty
  // blocks and the earlier lastStart stands.
  auto end = [&] {
    if (!buf.empty()) {
      ui::NarrationBlock& b = blocks.emplace_back();
      b.Item = item;
      out.last = inlineSpans(buf, b, static_cast<int>(blocks.size()) - 1, cites);
      out.lastStart = start;
    }
    buf.clear();
    item = false;
  };
  for (size_t pos = at;;) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (line.empty()) {
      // The line was trimmed first, so "- " alone arrives here as "-" and is read as paragraph
      // text, not as an empty item.
      end();
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      end();
      item = true;
      start = pos;
      buf.append(trim(line.substr(2)));
    } else {
      if (buf.empty()) start = pos;
      // Lines of one block are joined by a single space, so "a\nb" becomes "a b", and a line under
      // an item continues that item.
      if (!buf.empty()) buf.push_back(' ');
      buf.append(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
    pos += nl + 1;
  }
  end();
  return out;
}

// Whether b is a with only its last span lengthened.
bool lengthened(const ui::NarrationBlock& a, const ui::NarrationBlock& b) {
  if (a.Item != b.Item || a.Spans.empty() || a.Spans.size() != b.Spans.size()) return false;
  const size_t last = a.Spans.size() - 1;
  for (size_t i = 0; i < last; i++)
    if (!(a.Spans[i] == b.Spans[i])) return false;
  const ui::NarrationSpan &x = a.Spans[last], &y = b.Spans[last];
  // An equal text passes too, so a block that came out of a reparse unchanged also counts as only
  // grown.
  return x.Kind == y.Kind && x.Link == y.Link && std::string_view(y.Text).starts_with(x.Text);
}

// The end of s[from, to) not splitting a character at its end.
size_t whole(std::string_view s, size_t from, size_t to) {
  for (size_t back = 1; back <= 3 && to - back + 1 > from; back++) {
    const auto c = static_cast<unsigned char>(s[to - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? to - back : to;
  }
  return to;
}

}  // namespace

Panel::Panel() = default;

// Drops all that belongs to one question but keeps the open state, the world, the groups and the
// tokens. The CiteOnly limit goes as well, so it has to be set again after each clear.
void Panel::clear(std::string_view question) {
  text_.clear();
  cites_.clear();
  links_.clear();
  steps_.clear();
  limited_ = false;
  only_.clear();
  ended_.clear();
  ask_.clear();
  view_.Question.clear();
  appendShown(view_.Question, question);
  view_.Blocks.clear();
  view_.Steps.clear();
  view_.Note.clear();
  view_.Thinking = false;
  view_.Focused = -1;
  view_.Scroll = 0;
  lastStart_ = std::string::npos;
  last_ = ending::other;
  shown_ = 0;
  cleared_++;
  changed();
  touch(0, false);
}

void Panel::Open(std::string_view question) {
  clear(question);
  open_ = true;
  // Has to follow clear, which turns Thinking off.
  view_.Thinking = true;
}

void Panel::Show(std::string_view question) {
  clear(question);
  open_ = true;
}

void Panel::Reset(std::string_view hint) {
  clear(hint);
  SetTokens(0, 0);
}

bool Panel::SetWorld(model::SnapshotPtr world) {
  if (world == world_) return false;
  world_ = std::move(world);
  return relink();
}

bool Panel::SetGroups(std::shared_ptr<const model::Groups> groups) {
  // Compares pointers, not contents: a new object with equal groups still runs relink, which then
  // reports whether a shown span differs.
  if (groups == groups_) return false;
  groups_ = std::move(groups);
  return relink();
}

void Panel::CiteOnly(std::vector<model::EntityRef> refs) {
  // allowed uses a binary search, which needs this order.
  std::sort(refs.begin(), refs.end());
  only_ = std::move(refs);
  limited_ = true;
  relink();
}

bool Panel::SetText(std::string_view text) {
  if (text == text_) return false;
  // An empty text_ is a prefix of everything, so the first text after a clear also takes the
  // Append path.
  if (text.starts_with(text_)) return Append(text.substr(text_.size()));
  text_.assign(text);
  view_.Blocks.clear();
  cites_.clear();
  reparse(0, 0, nullptr);
  return true;
}

bool Panel::Append(std::string_view more) {
  if (more.empty()) return false;
  text_.append(more);
  view_.Thinking = false;
  // A newline or one of these marks can open or close a block or a span, so the last block has to
  // be read again; other text cannot change how it was cut.
  if (last_ == ending::other || more.find_first_of("\n`[]") != std::string_view::npos) {
    // From the last block on: those before it are closed.
    const size_t from = lastStart_ == std::string::npos ? 0 : lastStart_;
    size_t keep = view_.Blocks.size();
    ui::NarrationBlock was;
    if (lastStart_ != std::string::npos) {
      keep--;
      was = std::move(view_.Blocks.back());
    }
    view_.Blocks.resize(keep);
    // The last block's citations are found again by the parse; keeping the old entries would list
    // them twice.
    std::erase_if(cites_, [keep](const cite& c) { return static_cast<size_t>(c.block) >= keep; });
    reparse(from, keep, &was);
    return true;
  }
  // Text that only lengthens the last line goes onto the last span.
  size_t end = text_.size();
  while (end > shown_ && space(text_[end - 1])) end--;
  end = whole(text_, shown_, end);
  appendShown(view_.Blocks.back().Spans.back().Text, std::string_view(text_).substr(shown_, end - shown_));
  // An offset into the raw text_, not the span's length, as appendShown may leave characters out.
  shown_ = end;
  changed();
  touch(view_.Blocks.size() - 1, true);
  return true;
}

void Panel::reparse(size_t from, size_t keep, const ui::NarrationBlock* was) {
  // From a block's first line there is always a block again.
  parsed got = parse(std::string_view(text_).substr(from), from, view_.Blocks, cites_, name_);
  lastStart_ = got.lastStart;
  last_ = got.last;
  // Only a last line that keeps its kind whatever follows it may grow: not
  // a lone "-" or "*", nor one ending inside a character.
  shown_ = text_.size();
  while (shown_ > 0 && space(text_[shown_ - 1])) shown_--;
  // Finds the start of the last line that holds more than space, to look at that line alone.
  const size_t lineStart = text_.rfind('\n', shown_ == 0 ? 0 : shown_ - 1);
  std::string_view line = trim(std::string_view(text_).substr(lineStart == std::string::npos ? 0 : lineStart + 1));
  // A newline after the last shown byte also rules out growing: in "a\n" the next piece needs a
  // joining space, or may start an item.
  if (view_.Blocks.empty() || text_.find('\n', shown_) != std::string::npos ||
      line == "-" || line == "*" || whole(text_, 0, shown_) != shown_ ||
      view_.Blocks.back().Spans.empty())
    last_ = ending::other;
  // Fills the placeholders just parsed. Passing keep leaves the new blocks out of the count of
  // changes, since touch reports them below.
  relink(keep);
  changed();
  // The block that was last, when only its last span grew, keeps its layout.
  touch(keep, was && keep < view_.Blocks.size() && lengthened(*was, view_.Blocks[keep]));
}

// Kept only falls here, and Grown speaks for the block at Kept. With Kept at 2, touch(1, true)
// gives 1 and true; touch(1, false) then makes Grown false, and touch(2, false) changes nothing,
// as later blocks already count as changed.
void Panel::touch(size_t block, bool grown) {
  size_t& kept = view_.Kept;
  if (block < kept) {
    kept = block;
    view_.Grown = grown;
  } else if (block == kept) {
    view_.Grown = view_.Grown && grown;
  }
}

bool Panel::SetSteps(const std::vector<std::string>& labels) {
  if (labels == steps_) return false;
  steps_ = labels;
  view_.Steps.resize(steps_.size());
  for (size_t i = 0; i < steps_.size(); i++) {
    view_.Steps[i].clear();
    appendShown(view_.Steps[i], steps_[i]);
  }
  changed();
  return true;
}

bool Panel::SetTokens(int64_t used, int64_t limit) {
  if (used == used_ && limit == limit_) return false;
  used_ = used;
  limit_ = limit;
  std::string& t = view_.Tokens;
  t.clear();
  if (used > 0) {
    units::AppendCount(t, used);
    if (limit > 0) {
      t.append(" of ");
      units::AppendCount(t, limit);
    }
    t.append(" tokens");
  }
  return true;
}

bool Panel::End(std::string_view note) {
  if (!view_.Thinking && note == ended_) return false;
  view_.Thinking = false;
  ended_.assign(note);
  setNote();
  changed();
  return true;
}

bool Panel::Ask(std::string_view question) {
  if (question == ask_) return false;
  ask_.assign(question);
  setNote();
  changed();
  return true;
}

// A pending question hides the end note without erasing it, so withdrawing the question brings the
// note back.
void Panel::setNote() {
  view_.Note.clear();
  appendShown(view_.Note, ask_.empty() ? ended_ : ask_);
}

bool Panel::allowed(const model::EntityRef& ref) const { return std::binary_search(only_.begin(), only_.end(), ref); }

// Rebuilds links_ from nothing in citation order. An entity cited twice gets two entries, and a
// citation that stops resolving shifts the indexes after it, which is why spans before fresh are
// checked as well.
bool Panel::relink(size_t fresh) {
  links_.clear();
  bool any = false;
  for (const cite& c : cites_) {
    const model::EntityRef& target = groups_ ? groups_->FaceOf(c.ref) : c.ref;
    // Either the cited ref or its face may be on the list, so a limit that names one of them
    // covers both.
    bool ok = !limited_ || allowed(c.ref) || allowed(target);
    const model::Entity* e = ok && world_ && !target.empty() ? world_->Entity(target) : nullptr;
    name_.clear();
    ui::SpanKind kind = ui::SpanUnknown;
    int link = -1;
    if (e) {
      appendShown(name_, e->Name.empty() ? std::string_view(target.Native()) : std::string_view(e->Name));
      kind = ui::SpanLink;
      link = static_cast<int>(links_.size());
      links_.push_back(target);
    } else {
      appendShown(name_, c.ref.str());
      name_.append(" (unknown)");
    }
    ui::NarrationSpan& sp = view_.Blocks[static_cast<size_t>(c.block)].Spans[static_cast<size_t>(c.span)];
    // Skipping equal spans keeps the Version and the drawn layout when a new world changes nothing
    // that is cited.
    if (sp.Text == name_ && sp.Kind == kind && sp.Link == link) continue;
    sp.Text.assign(name_);
    sp.Kind = kind;
    sp.Link = link;
    // cites_ is in block order, so the first changed block is the lowest one, and touching it
    // covers those after it.
    if (!any && static_cast<size_t>(c.block) < fresh) touch(static_cast<size_t>(c.block), false);
    any = any || static_cast<size_t>(c.block) < fresh;
  }
  // Only a focus past the end is dropped; one still in range keeps its index.
  if (view_.Focused >= static_cast<int>(links_.size())) view_.Focused = -1;
  if (any) changed();
  return any;
}

std::pair<model::EntityRef, bool> Panel::Key(input::Key key, input::Mod mods) {
  const int n = static_cast<int>(links_.size());
  if (key == input::KeyTab) {
    if (n == 0) return {{}, false};
    const bool back = (mods & input::ModShift) != 0;
    int& f = view_.Focused;
    if (f < 0 && back) {
      f = n - 1;
    } else {
      // Adding n keeps the sum from going negative. With 3 links, back from 0 is (0 + 2 + 3) % 3 =
      // 2, and forward from no focus is (-1 + 1 + 3) % 3 = 0.
      f = (f + (back ? n - 1 : 1) + n) % n;
      if (f < 0) f = 0;
    }
    return {{}, true};
  }
  if (key == input::KeyEnter) {
    if (view_.Focused >= 0 && view_.Focused < n) return {links_[static_cast<size_t>(view_.Focused)], true};
    return {{}, false};
  }
  return {{}, false};
}

std::pair<model::EntityRef, bool> Panel::Follow(int index) const {
  if (index < 0 || index >= static_cast<int>(links_.size())) return {{}, false};
  return {links_[static_cast<size_t>(index)], true};
}

// Two notches add 80 and negative ones take away; clear returns it to 0.
void Panel::Scroll(float notches) { view_.Scroll += kNotch * notches; }

}  // namespace vantrel::narration
