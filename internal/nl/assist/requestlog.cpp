// The request log's view (nl.log), the question line of a waiting step and
// the keys that answer it.
#include "base/format.h"
#include "internal/input/input.h"
#include "internal/nl/assist/assist.h"

namespace vantrel::assist {

namespace {

// Puts a comma wherever the number of digits still to come is a multiple of three: 1234567 has
// seven digits, so commas fall before indexes 1 and 4, giving 1,234,567. The sign is written first
// and isn't counted as a digit.
void appendCount(std::string& out, int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  if (n < 0) out += '-';
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

}  // namespace

std::string logHeader(timeaxis::Location loc, const nl::LogEntry& e) {
  std::string out;
  timeaxis::AppendDateTime(out, std::chrono::time_point_cast<timeaxis::Time::duration>(e.At), loc);
  out += " \xc2\xb7 " + e.Provider + " " + e.Model + " \xc2\xb7 ";
  appendCount(out, e.Usage.Input);
  out += " in, ";
  appendCount(out, e.Usage.Output);
  out += " out";
  if (e.Usage.CacheRead > 0) {
    out += ", ";
    appendCount(out, e.Usage.CacheRead);
    out += " cached";
  }
  if (e.Usage.CacheWrite > 0) {
    out += ", ";
    appendCount(out, e.Usage.CacheWrite);
    out += " to cache";
  }
  if (!e.Err.empty()) out += " \xc2\xb7 failed: " + e.Err;
  return out;
}

std::string logMessage(const nl::Message& m) {
  switch (m.Role) {
    case nl::Role::User:
      return "you: " + nl::logClipped(m.Text);
    case nl::Role::Assistant: {
      std::string out = "model: " + nl::logClipped(m.Text);
      for (const nl::ToolCall& c : m.Calls) out += "; called " + c.Name + " " + nl::logClipped(c.Args);
      return out;
    }
    case nl::Role::Tool: {
      std::string out = "tool results: ";
      for (size_t i = 0; i < m.Results.size(); i++) {
        if (i > 0) out += "; ";
        if (m.Results[i].IsError) out += "error: ";
        out += nl::logClipped(m.Results[i].Text);
      }
      return out;
    }
  }
  return {};
}

std::string logText(const std::vector<nl::LogEntry>& entries, timeaxis::Location loc) {
  if (entries.empty()) return "Nothing has been sent yet.";
  std::string out;
  for (size_t i = 0; i < entries.size(); i++) {
    const nl::LogEntry& e = entries[i];
    if (i > 0) out += "\n\n";
    out += logHeader(loc, e);
    out += "\n- system: ";
    appendCount(out, static_cast<int64_t>(e.Request.System.size()));
    out += base::Sprintf(" bytes; %d tools", e.Request.Tools.size());
    const std::vector<nl::Message>& ms = e.Request.Messages;
    size_t fresh = 0;  // the first message not sent before
    // Searches backwards for the last assistant message; j is one past the message tested, so the
    // unsigned counter stops at zero without wrapping. For a user, an assistant and a tool message
    // it stops at j = 2: two are counted as earlier and the tool results are printed. With no
    // assistant message all are printed.
    for (size_t j = ms.size(); j > 0; j--)
      if (ms[j - 1].Role == nl::Role::Assistant) {
        fresh = j;
        break;
      }
    if (fresh > 0) out += base::Sprintf("\n- earlier: %d messages, as sent before", fresh);
    for (size_t j = fresh; j < ms.size(); j++) out += "\n- " + logMessage(ms[j]);
  }
  return out;
}

// Asks the log for its last five entries and shows them as narration. Each way out before that
// only leaves a note.
void asking::showLog() {
  if (!log || log->Path.empty()) {
    h_.setNote("the request log is off");
    return;
  }
  if (running()) {
    h_.setNote("a request is running; the log shows it once it ends");
    return;
  }
  auto got = log->Last(5);
  if (!got) {
    h_.setNote("request log: " + got.error().Text());
    return;
  }
  h_.narrateText("Requests sent, newest first: " + log->Path, logText(*got, h_.zone()));
  showIn();
}

// Opens the narration when a step is waiting and the narration is hidden, so the person can see
// the question that confirmKey answers. With no step waiting the host still gets the call, with an
// empty question.
bool asking::showPending(const nl::Run& r) {
  std::string question;
  if (std::optional<nl::Step> s = r.Pending()) {
    question = "Allow: " + h_.stepWords(*s) + "? Y allows, N declines";
    if (!h_.narrationShown()) {
      h_.toggleNarration();
      showIn();
    }
  }
  return h_.narrationAsk(question);
}

// True means the key was taken. Y and Enter allow and N declines; another key, a modifier held
// down or no waiting step gives false. A repeat of an answering key is taken but confirms nothing.
bool asking::confirmKey(const input::Event& ev) {
  if (ev.Kind != input::Kind::KeyPress || ev.Mods != 0) return false;
  if (!run || !run->Pending()) return false;
  bool yes = ev.Key == 'y' || ev.Key == input::KeyEnter;
  if (!yes && ev.Key != 'n') return false;
  // A held key never answers a step the person has not seen yet.
  if (!ev.Repeat) run->Confirm(yes);
  return true;
}

}  // namespace vantrel::assist
