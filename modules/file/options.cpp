#include "modules/file/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "sdk/model/value.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

Error validKindAndID(std::string_view label, const model::Kind& kind, std::string_view id) {
  if (id.empty()) return Errorf("%s: empty id", label);
  if (Error err = kind.Validate()) return Errorf("%s: %w", label, err);
  return {};
}

Error edgeMap::validateRate(int index) const {
  const bool hasUnit = unit != model::TrafficUnit::None;
  if (!rate.empty() && !hasUnit)
    return Errorf("entities.edges[%d]: rate needs a unit: requests, bytes or messages", index);
  if (rate.empty() && hasUnit) return Errorf("entities.edges[%d]: unit needs a rate", index);
  return {};
}

Error entityMap::validate() const {
  std::vector<Error> errs;
  errs.push_back(validKindAndID("entities", kind, id));
  for (size_t i = 0; i < edges.size(); i++) {
    const edgeMap& e = edges[i];
    if (e.to.empty()) errs.push_back(Errorf("entities.edges[%d]: empty to", i));
    errs.push_back(e.rel.Validate());
    errs.push_back(e.kind.Validate());
    errs.push_back(e.validateRate(static_cast<int>(i)));
  }
  for (const auto& [col, unit] : units) {
    bool listed = false;
    for (const std::string& a : attrs) listed = listed || a == col;
    if (!listed) errs.push_back(Errorf("entities.units: %s is not one of the attrs", col));
    errs.push_back(model::Unit(unit).Validate());
  }
  return base::Join(errs);
}

Error seriesMap::validate(metricUnits& table) const {
  std::vector<Error> errs;
  errs.push_back(validKindAndID("series", kind, id));
  if (time.empty()) errs.push_back(base::New("series: empty time"));
  if (metrics.empty()) errs.push_back(base::New("series: no metrics"));
  for (const auto& [name, m] : metrics) {
    auto it = table.find(name);
    if (it != table.end() && it->second != m.unit)
      errs.push_back(Errorf("series: metric %s has units %q and %q", name, it->second, m.unit));
    table[name] = m.unit;
    if (name.empty() || m.field.empty()) errs.push_back(Errorf("series: metric %q needs a name and a field", name));
    if (Error err = model::Unit(m.unit).Validate()) errs.push_back(Errorf("series: metric %s: %w", name, err));
  }
  return base::Join(errs);
}

Error eventMap::validate() const {
  std::vector<Error> errs;
  if (time.empty()) errs.push_back(base::New("events: empty time"));
  if (message.empty()) errs.push_back(base::New("events: empty message"));
  if (!id.empty()) {
    if (Error err = kind.Validate()) errs.push_back(Errorf("events: %w", err));
  }
  if (!kind.empty() && id.empty()) errs.push_back(base::New("events: kind needs an id field"));
  return base::Join(errs);
}

std::string expandHome(std::string_view path) { return base::ExpandHome(path); }

namespace {

base::Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return base::Fail(Errorf("getwd: %s", std::strerror(errno)));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return base::JoinPath({cwd, path});
}

}  // namespace

Error source::prepareFormat() {
  if (format.empty()) {
    std::string_view base = abs;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : base::ToLowerString(base.substr(dot));
    if (ext == ".csv") format = "csv";
    else if (ext == ".tsv") format = "tsv";
    else if (ext == ".json") format = "json";
    else return Errorf("cannot tell the format from %q; set format: csv or json", ext);
  }
  if (format == "csv" || format == "tsv") {
    if (!records.empty()) return base::New("records applies only to JSON");
    return prepareDelimiter();
  }
  if (format == "json") {
    if (!delimiter.empty()) return base::New("delimiter applies only to CSV");
    return {};
  }
  return Errorf("format %q (want csv or json)", format);
}

Error source::prepareDelimiter() {
  std::string text = !delimiter.empty() ? delimiter : format == "tsv" ? "\t" : ",";
  base::Rune r = base::DecodeRune(text);
  if (r.size != text.size() || r.r == '\n' || r.r == '\r' || r.r == '"' || r.r == base::kRuneError || r.r == 0)
    return Errorf("delimiter %q must be one character other than a quote or newline", text);
  // "#" starts a comment line, so no file could be read with it.
  if (r.r == '#') return Errorf("delimiter %q is the comment character", text);
  format = "csv";
  delim = r.r;
  return {};
}

Error source::prepare(metricUnits& units) {
  if (path.empty()) return base::New("empty path");
  auto a = absPath(expandHome(path));
  if (!a) return a.error();
  abs = *a;
  if (Error err = prepareFormat()) return err;
  if (!entities && !series && !events) return base::New("maps no entities, series or events");
  std::vector<Error> errs;
  if (entities) errs.push_back(entities->validate());
  if (series) errs.push_back(series->validate(units));
  if (events) errs.push_back(events->validate());
  return base::Join(errs);
}

std::vector<std::string> source::fields() const {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (!name.empty()) out.push_back(name);
  };
  if (entities) {
    for (const std::string* f : {&entities->id, &entities->name, &entities->status, &entities->reason, &entities->tags})
      add(*f);
    for (const std::string& a : entities->attrs) add(a);
    for (const edgeMap& e : entities->edges) {
      add(e.to);
      add(e.rate);
    }
  }
  if (series) {
    add(series->id);
    add(series->time);
    for (const auto& [name, m] : series->metrics) add(m.field);
  }
  if (events) {
    for (const std::string* f : {&events->id, &events->time, &events->severity, &events->type, &events->message})
      add(*f);
    for (const std::string& f : events->fields) add(f);
  }
  return out;
}

