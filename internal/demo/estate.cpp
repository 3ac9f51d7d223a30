/*
 * Builds a made-up company from a seed and a scale. New runs the add steps in a fixed order,
 * because each one reads what earlier ones stored: byRole leads from role names to hosts, and
 * databases, queues and services are placed through it. The steps share the generator r, so an
 * added, dropped or moved draw changes the values drawn after it. Values that come from spread
 * hang on the text alone and leave r untouched. Events use a generator of their own and are sorted
 * at the end.
 */
#include "internal/demo/estate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/format.h"
#include "internal/demo/files.h"

namespace vantrel::demo {

// The shares add up to 1, and addHosts walks them in this order, so reordering the rows moves
// hosts to other clusters.
const std::vector<cluster> clusters = {
    {"ams1", "Amsterdam", "eu-west", 1, 0.4},
    {"iad1", "Ashburn", "us-east", -5, 0.4},
    {"sin1", "Singapore", "ap-southeast", 8, 0.2},
};

namespace {

struct role {
  std::string_view name;
  int hosts;  // per scale unit
  std::vector<int> cores;
};

// The counts add up to 400 hosts per scale unit. Later steps look up "db", "queue", "web", "app"
// and "batch" by these names and need at least one host in each.
const std::vector<role> roles = {
    {"web", 60, {8, 16}},   {"app", 180, {16, 32}}, {"db", 60, {32, 64}},  {"cache", 30, {8, 16}},
    {"queue", 20, {16}},    {"batch", 40, {32, 64}}, {"edge", 10, {4, 8}},
};

const std::vector<std::string> teamTable = {"platform", "storefront", "payments", "growth",
                                            "data",     "identity",   "fulfilment", "trust"};

// Order matters: the position sets the team and tier, and an api depends only on apis of domains
// further up. Position 8, "ledger", is the first "business" one, and position 36, "reporting", the
// first "edge" one.
const std::vector<std::string_view> domainTable = {
    "config",  "feature-flags", "audit",   "identity",        "sessions", "auth",      "accounts",
    "profile", "ledger",        "billing", "payments",        "fraud",    "risk",      "pricing",
    "promotions", "loyalty",    "catalog", "inventory",       "search",   "recommendations",
    "reviews", "ratings",       "media",   "images",          "cart",     "checkout",  "orders",
    "shipping", "notifications", "email",  "sms",             "support",  "tickets",   "ingest",
    "etl",     "analytics",     "reporting", "admin",         "frontend", "gateway",
};

// "api" must stay first and the count at three, since dependencies finds a domain's api at
// services[3 * i].
const std::string_view components[] = {"api", "worker", "cron"};

const std::vector<std::string> tableNames = {"users",    "orders",   "events",    "items", "payments",
                                             "sessions", "audit_log", "settings", "jobs",  "invoices"};

// Listing "go" twice gives it two chances in five. addServices picks with a literal 5, so a change
// of length must be made there too.
const std::string_view languages[] = {"go", "go", "java", "python", "rust"};

std::string_view tierOf(size_t d) { return d < 8 ? "core" : d < 36 ? "business" : "edge"; }

// A time of day in [0, 24 h), cut down to whole minutes.
int64_t timePick(base::PCG& g) {
  const int64_t t = g.Int64N(24 * kHour);
  return t - t % kMinute;
}

// The rate shares of a service's traffic to its targets, one decimal each.
std::vector<double> shares(const std::string& id, const std::vector<std::string>& targets, int lo, int hi,
                           double level) {
  std::vector<double> out;
  const double n = static_cast<double>(targets.size());
  for (const std::string& target : targets) {
    // The percentage is in [lo, hi) and is fixed by the pair of ids. With 50 percent, a level of
    // 100 and two targets the rate is 25.0.
    const double pct = spread(id + ">" + target, lo, hi);
    double rate = std::round(pct / 100 * level / n * 10) / 10;
    // A rate such as 0.04 rounds to 0, so the floor keeps each target at 0.1 or more.
    out.push_back(std::max(rate, 0.1));
  }
  return out;
}

}  // namespace

int clusterOffset(std::string_view id) {
  for (const cluster& c : clusters) {
    if (c.id == id) return c.offset;
  }
  return 0;
}

double activity(int64_t t, int offset) {
  // Hour and minute of t in UTC; times here are never before 1970.
  const int64_t secs = t / kSecond;
  const int64_t ofDay = ((secs % 86400) + 86400) % 86400;
  // The offset may push h below 0 or past 24; the cosine repeats every 24 hours, so no wrap is
  // needed. 15:00 UTC at offset 1 gives h = 16 and a result of 1.
  const double h = static_cast<double>(ofDay / 3600) + static_cast<double>(ofDay % 3600 / 60) / 60.0 + offset;
  return 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (h - 4) / 24);
}

