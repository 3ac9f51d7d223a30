// The owner's series and the recipes: their range queries, each result
// matched to an entity of any module through the world's resolver, results
// naming one entity added up, and the counts of results that named none or
// several.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/format.h"
#include "modules/prometheus/module.h"
#include "modules/prometheus/range.h"
#include "sdk/model/matcher.h"

namespace vantrel::prometheus {

// Turns range queries into points per entity. seriesPoints writes the window into the query's text
// with withRange, posts it, matches each result through matchEntity and sums the results of one
// entity with addPoints; querySeriesOf runs several such queries in turn and merges, orders and
// cuts what they give. The client, the resolver source and the counts are shared under mu_, which
// is held to copy or store them and not during the request. UseWorld has to supply a resolver
// source before seriesPoints can answer.
std::string withRange(std::string_view text, base::Duration window) {
  std::string W = windowText(window);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("$range")) {
      out += W;
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Tries every name: an unknown one is passed over, any other failure ends the search. Two names
// that lead to the same entity count as one match; two that lead to different entities give
// ErrNotSame rather than the first found.
base::Result<model::EntityRef> matchOne(module::Resolver& r, const model::Kind& kind,
                                        const std::vector<std::string>& names) {
  model::EntityRef found;
  for (const std::string& name : names) {
    auto got = r.Match(kind, name);
    if (!got) {
      if (base::Is(got.error(), model::ErrNoEntity)) continue;
      return got;
    }
    if (!found.empty() && found != *got) return base::Fail(model::ErrNotSame);
    found = *got;
  }
  if (found.empty()) return base::Fail(model::ErrNoEntity);
  return found;
}

// Joins the label values with "/" in the order of e.labels: "web" and "api-0" become "web/api-0".
// One missing or empty label means no entity, since a partial name could match a wrong one.
base::Result<model::EntityRef> matchEntity(const seriesEntity& e, module::Resolver& r,
                                           const std::map<std::string, std::string>& labels) {
  std::vector<std::string> vals;
  for (const std::string& l : e.labels) {
    auto it = labels.find(l);
    if (it == labels.end() || it->second.empty()) return base::Fail(model::ErrNoEntity);
    vals.push_back(it->second);
  }
  if (vals.empty()) return base::Fail(model::ErrNoEntity);
  std::string name = vals[0];
  for (size_t i = 1; i < vals.size(); i++) name += "/" + vals[i];
  model::Kind kind(e.kind);
  if (e.candidates != nullptr) return matchOne(r, kind, e.candidates(name));
  auto got = r.Match(kind, name);
  // When the joined name is unknown, the last value alone is tried, "api-0" in the example above.
  // An ambiguous name is not retried, so that its error reaches the counts.
  if (!got && vals.size() >= 2 && base::Is(got.error(), model::ErrNoEntity)) return r.Match(kind, vals.back());
  return got;
}

// Merges two lists in ascending time: equal times are summed, a time found in one list is kept as
// it is. {10:1, 20:2} and {20:3, 30:4} give {10:1, 20:5, 30:4}. The result ascends too, so it can
// be an input again.
std::vector<data::Point> addPoints(std::vector<data::Point> a, std::vector<data::Point> b) {
  if (a.empty()) return b;
  std::vector<data::Point> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].T < b[j].T) {
      out.push_back(a[i++]);
    } else if (b[j].T < a[i].T) {
      out.push_back(b[j++]);
    } else {
      out.push_back({a[i].T, a[i].V + b[j].V});
      i++;
      j++;
    }
  }
  out.insert(out.end(), a.begin() + i, a.end());
  out.insert(out.end(), b.begin() + j, b.end());
  return out;
}

std::string queryError(const base::Error& err) {
  if (const apiError* api = base::As<apiError>(err)) return "the server refused the query (" + api->kind + ")";
  return err.Text();
}

void Module::UseWorld(module::WorldFunc world) {
  std::lock_guard g(mu_);
  resolve_ = std::move(world);
}

// An owner's series hides the recipes of the same metric. Several recipes may share a metric;
// their order is kept, because querySeriesOf lets the earlier one win.
std::vector<seriesQuery> Module::seriesFor(const std::string& name) {
  std::lock_guard g(mu_);
  for (const seriesQuery& s : opts_.series) {
    if (s.metric == name) return {s};
  }
  std::vector<seriesQuery> out;
  for (const seriesQuery& r : recipes_) {
    if (r.metric == name) out.push_back(r);
  }
  return out;
}

