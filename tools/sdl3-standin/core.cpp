// Errors, hints, injected failures, the call log and the start-up line.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "tools/sdl3-standin/hook.h"
#include "tools/sdl3-standin/standin.h"

namespace vantrel::standin {

// Guards the failure list and the hints. It is not recursive: code that holds it must not call
// hint, injectedFailure or another function that locks it.
std::mutex& mu() {
  static std::mutex m;
  return m;
}

namespace {

// Kept per thread, so fail can write it without mu and SDL_GetError reports the calling thread's
// own failure.
thread_local std::string errorText;

// left counts down to the failing call, and 0 means idle. With 3, two calls pass, the third fails
// and later ones pass again.
struct Failure {
  std::string fn;
  int left = 0;
};
std::vector<Failure>& failures() {
  static std::vector<Failure> f;
  return f;
}

// Atomic because recordOnly reads it without taking mu.
std::atomic<bool> recordOnlyOn{false};

std::map<std::string, std::string>& hints() {
  static std::map<std::string, std::string> h;
  return h;
}

// The line every process that loads the stand-in prints once, and the marker
// that tells the file from SDL3.
[[gnu::used]] const char marker[] = "vantrel-sdl3-standin";

// Runs when the library is loaded. It uses write, which needs no stdio buffer or flush.
__attribute__((constructor)) void announce() {
  const char line[] =
      "libSDL3.so.0: this is the vantrel-sdl3-standin (software GPU, SDL2 or memory windows), not SDL3\n";
  ssize_t n = ::write(2, line, sizeof line - 1);
  (void)n;
  // Only the first character counts: unset, empty or a leading 0 leaves recording-only off.
  if (const char* r = std::getenv("VANTREL_STANDIN_RECORD"); r != nullptr && *r != 0 && *r != '0') {
    recordOnlyOn = true;
  }
}

}  // namespace

void setError(const std::string& text) { errorText = text; }

// The result is always false, so callers can write `return fail(...)`. Text beyond 511 characters
// is cut.
bool fail(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  errorText = buf;
  return false;
}

// Counts the call as well as testing it, so call it once per SDL call. fail takes no lock and may
// run while mu is held.
bool injectedFailure(const char* fn) {
  std::lock_guard lock(mu());
  for (auto& f : failures()) {
    if (f.left > 0 && f.fn == fn) {
      if (--f.left == 0) {
        fail("stand-in: %s failed (injected)", fn);
        return true;
      }
    }
  }
  return false;
}

// Setting a name again replaces its count, which keeps one entry per name; 0 disarms it.
void hookFailCall(const char* fn, int n) {
  std::lock_guard lock(mu());
  for (auto& f : failures()) {
    if (f.fn == fn) {
      f.left = n;
      return;
    }
  }
  failures().push_back({fn, n});
}

bool recordOnly() { return recordOnlyOn.load(std::memory_order_relaxed); }
void hookSetRecordOnly(bool on) { recordOnlyOn = on; }

// Returns a copy, made under the lock, so a later SDL_SetHint can't change it. An unset hint and
// an empty one look alike here.
std::string hint(const char* name) {
  std::lock_guard lock(mu());
  auto it = hints().find(name);
  return it == hints().end() ? std::string() : it->second;
}

// ---- the call log ----

LogRecord& CallLog::add(const char* name) {
  // Once the ring is full this slot holds the oldest record, which is overwritten. n = 0 drops its
  // old arguments.
  LogRecord& r = ring_[next_];
  r.name = name;
  r.n = 0;
  next_ = (next_ + 1) % kCap;
  if (count_ < kCap) count_++;
  return r;
}

size_t CallLog::size() const { return count_; }

void CallLog::clear() {
  next_ = 0;
  count_ = 0;
}

// Index 0 is the oldest record. Returns the full length even if the text was cut, and 0 with buf
// untouched when i is past the end.
size_t CallLog::format(size_t i, char* buf, size_t cap) const {
  if (i >= count_) return 0;
  // kCap is added first to keep the unsigned sum from wrapping. With kCap 8 and next_ 3, a count
  // of 3 starts at slot 0 and a count of 8 at slot 3.
  const LogRecord& r = ring_[(next_ + kCap - count_ + i) % kCap];
  std::string s = r.name;
  s += '(';
  for (int k = 0; k < r.n; k++) {
    if (k > 0) s += ", ";
    char w[64];
    uint64_t v = r.words[k];
    switch (r.kinds[k]) {
      case Arg::U: std::snprintf(w, sizeof w, "%llu", static_cast<unsigned long long>(v)); break;
      case Arg::I: std::snprintf(w, sizeof w, "%lld", static_cast<long long>(v)); break;
      case Arg::F: {
        // The float's bits travel in the low half of the word; Logger::f put them there.
        float f;
        uint32_t bits = static_cast<uint32_t>(v);
        std::memcpy(&f, &bits, 4);
        std::snprintf(w, sizeof w, "%g", f);
        break;
      }
      case Arg::Hex: std::snprintf(w, sizeof w, "0x%llx", static_cast<unsigned long long>(v)); break;
      case Arg::Bool: std::snprintf(w, sizeof w, "%s", v ? "true" : "false"); break;
      case Arg::Handle:
        if (v == 0) {
          std::snprintf(w, sizeof w, "null");
        } else {
          // Prints a kind and a number, such as texture#5, not an address, so logs of two runs can
          // be compared.
          std::snprintf(w, sizeof w, "%s#%llu", r.handleKinds[k], static_cast<unsigned long long>(v));
        }
        break;
      case Arg::Op: std::snprintf(w, sizeof w, "%s", r.handleKinds[k]); break;
      default: w[0] = 0;
    }
    s += w;
  }
  s += ')';
  if (cap > 0) {
    // Leaves room for the zero: `f(12)` with cap 4 gives `f(1` and returns 5.
    size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    std::memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  return s.size();
}

CallLog& callLog() {
  static CallLog l;
  return l;
}

Logger& Logger::f(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return put(Arg::F, bits);
}

// The Logger writes its arguments into the record just added, so chained calls extend that record.
Logger logCall(const char* name) { return Logger{callLog().add(name)}; }

}  // namespace vantrel::standin

using namespace vantrel::standin;

const char* vantrel::sdl3::SDL_GetError(void) { return errorText.c_str(); }

bool vantrel::sdl3::SDL_SetHint(const char* name, const char* value) {
  if (name == nullptr) return fail("Parameter 'name' is invalid");
  std::lock_guard lock(mu());
  if (value == nullptr) {
    // A null value removes the hint, so SDL_GetHint returns null again; an empty value stays set.
    hints().erase(name);
  } else {
    hints()[name] = value;
  }
  return true;
}

const char* vantrel::sdl3::SDL_GetHint(const char* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard lock(mu());
  auto it = hints().find(name);
  return it == hints().end() ? nullptr : it->second.c_str();  // valid until the hint changes
}

void vantrel::sdl3::SDL_free(void* mem) { std::free(mem); }
