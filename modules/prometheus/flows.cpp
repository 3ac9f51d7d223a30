// Flows: the owner's instant queries whose results are traffic between two
// entities of any module, turned into talks_to edges, with entities of the
// module's own made for ends that name nothing, up to max_made.
#include <nlohmann/json.hpp>

#include <cmath>
#include <set>

#include "base/format.h"
#include "base/strconv.h"
#include "modules/prometheus/module.h"
#include "sdk/model/matcher.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

// Kept apart from ErrNoEntity so that flowEdgesOf can pass over such a sample without counting it
// as unknown; maker::left records the end instead.
const base::Error ErrPastMaxMade = base::New("past max_made");

// A sample's number comes as a JSON string, such as "12.5". "NaN", "+Inf" and negative numbers are
// refused, as none can be a rate, and v is then left alone.
bool sampleValue(const json& raw, double& v) {
  if (!raw.is_string()) return false;
  auto f = base::ParseFloat(raw.get_ref<const std::string&>());
  if (!f || !std::isfinite(*f) || *f < 0) return false;
  v = *f;
  return true;
}

std::string flowCount::note() const {
  std::vector<std::string> out;
  if (unknown > 0) out.push_back(base::Sprintf("flows: %d with an end not in the world", unknown));
  if (ambiguous > 0) out.push_back(base::Sprintf("flows: %d with an end naming several entities", ambiguous));
  return notes(out);
}

maker::maker(world& w, const model::ModuleID& id, int64_t max) : w_(w), id_(id), max_(max) {
  // The function holds `this`, so a maker must stay where it was built for as long as it is used.
  skipFn_ = [this](const model::EntityRef& r) { return skip(r); };
}

bool maker::skip(const model::EntityRef& r) const {
  // Entities of other modules are always open to matching. Of this module's own, one that is not
  // in the world being built is a leftover of an earlier read, and an edge to it would point at
  // nothing; one made in this read is also passed over, and make then returns it by its ref.
  if (r.Instance() != id_.str()) return false;
  if (!w_.ents.contains(r)) return true;
  return made.contains(r);
}

base::Result<model::EntityRef> maker::make(const flowEnd& end, const std::string& value) {
  auto r = model::NewEntityRef(id_.str(), end.kind, value);
  if (!r || value.empty()) return base::Fail(model::ErrNoEntity);
  // Comes before the limit, so an entity that is already there can be used even once max_ is
  // reached.
  if (w_.ents.contains(*r)) return *r;
  if (int64_t(made.size()) >= max_) {
    left.insert(*r);
    return base::Fail(ErrPastMaxMade);
  }
  model::Entity e;
  e.Ref = *r;
  e.Kind = model::Kind(end.kind);
  e.Name = value;
  e.Source = id_;
  e.Attrs["flow_label"] = model::String(end.label);
  w_.ents[*r] = std::move(e);
  made.insert(*r);
  return *r;
}

base::Result<model::EntityRef> maker::find(module::Resolver& r, const flowEnd& end, const std::string& value) {
  model::Kind kind(end.kind);
  if (!end.make) return r.Match(kind, value);
  auto got = r.MatchExcept(kind, value, skipFn_);
  // Only a value that matches nothing leads to a new entity; an ambiguous match goes back as the
  // error it is.
  if (!got && base::Is(got.error(), model::ErrNoEntity)) return make(end, value);
  return got;
}

base::Result<model::EntityRef> maker::resolve(module::Resolver& r, const flowEnd& end, const std::string& value) {
  // The zero bytes keep the fields apart: without them label "ab" with kind "c" would share a key
  // with label "a" and kind "bc".
  std::string key = end.label + '\0' + end.kind + '\0' + (end.make ? "1" : "0") + '\0' + value;
  auto it = known_.find(key);
  if (it != known_.end()) return it->second;
  auto got = find(r, end, value);
  // Failures are remembered too, so a value that many samples share is looked up once per maker.
  known_.emplace(std::move(key), got);
  return got;
}

