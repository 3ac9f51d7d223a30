// The two recorded days of host and service metrics.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_map>

#include "base/strconv.h"
#include "internal/demo/estate.h"
#include "internal/demo/files.h"

namespace vantrel::demo {

namespace {

// A day's samples are held in memory before writing, because the first day is computed newest
// first and has to be turned round.
struct hostPoint {
  int64_t at;
  double cpu, mem;
};

bool inIncident(int64_t t) { return incidentStart <= t && t < incidentEnd; }

std::string unix(int64_t t) { return base::Itoa(t / kSecond); }

// Adds half a sine wave to 1: the factor is 1 at surgeStart, 4 halfway through and back to 1 at
// surgeEnd, so the rate has no jump at either edge.
double surgeFactor(int64_t t) {
  if (t < surgeStart || t >= surgeEnd) return 1;
  return 1 + 3 * std::sin(std::numbers::pi * static_cast<double>(t - surgeStart) /
                          static_cast<double>(surgeEnd - surgeStart));
}

// Takes exactly one normal draw from g. With load 0.5 and no noise, activity 0 gives 17.5 percent
// and activity 1 gives 50.
double hostCPU(int64_t t, base::PCG& g, const host& h) {
  const double a = activity(t, clusterOffset(h.cluster));
  const double cpu = (1 + 0.1 * g.NormFloat64()) * (0.35 + 0.65 * a) * (h.load * 100);
  return std::clamp(cpu, 0.5, 100.0);
}

template <typename F>
void each(int64_t start, int64_t step, F&& fn) {
  // The end is excluded, so a 15-minute step gives 96 calls and a 10-minute step 144.
  for (int64_t t = start; t < start + 24 * kHour; t += step) fn(t);
}

constexpr int64_t kHostStep = 15 * kMinute;
constexpr int64_t kServiceStep = 10 * kMinute;

}  // namespace

std::string Estate::hostMetrics() {
  // The database host under the incident service runs nearly flat out.
  std::string incidentHost;
  for (const service& s : services) {
    // The first incident service that has a database decides; later ones are not looked at.
    if (!s.incident || s.databases.empty()) continue;
    for (const database& d : databases) {
      if (d.id == s.databases.front()) incidentHost = d.host;
    }
    break;
  }

  std::vector<hostPoint> last, first;
  return writeCSV({"host", "ts", "cpu", "mem"}, [&](const WriteRecord& write) {
    for (const host& h : hosts) {
      const bool isIncident = h.id == incidentHost;
      last.clear();
      double mem = 40 + 30 * h.load;
      each(lastDay, kHostStep, [&](int64_t t) {
        double cpu = hostCPU(t, r, h);
        // The ordinary value is drawn first even when it is replaced here. The replacement lies
        // between 92 and 98 and costs one more draw from r.
        if (isIncident && inIncident(t)) cpu = 92 + 6 * r.Float64();
        mem = std::clamp(mem + r.NormFloat64(), 20.0, 95.0);
        last.push_back({t, cpu, mem});
      });

      // The first day is the same memory walk run backwards from the start
      // of the last day, so the two days meet without a jump.
      first.clear();
      // The backward walk starts from the sample at lastDay, so the last day has to be computed
      // first.
      mem = last.front().mem;
      for (int64_t t = lastDay - kHostStep; t >= firstDay; t -= kHostStep) {
        // Draws come from past, leaving r to the last day. Swapping this draw with the one in
        // hostCPU would change the recorded numbers.
        const double n = past.NormFloat64();
        const double cpu = hostCPU(t, past, h);
        mem = std::clamp(mem + n, 20.0, 95.0);
        first.push_back({t, cpu, mem});
      }
      std::reverse(first.begin(), first.end());

      for (const auto* day : {&first, &last}) {
        for (const hostPoint& p : *day) {
          // These strings need names because rec holds only views of them until write returns.
          const std::string ts = unix(p.at), cpu = base::FormatFloat(p.cpu, 'f', 1),
                            m = base::FormatFloat(p.mem, 'f', 1);
          const std::string_view rec[] = {h.id, ts, cpu, m};
          write(rec);
        }
      }
    }
  });
}

std::string Estate::serviceMetrics() {
  std::unordered_map<std::string_view, const host*> byID;
  for (const host& h : hosts) byID[h.id] = &h;

  return writeCSV({"service", "ts", "rps", "p95"}, [&](const WriteRecord& write) {
    for (const service& s : services) {
      int offset = 0;
      if (auto it = byID.find(s.hosts.front()); it != byID.end()) offset = clusterOffset(it->second->cluster);
      // Drawn once per service, so both days share one base between 0.03 and 0.23.
      const double baseLatency = 0.03 + 0.2 * r.Float64();

      // The generator is a parameter so that one formula serves both days. Rows are made in time
      // order and need no buffer.
      auto serviceAt = [&](int64_t t, base::PCG& g) {
        const double a = activity(t, offset);
        const double z1 = g.NormFloat64();
        const double z2 = g.NormFloat64();
        double rate = (0.15 + 0.85 * a) * s.rps * (1 + 0.05 * z1);
        double latency = baseLatency * (1 + 0.4 * a) * (1 + 0.1 * std::abs(z2));
        if (s.surge) rate *= surgeFactor(t);
        // Replaces the computed latency with 1.2 to 2.5, whatever the activity.
        if (s.incident && inIncident(t)) latency = 1.2 + 1.3 * g.Float64();
        rate = std::max(rate, 0.0);
        const std::string ts = unix(t), rps = base::FormatFloat(rate, 'f', 1),
                          p95 = base::FormatFloat(latency, 'f', 4);
        const std::string_view rec[] = {s.id, ts, rps, p95};
        write(rec);
      };
      each(firstDay, kServiceStep, [&](int64_t t) { serviceAt(t, past); });
      each(lastDay, kServiceStep, [&](int64_t t) { serviceAt(t, r); });
    }
  });
}

}  // namespace vantrel::demo
