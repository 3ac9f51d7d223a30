#include "internal/lens/treemap/measure.h"

#include <algorithm>
#include <array>

namespace vantrel::treemap {

namespace {

constexpr std::array<std::string_view, 9> kAdditive{
    "bytes", "bits", "count", "watts", "watt_hours", "bytes_per_second", "bits_per_second", "per_second", "seconds"};

constexpr std::array<std::string_view, 5> kCapacity{"size", "total", "capacity", "limit", "quota"};

}  // namespace

int unitRank(std::string_view unit) {
  for (size_t i = 0; i < kAdditive.size(); i++) {
    if (kAdditive[i] == unit) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> usedNames(std::string_view name) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < name.size()) {
    size_t end = name.find_first_of("_.", i);
    if (end == std::string_view::npos) end = name.size();
    std::string_view word = name.substr(i, end - i);
    if (!word.empty() && std::find(kCapacity.begin(), kCapacity.end(), word) != kCapacity.end()) {
      std::string s(name.substr(0, i));
      s += "used";
      s += name.substr(end);
      out.push_back(std::move(s));
    }
    i = end + 1;
  }
  return out;
}

void order(std::vector<Measure>& measures) {
  std::sort(measures.begin(), measures.end(), [](const Measure& a, const Measure& b) {
    if (a.N != b.N) return a.N > b.N;
    int ra = unitRank(a.Unit.view()), rb = unitRank(b.Unit.view());
    if (ra != rb) return ra < rb;
    if (a.Name != b.Name) return a.Name < b.Name;
    return !a.Metric && b.Metric;
  });
}

}  // namespace vantrel::treemap