// Needs hi greater than lo, as the modulo divides by their difference; the result never reaches
// hi.
int spread(std::string_view text, int lo, int hi) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(static_cast<uint32_t>(lo) + h % static_cast<uint32_t>(hi - lo));
}

std::vector<size_t> samplePositions(base::PCG& g, size_t count, size_t n) {
  std::vector<int> perm = g.Perm(static_cast<int>(count));
  // The min keeps resize from growing the list, which would pad it with zeros and so repeat
  // position 0.
  perm.resize(std::min(n, count));
  std::sort(perm.begin(), perm.end());
  return std::vector<size_t>(perm.begin(), perm.end());
}

std::vector<std::string> scaledDomains(int scale) {
  // Base names come first and each copy keeps their order, so index % 40 gives back the base
  // domain: index 40 is "config-2" and maps to 0.
  std::vector<std::string> out(domainTable.begin(), domainTable.end());
  for (int k = 2; k <= scale; k++) {
    for (std::string_view d : domainTable) out.push_back(base::Sprintf("%s-%d", d, k));
  }
  return out;
}

Estate::Estate(uint64_t seed) : r(seed, seed ^ 0x9e3779b97f4a7c15ULL), past(seed ^ 0xda7ada7ada7ada7aULL, seed) {}

Estate New(uint64_t seed, int scale) {
  Estate e(seed);
  e.scale = scale < 1 ? 1 : scale;
  e.teams = teamTable;
  e.domains = scaledDomains(e.scale);
  // Hosts must come first, as they fill byRole. Services need databases and queues in place, the
  // incident needs the services' depends, and the events need the final disk statuses.
  e.addHosts();
  e.addDisks();
  e.addDatabases();
  e.addQueues();
  e.addServices();
  e.addContainers();
  e.addIncident();
  e.addTraffic();
  e.addEvents(seed);
  return e;
}

void Estate::addHosts() {
  for (const role& ro : roles) {
    const int n = ro.hosts * scale;
    for (int i = 0; i < n; i++) {
      // The last cluster is the fallback should rounding leave the summed shares at or below i /
      // n.
      const cluster* c = &clusters.back();
      double sum = 0;
      for (const cluster& row : clusters) {
        sum += row.share;
        // The comparison is strict: of 60 web hosts, i = 24 gives 0.4, which is not below the
        // first share, so that host goes to iad1; i = 48 starts sin1.
        if (sum > static_cast<double>(i) / n) {
          c = &row;
          break;
        }
      }
      host h;
      h.id = base::Sprintf("%s-%s-%03d", c->id, ro.name, i + 1);
      h.role = ro.name;
      h.cluster = c->id;
      h.cores = ro.cores[static_cast<size_t>(pick(static_cast<int>(ro.cores.size())))];
      h.load = 0.15 + 0.5 * r.Float64();
      h.os = chance(0.15) ? "ubuntu-24.04" : "debian-12";
      h.memoryGB = 4 * h.cores;
      h.status = "ok";
      h.tags = {std::string(ro.name), std::string(c->region)};
      // Taken before the push, the size is the position this host is about to get.
      byRole[h.role].push_back(hosts.size());
      hosts.push_back(std::move(h));
    }
  }
}

void Estate::addDisks() {
  for (host& h : hosts) {
    // Each host adds its boot disk, then its data disk, so host i owns disks 2i and 2i + 1.
    disk boot{h.id + "/nvme0n1", h.id, "Samsung PM9A3", 480, 0, "ok", ""};
    boot.usedPct = spread(boot.id, 20, 60);
    disks.push_back(std::move(boot));

    disk data{h.id + "/nvme1n1", h.id, "Micron 7450", 1920, 0, "ok", ""};
    data.usedPct = spread(data.id, 30, 85);
    // The second chance is drawn only when the first fails, so about 1% of data disks are "crit"
    // and just under 3% "warn". Only "crit" marks the host as well.
    if (chance(0.01)) {
      data.status = "crit";
      data.note = "97% full";
      data.usedPct = 97;
      h.status = "warn";
      h.note = "data disk almost full";
    } else if (chance(0.03)) {
      data.status = "warn";
      data.note = "91% full";
      data.usedPct = 91;
    }
    disks.push_back(std::move(data));
  }
}

