/*
 * Turns the module's YAML options into checked settings: which CSV or JSON files are read, and
 * which of their fields make entities, edges, series and events. decodeOptions fills the structs
 * through their Describe methods. options::prepare then goes down through each source to its maps,
 * and along the way works out the absolute path, format and delimiter that were not spelled out.
 * One table of metric units is handed from source to source, so that files are checked against
 * each other as well as one by one.
 */
#include "modules/file/options.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "base/yaml.h"
#include "sdk/module/options.h"
#include "sdk/model/value.h"

namespace vantrel::file {

using base::Error;
using base::Errorf;

Error validKindAndID(std::string_view label, const model::Kind& kind, std::string_view id) {
  if (id.empty()) return Errorf("%s: empty id", label);
  if (Error err = kind.Validate()) return Errorf("%s: %w", label, err);
  return {};
}

// Rate and unit come together or not at all: "rate: rps" without a unit fails, and so does "unit:
// bytes" without a rate.
Error edgeMap::validateRate(int index) const {
  const bool hasUnit = unit.unit != model::TrafficUnit::None;
  if (!rate.empty() && !hasUnit)
    return Errorf("entities.edges[%d]: rate needs a unit: requests, bytes or messages", index);
  if (rate.empty() && hasUnit) return Errorf("entities.edges[%d]: unit needs a rate", index);
  return {};
}

// Gathers every problem instead of stopping at the first, so one attempt shows them all. Empty
// errors are pushed too; base::Join leaves them out, and a valid map gives an empty result.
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
  // A unit belongs to a listed attribute: with attrs [mem], a unit for "cpu" is refused.
  for (const auto& [col, unit] : units) {
    bool listed = false;
    for (const std::string& a : attrs) listed = listed || a == col;
    if (!listed) errs.push_back(Errorf("entities.units: %s is not one of the attrs", col));
    errs.push_back(model::Unit(unit).Validate());
  }
  return base::Join(errs);
}

// The table outlives this call and holds the units of the sources checked before. If one file
// gives cpu the unit percent and a later one leaves it out, the later one fails, since "" differs
// from "percent".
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

// Events may go without an entity: kind is checked only when an id field is named, but a kind
// without an id is refused.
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

// The working directory is read into a buffer that doubles from 4096 bytes while getcwd reports
// ERANGE. The last try is at 2 MiB; any other errno fails at once.
base::Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20)) return base::Fail(Errorf("getwd: %s", std::strerror(errno)));
    cwd.resize(cwd.size() * 2);
  }
  // getcwd ends its text with a NUL; the rest of the buffer must go before the path is joined on.
  cwd.resize(std::strlen(cwd.c_str()));
  return base::JoinPath({cwd, path});
}

}  // namespace

Error source::prepareFormat() {
  if (format.empty()) {
    std::string_view base = abs;
    // The folders are cut off first, so that a dot in one of them is not taken for an extension:
    // "/data.d/events" has none and needs an explicit format, while "/data/EV.CSV" gives ".csv".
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
  // The tab default hangs on format still being "tsv", so it must be chosen before format is
  // overwritten below. From then on tsv is plain csv with a tab in delim.
  std::string text = !delimiter.empty() ? delimiter : format == "tsv" ? "\t" : ",";
  base::Rune r = base::DecodeRune(text);
  // Comparing the rune's size with the whole text is what demands exactly one character: "||"
  // decodes to one byte out of two and fails, while a single multi-byte character passes.
  if (r.size != text.size() || r.r == '\n' || r.r == '\r' || r.r == '"' || r.r == base::kRuneError || r.r == 0)
    return Errorf("delimiter %q must be one character other than a quote or newline", text);
  // "#" starts a comment line, so no file could be read with it.
  if (r.r == '#') return Errorf("delimiter %q is the comment character", text);
  format = "csv";
  delim = r.r;
  return {};
}

// abs must be set before prepareFormat, which takes the extension from it. A bad path or format
// ends the check here; errors of the three maps are joined.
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

// Lists the record fields that the maps read. Optional ones left empty are skipped, and a field
// used twice appears twice. The keys of units are not added, because validate requires them to be
// among attrs.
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
    // Duplicates are found by absolute path, which exists only after prepare. In the folder /srv,
    // "a.csv" and "/srv/a.csv" are therefore the same file.
    if (!seen.insert(s.abs).second) return Errorf("files[%d]: %s is listed twice", i, s.path);
  }
  return {};
}

// ---- decoding ----

template <typename T>
bool termOption<T>::DecodeYAML(const yaml::Node& n, yaml::ErrorList& errs) {
  std::string s;
  if (!yaml::DecodeInto(n, s, errs)) return false;
  // Only the text is stored here; whether it is a valid term is decided later by the Validate
  // calls in the maps.
  static_cast<T&>(*this) = T(std::move(s));
  return true;
}
// The template's body is visible only in this file, so each term type used as an option needs its
// instantiation here.
template struct termOption<model::Kind>;
template struct termOption<model::Relation>;

bool trafficUnitOption::DecodeYAML(const yaml::Node& n, yaml::ErrorList& errs) {
  std::string s;
  if (!yaml::DecodeInto(n, s, errs)) return false;
  // A null value leaves the unit as it was instead of being parsed as a name.
  if (n.Resolve().IsNull()) return true;
  auto u = model::ParseTrafficUnit(s);
  if (!u) {
    errs.Add(n.line(), base::Sprintf("line %d: %v", n.line(), u.error()));
    return false;
  }
  unit = *u;
  return true;
}

void edgeMap::Describe(module::Fields& f) {
  f.Field("rel", rel);
  f.Field("to", to);
  f.Field("kind", kind);
  f.Field("rate", rate);
  f.Field("unit", unit);
}

void entityMap::Describe(module::Fields& f) {
  f.Field("kind", kind);
  f.Field("id", id);
  f.Field("name", name);
  f.Field("status", status);
  f.Field("reason", reason);
  f.Field("attrs", attrs);
  f.Field("units", units);
  f.Field("tags", tags);
  f.Field("edges", edges);
}

void metricMap::Describe(module::Fields& f) {
  f.Field("field", field);
  f.Field("unit", unit);
}

void seriesMap::Describe(module::Fields& f) {
  f.Field("kind", kind);
  f.Field("id", id);
  f.Field("time", time);
  f.Field("metrics", metrics);
}

void eventMap::Describe(module::Fields& f) {
  f.Field("kind", kind);
  f.Field("id", id);
  f.Field("time", time);
  f.Field("severity", severity);
  f.Field("type", type);
  f.Field("message", message);
  f.Field("fields", fields);
}

// abs and delim have no key: prepare derives them, and the options cannot set them.
void source::Describe(module::Fields& f) {
  f.Field("path", path);
  f.Field("format", format);
  f.Field("delimiter", delimiter);
  f.Field("records", records);
  f.Field("entities", entities);
  f.Field("series", series);
  f.Field("events", events);
}

void options::Describe(module::Fields& f) {
  f.Field("files", files);
  f.Field("rescan", rescan);
  f.Field("replay", replay);
}

// Decoding alone does not make the options usable: an empty node gives no files, which only
// prepare refuses.
base::Result<options> decodeOptions(const yaml::Node& node) {
  options o;
  if (base::Error err = module::DecodeOptions(node, o)) return base::Fail(err);
  return o;
}

}  // namespace vantrel::file
