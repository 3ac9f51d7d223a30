/*
 * Turns key text and command calls into a lookup table and runs commands as strokes arrive.
 * NewKeymap feeds the overrides read by ReadOverrides, then the defaults, through Keymap::add,
 * where the first binding of a key sequence wins. Press looks strokes up in hash maps that hold
 * indexes into bindings_, while After, Keys and Bindings scan that vector in the order of adding.
 * The registry is held by pointer, so it must outlive the keymap.
 */
#include "internal/command/keymap.h"

#include "base/format.h"
#include "base/yaml.h"

namespace vantrel::command {

const base::Error ErrAloneAndChord = base::New("a key cannot both be bound alone and start a chord");

namespace {

uint64_t strokeKey(Stroke s) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(s.Key)) << 8) | s.Mods;
}
constexpr uint64_t kChordBit = uint64_t{1} << 63;
// Bit 63 keeps chords apart from single strokes, and the shift by 30 leaves the second stroke the
// low 30 bits. Keys stay distinct while Mods fits 8 bits and Key fits 22.
uint64_t chordKey(Stroke a, Stroke b) { return kChordBit | (strokeKey(a) << 30) | strokeKey(b); }
uint64_t seqKey(const Seq& s) { return s.size() == 1 ? strokeKey(s[0]) : chordKey(s[0], s[1]); }

}  // namespace

namespace {

base::Result<Binding> bindingOf(std::string_view keys, std::string_view call) {
  auto seq = ParseSeq(keys);
  if (!seq) return base::Fail(seq.error());
  auto c = ParseCall(call);
  if (!c) return base::Fail(c.error());
  Binding b;
  b.Keys = *seq;
  b.Written = *seq;
  b.Command = std::move(c->id);
  b.Args = std::move(c->args);
  return b;
}

}  // namespace

base::Result<Binding> parseBinding(std::string_view keys, std::string_view call, int line) {
  auto b = bindingOf(keys, call);
  if (!b) return base::Fail(base::Errorf("line %d: %w", line, b.error()));
  b->Line = line;
  return b;
}

base::Result<Overrides> ReadOverrides(const yaml::Node& node) {
  const yaml::Node& n = node.Resolve();
  Overrides out;
  if (!n.present() || n.IsNull()) return out;
  if (!n.IsMapping()) {
    return base::Fail(base::Errorf("line %d: keymap must map keys to commands", n.line()));
  }
  for (const auto& [k, v] : n.Pairs()) {
    const yaml::Node& key = k.Resolve();
    const yaml::Node& val = v.Resolve();
    // A list or mapping value becomes an empty call, just like null, so it unbinds the keys.
    std::string call = val.IsScalar() && !val.IsNull() ? val.value() : std::string();
    auto b = parseBinding(key.value(), call, k.line());
    if (!b) return base::Fail(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

base::Error Keymap::add(Binding b) {
  auto keys = b.Written.For(platform_);
  if (!keys) return keys.error();
  // Lookups use the converted keys, so on Linux ctrl+t and primary+t are the same sequence.
  b.Keys = *keys;
  uint64_t k = seqKey(b.Keys);
  // An earlier binding, even an unbinding, silently shadows later ones. This comes before the
  // registry check, so a shadowed row is not validated.
  if (bound_.contains(k)) return {};
  if (!b.Command.empty()) {
    if (base::Error err = reg_->check(b.Command, b.Args, false).err) return err;
  }
  size_t index = bindings_.size();
  if (b.Keys.size() == 1) {
    if (prefixes_.contains(strokeKey(b.Keys[0]))) {
      return base::Errorf("%v: %w", b.Keys, ErrAloneAndChord);
    }
    single_[k] = index;
  } else {
    auto alone = single_.find(strokeKey(b.Keys[0]));
    // An unbound key has an entry in single_ with an empty command, which does not stop it from
    // starting a chord.
    if (alone != single_.end() && !bindings_[alone->second].Command.empty()) {
      return base::Errorf("%v: %w", b.Keys, ErrAloneAndChord);
    }
    chords_[k] = index;
    prefixes_.insert(strokeKey(b.Keys[0]));
  }
  bound_.insert(k);
  bindings_.push_back(std::move(b));
  return {};
}

base::Result<Keymap> NewKeymap(const Registry& reg, std::string_view platform,
                               const std::vector<DefaultBinding>& defaults,
                               const Overrides& overrides) {
  Keymap km(reg, platform);
  std::vector<base::Error> errs;
  for (const Binding& b : overrides) {
    if (base::Error err = km.add(b)) errs.push_back(base::Errorf("line %d: %w", b.Line, err));
  }
  for (const DefaultBinding& d : defaults) {
    if (!d.Only.empty() && d.Only != platform) continue;
    base::Error err;
    if (auto b = bindingOf(d.Keys, d.Call)) {
      b->Only = d.Only;
      err = km.add(std::move(*b));
    } else {
      err = b.error();
    }
    // A default that clashes with an earlier binding over alone-versus-chord use is dropped
    // quietly; among overrides the same clash is an error.
    if (err && !base::Is(err, ErrAloneAndChord)) {
      errs.push_back(base::Errorf("default %q: %w", d.Keys, err));
    }
  }
  if (!errs.empty()) return base::Fail(base::Join(errs));
  return km;
}

Pressed Keymap::run(size_t index) const {
  const Binding& b = bindings_[index];
  if (b.Command.empty()) return {};
  base::Error err = reg_->Run(b.Command, b.Args);
  return {!err, err};
}

Pressed Keymap::Press(Stroke s, Time now) {
  if (armed_) {
    // Disarming first means a late or unmatched stroke falls through and is handled as a fresh
    // one.
    armed_ = false;
    auto chord = chords_.find(chordKey(pending_, s));
    if (chord != chords_.end() && now - since_ <= kChordWindow) {
      // With a modified prefix the chord stays armed and the window restarts, so ctrl+t left left
      // runs the left chord twice.
      if (pending_.Mods != 0) {
        armed_ = true;
        since_ = now;
      }
      return run(chord->second);
    }
  }
  if (prefixes_.contains(strokeKey(s))) {
    pending_ = s;
    since_ = now;
    armed_ = true;
    return {true, {}};
  }
  if (auto alone = single_.find(strokeKey(s)); alone != single_.end()) return run(alone->second);
  return {};
}

std::pair<Stroke, bool> Keymap::Waiting(Time now) const {
  return {pending_, armed_ && now - since_ <= kChordWindow};
}

std::vector<Binding> Keymap::After(Stroke s) const {
  std::vector<Binding> out;
  for (const Binding& b : bindings_) {
    if (b.Keys.size() == 2 && b.Keys[0] == s && !b.Command.empty()) out.push_back(b);
  }
  return out;
}

std::string Keymap::Keys(std::initializer_list<std::string_view> ids) const {
  return Keys(std::span<const std::string_view>(ids.begin(), ids.size()));
}

std::string Keymap::Keys(std::span<const std::string_view> ids) const {
  std::vector<std::string> names;
  for (std::string_view id : ids) {
    for (const Binding& b : bindings_) {
      if (b.Command == id && b.Args.empty()) {
        names.push_back(b.Keys.Name(platform_));
        break;
      }
    }
  }
  return JoinKeys(names);
}

std::vector<Binding> Keymap::Bindings() const {
  std::vector<Binding> out;
  for (const Binding& b : bindings_) {
    if (!b.Command.empty()) out.push_back(b);
  }
  return out;
}

}  // namespace vantrel::command