Error options::prepare() {
  if (files.empty()) return base::New("no files configured");
  if (rescan < kMinRescan) return Errorf("rescan %v is below %v", rescan, kMinRescan);
  metricUnits units;
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < files.size(); i++) {
    source& s = files[i];
    if (Error err = s.prepare(units)) return Errorf("files[%d] (%s): %w", i, s.path, err);
    if (!seen.insert(s.abs).second) return Errorf("files[%d]: %s is listed twice", i, s.path);
  }
  return {};
}

// ---- decoding ----

namespace {

using yaml::ErrorList;
using yaml::MappingReader;
using yaml::Node;

template <typename T>
void readText(MappingReader& r, std::string_view key, T& out) {
  std::string s;
  if (r.Read(key, s)) out = T(std::move(s));
}

void decodeEdge(const Node& n, edgeMap& e, ErrorList& errs) {
  MappingReader r(n, "file.edgeMap", errs);
  readText(r, "rel", e.rel);
  r.Read("to", e.to);
  readText(r, "kind", e.kind);
  r.Read("rate", e.rate);
  Node u = r.Get("unit");
  std::string unit;
  if (u.present() && !u.Resolve().IsNull() && DecodeInto(u, unit, errs)) {
    if (auto tu = model::ParseTrafficUnit(unit)) e.unit = *tu;
    else errs.Add(u.line(), base::Sprintf("line %d: %s", u.line(), tu.error()));
  }
  (void)r.Finish();
}

// A mapping keyed by free names; each value decoded by f.
template <typename F>
void eachPair(const Node& n, std::string_view type, ErrorList& errs, F&& f) {
  const Node& m = n.Resolve();
  if (!m.present() || m.IsNull()) return;
  if (!m.IsMapping()) {
    errs.TypeError(m, type);
    return;
  }
  for (const auto& [k, v] : m.Pairs()) f(k.Resolve().value(), v);
}

void decodeEntities(const Node& n, entityMap& m, ErrorList& errs) {
  MappingReader r(n, "file.entityMap", errs);
  readText(r, "kind", m.kind);
  r.Read("id", m.id);
  r.Read("name", m.name);
  r.Read("status", m.status);
  r.Read("reason", m.reason);
  r.Read("attrs", m.attrs);
  r.Read("units", m.units);
  r.Read("tags", m.tags);
  const Node edges = r.Get("edges").Resolve();
  if (edges.IsSequence()) {
    for (const Node& item : edges.Content()) decodeEdge(item, m.edges.emplace_back(), errs);
  } else if (edges.present() && !edges.IsNull()) {
    errs.TypeError(edges, "[]file.edgeMap");
  }
  (void)r.Finish();
}

void decodeSeries(const Node& n, seriesMap& m, ErrorList& errs) {
  MappingReader r(n, "file.seriesMap", errs);
  readText(r, "kind", m.kind);
  r.Read("id", m.id);
  r.Read("time", m.time);
  eachPair(r.Get("metrics"), "map[string]file.metricMap", errs, [&](const std::string& name, const Node& v) {
    metricMap& mm = m.metrics[name];
    MappingReader mr(v, "file.metricMap", errs);
    mr.Read("field", mm.field);
    mr.Read("unit", mm.unit);
    (void)mr.Finish();
  });
  (void)r.Finish();
}

void decodeEvents(const Node& n, eventMap& m, ErrorList& errs) {
  MappingReader r(n, "file.eventMap", errs);
  readText(r, "kind", m.kind);
  r.Read("id", m.id);
  r.Read("time", m.time);
  r.Read("severity", m.severity);
  r.Read("type", m.type);
  r.Read("message", m.message);
  r.Read("fields", m.fields);
  (void)r.Finish();
}

bool isSet(const Node& n) { return n.present() && !n.Resolve().IsNull(); }

void decodeSource(const Node& n, source& s, ErrorList& errs) {
  MappingReader r(n, "file.source", errs);
  r.Read("path", s.path);
  r.Read("format", s.format);
  r.Read("delimiter", s.delimiter);
  r.Read("records", s.records);
  if (Node e = r.Get("entities"); isSet(e)) decodeEntities(e, s.entities.emplace(), errs);
  if (Node e = r.Get("series"); isSet(e)) decodeSeries(e, s.series.emplace(), errs);
  if (Node e = r.Get("events"); isSet(e)) decodeEvents(e, s.events.emplace(), errs);
  (void)r.Finish();
}

}  // namespace

base::Result<options> decodeOptions(const yaml::Node& node) {
  options o;
  ErrorList errs;
  MappingReader r(node, "file.options", errs);
  const Node files = r.Get("files").Resolve();
  if (files.IsSequence()) {
    for (const Node& item : files.Content()) decodeSource(item, o.files.emplace_back(), errs);
  } else if (files.present() && !files.IsNull()) {
    errs.TypeError(files, "[]file.source");
  }
  r.Read("rescan", o.rescan);
  r.Read("replay", o.replay);
  if (Error err = r.Finish()) return base::Fail(err);
  return o;
}

}  // namespace vantrel::file