void Estate::addDatabases() {
  const std::vector<size_t>& db = byRole["db"];
  for (size_t i = 0; i < db.size(); i++) {
    database d;
    // Each fifth database is MySQL, and both engines share one numbering: pg-04 is followed by
    // mysql-05 and pg-06.
    if (i % 5 == 4) {
      d = {base::Sprintf("mysql-%02d", i + 1), "mysql", "8.4", hosts[db[i]].id, "ok"};
    } else {
      d = {base::Sprintf("pg-%02d", i + 1), "postgres", "16.4", hosts[db[i]].id, "ok"};
    }
    for (const std::string& name : sample(r, tableNames, 5)) {
      // A draw of 0 gives 1000 rows and a draw of 1 gives 401,000.
      const double rows = (1 + 400 * r.ExpFloat64()) * 1000;
      tables.push_back({d.id + "." + name, d.id, static_cast<int64_t>(rows)});
    }
    databases.push_back(std::move(d));
  }
}

void Estate::addQueues() {
  const std::vector<size_t>& q = byRole["queue"];
  for (size_t i = 0; i < domains.size(); i++) {
    // Queue i belongs to domain i, which stores relies on. Hosts are reused in turn: with 20 queue
    // hosts, domain 20 is back on the first.
    queues.push_back({domains[i] + ".events", "kafka", hosts[q[i % q.size()]].id});
  }
}

void Estate::addServices() {
  for (size_t i = 0; i < domains.size(); i++) {
    const size_t d = i % domainTable.size();
    for (std::string_view component : components) {
      service s;
      s.language = languages[pick(5)];
      s.rps = 5 + 400 * r.ExpFloat64();
      s.id = domains[i] + "-" + std::string(component);
      s.domain = domains[i];
      s.component = component;
      // Spreads the base domains evenly over the teams, five each: d = 10 gives 10 * 8 / 40 = 2,
      // "payments".
      s.team = teams[d * teams.size() / domainTable.size()];
      s.tier = tierOf(d);
      s.status = "ok";
      s.hosts = hostsFor(component, domains[i]);
      // s is not in services yet, so an api cannot pick itself.
      s.depends = dependencies(component, i);
      stores(s, i);
      services.push_back(std::move(s));
    }
  }
}

std::vector<std::string> Estate::hostsFor(std::string_view component, std::string_view domain) {
  // Drawn on each call, though only the app branch uses it; moving it there would shift the later
  // draws from r.
  const int b = pick(4);
  std::string_view roleName;
  int count = 0;
  if (component == "worker" || component == "cron") {
    roleName = "batch";
    // The ranges are 1 to 2 hosts for batch, 6 to 11 for web and 2 to 5 for app. Names must match
    // in full, so "frontend-2" runs on app hosts.
    count = pick(2) + 1;
  } else if (domain == "frontend" || domain == "gateway") {
    roleName = "web";
    count = pick(6) + 6;
  } else {
    roleName = "app";
    count = b + 2;
  }
  std::vector<std::string> out;
  for (size_t pos : sample(r, byRole.find(roleName)->second, static_cast<size_t>(count))) {
    out.push_back(hosts[pos].id);
  }
  return out;
}

std::vector<std::string> Estate::dependencies(std::string_view component, size_t i) {
  if (component != "api") return {services[3 * i].id};
  std::vector<std::string> candidates;
  // Only apis of earlier domains are stored by now, which keeps the dependency graph free of
  // cycles. The very first api finds none and returns before drawing.
  for (const service& s : services) {
    if (s.component == "api") candidates.push_back(s.id);
  }
  if (candidates.empty()) return {};
  const int n = pick(static_cast<int>(std::min<size_t>(candidates.size(), 3))) + 1;
  return sample(r, candidates, static_cast<size_t>(n));
}

void Estate::stores(service& s, size_t i) {
  const size_t d = databases.size();
  if (s.component == "api") {
    s.databases.push_back(databases[i % d].id);
    if (chance(0.3)) s.databases.push_back(databases[(i + 20) % d].id);
    s.queues.push_back(queues[i].id);
  } else if (s.component == "worker") {
    s.queues.push_back(queues[i].id);
  }
}

