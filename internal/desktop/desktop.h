#pragma once
// The desktop's look: its colour-scheme preference, high contrast and
// reduced motion, read from the desktop portal's settings on the session bus
// and followed through its SettingChanged signal.
//
// Threading: a Follower runs two tasks of its own (the reader, which reads
// the settings and then applies changes, and the portal's relay, which turns
// bus signals into changes). Look() may be called from any thread; it takes
// a lock only to copy the look and its version. The main loop compares the
// version once per pass.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace vantrel::desktop {

enum Scheme : uint8_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// Compared as a whole; the zero Look is what the desktop saying nothing means.
struct Look {
  desktop::Scheme Scheme = NoPreference;
  bool HighContrast = false;
  bool ReduceMotion = false;
  bool operator==(const Look&) const = default;
};

// A D-Bus value as far as the look reads it: its type, and the value for
// the types the look uses.
struct Variant {
  std::string Signature;                 // "u", "b", "v", or any other type
  uint32_t U32 = 0;                      // when "u"
  bool Bool = false;                     // when "b"
  std::shared_ptr<const Variant> Inner;  // when "v"

  static Variant OfU32(uint32_t v) { return {"u", v, false, nullptr}; }
  static Variant OfBool(bool v) { return {"b", 0, v, nullptr}; }
  static Variant Wrap(Variant v) { return {"v", 0, false, std::make_shared<const Variant>(std::move(v))}; }
};

// One setting change.
struct Change {
  std::string Namespace;
  std::string Key;
  Variant Value;
};

// What a follower reads from: the portal, or a test's own.
class Source {
 public:
  virtual ~Source() = default;
  // Closed when the source stops.
  virtual base::Chan<Change>& Changes() = 0;
  [[nodiscard]] virtual base::Result<Variant> Read(const std::string& ns, const std::string& key) = 0;
};

// Opens a source; its tasks end with ctx.
using Opener = std::function<base::Result<std::shared_ptr<Source>>(const base::Context& ctx)>;

class Follower {
 public:
  Follower() = default;
  ~Follower();  // stops the tasks and waits for them
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // The current look and its version (0 until the first change).
  std::pair<desktop::Look, uint64_t> Look() const;

 private:
  friend std::shared_ptr<Follower> Follow(const base::Context&, Opener);
  void set(const desktop::Look& look);
  void run(const Opener& open, const std::function<void()>& ready);

  mutable std::mutex mu_;
  desktop::Look now_;     // guarded by mu_
  uint64_t version_ = 0;  // guarded by mu_; one up on every change of now_
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

// Starts following the desktop portal on the session bus and waits until
// the first reading is done, at most 150 ms. Always gives a follower: with
// no bus or no portal it keeps the zero look. Cancelling ctx ends it.
std::shared_ptr<Follower> Follow(const base::Context& ctx);
// The same over another source.
std::shared_ptr<Follower> Follow(const base::Context& ctx, Opener open);

// The look of f; the zero look and version 0 when there is no follower.
std::pair<Look, uint64_t> LookOf(const Follower* f);

}  // namespace vantrel::desktop
