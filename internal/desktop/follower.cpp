/*
 * Keeps the desktop's look current on a background task: it opens a source, reads the settings
 * into raw values, derives a look from them and then applies changes as they arrive. Only the task
 * touches the raw values; the look and its version cross to other threads under mu_. Follow waits
 * briefly for the first reading, and destruction cancels the task before joining it.
 */
#include <chrono>
#include <future>
#include <string_view>

#include "internal/desktop/desktop.h"

namespace vantrel::desktop {

base::Result<std::shared_ptr<Source>> openPortal(const base::Context& ctx);  // portal.cpp

namespace {

constexpr std::string_view kAppearance = "org.freedesktop.appearance";
constexpr std::string_view kInterface = "org.gnome.desktop.interface";
constexpr auto kFirstReading = std::chrono::milliseconds(150);

// The raw settings, before any is read; owned by the follower's task.
struct Raw {
  uint32_t colorScheme = 0;
  uint32_t contrast = 0;
  uint32_t reducedMotion = 0;
  // Starts as true because look() takes false as a wish for less motion, and a desktop without
  // this key has expressed none.
  bool animations = true;
};

struct Setting {
  std::string_view ns;
  std::string_view key;
  char type;  // 'u' or 'b'
  uint32_t Raw::*u;
  bool Raw::*b;
};

// The settings read, in this order.
constexpr Setting kSettings[] = {
    {kAppearance, "color-scheme", 'u', &Raw::colorScheme, nullptr},
    {kAppearance, "contrast", 'u', &Raw::contrast, nullptr},
    {kAppearance, "reduced-motion", 'u', &Raw::reducedMotion, nullptr},
    {kInterface, "enable-animations", 'b', nullptr, &Raw::animations},
};

// Stores value when (ns, key) is a setting and the value has its type;
// older portals wrap the value in one more variant.
bool apply(Raw& raw, std::string_view ns, std::string_view key, const Variant& value) {
  const Variant* v = &value;
  if (v->Signature == "v" && v->Inner) v = v->Inner.get();
  for (const Setting& s : kSettings) {
    if (s.ns != ns || s.key != key) continue;
    // A mistyped value, such as a string for contrast, leaves raw as it was, and false tells run
    // there is nothing to publish.
    if (v->Signature.size() != 1 || v->Signature[0] != s.type) return false;
    if (s.u) raw.*s.u = v->U32;
    if (s.b) raw.*s.b = v->Bool;
    return true;
  }
  return false;
}

Look look(const Raw& raw) {
  Look l;
  uint8_t scheme = static_cast<uint8_t>(raw.colorScheme);
  l.Scheme = scheme > PreferLight ? NoPreference : static_cast<Scheme>(scheme);
  l.HighContrast = raw.contrast == 1;
  l.ReduceMotion = raw.reducedMotion == 1 || !raw.animations;
  return l;
}

}  // namespace

Follower::~Follower() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

std::pair<Look, uint64_t> Follower::Look() const {
  std::lock_guard lock(mu_);
  return {now_, version_};
}

void Follower::set(const desktop::Look& l) {
  std::lock_guard lock(mu_);
  // The version moves only when the derived look differs: contrast going from 0 to 2 keeps
  // HighContrast false and changes nothing here.
  if (l == now_) return;
  now_ = l;
  version_++;
}

void Follower::run(const Opener& open, const std::function<void()>& ready) {
  auto source = open(ctx_);
  if (!source) {
    ready();
    return;
  }
  Raw raw;
  for (const Setting& s : kSettings) {
    if (ctx_.Done()) break;
    auto v = (*source)->Read(std::string(s.ns), std::string(s.key));
    if (v) apply(raw, s.ns, s.key, *v);
  }
  set(look(raw));
  // Comes after set, so a caller released by it sees the first reading. Each path calls it once,
  // as setting the promise twice would throw.
  ready();
  base::Chan<Change>& changes = (*source)->Changes();
  for (;;) {
    auto c = changes.Recv(ctx_);
    if (!c) break;
    if (apply(raw, c->Namespace, c->Key, c->Value)) set(look(raw));
  }
}

std::shared_ptr<Follower> Follow(const base::Context& ctx, Opener open) {
  auto f = std::make_shared<Follower>();
  std::tie(f->ctx_, f->cancel_) = base::WithCancel(ctx);
  // Shared with the task, which may still set the promise after the wait below has timed out and
  // Follow has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> first = done->get_future();
  // The task holds a plain pointer: a shared one would keep the follower alive, so dropping the
  // last outside reference would not run the destructor that ends the task.
  f->task_ =
      std::jthread([raw = f.get(), open = std::move(open), done] { raw->run(open, [&] { done->set_value(); }); });
  first.wait_for(kFirstReading);
  return f;
}

std::shared_ptr<Follower> Follow(const base::Context& ctx) { return Follow(ctx, openPortal); }

std::pair<Look, uint64_t> LookOf(const Follower* f) { return f ? f->Look() : std::pair<Look, uint64_t>{}; }

}  // namespace vantrel::desktop
