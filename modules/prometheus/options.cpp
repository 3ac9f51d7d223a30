/*
 * Checks decoded options and completes them for use. validate returns at once when timeout,
 * interval or max_made is out of range; after that it gathers the faults of endpoints, kinds,
 * flows and series, so that one error can report several. The checks also write: parsed URLs,
 * parsed job kinds and default kinds end up in the options, which are therefore ready only after
 * validate succeeds. DecodeYAML runs earlier, while the YAML is read.
 */
#include "modules/prometheus/options.h"

#include "base/format.h"
#include "sdk/model/value.h"

namespace vantrel::prometheus {

namespace {

// Plain ASCII ranges, so the locale has no say.
bool labelStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// ^[a-zA-Z_][a-zA-Z0-9_]*$
bool labelName(std::string_view s) {
  if (s.empty() || !labelStart(s[0])) return false;
  for (char c : s) {
    if (!labelStart(c) && !digit(c)) return false;
  }
  return true;
}

// ^[a-zA-Z_][a-zA-Z0-9_.:]*$
bool metricName(std::string_view s) {
  // "job:up.rate" passes, while "5m_rate" fails on its first character.
  if (s.empty() || !labelStart(s[0])) return false;
  for (char c : s) {
    if (!labelStart(c) && !digit(c) && c != '.' && c != ':') return false;
  }
  return true;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

base::Error checkEndpoint(endpoint& e) {
  // Both checks run before the join, so a bad URL does not hide a fault in auth.
  base::Error u = parseURL(e);
  base::Error a = checkAuth(e);
  return base::JoinErrors(u, a);
}

base::Error parseKinds(const std::map<std::string, std::string>& in, std::map<std::string, model::Kind>& out) {
  // Cleared first so that kinds of an earlier call do not linger. The loop stops at the first bad
  // kind, in order of job name.
  out.clear();
  for (const auto& [job, kind] : in) {
    model::Kind k(kind);
    if (base::Error err = k.Validate()) return base::Errorf("kinds: job %q: %w", job, err);
    out[job] = k;
  }
  return {};
}

base::Error checkEnd(flowEnd& e, std::string_view side) {
  // Must come before the default below: once an empty kind has become "service", a make without a
  // kind could no longer be told apart.
  if (e.make && e.kind.empty()) return base::Errorf("%s.make needs a kind, the kind of entity it makes", side);
  if (e.kind.empty()) e.kind = "service";
  if (!labelName(e.label)) return base::Errorf("%s.label %q is not a label name", side, e.label);
  if (base::Error err = model::Kind(e.kind).Validate()) return base::Errorf("%s.kind: %w", side, err);
  return {};
}

base::Error checkFlows(std::vector<flowQuery>& flows) {
  std::vector<base::Error> all;
  for (size_t i = 0; i < flows.size(); i++) {
    flowQuery& f = flows[i];
    std::vector<base::Error> p;
    if (blank(f.query)) p.push_back(base::New("needs a query"));
    if (f.unit.unit == model::TrafficUnit::None) p.push_back(base::New("needs a unit: requests, bytes or messages"));
    // An end without fault adds an empty error, which the join must treat as none.
    p.push_back(checkEnd(f.from, "from"));
    p.push_back(checkEnd(f.to, "to"));
    // Positions count from 0, so the second flow is reported as flows[1].
    if (base::Error err = base::Join(p)) all.push_back(base::Errorf("flows[%d]: %w", i, err));
  }
  return base::Join(all);
}

base::Error checkSeries(std::vector<seriesQuery>& series) {
  std::vector<base::Error> all;
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < series.size(); i++) {
    seriesQuery& s = series[i];
    if (s.entity.kind.empty()) s.entity.kind = "service";
    std::vector<base::Error> p;
    if (blank(s.query)) p.push_back(base::New("needs a query"));
    if (!metricName(s.metric)) p.push_back(base::Errorf("metric %q is not a metric name", s.metric));
    if (base::Error err = model::Unit(s.unit).Validate()) p.push_back(base::Errorf("unit: %w", err));
    if (s.entity.labels.empty()) p.push_back(base::New("entity.labels needs a label"));
    for (const std::string& l : s.entity.labels) {
      if (!labelName(l)) p.push_back(base::Errorf("entity.labels: %q is not a label name", l));
    }
    if (base::Error err = model::Kind(s.entity.kind).Validate()) p.push_back(base::Errorf("entity.kind: %w", err));
    // A repeat is reported at the later entry. Invalid names are remembered too, so a second entry
    // without a metric gets both messages.
    if (seen.contains(s.metric)) p.push_back(base::Errorf("metric %q is named twice", s.metric));
    seen[s.metric] = true;
    if (base::Error err = base::Join(p)) all.push_back(base::Errorf("series[%d]: %w", i, err));
  }
  return base::Join(all);
}

}  // namespace

bool trafficUnit::DecodeYAML(const yaml::Node& n, yaml::ErrorList& errs) {
  // An absent or null value is no error here and leaves the unit as it was; checkFlows then
  // refuses a flow whose unit is None.
  if (!n.present() || n.IsNull()) return true;
  auto u = model::ParseTrafficUnit(n.value());
  if (!u) {
    errs.Add(n.line(), base::Sprintf("line %d: %s", n.line(), u.error().Text()));
    return false;
  }
  unit = *u;
  return true;
}

base::Error parseURL(endpoint& e) {
  auto u = base::ParseURL(e.url);
  if (!u) return base::Errorf("url: %w", u.error());
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Errorf("url %q must be http:// or https:// with a host", e.url);
  }
  // This message leaves the URL out, since quoting it would repeat the password. The check
  // precedes the next one, which does quote it.
  if (!u->userInfo.empty()) {
    return base::New("url must not hold credentials; use auth with secret_file, secret_env or secret_keyring");
  }
  if (u->hasQuery || u->hasFragment) return base::Errorf("url %q must not have a query or fragment", e.url);
  // Drops one trailing slash, so that a path such as /api/v1/targets can follow without doubling
  // it: "/prom/" becomes "/prom".
  if (u->path.ends_with('/')) u->path.pop_back();
  e.base = std::move(*u);
  return {};
}

