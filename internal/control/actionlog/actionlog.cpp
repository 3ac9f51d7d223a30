/*
 * Keeps a log of actions as one JSON object per line, and reads it back for display. Declined and
 * Done both build an entry, report it as an event and append it to the file, which is cut to its
 * newest lines once it has grown about a tenth past the limit. Reading goes from the end of the
 * file backwards, so entries come out newest first, and lines that don't decode are passed over.
 * One mutex guards the file and the line count, which is taken from the file at the first append
 * and kept in memory from then on.
 */
#include "internal/control/actionlog/actionlog.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "base/atomicfile.h"
#include "base/format.h"
#include "base/jsontext.h"
#include "base/path.h"
#include "base/readfile.h"
#include "base/timefmt.h"
#include "internal/kernel/log.h"
#include "internal/kernel/paths.h"
#include "internal/module/host.h"
#include "internal/nl/log.h"

namespace vantrel::actionlog {

namespace {

int64_t unixNanos(model::TimePoint t) { return t.time_since_epoch().count(); }

// Any proposer other than the two named here, "owner" included, reads as "you".
std::string_view who(std::string_view by) {
  if (by == "model") return "the model";
  if (by == "control") return "control";
  return "you";
}

}  // namespace

// Gives the action followed by its parameters, such as "scale for=1h replicas=3"; with no
// parameters it is the action alone.
std::string describe(std::string_view action, const module::Params& params) {
  std::string out(action);
  // Params is ordered by name.
  for (const auto& [k, v] : params) {
    out += ' ';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string Entry::what() const { return describe(Action, Params); }

model::Event Entry::event() const {
  model::Event ev;
  ev.Kind = "action";
  ev.Entity = model::EntityRef(Entity);
  ev.At = At;
  ev.Severity = Outcome == "failed" ? model::Severity::Warn : model::Severity::Info;
  ev.Message = what() + " " + Outcome;
  if (!Message.empty()) ev.Message += ": " + Message;
  ev.Fields["action"] = model::String(Action);
  ev.Fields["instance"] = model::String(Instance);
  ev.Fields["proposer"] = model::String(Proposer);
  ev.Fields["outcome"] = model::String(Outcome);
  return ev;
}

// Gives one line without its newline, which append adds. Empty params and an empty message are
// left out, and decode then leaves those fields empty.
std::string Entry::encode() const {
  std::string out = "{\"at\":";
  base::AppendJSONString(out, base::FormatRFC3339Nano(unixNanos(At)));
  out += ",\"action\":";
  base::AppendJSONString(out, Action);
  out += ",\"entity\":";
  base::AppendJSONString(out, Entity);
  out += ",\"instance\":";
  base::AppendJSONString(out, Instance);
  if (!Params.empty()) {
    out += ",\"params\":{";
    bool first = true;
    for (const auto& [k, v] : Params) {
      if (!first) out += ',';
      first = false;
      base::AppendJSONString(out, k);
      out += ':';
      base::AppendJSONString(out, v);
    }
    out += '}';
  }
  out += ",\"proposer\":";
  base::AppendJSONString(out, Proposer);
  out += ",\"outcome\":";
  base::AppendJSONString(out, Outcome);
  if (!Message.empty()) {
    out += ",\"message\":";
    base::AppendJSONString(out, Message);
  }
  out += '}';
  return out;
}

// Gives nothing for a line that isn't a JSON object or has a known field of the wrong type.
// Unknown keys are ignored, and null counts as empty. Keys match in any ASCII case and are taken
// in file order, so of "At" and "at" the later one wins.
std::optional<Entry> decode(std::string_view line) {
  using json = nlohmann::ordered_json;
  // With false as the last argument the parser throws nothing on bad text and gives a discarded
  // value, which the next line tests.
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Entry e;
  auto text = [](const json& v, std::string& out) {
    if (v.is_null()) {
      out.clear();
      return true;
    }
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  for (const auto& [key, v] : j.items()) {
    std::string k = base::LowerASCII(key);
    bool ok = true;
    if (k == "at") {
      std::string at;
      ok = text(v, at);
      if (ok && !at.empty()) {
        auto t = base::ParseRFC3339(at);
        ok = t.has_value();
        if (ok) e.At = model::TimePoint(std::chrono::nanoseconds(*t));
      }
    } else if (k == "action") {
      ok = text(v, e.Action);
    } else if (k == "entity") {
      ok = text(v, e.Entity);
    } else if (k == "instance") {
      ok = text(v, e.Instance);
    } else if (k == "proposer") {
      ok = text(v, e.Proposer);
    } else if (k == "outcome") {
      ok = text(v, e.Outcome);
    } else if (k == "message") {
      ok = text(v, e.Message);
    } else if (k == "params") {
      e.Params.clear();
      if (v.is_object()) {
        for (const auto& [pk, pv] : v.items()) {
          if (!pv.is_string()) return std::nullopt;
          e.Params[pk] = pv.get<std::string>();
        }
      } else {
        ok = v.is_null();
      }
    }
    if (!ok) return std::nullopt;
  }
  return e;
}

// A missing file is not an error: it reads as empty content, and missing, when given, tells it
// apart from a file that is really empty.
base::Result<std::string> readLog(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  auto got = base::ReadRegularFile(path, kMaxBytes, base::Folder::ReadError);
  if (!got) {
    if (base::IsNotExist(got.error())) {
      if (missing) *missing = true;
      return std::string();
    }
    return base::Fail(got.error());
  }
  return got;
}

// One newline at the end closes the last line and isn't counted: "a\nb\n" gives 2, and so does
// "a\nb". Empty content gives 1.
int64_t lineCount(std::string_view content) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  return static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
}

base::Error Log::Declined(const module::ActionRequest& req, std::string_view by) {
  return add(req, by, "declined", "");
}

// err alone decides the outcome; when it is set, its text becomes the message and res is not used.
base::Error Log::Done(const module::ActionRequest& req, std::string_view by, const module::ActionResult& res,
                      const base::Error& err) {
  if (err) return add(req, by, "failed", err.Text());
  return add(req, by, "ok", res.Message);
}

base::Error Log::add(const module::ActionRequest& req, std::string_view by, std::string_view outcome,
                     std::string_view message) {
  Entry e;
  e.At = Now ? Now() : model::TimePoint(std::chrono::system_clock::now());
  e.Action = req.Action;
  e.Entity = req.Entity.str();
  e.Instance = req.Instance.str();
  e.Params = req.Params;
  e.Proposer = std::string(by);
  e.Outcome = std::string(outcome);
  if (!message.empty()) e.Message = modhost::Scrub(message);
  // The event goes out before the write and outside the lock, so it is reported even when the
  // append below fails.
  if (Report) Report(e.event());
  return append(e);
}

// The lock spans the write, the count and the trim, so appends through the same Log can't slip in
// between and be lost when the file is rewritten.
base::Error Log::append(const Entry& e) {
  std::string line = e.encode();
  line += '\n';
  std::lock_guard lock(mu_);
  if (base::Error err = base::MakePrivateDirs(base::DirPath(Path))) return err;
  if (base::Error err = nl::AppendLine(Path, line)) return err;
  if (!counted_) {
    auto content = readLog(Path);
    if (!content) return content.error();
    // The file already holds the line just written, so this first count includes it and is not
    // raised by one.
    lines_ = lineCount(*content);
    counted_ = true;
  } else {
    lines_++;
  }
  int64_t keep = Keep > 0 ? Keep : kKeep;
  // The slack spares a rewrite on each append. With keep at 100 the trim comes at 111 lines and
  // goes back to 100, so the next is 11 appends away; below 10 there is no slack.
  if (lines_ > keep + keep / 10) return trim(keep);
  return {};
}

// Expects the caller to hold mu_. Rewrites the file with its last keep lines.
base::Error Log::trim(int64_t keep) {
  auto content = readLog(Path);
  if (!content) return content.error();
  std::string_view all = *content;
  if (!all.empty() && all.back() == '\n') all.remove_suffix(1);
  // The start of the last keep lines (all of them when there are fewer).
  size_t start = 0, pos = all.size();
  int64_t kept = 0;
  while (true) {
    // At pos 0 the search must be skipped, as pos - 1 would wrap round and search the whole text.
    // For "a\nb\nc" with keep 2, newlines are found at 3 and then 1, so start becomes 2 and "b\nc"
    // stays.
    size_t nl = pos == 0 ? std::string_view::npos : all.rfind('\n', pos - 1);
    kept++;
    if (nl == std::string_view::npos) break;
    if (kept == keep) {
      start = nl + 1;
      break;
    }
    pos = nl;
  }
  std::string out(all.substr(start));
  out += '\n';
  // The file is replaced in one step, so a failure leaves the old log whole, and lines_ changes
  // only after success.
  if (base::Error err = base::WriteFileAtomic(Path, out, 0600, ".actions-")) return err;
  lines_ = kept;
  return {};
}

// The number means something only when the flag is true, which takes a first append that could
// read the file back.
std::pair<int64_t, bool> Log::count() {
  std::lock_guard lock(mu_);
  return {lines_, counted_};
}

// Gives up to n entries, newest first. The lock is held only while reading; decoding works on the
// copy. A line that doesn't decode doesn't count towards n, so older ones fill its place.
base::Result<std::vector<Entry>> Log::Last(size_t n) {
  std::string content;
  {
    std::lock_guard lock(mu_);
    auto got = readLog(Path);
    if (!got) return base::Fail(got.error());
    content = std::move(*got);
  }
  std::vector<Entry> out;
  std::string_view all = content;
  if (!all.empty() && all.back() == '\n') all.remove_suffix(1);
  size_t end = all.size();
  while (out.size() < n) {
    size_t nl = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (auto e = decode(all.substr(begin, end - begin))) out.push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return out;
}

std::string actionsText(const std::vector<Entry>& entries, timeaxis::Location zone) {
  if (entries.empty()) return "No action has been proposed yet.";
  std::string out, line;
  for (const Entry& e : entries) {
    line.clear();
    timeaxis::AppendDateTime(line, e.At, zone);
    line += " · ";
    line += e.what();
    line += " on ";
    line += e.Entity;
    line += " by ";
    line += who(e.Proposer);
    line += ": ";
    line += e.Outcome;
    if (!e.Message.empty()) {
      line += ": ";
      line += e.Message;
    }
    if (!out.empty()) out += '\n';
    out += "- ";
    // Each entry is clipped by itself, so a long message can't push out the entries after it.
    out += nl::logClipped(line);
  }
  return out;
}

// Gives null when the host's paths can't be found, after a warning. Without a log, actionTools
// offers the model no tools.
std::shared_ptr<Log> actionLogAt(kernel::Logger& log, std::function<void(model::Event)> report) {
  auto paths = kernel::hostPaths();
  if (!paths) {
    log.Warn("actions are not logged", {{"err", paths.error()}});
    return nullptr;
  }
  auto l = std::make_shared<Log>();
  l->Path = paths->ActionLog;
  l->Report = std::move(report);
  return l;
}

}  // namespace vantrel::actionlog
