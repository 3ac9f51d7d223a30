// The program's log lines and reported events as world events, and the
// history that answers event queries.
#include <cctype>

#include "base/strconv.h"
#include "base/timefmt.h"
#include "modules/self/module.h"
#include "sdk/module/scrub.h"

namespace vantrel::self {

namespace {

// DEBUG, INFO, WARN or ERROR in any case, then an optional signed offset.
bool levelNumber(std::string_view text, int64_t& out) {
  // The steps of 4 leave room for offsets: WARN+2 is 6 and ERROR+4 is 12. No word begins another,
  // so the first match settles the result.
  static constexpr std::pair<std::string_view, int64_t> kWords[] = {
      {"debug", -4}, {"info", 0}, {"warn", 4}, {"error", 8}};
  for (const auto& [word, n] : kWords) {
    if (text.size() < word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; i++) {
      same = std::tolower(static_cast<unsigned char>(text[i])) == word[i];
    }
    if (!same) continue;
    std::string_view rest = text.substr(word.size());
    if (rest.empty()) {
      out = n;
      return true;
    }
    // Refuses words that merely begin with a level, such as INFORMATION.
    if (rest[0] != '+' && rest[0] != '-') return false;
    // The plus is cut off and a minus stays for ParseInt, so DEBUG-2 gives -4 - 2 = -6.
    auto off = base::ParseInt(rest.substr(rest[0] == '+' ? 1 : 0), 10, 32);
    // The digit check refuses a second sign, as in INFO+-3.
    if (!off || rest.size() < 2 || !std::isdigit(static_cast<unsigned char>(rest[1]))) return false;
    out = n + *off;
    return true;
  }
  return false;
}

// Each severity reaches up to the next border: INFO-1 is -1 and so Debug, WARN+4 is 8 and so
// Error.
model::Severity severityOf(int64_t n) {
  if (n < 0) return model::Severity::Debug;
  if (n < 4) return model::Severity::Info;
  if (n < 8) return model::Severity::Warn;
  if (n < 12) return model::Severity::Error;
  return model::Severity::Critical;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the double-quoted string at the start of s; 0 when it is
// not closed on its line.
size_t quotedPrefix(std::string_view s) {
  for (size_t i = 1; i < s.size(); i++) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so an escaped quote doesn't end the string.
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    } else if (s[i] == '\n') {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Unquotes a leading quoted message and joins the rest of the line to it. Text with no closing
// quote or a bad escape comes back unchanged, so nothing is lost.
std::string message(std::string_view text) {
  if (!text.starts_with('"')) return std::string(text);
  size_t n = quotedPrefix(text);
  if (n == 0) return std::string(text);
  auto unquoted = base::Unquote(text.substr(0, n));
  if (!unquoted) return std::string(text);
  std::string out = *unquoted;
  out += text.substr(n);
  return std::string(trimSpace(out));
}

// Cuts time, level and message off from left to right, and falls back to the whole line unless
// both time and level parse. The level= and msg= prefixes are optional.
logLine parseLogLine(std::string_view line) {
  logLine whole{model::TimePoint{}, model::Severity::Info, std::string(line)};
  if (!line.starts_with("time=")) return whole;
  std::string_view rest = line.substr(5);
  size_t sp = rest.find(' ');
  std::string_view when = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  if (rest.starts_with("level=")) rest.remove_prefix(6);
  sp = rest.find(' ');
  std::string_view level = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  auto at = base::ParseRFC3339(when);
  int64_t n = 0;
  if (!at || !levelNumber(level, n)) return whole;
  if (rest.starts_with("msg=")) rest.remove_prefix(4);
  return logLine{model::TimePoint(std::chrono::nanoseconds(*at)), severityOf(n), message(rest)};
}

// Runs under mu_, which tick holds, since it moves logNext_. An ID is the line's position in the
// source's own count, so reading a line again gives the same ID.
std::pair<std::vector<model::Event>, uint64_t> Module::logEvents(const LogSource& source, model::TimePoint now) {
  LogTail tail = source.Since(logNext_);
  uint64_t old = logNext_;
  logNext_ = tail.Next;
  // With Next 7500 and 2000 lines, the first is number 5500; from a cursor at 5000 that makes 500
  // missed. The comparison keeps the unsigned subtraction from wrapping.
  uint64_t first = tail.Next >= tail.Lines.size() ? tail.Next - tail.Lines.size() : 0;
  model::EntityRef proc = processRef();
  std::vector<model::Event> out;
  out.reserve(tail.Lines.size());
  for (size_t j = 0; j < tail.Lines.size(); j++) {
    logLine l = parseLogLine(tail.Lines[j]);
    model::Event e;
    e.ID = "log-" + base::Itoa(int64_t(first + j));
    e.Entity = proc;
    e.At = l.at == model::TimePoint{} ? now : l.at;
    e.Severity = l.severity;
    e.Kind = "log";
    // Log lines may carry what a module or a peer wrote: scrubbed like
    // module errors before anyone sees them.
    e.Message = module::Scrub(l.message);
    e.Source = name_;
    out.push_back(std::move(e));
  }
  // A source whose count went back (a new ring) lost nothing we can count.
  return {std::move(out), first > old ? first - old : 0};
}

std::pair<std::vector<model::Event>, uint64_t> Module::newEvents(model::TimePoint now) {
  std::vector<model::Event> out;
  uint64_t missed = 0;
  if (std::shared_ptr<const LogSource> src = probe_->log()) std::tie(out, missed) = logEvents(*src, now);
  for (model::Event& e : probe_->takeReported()) {
    // Replaces the reporter's ID and source. Configure leaves reportNext_ alone, so numbers don't
    // repeat after it.
    e.ID = "report-" + base::Itoa(int64_t(++reportNext_));
    e.Source = name_;
    if (e.At == model::TimePoint{}) e.At = now;
    out.push_back(std::move(e));
  }
  // Must come before out is moved into the result, or the history would get an empty list.
  events_.Add(out);
  return {std::move(out), missed};
}

base::Result<std::vector<model::Event>> Module::QueryEvents(const base::Context& ctx, const module::EventQuery& q) {
  // A cancelled query returns before waiting for mu_, which a tick may hold.
  if (base::Error err = ctx.Err()) return base::Fail(err);
  std::lock_guard g(mu_);
  return events_.Query(q);
}

}  // namespace vantrel::self