base::Error checkAuth(const endpoint& e) {
  if (base::Error err = e.secret.Validate()) return err;
  if (e.auth == "none") {
    // Leftover credentials are refused rather than ignored, which reveals a forgotten auth
    // setting.
    if (!e.username.empty() || e.secret.Set()) return base::New("username and secrets need auth: basic or bearer");
    return {};
  }
  if (e.auth != "basic" && e.auth != "bearer") return base::Errorf("auth %q is not one of none, basic, bearer", e.auth);
  if (!e.secret.Set()) return base::Errorf("auth %s needs one of secret_file, secret_env or secret_keyring", e.auth);
  if (e.auth == "basic" && e.username.empty()) return base::New("auth basic needs a username");
  if (e.auth == "bearer" && !e.username.empty()) return base::New("auth bearer takes no username");
  return {};
}

base::Error options::validate() {
  // Both bounds are allowed: exactly 100ms and exactly 5m pass.
  if (timeout < 100 * base::Millisecond || timeout > 5 * base::Minute) {
    return base::Errorf("timeout %v must be between 100ms and 5m", timeout);
  }
  if (interval < base::Second || interval > base::Hour) {
    return base::Errorf("interval %v must be between 1s and 1h", interval);
  }
  if (max_made < 1 || max_made > 10000) return base::Errorf("max_made %d must be between 1 and 10000", max_made);
  std::vector<base::Error> p;
  p.push_back(checkEndpoint(server));
  p.push_back(parseKinds(kinds, jobKinds));
  if (alertmanager) {
    // checkAuth refuses an empty auth, so the default has to be set before the endpoint is
    // checked.
    if (alertmanager->auth.empty()) alertmanager->auth = "none";
    if (base::Error err = checkEndpoint(*alertmanager)) p.push_back(base::Errorf("alertmanager: %w", err));
  }
  p.push_back(checkFlows(flows));
  p.push_back(checkSeries(series));
  return base::Join(p);
}

}  // namespace vantrel::prometheus
