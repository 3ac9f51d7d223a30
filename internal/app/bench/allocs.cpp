/*
 * Counts the allocations made while a piece of work runs and charges them to the program lines
 * behind them. allocsThrough keeps raw stacks during the work and names them only once recording
 * has stopped, because naming allocates too. resolve turns return addresses into frames, innermost
 * first; siteOf picks the first frame outside the recorder and the standard library, and counts
 * are summed by path and site.
 */
#include "internal/app/bench/allocs.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "base/alloc_hook.h"
#include "base/format.h"

namespace vantrel::app {

namespace {

backtrace_state* state() {
  // libbacktrace has no call to free a state, so one is made at first use and kept. The 1 allows
  // use from several threads.
  static backtrace_state* s = backtrace_create_state(nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return s;
}

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that isn't mangled, such as main, fails to demangle and is kept as it stands; free
  // accepts the null.
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

}  // namespace

std::string withoutParameters(std::string s) {
  size_t end = s.rfind(')');
  if (end == std::string::npos) return s;
  int depth = 0;
  // Walks back from the last closing parenthesis to its partner, so nested ones don't end the
  // search: "f(int (*)(char)) const" becomes "f". Whatever follows the list is dropped with it.
  for (size_t i = end + 1; i-- > 0;) {
    if (s[i] == ')') depth++;
    if (s[i] != '(' || --depth != 0) continue;
    // A bare "operator()" (an inlined lambda's name) has no parameter list.
    if (std::string_view(s).substr(0, i).ends_with("operator") && i + 1 == end)
      return s;
    return s.substr(0, i);
  }
  return s;
}

namespace {

bool inStandardLibrary(const allocFrame& f) {
  static const char* const prefixes[] = {"std::", "__gnu_cxx::", "operator new", "operator delete", "__cxa_"};
  for (const char* p : prefixes)
    if (f.function.starts_with(p)) return true;
  return f.file.find("/c++/") != std::string::npos;
}

// Under a sanitizer the hook is called from the sanitizer's own allocator.
bool inHook(const allocFrame& f) {
  return f.file.ends_with("alloc_hook.cpp") || f.function.starts_with("__sanitizer::") ||
         f.function.starts_with("__asan") || f.function.starts_with("__tsan") || f.file.find("/libsanitizer/") != std::string::npos;
}

std::vector<allocFrame> resolve(const base::AllocStack& st) {
  std::vector<allocFrame> frames;
  for (int i = 0; i < st.depth; i++) {
    // A return address points after its call.
    uintptr_t pc = i == 0 ? st.pcs[i] : st.pcs[i] - 1;
    size_t first = frames.size();
    backtrace_pcinfo(
        state(), pc,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
          auto* out = static_cast<std::vector<allocFrame>*>(data);
          // Called once for each function inlined at the address, innermost first; returning 0
          // asks for the next.
          out->push_back({fn ? fn : "", file ? file : "", line});
          return 0;
        },
        [](void*, const char*, int) {}, &frames);
    // The debug information names functions without their scope; the symbol
    // table gives the outermost frame of a return address its full name.
    std::string symbol;
    backtrace_syminfo(
        state(), pc,
        [](void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
          if (sym) *static_cast<std::string*>(data) = sym;
        },
        [](void*, const char*, int) {}, &symbol);
    // With no frame found, an empty one is added so that the symbol below has somewhere to go.
    if (frames.size() == first) frames.push_back({"", "", 0});
    if (!symbol.empty()) frames.back().function = symbol;
    for (size_t f = first; f < frames.size(); f++)
      if (!frames[f].function.empty()) frames[f].function = withoutParameters(demangled(frames[f].function.c_str()));
  }
  return frames;
}

}  // namespace

uint64_t allocSites::total() const {
  uint64_t n = 0;
  for (const auto& [site, count] : counts) n += count;
  return n;
}

std::vector<std::string> allocSites::top(size_t n) const {
  std::vector<std::pair<std::string, uint64_t>> v(counts.begin(), counts.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  // Equal counts keep the order they have in counts, since the sort is stable.
  for (size_t i = 0; i < v.size() && i < n; i++) out.push_back(base::Sprintf("%s (%d)", v[i].first, v[i].second));
  return out;
}

std::string siteOf(const std::vector<allocFrame>& frames) {
  for (const allocFrame& f : frames) {
    // Nameless frames are skipped too, so an allocation is charged to the nearest caller that can
    // be named.
    if (f.function.empty() || inHook(f) || inStandardLibrary(f)) continue;
    size_t slash = f.file.rfind('/');
    std::string file = slash == std::string::npos ? f.file : f.file.substr(slash + 1);
    return base::Sprintf("%s %s:%d", f.function, file, f.line);
  }
  return "unknown site";
}

pathSites allocsThrough(const std::function<void()>& work) {
  struct stopper {
    bool on = true;
    std::vector<base::AllocStack> stacks;
    void stop() {
      // Runs once: after the explicit stop the destructor does nothing, but if work throws, the
      // destructor ends the recording.
      if (on) stacks = base::AllocRecordStop();
      on = false;
    }
    ~stopper() { stop(); }
  };
  state();  // made before recording, so that its set-up is not counted
  base::AllocRecordStart();
  stopper rec;
  work();
  rec.stop();
  pathSites out;
  for (const base::AllocStack& st : rec.stacks) {
    // Paths count from one and out from zero: path 1 lands in out[0], while path 0 becomes -1 and
    // is dropped.
    int p = static_cast<int>(st.path) - 1;
    if (p < 0 || p >= static_cast<int>(out.size())) continue;
    // Different stacks can resolve to the same site, so counts are added up.
    out[static_cast<size_t>(p)].counts[st.depth == 0 ? "unrecorded stacks" : siteOf(resolve(st))] += st.count;
  }
  return out;
}

}  // namespace vantrel::app
