#pragma once
// Allocation counting by call path: runs a piece of work with the allocation
// hook recording (base/alloc_hook.h) and names, per watched path, the sites
// that allocated during it. Main thread; the recording is process-wide.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vantrel::app {

// Site text ("function file:line") to a count of allocated objects.
struct allocSites {
  std::map<std::string, uint64_t> counts;

  uint64_t total() const;
  // The first n sites, highest count first, equal counts by site text, each
  // as "site (count)".
  std::vector<std::string> top(size_t n) const;
};

// One frame of a resolved stack, innermost first.
struct allocFrame {
  std::string function;  // demangled, without its parameter list
  std::string file;
  int line = 0;
};

// A demangled function name without its parameter list: "ns::f(int) const"
// gives "ns::f"; "operator()" stays whole.
std::string withoutParameters(std::string s);

// The site of a stack: its first frame outside the hook, operator new and
// the standard library, as "function base-name-of-file:line".
std::string siteOf(const std::vector<allocFrame>& frames);

// The watched paths, in order: change, render.
using pathSites = std::array<allocSites, 2>;

// Runs work with every allocation under a path tag recorded and returns
// each path's sites. The recording is off again on every way out.
pathSites allocsThrough(const std::function<void()>& work);

}  // namespace vantrel::app
