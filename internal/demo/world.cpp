/*
 * Turns a generated estate into one model::ChangeSet of entities, edges and events. World makes
 * the Estate from a seed and a scale, and Estate::ChangeSet walks its lists, handing each item to
 * a builder that appends to the set. Entities and edges name each other only through refs built
 * from kind and id, so both sides must use the same pair. The conversion is const and takes its
 * times from the recording, not from a clock, so the same estate gives the same set in the same
 * order.
 */
#include "internal/demo/world.h"

#include <initializer_list>
#include <utility>

#include "base/format.h"
#include "internal/demo/estate.h"

namespace vantrel::demo {

namespace {

constexpr std::string_view kInstance = "demo";

// A failed construction would give a default ref, not an error. As an example of the escaping,
// disk "ams1-web-001/nvme0n1" becomes "demo/disk/ams1-web-001%2Fnvme0n1".
model::EntityRef ref(std::string_view kind, std::string_view id) {
  // Every kind here is valid and no id is empty; a "/" in an id is escaped.
  return model::NewEntityRef(kInstance, kind, id).value_or(model::EntityRef{});
}

// Words outside the three, the empty one included, give Unknown. That is the level of clusters,
// teams, tables, queues and containers, which are added with no status word.
model::StatusLevel levelOf(std::string_view word) {
  if (word == "ok") return model::StatusLevel::OK;
  if (word == "warn") return model::StatusLevel::Warn;
  if (word == "crit") return model::StatusLevel::Crit;
  return model::StatusLevel::Unknown;
}

// A word that is not listed falls back to Info, so a new severity has to be added here to stand
// out.
model::Severity severityOf(std::string_view word) {
  if (word == "warn") return model::Severity::Warn;
  if (word == "error") return model::Severity::Error;
  if (word == "critical") return model::Severity::Critical;
  return model::Severity::Info;
}

using Attr = std::pair<std::string, model::Value>;

// Collects the change set in call order. Tests compare the lists element by element, so moving
// calls around changes the result.
struct builder {
  model::ChangeSet cs;

  void entity(std::string_view kind, std::string_view id, std::string_view name, std::string_view status,
              std::string_view reason, std::vector<std::string> tags, std::initializer_list<Attr> attrs) {
    model::Entity e;
    e.Ref = ref(kind, id);
    e.Kind = model::Kind(kind);
    e.Name = name.empty() ? id : name;
    // The elements of an initializer_list are const, so the attributes are copied and cannot be
    // moved out.
    for (const Attr& a : attrs) e.Attrs.emplace(a.first, a.second);
    e.Status = {levelOf(status), std::string(reason)};
    e.Tags = std::move(tags);
    e.Source = model::ModuleID(kInstance);
    // The end of the recording stands in for the time of sight; the current time would make two
    // equal estates compare as different.
    e.Seen = model::TimePoint(std::chrono::nanoseconds(recordingEnd));
    cs.Upserts.push_back(std::move(e));
  }

  void edge(std::string_view fromKind, std::string_view from, std::string_view rel, std::string_view toKind,
            std::string_view to) {
    model::Edge e;
    e.From = ref(fromKind, from);
    e.To = ref(toKind, to);
    e.Rel = model::Relation(rel);
    e.Weight = 1;
    e.Source = model::ModuleID(kInstance);
    cs.Edges.push_back(std::move(e));
  }