// Sums the samples that resolve to the same two entities: rates 2 and 3 between one pair give a
// single edge with 5. Edges come out in the order in which their pairs first appear.
std::vector<model::Edge> flowEdgesOf(const model::ModuleID& id, const json& answer, const endResolver& resolve,
                                     flowCount& counts, const flowQuery& f) {
  struct pair {
    model::EntityRef from, to;
    double rate = 0;
  };
  std::vector<pair> pairs;
  std::map<std::pair<model::EntityRef, model::EntityRef>, size_t> at;
  auto result = answer.is_object() ? answer.find("result") : answer.end();
  if (!answer.is_object() || result == answer.end() || !result->is_array()) return {};
  for (const json& r : *result) {
    if (!r.is_object()) continue;
    auto v = r.find("value");
    double val = 0;
    // A sample is a pair of time and value; one of another shape is skipped without being counted.
    if (v == r.end() || !v->is_array() || v->size() != 2 || !sampleValue((*v)[1], val)) continue;
    auto labelOf = [&](const std::string& name) {
      auto m = r.find("metric");
      if (m == r.end() || !m->is_object()) return std::string();
      auto l = m->find(name);
      return l != m->end() && l->is_string() ? l->get<std::string>() : std::string();
    };
    auto from = resolve(f.from, labelOf(f.from.label));
    auto to = resolve(f.to, labelOf(f.to.label));
    auto is = [&](const base::Error& target) {
      return (!from && base::Is(from.error(), target)) || (!to && base::Is(to.error(), target));
    };
    // The order of these checks decides the count. An end past the limit is reported through
    // maker::left, so it is not counted here, and a sample with one ambiguous and one unknown end
    // counts once, as ambiguous.
    if (is(ErrPastMaxMade)) continue;
    if (is(model::ErrNotSame)) {
      counts.ambiguous++;
      continue;
    }
    if (!from || !to) {
      counts.unknown++;
      continue;
    }
    // Different labels can resolve to one entity, and traffic from it to itself makes no edge.
    if (*from == *to) continue;
    // pairs.size() is the index the new pair gets from the push_back below, so the two lines must
    // stay together.
    auto [it, fresh] = at.try_emplace({*from, *to}, pairs.size());
    if (fresh) pairs.push_back({*from, *to, 0});
    pairs[it->second].rate += val;
  }
  std::vector<model::Edge> out;
  out.reserve(pairs.size());
  for (const pair& p : pairs) {
    model::Edge e;
    e.From = p.from;
    e.To = p.to;
    e.Rel = model::Relation("talks_to");
    e.Weight = 1;
    e.Source = id;
    e.Traffic = {p.rate, f.unit.unit};
    out.push_back(std::move(e));
  }
  return out;
}

std::string Module::readFlows(const base::Context& ctx, world& w) {
  std::shared_ptr<const client> c;
  std::vector<flowQuery> flows;
  int64_t max = 0;
  module::WorldFunc resolveFn;
  std::vector<std::vector<model::Edge>> prevEdges;
  std::vector<std::vector<model::Entity>> prevMade;
  model::ModuleID id;
  {
    // Copies what it needs so that mu_ is not held during the queries and the matching.
    std::lock_guard g(mu_);
    c = client_;
    flows = opts_.flows;
    max = opts_.max_made;
    resolveFn = resolve_;
    prevEdges = flowEdges_;
    prevMade = flowMade_;
    id = name_;
  }
  if (flows.empty()) return "";
  if (!resolveFn) return "flows: no world to match against";
  std::shared_ptr<module::Resolver> r = resolveFn();
  if (!r) return "flows: no world to match against";
  maker mk(w, id, max);
  endResolver ends = [&](const flowEnd& end, const std::string& v) { return mk.resolve(*r, end, v); };
  flowCount counts;
  std::vector<std::string> failed;
  std::vector<std::vector<model::Edge>> edges(flows.size());
  for (size_t i = 0; i < flows.size(); i++) {
    json data;
    base::Error err = c->post(ctx, "/api/v1/query", {{"query", flows[i].query}}, &data);
    if (!err) {
      std::string type;
      if (data.is_object()) {
        if (auto t = data.find("resultType"); t != data.end() && t->is_string()) type = t->get<std::string>();
      }
      if (type != "vector") err = base::New("the answer is a " + type + ", not a vector");
    }
    if (err) {
      failed.push_back(base::Sprintf("flow %d: %s", int(i + 1), queryError(err)));
      // A failed flow keeps its edges from the last read, found by its place in the list. The
      // entities made for them have to come back too, or the edges would lack their ends; adding
      // them to mk.made counts them towards max_made for the flows still to come.
      if (i < prevEdges.size()) {
        edges[i] = prevEdges[i];
        if (i < prevMade.size()) {
          for (const model::Entity& e : prevMade[i]) {
            if (w.ents.contains(e.Ref)) continue;
            w.ents[e.Ref] = e;
            mk.made.insert(e.Ref);
          }
        }
      }
      continue;
    }
    edges[i] = flowEdgesOf(id, data, ends, counts, flows[i]);
  }
  std::vector<std::vector<model::Entity>> made(flows.size());
  for (size_t i = 0; i < flows.size(); i++) {
    // seen is new for each flow, so an entity that two flows share is stored with both, and either
    // can restore it when it fails alone.
    std::set<model::EntityRef> seen;
    for (const model::Edge& e : edges[i]) {
      // An edge already under this key stays, so between two flows with the same key the earlier
      // one wins.
      w.edges.try_emplace(e.Key(), e);
      for (const model::EntityRef* end : {&e.From, &e.To}) {
        if (!mk.made.contains(*end) || !seen.insert(*end).second) continue;
        auto it = w.ents.find(*end);
        if (it != w.ents.end()) made[i].push_back(it->second);
      }
    }
  }
  {
    // Stored for the next read to fall back on, including what a failed flow carried over, so an
    // outage of several reads keeps the same edges.
    std::lock_guard g(mu_);
    flowEdges_ = std::move(edges);
    flowMade_ = std::move(made);
  }
  failed.push_back(counts.note());
  if (!mk.left.empty()) {
    failed.push_back(base::Sprintf("flows: %d ends left out past max_made %d", int(mk.left.size()), max));
  }
  return notes(failed);
}

}  // namespace vantrel::prometheus
