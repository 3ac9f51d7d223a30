/*
 * Turns the JSON output of journalctl into events and picks it up again when it stops.
 * followJournal calls readJournal in a loop; that one cuts the stream into lines with eachLine,
 * parses and queues the entries, and returns the cursor of the last one queued so that the next
 * run resumes after it. logged takes entries in batches, tells units_ about start and stop jobs,
 * and makes events of those within the configured priority. stateEventsLocked makes events from
 * unit state changes. The methods ending in Locked expect mu_ to be held.
 */
#include "modules/localhost/journal.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/jsonbound.h"
#include "base/strconv.h"
#include "base/timemath.h"
#include "base/utf8.h"
#include "modules/localhost/module.h"

namespace vantrel::localhost {

// Indexed by priority; parseJournalEntry keeps the index within 0 to 7.
const std::string_view kPriorityNames[8] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};

namespace {

constexpr size_t kLineBuffer = 1 << 20;
constexpr size_t kMessageMax = 2048;

using json = nlohmann::json;

// Each invalid byte becomes one U+FFFD, so the bytes 61 FF 62 come out as five bytes. A genuine
// U+FFFD in the text decodes with size 3 and is copied like other characters.
std::string validBytes(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s, i);
    if (r.r == base::kRuneError && r.size == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// A member's text: a string, an array of bytes, or an array of those
// (the first counts).
std::string journalField(const json* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (!v->is_array() || v->empty()) return {};
  // [104,105] is bytes and gives "hi"; ["a","b"] is not and gives "a" through the call below;
  // [300] ends up empty, as a lone number is neither text nor array.
  bool bytes = std::all_of(v->begin(), v->end(), [](const json& b) {
    return b.is_number_unsigned() && b.get<uint64_t>() <= 255;
  });
  if (bytes) {
    std::string raw;
    raw.reserve(v->size());
    for (const json& b : *v) raw.push_back(char(b.get<uint64_t>()));
    return validBytes(raw);
  }
  return journalField(&(*v)[0]);
}

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string message(std::string m) {
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t' || m.back() == '\r' || m.back() == '\n')) m.pop_back();
  // The limit counts bytes and is tested after trimming. The ellipsis comes on top, so a cut
  // message can take 2,051 bytes.
  if (m.size() <= kMessageMax) return m;
  size_t cut = kMessageMax;
  // Back to the start of a character the cut went through, if any.
  size_t lead = cut;
  while (lead > 0 && cut - lead < 3 && (static_cast<unsigned char>(m[lead]) & 0xC0) == 0x80) lead--;
  // A three-byte character at 2047 to 2049 has a continuation byte at 2048; lead steps back to
  // 2047, the character decodes whole, and the cut moves there. At a character boundary lead
  // equals cut and nothing moves.
  if (lead < cut && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) {
    base::Rune r = base::DecodeRune(m, lead);
    if (r.r != base::kRuneError || r.size > 1) cut = lead;
  }
  m.resize(cut);
  m += "…";
  return m;
}

}  // namespace

model::Severity severityOf(int priority) {
  using S = model::Severity;
  if (priority <= 2) return S::Critical;
  if (priority == 3) return S::Error;
  if (priority == 4) return S::Warn;
  if (priority <= 6) return S::Info;
  return S::Debug;
}

std::vector<std::string> journalArgs(int priority, int64_t backlog, std::string_view cursor) {
  std::vector<std::string> a{"--output=json", "--follow", "--all", "--no-pager", "--quiet"};
  if (!cursor.empty()) {
    // Resuming replaces the backlog, which could repeat entries already queued.
    a.push_back("--after-cursor=" + std::string(cursor));
  } else {
    a.push_back("--lines=" + base::Itoa(backlog));
  }
  if (priority >= 6) {
    a.push_back("--priority=" + base::Itoa(priority));
    return a;
  }
  // For 3 this gives PRIORITY=0 to PRIORITY=3, then the group after the plus sign. journalctl
  // takes either group, and within a group any value of the same field but all the different
  // fields. So start and stop job messages of PID 1 arrive at whatever priority, which logged
  // relies on.
  for (int p = 0; p <= priority; p++) a.push_back("PRIORITY=" + base::Itoa(p));
  for (const char* s : {"+", "_PID=1", "JOB_TYPE=start", "JOB_TYPE=stop"}) a.emplace_back(s);
  return a;
}

base::Result<journalEntry> parseJournalEntry(std::string_view line) {
  json obj;
  if (base::ParseJSON(line, obj)) return base::Fail(base::New("journal entry is not JSON"));
  if (!obj.is_object()) return base::Fail(base::New("journal entry is not a JSON object"));
  auto text = [&](const char* key) -> std::string {
    const json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  journalEntry e;
  e.cursor = text("__CURSOR");
  auto usec = base::ParseInt(text("__REALTIME_TIMESTAMP"));
  if (!usec || e.cursor.empty()) return base::Fail(base::New("journal entry has no cursor or time"));
  // From microseconds to nanoseconds: 1,700,000,000,000,000 becomes 1.7e18, which fits in 64 bits.
  // A time that would overflow is refused.
  auto ns = base::MulChecked(*usec, 1000);
  if (!ns) return base::Fail(base::New("journal entry's time is out of range"));
  e.at = timePoint(std::chrono::duration_cast<timePoint::duration>(std::chrono::nanoseconds(*ns)));
  e.unit = journalField(member(obj, "_SYSTEMD_UNIT"));
  e.ident = journalField(member(obj, "SYSLOG_IDENTIFIER"));
  auto pid = base::ParseInt(journalField(member(obj, "_PID")));
  e.pid = pid ? *pid : 0;
  // A logging process can set UNIT and JOB_TYPE itself, while _PID is filled in by journald, so
  // the two count only in entries written by PID 1.
  if (e.pid == 1) {
    e.object = journalField(member(obj, "UNIT"));
    e.jobType = journalField(member(obj, "JOB_TYPE"));
  }
  e.message = message(journalField(member(obj, "MESSAGE")));
  auto prio = base::ParseInt(text("PRIORITY"));
  // An absent or out-of-range priority counts as info, so the entry is kept.
  e.priority = prio && *prio >= 0 && *prio <= 7 ? int(*prio) : 6;
  return e;
}

// Calls fn with each line, line feed included, and stops without an error once fn returns false.
// The view points into buf, which later reads overwrite, so fn must copy what it keeps.
base::Error eachLine(journalStream& s, std::vector<char>& buf, const std::function<bool(std::string_view)>& fn) {
  buf.resize(kLineBuffer);
  size_t have = 0;      // bytes held at the front of buf
  bool skipping = false;  // inside a line longer than the buffer
  while (true) {
    auto n = s.read(buf.data() + have, buf.size() - have);
    if (!n) return n.error();
    if (*n == 0) break;
    size_t end = have + *n;
    size_t start = 0;
    for (size_t i = have; i < end; i++) {
      if (buf[i] != '\n') continue;
      // The first line feed after an overflow ends the dropped line, so its tail is not passed on
      // as a line of its own.
      if (!skipping && !fn(std::string_view(buf.data() + start, i + 1 - start))) return {};
      skipping = false;
      start = i + 1;
    }
    // Going back to the front also leaves room for the next read, since a request for zero bytes
    // could look like the end of the stream.
    if (start == 0 && end == buf.size()) {
      skipping = true;  // no line feed in a full buffer: drop it
      have = 0;
      continue;
    }
    std::copy(buf.begin() + long(start), buf.begin() + long(end), buf.begin());
    have = end - start;
  }
  // A last line without a line feed still counts, unless it is the tail of a dropped one.
  if (have > 0 && !skipping) fn(std::string_view(buf.data(), have));
  return {};
}

void capped::write(const char* p, size_t n) {
  std::lock_guard g(mu_);
  // Keeps the beginning and drops the rest: with a limit of 10 and 8 bytes held, a write of 5 adds
  // 2.
  if (buf_.size() < max_) buf_.append(p, std::min(n, max_ - buf_.size()));
}

std::string capped::firstLine() const {
  std::lock_guard g(mu_);
  std::string_view s = buf_;
  // Cut before trimming, so text that starts with a line feed gives an empty result.
  s = s.substr(0, s.find('\n'));
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The module's side.

void Module::followJournal(const base::Context& ctx, system& sys, base::Queue<journalEntry>& q) {
  // Empty in the first round, which makes journalArgs ask for the backlog; kept across rounds
  // after that.
  std::string cursor;
  base::Duration pause;
  {
    std::lock_guard g(mu_);
    pause = parts_.journalRetry;
  }
  while (!ctx.Done()) {
    cursor = readJournal(ctx, sys, cursor, q);
    if (parts_.clock->Sleep(ctx, std::chrono::nanoseconds(pause.Nanoseconds()))) return;
  }
}

std::string Module::readJournal(const base::Context& ctx, system& sys, std::string cursor,
                                base::Queue<journalEntry>& q) {
  int priority;
  int64_t backlog;
  {
    // Read again at each start, so changed options reach the next stream and not the running one.
    // The lock is released before the long read because logged needs it.
    std::lock_guard g(mu_);
    priority = opts_.priority;
    backlog = opts_.journal_backlog;
  }
  auto stream = sys.journal(ctx, journalArgs(priority, backlog, cursor));
  if (!stream) {
    setJournalNote("journal: " + stream.error().Text());
    return cursor;
  }
  setJournalNote("");
  std::vector<char> buf;
  base::Error readErr = eachLine(**stream, buf, [&](std::string_view line) {
    auto e = parseJournalEntry(line);
    if (!e) return true;
    std::string c = e->cursor;
    // The cursor moves on once the queue has taken the entry, so one that could not be sent is not
    // counted as read. It was copied first because the entry is moved away here.
    if (q.Send(ctx, std::move(*e))) return false;
    cursor = std::move(c);
    return true;
  });
  // After the context has ended a read error is put down to the shutdown; the stream is still
  // closed, but no note is set.
  if (ctx.Done()) readErr = {};
  base::Error err = base::JoinErrors(readErr, (*stream)->close());
  if (!ctx.Done()) setJournalNote("journal stopped: " + (err ? err.Text() : std::string("it exited")));
  return cursor;
}

model::EntityRef Module::eventEntityLocked(const journalEntry& e) const {
  const buildInput in = buildInputLocked();
  builder b(in);
  // The unit a message is about comes before the unit that wrote it, so a line from PID 1 about a
  // service lands on that service. Names that are not in the world fall through to the process and
  // then the host.
  for (const std::string* u : {&e.object, &e.unit}) {
    if (u->empty()) continue;
    model::EntityRef r = b.unitRef(*u);
    if (!r.empty() && world_.ents.contains(r)) return r;
  }
  if (e.pid > 0) {
    model::EntityRef r = b.ref("process", base::Itoa(e.pid));
    if (!r.empty() && world_.ents.contains(r)) return r;
  }
  return world_.host;
}

model::ChangeSet Module::logged(const std::vector<journalEntry>& batch) {
  std::lock_guard g(mu_);
  model::ChangeSet cs;
  for (const journalEntry& e : batch) {
    // Comes before the priority check: with a limit of 3, a start message of priority 6 still
    // reaches startSeen but makes no event.
    if (!e.object.empty() && units_) {
      if (e.jobType == "stop") units_->stopSeen(e.object, e.at);
      if (e.jobType == "start") units_->startSeen(e.object);
    }
    if (e.priority > opts_.priority) continue;
    model::Event ev;
    ev.ID = e.cursor;
    ev.Entity = eventEntityLocked(e);
    ev.At = std::chrono::time_point_cast<std::chrono::nanoseconds>(e.at);
    ev.Severity = severityOf(e.priority);
    ev.Kind = "log";
    ev.Message = e.message;
    ev.Source = name_;
    if (!e.ident.empty()) ev.Fields.insert_or_assign("identifier", model::String(e.ident));
    if (!e.unit.empty()) ev.Fields.insert_or_assign("unit", model::String(e.unit));
    ev.Fields.insert_or_assign("priority", model::String(kPriorityNames[e.priority]));
    if (e.pid > 0) ev.Fields.insert_or_assign("pid", model::Number(double(e.pid)));
    cs.Events.push_back(std::move(ev));
  }
  events_.Add(cs.Events);
  return cs;
}

std::vector<model::Event> Module::stateEventsLocked(const std::vector<unitChange>& changes) const {
  const buildInput in = buildInputLocked();
  builder b(in);
  std::vector<model::Event> out;
  out.reserve(changes.size());
  for (const unitChange& c : changes) {
    model::Event ev;
    if (c.to == "active") {
      ev.Message = c.from == "reloading" || c.from == "refreshing" ? "reloaded" : "started";
    } else if (c.to == "activating") {
      ev.Message = "starting";
    } else if (c.to == "deactivating") {
      ev.Message = "stopping";
    } else if (c.to == "inactive") {
      // The first reason that holds gives the text, so a requested stop is named as such even for
      // a oneshot unit.
      ev.Message = c.u.requested ? "stopped by request"
                   : c.u.wanted  ? "exited unexpectedly"
                   : c.u.oneshot() ? "finished"
                                   : "stopped";
    } else {
      ev.Message = c.to;
    }
    bool bad = c.to == "failed" || (c.to == "inactive" && c.u.wanted);
    ev.Severity = bad ? model::Severity::Error : model::Severity::Info;
    auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(c.at);
    // The name and the time in nanoseconds make the ID, so building the event again for the same
    // change gives the same one, for example state;a.service;1700000000000000000.
    ev.ID = "state;" + c.name + ";" + base::Itoa(at.time_since_epoch().count());
    ev.Entity = b.unitRef(c.name);
    ev.At = at;
    ev.Kind = "state";
    ev.Source = name_;
    ev.Fields.insert_or_assign("unit", model::String(c.name));
    ev.Fields.insert_or_assign("from", model::String(c.from));
    ev.Fields.insert_or_assign("to", model::String(c.to));
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace vantrel::localhost