  // talks_to edges from a service, each with its rate.
  void flows(std::string_view from, std::string_view toKind, const std::vector<std::string>& to,
             const std::vector<double>& rates, model::TrafficUnit unit) {
    // Targets and rates are paired by index. With three targets and two rates, the third edge gets
    // rate 0 but still carries the unit.
    for (size_t i = 0; i < to.size(); i++) {
      edge("service", from, model::kTalksTo, toKind, to[i]);
      // back() is the edge appended just above, so nothing may be added to Edges between the two
      // lines.
      cs.Edges.back().Traffic = {i < rates.size() ? rates[i] : 0, unit};
    }
  }
};

model::Value str(std::string_view s) { return model::String(s); }
model::Value num(double v) { return model::Number(v); }

}  // namespace

model::ChangeSet Estate::ChangeSet() const {
  builder b;
  for (const cluster& c : clusters) {
    b.entity("cluster", c.id, "", "", "", {}, {{"city", str(c.city)}, {"region", str(c.region)}});
  }
  for (const std::string& t : teams) b.entity("team", t, "", "", "", {}, {});
  // The edges can come before their services are added, since an edge needs only the ids.
  for (const service& s : services) b.edge("team", s.team, model::kOwns, "service", s.id);

  for (const host& h : hosts) {
    b.entity("host", h.id, "", h.status, h.note, h.tags,
             {{"role", str(h.role)},
              {"cluster", str(h.cluster)},
              {"os", str(h.os)},
              {"cores", num(h.cores)},
              {"memory_gb", num(h.memoryGB)}});
    b.edge("host", h.id, model::kMemberOf, "cluster", h.cluster);
  }
  for (const disk& d : disks) {
    const double size = static_cast<double>(d.sizeGB) * 1e9;
    // The percentage is worked out before the cast, which leaves whole gigabytes: 480 at 33
    // percent is 158, so 158e9 bytes.
    const double used = static_cast<double>(d.sizeGB * d.usedPct / 100) * 1e9;
    // The name is what follows the last slash. Without a slash, rfind gives npos, adding 1 wraps
    // to 0 and the whole id is kept.
    b.entity("disk", d.id, d.id.substr(d.id.rfind('/') + 1), d.status, d.note, {},
             {{"model", str(d.model)}, {"size_bytes", num(size).In("bytes")}, {"used_bytes", num(used).In("bytes")}});
    b.edge("disk", d.id, model::kMemberOf, "host", d.host);
  }

  for (const database& d : databases) {
    b.entity("database", d.id, "", d.status, "", {}, {{"engine", str(d.engine)}, {"version", str(d.version)}});
    b.edge("database", d.id, model::kRunsOn, "host", d.host);
  }
  for (const table& t : tables) {
    // Cuts at the first dot, so "pg-01.users" is named "users" while the id keeps the database
    // part.
    b.entity("table", t.id, t.id.substr(t.id.find('.') + 1), "", "", {},
             {{"rows", num(static_cast<double>(t.rows))}});
    b.edge("table", t.id, model::kMemberOf, "database", t.database);
  }
  for (const queue& q : queues) {
    b.entity("queue", q.id, "", "", "", {}, {{"broker", str(q.broker)}});
    b.edge("queue", q.id, model::kRunsOn, "host", q.host);
  }

  for (const service& s : services) {
    b.entity("service", s.id, "", s.status, s.note, {},
             {{"domain", str(s.domain)},
              {"component", str(s.component)},
              {"team", str(s.team)},
              {"tier", str(s.tier)},
              {"language", str(s.language)}});
    for (const std::string& h : s.hosts) b.edge("service", s.id, model::kRunsOn, "host", h);
    for (const std::string& d : s.databases) b.edge("service", s.id, model::kDependsOn, "database", d);
    b.flows(s.id, "service", s.depends, s.callRates, model::TrafficUnit::Requests);
    b.flows(s.id, "queue", s.queues, s.queueRates, model::TrafficUnit::Messages);
  }
  for (const container& c : containers) {
    b.entity("container", c.id, "", "", "", {}, {{"image", str(c.image)}});
    b.edge("container", c.id, model::kMemberOf, "service", c.service);
    b.edge("container", c.id, model::kRunsOn, "host", c.host);
  }
  b.cs.Events = modelEvents();
  // cs is a member of b, not a local variable itself, so without the move the return would copy
  // the whole set.
  return std::move(b.cs);
}

std::vector<model::Event> Estate::modelEvents() const {
  std::vector<model::Event> out;
  out.reserve(events.size());
  for (size_t j = 0; j < events.size(); j++) {
    const event& e = events[j];
    model::Event ev;
    // The id is the position in events, so inserting an event renumbers those after it.
    ev.ID = base::Sprintf("demo-%d", j);
    ev.Entity = ref(e.kind, e.subject);
    ev.At = model::TimePoint(std::chrono::nanoseconds(e.at));
    ev.Severity = severityOf(e.severity);
    ev.Kind = e.typ;
    ev.Message = e.message;
    // The field is left out when there is no version, so a reader can test for its presence.
    if (!e.version.empty()) ev.Fields.emplace("version", model::String(e.version));
    ev.Source = model::ModuleID(kInstance);
    out.push_back(std::move(ev));
  }
  return out;
}

model::ChangeSet World(uint64_t seed, int scale) { return New(seed, scale).ChangeSet(); }

}  // namespace vantrel::demo