void Estate::addContainers() {
  for (const service& s : services) {
    const int n = s.component == "api" ? 3 : 1;
    for (int k = 0; k < n; k++) {
      const uint64_t w = r.Uint64();
      container c;
      c.id = base::Sprintf("%s-%05x", s.id, (w >> 32) & 0xFFFFF);
      const int minor = pick(40);
      c.image = base::Sprintf("%s/%s:1.%d", registryHost, s.id, minor);
      c.service = s.id;
      // Containers take the service's hosts in turn; with two hosts, the third container shares
      // the first one.
      c.host = s.hosts[static_cast<size_t>(k) % s.hosts.size()];
      containers.push_back(std::move(c));
    }
  }
}

void Estate::addIncident() {
  for (service& s : services) {
    if (s.id == "payments-api") {
      s.incident = true;
      s.status = "crit";
      s.note = "p95 latency above 1 s";
    }
  }
  // Only direct callers are marked, not their callers in turn. payments-api never depends on
  // itself, so its "crit" stays.
  for (service& s : services) {
    if (std::ranges::find(s.depends, "payments-api") != s.depends.end()) {
      s.status = "warn";
      s.note = "upstream payments-api degraded";
    }
  }
}

void Estate::addTraffic() {
  // The keys are views into the ids in hosts, so hosts must not change while this map is in use.
  std::map<std::string_view, const host*> byID;
  for (const host& h : hosts) byID[h.id] = &h;
  for (service& s : services) {
    s.surge = s.id == "promotions-api";
    int offset = 0;
    if (auto it = byID.find(s.hosts.front()); it != byID.end()) offset = clusterOffset(it->second->cluster);
    // Traffic is taken at midnight UTC and runs from 15% to 100% of rps. At offset 8 the activity
    // is 0.25, so 100 rps gives a level of 36.25.
    const double level = (0.15 + 0.85 * activity(recordingEnd, offset)) * s.rps;
    s.callRates = shares(s.id, s.depends, 20, 90, level);
    s.queueRates = shares(s.id, s.queues, 5, 40, level);
  }
}

void Estate::addEvents(uint64_t seed) {
  base::PCG g(seed ^ 0x5eed5eed5eed5eedULL, seed);
  for (const service& s : sample(g, services, static_cast<size_t>(12 * scale))) {
    // The incident brings its own deploys for this service. Skipping before the draws leaves one
    // random deploy fewer and uses no values from g.
    if (s.id == "payments-api") continue;
    const int a = g.IntN(30);
    const int b = g.IntN(10);
    const int64_t at = lastDay + timePick(g);
    const std::string version = base::Sprintf("2.%d.%d", a, b);
    events.push_back({at, "service", s.id, "info", "deploy", "deployed " + version, version});
  }
  addIncidentEvents();
  for (const disk& d : disks) {
    if (d.status == "ok") continue;
    const int64_t t = lastDay + timePick(g);
    events.push_back({t, "disk", d.id, "warn", "alert", "90% full", ""});
    if (d.status == "crit") {
      // Halfway from the warning to the end of the recording, cut to the minute: a warning at
      // 20:01 is followed at 22:00.
      int64_t later = t + (recordingEnd - t) / 2;
      later -= later % kMinute;
      events.push_back({later, "disk", d.id, "critical", "alert", d.note, ""});
    }
  }
  // A warning at 23:59 has its critical alert in the same minute; the stable sort keeps the
  // warning first.
  std::ranges::stable_sort(events, {}, &event::at);
}

// Tells the incident from the deploy at 13:48 through the alert at 14:00 and the rollback at 15:05
// to the end at 15:30. It draws nothing and appends out of time order, so addEvents must sort
// afterwards.
void Estate::addIncidentEvents() {
  const std::string p = "payments-api";
  events.push_back({incidentStart - 12 * kMinute, "service", p, "info", "deploy", "deployed 3.8.0", "3.8.0"});
  events.push_back({incidentStart, "service", p, "critical", "alert", "p95 latency above 1 s", ""});
  events.push_back(
      {incidentStart + 4 * kMinute, "service", p, "error", "incident", "incident opened: checkout payments slow", ""});
  events.push_back({incidentEnd - 25 * kMinute, "service", p, "info", "deploy", "rolled back to 3.7.2", "3.7.2"});
  events.push_back(
      {incidentEnd, "service", p, "info", "incident", "incident resolved: p95 latency back under 300 ms", ""});
  for (const service& s : services) {
    if (std::ranges::find(s.depends, p) != s.depends.end()) {
      events.push_back({incidentStart + 2 * kMinute, "service", s.id, "warn", "alert", "upstream payments-api degraded", ""});
    }
  }
}

}  // namespace vantrel::demo
