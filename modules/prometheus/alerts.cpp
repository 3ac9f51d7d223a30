/*
 * Reads the alert list from an Alertmanager, ties each alert to an entity of the world, and
 * silences or unsilences alerts on request. On a refresh, readAlerts fetches and parses the list,
 * matched picks a target for each alert, and alertEvents compares the result with the alerts held
 * from the last read before replacing them. showAlerts then draws a given set of alerts into a
 * world that already has its targets. Do works from the held alerts. The mutex mu_ guards the
 * client pointer, held alerts and note, and is released during network calls.
 */
#include "modules/prometheus/alerts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "modules/prometheus/module.h"
#include "modules/prometheus/reason.h"
#include "modules/prometheus/walker.h"
#include "sdk/model/ref.h"

namespace vantrel::prometheus {

using json = nlohmann::json;

namespace {

// Longest summary kept in an event field or an entity attribute, in bytes. Messages and status
// reasons use the first line only, cut at kReason.
constexpr size_t kSummary = 300;

// Returns a shared empty string for a missing key, so callers can bind the result by reference and
// need not tell missing from empty. A found value is valid only as long as the map is.
const std::string& get(const std::map<std::string, std::string>& m, const std::string& key) {
  static const std::string none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

// Gives an empty reference when the parts are refused; has and showAlerts take that as no entity.
model::EntityRef refOf(const world& w, std::string_view kind, std::string_view native) {
  auto r = model::NewEntityRef(w.src.str(), kind, native);
  return r ? *r : model::EntityRef();
}

bool has(const world& w, const model::EntityRef& r) { return !r.empty() && w.ents.contains(r); }

// Sorts and drops duplicates, so the text does not depend on the order of the alerts: B, A, B
// becomes "A, B". This matters because many alerts can share one alertname.
std::string joinNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

model::Event alertEvent(const model::ModuleID& id, const alertOn& x, const std::string& state, model::Severity sev,
                        model::TimePoint at) {
  model::Event e;
  int64_t nanos = at.time_since_epoch().count();
  // The ID is made of fingerprint, state and time only, so reporting the same change with the same
  // time gives the same ID. A first firing is dated by startsAt, which keeps its ID stable when
  // nothing is held.
  e.ID = base::Sprintf("alert:%s:%s:%d", x.a.fingerprint, state, nanos);
  e.Entity = x.on;
  e.At = at;
  e.Severity = sev;
  e.Kind = "alert";
  e.Source = id;
  std::string name = alertName(x.a);
  const std::string& summary = get(x.a.annotations, "summary");
  e.Message = name + " " + state;
  if (state == "firing" && !summary.empty()) e.Message += ": " + base::CutBytes(firstLine(summary), kReason);
  e.Fields["alertname"] = model::String(name);
  e.Fields["fingerprint"] = model::String(x.a.fingerprint);
  for (const auto& [k, v] : x.a.labels) {
    // The prefix keeps labels apart from the fields set here: a label named "summary" becomes
    // "label.summary".
    if (k != "alertname") e.Fields["label." + k] = model::String(v);
  }
  if (!summary.empty()) e.Fields["summary"] = model::String(base::CutBytes(summary, kSummary));
  return e;
}

// Reads the alerts answer in one pass, without building its document.
class alertReader final : public json::json_sax_t {
 public:
  // Alerts are appended to the caller's list as each one closes, so a parse that fails halfway
  // leaves some behind for the caller to remove.
  explicit alertReader(std::vector<amAlert>& out) : out_(out) {}

  // Values of these types are not used; returning true only keeps the parser going, as false would
  // stop it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(json::number_integer_t) override { return true; }
  bool number_unsigned(json::number_unsigned_t) override { return true; }
  bool number_float(json::number_float_t, const std::string&) override { return true; }
  bool binary(json::binary_t&) override { return true; }
  // One key for all depths is enough: it is used only by the value that directly follows, or by
  // the elements' container when that opens.
  bool key(std::string& k) override {
    key_ = std::move(k);
    return true;
  }
  // The innermost open container decides where a text goes; inside anything unknown it is dropped.
  bool string(std::string& v) override {
    switch (top()) {
      case at::labels: cur_.labels[key_] = std::move(v); break;
      case at::annotations: cur_.annotations[key_] = std::move(v); break;
      case at::alert:
        if (key_ == "fingerprint") {
          cur_.fingerprint = std::move(v);
        } else if (key_ == "startsAt") {
          if (auto t = base::ParseRFC3339(v)) cur_.startsAt = *t;
        }
        break;
      case at::status:
        if (key_ == "state") cur_.state = std::move(v);
        break;
      case at::silencedBy: cur_.silencedBy.push_back(std::move(v)); break;
      case at::inhibitedBy: cur_.inhibitedBy.push_back(std::move(v)); break;
      default: break;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    // A container that is not recognised becomes skip, and so does everything inside it, because
    // no branch matches below a skip. A nested "labels" there cannot be mistaken for the alert's
    // own.
    at p = top();
    at next = at::skip;
    if (p == at::list) {
      next = at::alert;
      cur_ = amAlert{};
    } else if (p == at::alert) {
      if (key_ == "labels") next = at::labels;
      if (key_ == "annotations") next = at::annotations;
      if (key_ == "status") next = at::status;
    }
    stack_.push_back(next);
    return true;
  }
  bool end_object() override {
    // Labels, status and skipped objects close here too, but only the alert itself is handed over.
    if (top() == at::alert) out_.push_back(std::move(cur_));
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    at p = top();
    at next = at::skip;
    // The stack is empty only at the outermost value, so just that array counts as the list of
    // alerts.
    if (stack_.empty()) next = at::list;
    if (p == at::status && key_ == "silencedBy") next = at::silencedBy;
    if (p == at::status && key_ == "inhibitedBy") next = at::inhibitedBy;
    stack_.push_back(next);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    err_ = base::Errorf("malformed JSON at byte %d", int64_t(pos));
    return false;
  }
  base::Error err() const { return err_; }

 private:
  // The values on the stack say what each open container means. none stands for an empty stack and
  // is never pushed.
  enum class at : uint8_t { none, list, alert, labels, annotations, status, silencedBy, inhibitedBy, skip };
  at top() const { return stack_.empty() ? at::none : stack_.back(); }

  std::vector<amAlert>& out_;
  std::vector<at> stack_;
  std::string key_;
  amAlert cur_;
  base::Error err_;
};

}  // namespace

namespace {

// A value that is not text fails the whole walk, which sends the body to the general reader. A
// repeated key keeps its last value, as in that reader.
bool stringMap(walker& w, std::map<std::string, std::string>& m) {
  return w.object([&](const std::string& k) {
    std::string v;
    if (!w.text(v)) return false;
    m.insert_or_assign(k, std::move(v));
    return true;
  });
}

bool stringList(walker& w, std::vector<std::string>& out) {
  if (!w.lit('[')) return false;
  // The empty list is taken first because the loop wants a text in each round; for the same reason
  // a trailing comma fails.
  if (w.lit(']')) return true;
  for (;;) {
    std::string v;
    if (!w.text(v)) return false;
    out.push_back(std::move(v));
    if (w.lit(',')) continue;
    return w.lit(']');
  }
}

// The usual layout read straight from the bytes; false when anything is not
// as expected (the general reader then decides).
bool walkAlerts(std::string_view body, std::vector<amAlert>& out) {
  walker w{body};
  if (!w.lit('[')) return false;
  bool empty = w.lit(']');
  while (!empty) {
    amAlert a;
    // Each branch has to consume the value of its key, including unknown ones through skip, or the
    // walker would be left in the middle of it.
    bool ok = w.object([&](const std::string& key) {
      if (key == "labels") return stringMap(w, a.labels);
      if (key == "annotations") return stringMap(w, a.annotations);
      if (key == "fingerprint") return w.text(a.fingerprint);
      if (key == "startsAt") {
        std::string t;
        if (!w.text(t)) return false;
        // An unreadable time leaves startsAt at its default and does not fail the walk, just as
        // the general reader does.
        if (auto at = base::ParseRFC3339(t)) a.startsAt = *at;
        return true;
      }
      if (key == "status") {
        return w.object([&](const std::string& k) {
          if (k == "state") return w.text(a.state);
          if (k == "silencedBy") return stringList(w, a.silencedBy);
          if (k == "inhibitedBy") return stringList(w, a.inhibitedBy);
          return w.skip();
        });
      }
      return w.skip();
    });
    if (!ok) return false;
    out.push_back(std::move(a));
    if (w.lit(',')) continue;
    if (!w.lit(']')) return false;
    break;
  }
  // Blank space may follow the list; any other leftover bytes make the walk fail.
  w.ws();
  return w.p == body.size();
}

}  // namespace

// Tries the quick walk first and falls back to the full parser, which also supplies the error text
// with the byte position. On an error, out is left empty.
base::Error readAlertList(std::string_view body, std::vector<amAlert>& out) {
  size_t had = out.size();
  if (walkAlerts(body, out)) return {};
  // The walk may have appended alerts before it gave up. If it stopped at the third, the first two
  // are removed here, or the general reader would add them twice.
  out.erase(out.begin() + long(had), out.end());
  alertReader r(out);
  bool ok = json::sax_parse(body, &r);
  if (!ok) {
    out.clear();
    return r.err() ? r.err() : base::New("malformed JSON");
  }
  return {};
}

std::string alertName(const amAlert& a) {
  const std::string& n = get(a.labels, "alertname");
  return n.empty() ? a.fingerprint : n;
}

// Empty means the alert counts as firing, and alertEvents and showAlerts rely on that. Any state
// but "suppressed" gives empty; with both lists filled, the silence is named.
std::string mutedReason(const amAlert& a) {
  if (a.state != "suppressed") return "";
  if (!a.silencedBy.empty()) return "silenced";
  if (!a.inhibitedBy.empty()) return "inhibited";
  return "muted";
}

// Unknown for "info" and "none" keeps such alerts from changing an entity's status in showAlerts.
// A missing or unfamiliar severity counts as a warning.
model::StatusLevel alertLevel(const amAlert& a) {
  const std::string& s = get(a.labels, "severity");
  if (s == "info" || s == "none") return model::StatusLevel::Unknown;
  return s == "critical" ? model::StatusLevel::Crit : model::StatusLevel::Warn;
}

// Splits the labels the same way as alertLevel; a change to one belongs in the other, or events
// and statuses disagree.
model::Severity alertSeverity(const amAlert& a) {
  const std::string& s = get(a.labels, "severity");
  if (s == "info" || s == "none") return model::Severity::Info;
  return s == "critical" ? model::Severity::Critical : model::Severity::Warn;
}

// Turns the scraped map round, from key to reference, so that a pass over many alerts need not
// search it for each. If two targets share a key, the first one met stays.
targetIndex indexTargets(const world& w) {
  targetIndex out;
  out.reserve(w.scraped.size());
  for (const auto& [ref, k] : w.scraped) out.emplace(k, ref);
  return out;
}

// Goes from the most exact match to the least: the scraped target with this job and instance, then
// the host of the instance, then the job, and at last the server itself.
model::EntityRef alertTarget(const world& w, const targetIndex& idx, const std::map<std::string, std::string>& labels) {
  scrapeKey key{get(labels, "job"), get(labels, "instance")};
  if (auto it = idx.find(key); it != idx.end()) return it->second;
  if (!key.instance.empty()) {
    std::string host = hostOf(key.instance);
    // The host text is swapped for the name known to the world; an empty mapped name is ignored
    // and the text stays as it was.
    if (auto it = w.hostNames.find(host); it != w.hostNames.end() && !it->second.empty()) host = it->second;
    model::EntityRef r = refOf(w, "host", host);
    if (has(w, r)) return r;
  }
  if (!key.job.empty()) {
    model::EntityRef r = refOf(w, "prometheus/job", key.job);
    if (has(w, r)) return r;
  }
  return w.server;
}

// Builds the index anew on each call, so it suits a single lookup; loops should pass their own
// index.
model::EntityRef alertTarget(const world& w, const std::map<std::string, std::string>& labels) {
  return alertTarget(w, indexTargets(w), labels);
}

alertMap matched(const world& w, std::vector<amAlert> alerts) {
  alertMap out;
  targetIndex idx = indexTargets(w);
  for (amAlert& a : alerts) {
    model::EntityRef on = alertTarget(w, idx, a.labels);
    // Copied before the alert is moved into the map, since key and value are handed over in the
    // same call.
    std::string fp = a.fingerprint;
    // Answers usually come in fingerprint order: then each goes at the end.
    if (out.empty() || std::prev(out.end())->first < fp) {
      out.emplace_hint(out.end(), std::move(fp), alertOn{std::move(a), std::move(on)});
    } else {
      // Handles answers out of order and repeated fingerprints, where the later alert replaces the
      // earlier.
      out.insert_or_assign(std::move(fp), alertOn{std::move(a), std::move(on)});
    }
  }
  return out;
}

// Keeps the held alerts but picks their targets again, because the new world may lack entities the
// old one had.
alertMap rematched(const world& w, const alertMap& held) {
  alertMap out;
  targetIndex idx = indexTargets(w);
  for (const auto& [fp, x] : held) out[fp] = alertOn{x.a, alertTarget(w, idx, x.a.labels)};
  return out;
}

// An alert is reported only when its muted reason changed, it is new, or it is gone. From firing
// to silenced gives an Info event "silenced", and back again gives "firing" dated at this read; a
// changed annotation alone gives nothing.
std::vector<model::Event> alertEvents(const model::ModuleID& id, const alertMap& held, const alertMap& now,
                                      model::TimePoint at) {
  std::vector<model::Event> out;
  for (const auto& [fp, x] : now) {
    auto before = held.find(fp);
    std::string muted = mutedReason(x.a);
    if (before != held.end() && mutedReason(before->second.a) == muted) continue;
    if (!muted.empty()) {
      out.push_back(alertEvent(id, x, muted, model::Severity::Info, at));
    } else if (before != held.end()) {
      out.push_back(alertEvent(id, x, "firing", alertSeverity(x.a), at));
    } else {
      // New alerts carry their own start time, which may lie well before this read.
      out.push_back(alertEvent(id, x, "firing", alertSeverity(x.a), model::TimePoint(std::chrono::nanoseconds(x.a.startsAt))));
    }
  }
  // The held copy is used because the new list no longer has the labels and annotations.
  for (const auto& [fp, x] : held) {
    if (!now.contains(fp)) out.push_back(alertEvent(id, x, "resolved", model::Severity::Info, at));
  }
  return out;
}

// Works in two passes: the first adds an entity and an edge for each alert and files the alert
// under its target, the second marks the targets. Filing first lets a target with several alerts
// get one joined list and one status. The filed entries point into alerts, which must stay
// unchanged meanwhile.
void showAlerts(world& w, const alertMap& alerts) {
  struct filedAlert {
    const amAlert* a;
    model::StatusLevel level;
  };
  struct onEntity {
    std::vector<filedAlert> firing, muted;
  };
  static const model::Kind alertKind("alert");
  static const model::Relation memberOf("member_of");
  std::unordered_map<model::EntityRef, onEntity> filed;
  filed.reserve(alerts.size());
  w.ents.reserve(w.ents.size() + alerts.size());
  w.edges.reserve(w.edges.size() + alerts.size());
  for (const auto& [fp, x] : alerts) {
    std::string muted = mutedReason(x.a);
    model::StatusLevel level = alertLevel(x.a);
    model::EntityRef r = refOf(w, "alert", fp);
    // An alert whose fingerprint gives no reference gets no entity, yet it is still filed and
    // counts for its target below.
    if (!fp.empty() && !r.empty()) {
      model::Entity e;
      e.Ref = r;
      e.Kind = alertKind;
      e.Name = alertName(x.a);
      const std::string& summary = get(x.a.annotations, "summary");
      if (muted.empty()) {
        e.Status = {level, summary.empty() ? std::string("firing") : base::CutBytes(firstLine(summary), kReason)};
      } else {
        e.Status = {model::StatusLevel::Unknown, muted};
      }
      e.Attrs.emplace("state", model::String(muted.empty() ? "firing" : muted));
      std::string key = "label.";
      for (const auto& [k, v] : x.a.labels) {
        // Cuts the buffer back to the six characters of "label." so one string serves all labels.
        key.resize(6);
        key += k;
        e.Attrs.emplace(key, model::String(v));
      }
      if (!summary.empty()) e.Attrs.emplace("summary", model::String(base::CutBytes(summary, kSummary)));
      e.Source = w.src;
      w.ents.insert_or_assign(r, std::move(e));
      model::EdgeKey k{r, x.on, memberOf};
      auto [it, fresh] = w.edges.try_emplace(std::move(k));
      model::Edge& edge = it->second;
      // An edge already there is reset first, so no field of the old one survives.
      if (!fresh) edge = model::Edge{};
      edge.From = r;
      edge.To = x.on;
      edge.Rel = memberOf;
      edge.Source = w.src;
    }
    onEntity& on = filed[x.on];
    (muted.empty() ? on.firing : on.muted).push_back({&x.a, level});
  }
  std::vector<std::string> list;
  auto names = [&](const std::vector<filedAlert>& from) {
    // The list was moved from in the last call; clearing it brings it back to a known state.
    list.clear();
    for (const filedAlert& f : from) list.push_back(alertName(*f.a));
    return joinNames(std::move(list));
  };
  for (auto& [ref, f] : filed) {
    auto it = w.ents.find(ref);
    // A target that is not in the world, such as an empty server reference, is passed over.
    if (it == w.ents.end()) continue;
    model::Entity& e = it->second;
    if (!f.firing.empty()) e.Attrs.insert_or_assign("alerts", model::String(names(f.firing)));
    if (!f.muted.empty()) e.Attrs.insert_or_assign("alerts_muted", model::String(names(f.muted)));
    // Only firing alerts count, and Unknown as the start means that alerts of level "info" alone
    // leave the status untouched.
    model::StatusLevel worst = model::StatusLevel::Unknown;
    for (const filedAlert& a : f.firing) {
      if (model::Worse(a.level, worst)) worst = a.level;
    }
    if (worst == model::StatusLevel::Unknown) continue;
    std::vector<std::string> at;
    for (const filedAlert& a : f.firing) {
      if (a.level == worst) at.push_back(alertName(*a.a));
    }
    // The status is only ever made worse: an entity already as bad keeps its own reason. With one
    // critical and two warning alerts, the reason names just the critical one.
    if (model::Worse(worst, e.Status.Level)) e.Status = {worst, base::CutBytes(joinNames(std::move(at)), kReason)};
  }
}

// Do finds actions by these IDs and reads the span back under the parameter name "for", so the
// texts must match there.
std::vector<module::Action> alertActions() {
  module::Action silence{"silence", "Silence",
                         "Alertmanager stops notifying for this alert, matched by all its labels, for a while",
                         {model::Kind("alert")},
                         {module::DurationParam("for", "For", 15 * base::Minute, 168 * base::Hour).WithDefault("1h")}};
  module::Action unsilence{"unsilence", "Unsilence",
                           "Expires the silence Vantrel made for this alert; silences made elsewhere stay",
                           {model::Kind("alert")},
                           {}};
  return {silence, unsilence};
}

std::string shortSpan(base::Duration d) {
  std::string s = d.String();
  // The order matters: "1h0m0s" first becomes "1h0m" and then "1h". Including the unit before the
  // zero keeps "1m10s" and "1h10m" whole.
  if (s.ends_with("m0s")) s.resize(s.size() - 2);
  if (s.ends_with("h0m")) s.resize(s.size() - 2);
  return s;
}

std::string weekdayTime(int64_t unixNano) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Integer division drops the part below a second. The result is shown in the local time zone of
  // the process.
  std::time_t t = static_cast<std::time_t>(unixNano / 1000000000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return base::Sprintf("%s %02d:%02d", kDays[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
}

std::string silenceBody(const amAlert& a, const model::ModuleID& id, int64_t from, int64_t to) {
  json matchers = json::array();
  for (const auto& [k, v] : a.labels) {
    // Each label becomes an exact match, so the silence also covers any other alert that carries
    // all these labels with the same values.
    matchers.push_back({{"name", k}, {"value", v}, {"isRegex", false}, {"isEqual", true}});
  }
  json body = json::object();
  body["matchers"] = matchers;
  body["startsAt"] = base::FormatRFC3339Nano(from);
  body["endsAt"] = base::FormatRFC3339Nano(to);
  // Creator and comment are the mark by which Do later knows a silence as its own; changing either
  // here without changing the check there would leave such silences impossible to expire.
  body["createdBy"] = id.str();
  body["comment"] = "Vantrel";
  return body.dump();
}

}  // namespace vantrel::prometheus

// The module's side: reading on the refresh thread, actions on the caller's.
namespace vantrel::prometheus {

namespace {

std::string amError(const base::Error& err) {
  if (const authError* a = base::As<authError>(err)) {
    return base::Sprintf("the Alertmanager refused the credentials (HTTP %d)", a->code);
  }
  return base::Errorf("alertmanager: %w", err).Text();
}

// The ID goes into a URL path as it is, and any of these characters would change which path is
// asked for.
bool plainID(const std::string& id) { return !id.empty() && id.find_first_of("/?#%") == std::string::npos; }

}  // namespace

// Takes the client under the lock, fetches without it, then locks again to store the result.
// Without a client it gives no events and leaves the held alerts alone.
std::vector<model::Event> Module::readAlerts(const base::Context& ctx, const world& w, model::TimePoint now) {
  std::shared_ptr<const client> am;
  {
    std::lock_guard g(mu_);
    am = am_;
  }
  if (!am) return {};
  std::vector<amAlert> list;
  client::decoder decode = [&](const http::Response& r) -> base::Error {
    if (base::Error e = bareFailure(r)) return e;
    if (base::Error e = readAlertList(r.Body, list)) return base::Errorf("unreadable answer: %w", e);
    return {};
  };
  base::Error err = am->callWith(ctx, decode, "GET", "/api/v2/alerts", {}, nullptr, "");
  std::lock_guard g(mu_);
  if (err) {
    amNote_ = "alertmanager: " + err.Text();
    // A failed read must not look like an empty list, which would report every held alert as
    // resolved. The old alerts stay, with fresh targets and no events.
    alerts_ = rematched(w, alerts_);
    return {};
  }
  alertMap fresh = matched(w, std::move(list));
  // Must come before the held alerts are replaced, as it needs both sets.
  std::vector<model::Event> events = alertEvents(name_, alerts_, fresh, now);
  alerts_ = std::move(fresh);
  amNote_.clear();
  return events;
}

std::vector<module::Action> Module::Actions() { return alertActions(); }

base::Result<module::ActionResult> Module::Do(const base::Context& ctx, const module::ActionRequest& req) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  const module::Action* act = nullptr;
  // Has to stay alive as long as act, which points into it.
  std::vector<module::Action> acts = alertActions();
  for (const module::Action& a : acts) {
    if (a.ID == req.Action) act = &a;
  }
  if (act == nullptr) return base::Fail(base::Errorf("no action %q", req.Action));
  auto params = act->Check(req.Params);
  if (!params) return base::Fail(params.error());
  auto parts = model::ParseEntityRef(req.Entity.str());
  if (!parts || parts->Kind() != "alert") return base::Fail(base::Errorf("the action does not apply to %s", req.Entity.str()));
  std::shared_ptr<const client> am;
  model::ModuleID id;
  std::optional<amAlert> alert;
  {
    std::lock_guard g(mu_);
    am = am_;
    id = name_;
    // Copied under the lock, because a refresh may replace the held alerts while the requests
    // below are running.
    if (auto it = alerts_.find(std::string(parts->Native())); it != alerts_.end()) alert = it->second.a;
  }
  if (!am) return base::Fail(base::New("no alertmanager is configured for this instance"));
  if (!alert) return base::Fail(base::New("the alert is no longer firing"));
  std::string name = alertName(*alert);
  if (req.Action == "silence") {
    // Judged by the last read, so a silence made since then is not noticed until the next one.
    if (!alert->silencedBy.empty()) return base::Fail(base::Errorf("%s is already silenced", name));
    module::ActionRequest checked = req;
    // The parameters returned by the check are used from here on, not the raw ones of the request.
    checked.Params = *params;
    base::Duration d = checked.Duration("for");
    int64_t from = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
    // Both times are nanoseconds since the epoch; a span of 1h adds 3,600,000,000,000.
    int64_t to = from + d.Nanoseconds();
    std::string body = silenceBody(*alert, id, from, to);
    if (base::Error err = am->call(ctx, nullptr, "POST", "/api/v2/silences", {}, &body, "application/json")) {
      return base::Fail(base::New(amError(err)));
    }
    return module::ActionResult{base::Sprintf("silenced %s for %s, until %s", name, shortSpan(d), weekdayTime(to))};
  }
  if (alert->silencedBy.empty()) return base::Fail(base::Errorf("%s is not silenced", name));
  int expired = 0;
  for (const std::string& sid : alert->silencedBy) {
    if (!plainID(sid)) continue;
    json s;
    // An error ends the action at once; silences expired earlier in the loop stay expired.
    if (base::Error err = am->get(ctx, "/api/v2/silence/" + sid, {}, &s)) return base::Fail(base::New(amError(err)));
    // Gives an empty text when the object, the key or the type is not as expected, so an odd
    // answer fails the comparison below and its silence is left alone.
    auto text = [&](const json& o, const char* k) {
      auto it = o.is_object() ? o.find(k) : o.end();
      return o.is_object() && it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string comment = text(s, "comment");
    std::string state = s.is_object() && s.contains("status") ? text(s["status"], "state") : "";
    // All three must hold: created under this module's name, one of the two accepted comments, and
    // still active. silenceBody writes the first of these comments.
    if (text(s, "createdBy") != id.str() || (comment != "Vantrel" && comment != "Lornwick") || state != "active") {
      continue;
    }
    if (base::Error err = am->call(ctx, nullptr, "DELETE", "/api/v2/silence/" + sid, {}, nullptr, "")) {
      return base::Fail(base::New(amError(err)));
    }
    expired++;
  }
  // The alert is silenced, but by none this module may expire, so the caller gets an error instead
  // of a false success.
  if (expired == 0) {
    return base::Fail(base::Errorf("%s has no silence Vantrel made; silences made elsewhere are left alone", name));
  }
  // At least one silence was expired; another made elsewhere may still mute the alert.
  return module::ActionResult{"unsilenced " + name};
}

}  // namespace vantrel::prometheus
