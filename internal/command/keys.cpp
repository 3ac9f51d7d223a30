/*
 * Converts key text to strokes and strokes back to display text. ParseSeq splits the text into one
 * or two fields, parseStroke peels the modifiers off a field and parseKey resolves what remains.
 * In the other direction appendStroke renders one stroke, and Seq::Name first resolves modifiers
 * for a platform through Seq::For. Both directions share the name and shifted-character tables: a
 * shifted character is stored as its base key plus the shift bit, so ? and shift+/ give equal
 * strokes.
 */
#include "internal/command/keys.h"

#include "internal/command/command.h"

#include "base/format.h"
#include "base/utf8.h"

namespace vantrel::command {

namespace {

using input::Key;
using input::Mod;

struct KeyName {
  std::string_view name;
  Key key;
  std::string_view shown;
};
// Names are matched in lower case. Space needs a name here because ParseSeq splits its text at
// white space.
constexpr KeyName kKeyNames[] = {
    {"left", input::KeyLeft, "Left"},
    {"right", input::KeyRight, "Right"},
    {"up", input::KeyUp, "Up"},
    {"down", input::KeyDown, "Down"},
    {"esc", input::KeyEsc, "Esc"},
    {"enter", input::KeyEnter, "Enter"},
    {"tab", input::KeyTab, "Tab"},
    {"backspace", input::KeyBackspace, "Backspace"},
    {"delete", input::KeyDelete, "Delete"},
    {"home", input::KeyHome, "Home"},
    {"end", input::KeyEnd, "End"},
    {"f1", input::KeyF1, "F1"},
    {"f2", input::KeyF2, "F2"},
    {"f3", input::KeyF3, "F3"},
    {"f4", input::KeyF4, "F4"},
    {"space", ' ', "Space"},
};

// US layout: each shifted character and its base key.
constexpr std::pair<char, char> kShifted[] = {
    {'~', '`'}, {'!', '1'}, {'@', '2'}, {'#', '3'}, {'$', '4'}, {'%', '5'}, {'^', '6'},
    {'&', '7'}, {'*', '8'}, {'(', '9'}, {')', '0'}, {'_', '-'}, {'+', '='}, {'{', '['},
    {'}', ']'}, {'|', '\\'}, {':', ';'}, {'"', '\''}, {'<', ','}, {'>', '.'}, {'?', '/'},
};

struct ModWord {
  std::string_view word;
  Mod bit;
};
constexpr ModWord kModWords[] = {
    {"primary", input::ModPrimary}, {"ctrl", input::ModCtrl}, {"alt", input::ModAlt},
    {"super", input::ModSuper},     {"cmd", input::ModCmd},   {"shift", input::ModShift},
};

// The default (Linux) display style: labels in display order.
struct Label {
  Mod bit;
  std::string_view label;
};
constexpr Label kLinuxStyle[] = {
    {input::ModPrimary, "Primary"}, {input::ModCtrl, "Ctrl"}, {input::ModAlt, "Alt"},
    {input::ModSuper, "Super"},     {input::ModCmd, "Cmd"},   {input::ModShift, "Shift"},
};
constexpr std::string_view kSeparator = "+";

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct ParsedKey {
  Key key;
  bool impliedShift;
};

base::Result<ParsedKey> parseKey(std::string_view text) {
  std::string lower = base::ToLowerString(text);
  for (const KeyName& k : kKeyNames) {
    if (k.name == lower) return ParsedKey{k.key, false};
  }
  base::Rune r = base::DecodeRune(text);
  // The rune must span the whole text, which rejects empty text and unlisted words such as escape.
  if (text.empty() || r.size != text.size() || r.r == base::kRuneError) {
    return base::Fail(base::Errorf("unknown key %q", text));
  }
  // Uppercase letters are stored in lower case with shift implied: H gives key h and shift. The
  // second test leaves out capitals that have no lower-case form.
  if (base::IsUpper(r.r) && base::ToLower(r.r) != r.r) {
    return ParsedKey{static_cast<Key>(base::ToLower(r.r)), true};
  }
  for (auto [shifted, base] : kShifted) {
    if (static_cast<char32_t>(shifted) == r.r) return ParsedKey{static_cast<Key>(base), true};
  }
  return ParsedKey{static_cast<Key>(r.r), false};
}

base::Result<Stroke> parseStroke(std::string_view text) {
  Mod mods = 0;
  std::string_view rest = text;
  for (;;) {
    size_t plus = rest.find('+');
    // A plus sign at the start or end of the rest belongs to the key. For ctrl++ the first plus
    // ends ctrl and the remaining + is the key, stored as = with shift; ctrl+ is left whole and
    // fails as an unknown key.
    if (plus == std::string_view::npos || plus == 0 || plus == rest.size() - 1) break;
    std::string_view word = rest.substr(0, plus);
    std::string lower = asciiLower(word);
    const ModWord* found = nullptr;
    for (const ModWord& m : kModWords) {
      if (m.word == lower) found = &m;
    }
    if (found == nullptr) return base::Fail(base::Errorf("unknown modifier %q", word));
    mods |= found->bit;
    rest.remove_prefix(plus + 1);
  }
  auto key = parseKey(rest);
  if (!key) return base::Fail(key.error());
  // shift+H would state shift twice, so it is refused, while shift+h and H are both accepted and
  // equal.
  if (key->impliedShift && (mods & input::ModShift)) {
    return base::Fail(base::Errorf("%q already implies shift", rest));
  }
  if (key->impliedShift) mods |= input::ModShift;
  return Stroke{key->key, mods};
}

bool isLetter(Key k) { return k >= 0 && k < input::KeyLeft && base::IsLetter(static_cast<char32_t>(k)); }

std::string shiftedForm(Key k) {
  std::string out;
  // Keys from KeyLeft upward are not treated as characters, so they have no shifted form.
  if (k < 0 || k >= input::KeyLeft) return out;
  char32_t r = static_cast<char32_t>(k);
  if (base::IsLetter(r) && base::ToUpper(r) != r) {
    base::AppendRune(out, base::ToUpper(r));
    return out;
  }
  for (auto [shifted, base] : kShifted) {
    if (static_cast<char32_t>(base) == r) {
      out += shifted;
      break;
    }
  }
  return out;
}

void appendStroke(std::string& out, const Stroke& s) {
  std::string name;
  for (const KeyName& k : kKeyNames) {
    if (k.key == s.Key) {
      name = k.shown;
      break;
    }
  }
  if (name.empty() && s.Key >= 0 && s.Key < input::KeyLeft) {
    base::AppendRune(name, static_cast<char32_t>(s.Key));
  }
  Mod mods = s.Mods;
  if (mods & input::ModShift) {
    std::string shifted = shiftedForm(s.Key);
    // Shift is folded into the character for symbols, and for letters only when it is the sole
    // modifier: shift+/ shows ?, shift+h shows H, but ctrl+shift+h shows Ctrl+Shift+H.
    if (!shifted.empty() && (!isLetter(s.Key) || mods == input::ModShift)) {
      name = std::move(shifted);
      mods &= static_cast<Mod>(~input::ModShift);
    }
  }
  for (const Label& l : kLinuxStyle) {
    if (mods & l.bit) {
      out += l.label;
      out += kSeparator;
    }
  }
  base::Rune r = base::DecodeRune(name);
  // A single character is shown in upper case once a modifier label precedes it: ctrl+k gives
  // Ctrl+K while plain k stays k.
  if (mods != 0 && !name.empty() && r.size == name.size()) {
    std::string upper;
    base::AppendRune(upper, base::ToUpper(r.r));
    name = std::move(upper);
  }
  out += name;
}

bool singleRune(std::string_view s, base::Rune& r) {
  r = base::DecodeRune(s);
  return !s.empty() && r.size == s.size();
}

}  // namespace

std::string Stroke::String() const {
  std::string out;
  appendStroke(out, *this);
  return out;
}

base::Result<Seq> Seq::For(std::string_view platform) const {
  Seq out = *this;
  for (size_t i = 0; i < n_; i++) {
    auto m = input::For(s_[i].Mods, platform);
    if (!m) return base::Fail(m.error());
    out.s_[i].Mods = *m;
  }
  return out;
}

std::string Seq::Name(std::string_view platform) const {
  auto converted = For(platform);
  // If conversion fails, as cmd does on Linux, the strokes are shown as written instead of
  // returning an error.
  const Seq& s = converted ? *converted : *this;
  std::string out;
  for (size_t i = 0; i < s.n_; i++) {
    if (i > 0) out += ' ';
    appendStroke(out, s.s_[i]);
  }
  return out;
}

std::string Seq::String() const {
  std::string out;
  for (size_t i = 0; i < n_; i++) {
    if (i > 0) out += ' ';
    appendStroke(out, s_[i]);
  }
  return out;
}

base::Result<Seq> ParseSeq(std::string_view text) {
  std::vector<std::string_view> fields = command::fields(text);
  if (fields.empty() || fields.size() > 2) {
    return base::Fail(base::Errorf("key %q: want one key or a chord of %d", text, 2));
  }
  Stroke strokes[2];
  for (size_t k = 0; k < fields.size(); k++) {
    auto s = parseStroke(fields[k]);
    if (!s) return base::Fail(base::Errorf("key %q: %w", text, s.error()));
    strokes[k] = *s;
  }
  // The one-stroke form leaves the second slot at zero, which the defaulted equality needs because
  // it compares both slots.
  return fields.size() == 1 ? Seq(strokes[0]) : Seq(strokes[0], strokes[1]);
}

std::string JoinKeys(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  bool allAlnum = true, allSingle = true;
  for (const auto& n : names) {
    base::Rune r;
    if (!singleRune(n, r)) {
      allAlnum = allSingle = false;
      // One longer name settles the slash separator, so the remaining names need no look.
      break;
    }
    if (!base::IsLetter(r.r) && !base::IsDigit(r.r)) allAlnum = false;
  }
  // h and j give hj; [ and ] give [ ]; Ctrl+Q and Ctrl+K give Ctrl+Q/Ctrl+K.
  std::string_view sep = allAlnum ? "" : allSingle ? " " : "/";
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace vantrel::command
