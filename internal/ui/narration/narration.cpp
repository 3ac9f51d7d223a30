#include "internal/ui/narration/narration.h"

#include <algorithm>

#include "sdk/units/units.h"

namespace vantrel::narration {

namespace {

constexpr float kNotch = 40;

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

// The spans of one block's text, appending its citations.
void inlineSpans(std::string_view s, ui::NarrationBlock& b, int index, std::vector<cited>& cites) {
  while (!s.empty()) {
    const size_t i = s.find_first_of("`[");
    if (i == std::string_view::npos) {
      appendSpan(b, s, ui::SpanText);
      return;
    }
    if (s[i] == '[' && (i + 1 >= s.size() || s[i + 1] != '[')) {
      appendSpan(b, s.substr(0, i + 1), ui::SpanText);
      s.remove_prefix(i + 1);
      continue;
    }
    if (i > 0) appendSpan(b, s.substr(0, i), ui::SpanText);
    if (s[i] == '`') {
      const size_t j = s.find('`', i + 1);
      if (j == std::string_view::npos) {
        appendSpan(b, s.substr(i + 1), ui::SpanCode);
        return;
      }
      appendSpan(b, s.substr(i + 1, j - i - 1), ui::SpanCode);
      s.remove_prefix(j + 1);
      continue;
    }
    const size_t j = s.find("]]", i + 2);
    // A citation still being written hides the rest of its block.
    if (j == std::string_view::npos) return;
    cites.push_back({index, static_cast<int>(b.Spans.size()), model::EntityRef(trim(s.substr(i + 2, j - i - 2)))});
    b.Spans.emplace_back();
    s.remove_prefix(j + 2);
  }
}

void parse(std::string_view text, std::vector<ui::NarrationBlock>& blocks, std::vector<cited>& cites,
           std::string& buf) {
  buf.clear();
  bool item = false;
  auto end = [&] {
    if (!buf.empty()) {
      ui::NarrationBlock& b = blocks.emplace_back();
      b.Item = item;
      inlineSpans(buf, b, static_cast<int>(blocks.size()) - 1, cites);
    }
    buf.clear();
    item = false;
  };
  for (;;) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (line.empty()) {
      end();
    } else if (line.starts_with("- ") || line.starts_with("* ")) {
      end();
      item = true;
      buf.append(trim(line.substr(2)));
    } else {
      if (!buf.empty()) buf.push_back(' ');
      buf.append(line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  end();
}

}  // namespace

Panel::Panel() = default;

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
  changed();
}

void Panel::Open(std::string_view question) {
  clear(question);
  open_ = true;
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
  if (groups == groups_) return false;
  groups_ = std::move(groups);
  return relink();
}

void Panel::CiteOnly(std::vector<model::EntityRef> refs) {
  std::sort(refs.begin(), refs.end());
  only_ = std::move(refs);
  limited_ = true;
  relink();
}

bool Panel::SetText(std::string_view text) {
  if (text == text_) return false;
  text_.assign(text);
  view_.Blocks.clear();
  cites_.clear();
  parse(text_, view_.Blocks, cites_, name_);
  view_.Thinking = false;
  relink();
  changed();
  return true;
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

void Panel::setNote() {
  view_.Note.clear();
  appendShown(view_.Note, ask_.empty() ? ended_ : ask_);
}

bool Panel::allowed(const model::EntityRef& ref) const { return std::binary_search(only_.begin(), only_.end(), ref); }

bool Panel::relink() {
  links_.clear();
  bool any = false;
  for (const cite& c : cites_) {
    const model::EntityRef& target = groups_ ? groups_->FaceOf(c.ref) : c.ref;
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
    if (sp.Text == name_ && sp.Kind == kind && sp.Link == link) continue;
    sp.Text.assign(name_);
    sp.Kind = kind;
    sp.Link = link;
    any = true;
  }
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

void Panel::Scroll(float notches) { view_.Scroll += kNotch * notches; }

}  // namespace vantrel::narration