base::Result<std::map<model::EntityRef, std::vector<data::Point>>> Module::seriesPoints(const base::Context& ctx,
                                                                                        const seriesQuery& sq,
                                                                                        const data::SeriesQuery& q) {
  std::shared_ptr<const client> c;
  module::WorldFunc resolve;
  base::Duration interval;
  {
    // Copies are taken so that the request runs without mu_; the shared pointer keeps this client
    // alive even if client_ is replaced meanwhile.
    std::lock_guard g(mu_);
    c = client_;
    resolve = resolve_;
    interval = world_->interval;
  }
  if (!resolve) return base::Fail(base::Errorf("%s: no world to match against", sq.metric));
  if (!c) return base::Fail(base::New("not configured"));
  base::Duration step = stepFor(q);
  std::string text = withRange(sq.query, rateWindow(step, interval));
  values form = rangeForm(text, q.Window.From, q.Window.To, step);
  std::string body = http::FormEncode({form.begin(), form.end()});
  matrix m;
  client::decoder decode = [&](const http::Response& r) { return decodeMatrix(r, m); };
  if (base::Error e = c->callWith(ctx, decode, "POST", "/api/v1/query_range", {}, &body,
                                  "application/x-www-form-urlencoded")) {
    return base::Fail(base::Errorf("%s: %s", sq.metric, queryError(e)));
  }
  // decodeMatrix only records the type, so another kind of answer has to be refused here.
  if (m.resultType != "matrix") {
    return base::Fail(base::Errorf("%s: the answer is a %s, not a matrix", sq.metric, m.resultType));
  }
  // The world is fetched after the answer has arrived, so results are matched against it as it is
  // then, not as it was before the request.
  std::shared_ptr<module::Resolver> r = resolve();
  if (!r) return base::Fail(base::Errorf("%s: no world to match against", sq.metric));
  std::set<model::EntityRef> named(q.Entities.begin(), q.Entities.end());
  std::map<model::EntityRef, std::vector<data::Point>> out;
  seriesCount n;
  for (const rangeResult& res : m.result) {
    auto ref = matchEntity(sq.entity, *r, res.metric);
    // Any failure but ErrNotSame counts as unknown. Counting comes before the filter on named
    // entities, so the counts cover the whole answer.
    if (!ref) {
      (base::Is(ref.error(), model::ErrNotSame) ? n.ambiguous : n.unknown)++;
      continue;
    }
    // An empty set means no filter. Skipping here, before points, keeps an unreadable sample of an
    // entity nobody asked for from failing the query.
    if (!named.empty() && !named.contains(*ref)) continue;
    auto pts = points(res.values, q.Window);
    if (!pts) return base::Fail(base::Errorf("%s: %w", sq.metric, pts.error()));
    // The entry is made even when no point fell in the window, so such an entity still shows up
    // with an empty list.
    std::vector<data::Point>& have = out[*ref];
    have = addPoints(std::move(have), std::move(*pts));
  }
  // Counts replace those of the previous query instead of adding to them; a query that failed
  // earlier on leaves the old ones.
  if (!sq.recipe) {
    std::lock_guard g(mu_);
    seriesCounts_[sq.metric] = n;
  }
  return out;
}

base::Result<std::vector<data::Series>> Module::querySeriesOf(const base::Context& ctx,
                                                              const std::vector<seriesQuery>& qs,
                                                              const data::SeriesQuery& q) {
  std::map<model::EntityRef, std::vector<data::Point>> merged;
  for (const seriesQuery& sq : qs) {
    auto got = seriesPoints(ctx, sq, q);
    if (!got) return base::Fail(got.error());
    // The first query to give an entity keeps it: try_emplace leaves an existing entry alone, and
    // points of different queries are not summed.
    for (auto& [ref, pts] : *got) merged.try_emplace(ref, std::move(pts));
  }
  std::vector<std::pair<model::EntityRef, std::vector<data::Point>>> ents;
  for (auto& [ref, pts] : merged) ents.emplace_back(ref, std::move(pts));
  std::sort(ents.begin(), ents.end(), [](const auto& a, const auto& b) { return a.first.str() < b.first.str(); });
  // Without a cut the order is by name; with one it is by last value, highest first, and equal
  // values stay in name order thanks to the stable sort. An entity without points ranks as 0,
  // above negative values.
  if (q.Top > 0 && size_t(q.Top) < ents.size()) {
    // NaN ranks last, so that the order stays a strict weak one.
    auto last = [](const std::vector<data::Point>& p) {
      if (p.empty()) return 0.0;
      return std::isnan(p.back().V) ? -INFINITY : p.back().V;
    };
    std::stable_sort(ents.begin(), ents.end(),
                     [&](const auto& a, const auto& b) { return last(a.second) > last(b.second); });
    ents.resize(size_t(q.Top));
  }
  std::vector<data::Series> out;
  out.reserve(ents.size());
  for (auto& [ref, pts] : ents) {
    data::Series s;
    // front() is reached only with an entity in hand, hence with at least one query; every series
    // carries the first query's metric and unit.
    s.Ref = data::SeriesRef{ref, qs.front().metric};
    s.Unit = model::Unit(qs.front().unit);
    s.Points = std::move(pts);
    out.push_back(std::move(s));
  }
  return out;
}

std::string Module::seriesNote() const {
  std::vector<std::string> out;
  for (const auto& [name, n] : seriesCounts_) {
    if (n.unknown > 0) out.push_back(base::Sprintf("series %s: %d naming no entity in the world", name, n.unknown));
    if (n.ambiguous > 0) out.push_back(base::Sprintf("series %s: %d naming several entities", name, n.ambiguous));
  }
  return notes(out);
}

}  // namespace vantrel::prometheus
