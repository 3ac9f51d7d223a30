#pragma once
// Key bindings to command calls: the user's overrides from the keymap
// section first, then the application's default table, with the chord
// state of two-stroke bindings. Main thread only; commands run inside Press.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/command/command.h"
#include "internal/command/keys.h"

namespace vantrel::yaml {
class Node;
}

namespace vantrel::command {

struct Binding {
  Seq Keys;     // as pressed on this platform
  Seq Written;  // as parsed, before the platform conversion
  ID Command;   // empty: the keys are unbound
  command::Args Args;
  int Line = 0;  // line in the configuration file; 0 for built-in rows
  std::string Only;
};

// The bindings of the keymap section, in file order.
using Overrides = std::vector<Binding>;

// One row of the application's default table.
struct DefaultBinding {
  std::string Keys;  // key text
  std::string Call;  // call text, as ParseCall reads it
  std::string Only;  // platform name, or empty for all
};

// "a key cannot both be bound alone and start a chord"
extern const base::Error ErrAloneAndChord;

// Reads the keymap section: a mapping of key text to call text (an empty
// value unbinds the keys). Null or absent gives no overrides.
[[nodiscard]] base::Result<Overrides> ReadOverrides(const yaml::Node& node);

// A key and call text as one binding; failures are "line %d: %w".
[[nodiscard]] base::Result<Binding> parseBinding(std::string_view keys, std::string_view call,
                                                 int line);

// What a key press did: whether the stroke was used (a command ran or a
// chord was armed) and the error of the command it ran, if that failed.
struct Pressed {
  bool Used = false;
  base::Error Err;
  explicit operator bool() const { return Used; }
};

class Keymap {
 public:
  // The clock's steady time (base::Clock::Steady()).
  using Time = std::chrono::steady_clock::time_point;
  // How long an armed chord prefix waits for its second stroke (inclusive).
  static constexpr std::chrono::seconds kChordWindow{1};

  // Completes an armed chord, runs the command bound to the stroke or arms
  // a chord. A command that fails leaves the stroke unused, with its error.
  Pressed Press(Stroke s, Time now);
  // A chord prefix is armed, however old.
  bool Pending() const { return armed_; }
  // The armed prefix and whether it is at most one second old.
  std::pair<Stroke, bool> Waiting(Time now) const;
  // When the armed prefix was pressed (meaningful while Pending).
  Time ArmedAt() const { return since_; }
  // Chord bindings that start with the stroke and run something.
  std::vector<Binding> After(Stroke s) const;
  // Display forms of the keys running these commands without arguments.
  std::string Keys(std::initializer_list<std::string_view> ids) const;
  std::string Keys(std::span<const std::string_view> ids) const;
  std::string Name(const Seq& seq) const { return seq.Name(platform_); }
  // The bindings that run something, in order.
  std::vector<Binding> Bindings() const;

 private:
  friend base::Result<Keymap> NewKeymap(const Registry& reg, std::string_view platform,
                                        const std::vector<DefaultBinding>& defaults,
                                        const Overrides& overrides);
  Keymap(const Registry& reg, std::string_view platform) : reg_(&reg), platform_(platform) {}
  base::Error add(Binding b);
  Pressed run(size_t index) const;

  const Registry* reg_;
  std::string platform_;
  std::vector<Binding> bindings_;
  std::unordered_map<uint64_t, size_t> single_;
  std::unordered_map<uint64_t, size_t> chords_;
  std::unordered_set<uint64_t> prefixes_;
  std::unordered_set<uint64_t> bound_;  // every key sequence added
  Stroke pending_;
  Time since_{};
  bool armed_ = false;
};

// The user's overrides, then the defaults that apply to the platform. Every
// failure is gathered, one per line, the overrides' first.
[[nodiscard]] base::Result<Keymap> NewKeymap(const Registry& reg, std::string_view platform,
                                             const std::vector<DefaultBinding>& defaults,
                                             const Overrides& overrides);

}  // namespace vantrel::command
