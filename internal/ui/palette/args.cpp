// Command calls typed after ">" and metric names after "/metric:": their
// completion as value rows and their runs.
#include <algorithm>

#include "internal/ui/palette/palette.h"
#include "sdk/data/filter.h"

namespace vantrel::palette {

namespace {

bool startsWith(std::string_view s, char c) { return !s.empty() && s.front() == c; }

// Whether a space-separated field before the word names the parameter.
bool given(std::string_view text, std::string_view name) {
  for (std::string_view f : command::fields(text)) {
    size_t eq = f.find('=');
    if (eq != std::string_view::npos && f.substr(0, eq) == name) return true;
  }
  return false;
}

}  // namespace

// Rebuilds args_ from the current text. A command counts as a call only once a space ends its ID
// and the ID equals a known one: ">open" is still a command search, ">open " a call. Otherwise cmd
// stays -1, and a text that is neither call nor filter ends with no texts to offer.
void Palette::recomputeArgs() {
  argState& a = args_;
  a.items.clear();
  a.texts.clear();
  a.param.clear();
  a.lead.clear();
  a.query.clear();
  a.start = 0;
  a.cmd = -1;
  std::string_view t = text_;
  if (startsWith(t, '>')) {
    std::string_view rest = t.substr(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view id = rest.substr(0, sp);
      for (size_t i = 0; i < cmdIDs_.size(); i++)
        if (cmdIDs_[i] == id) {
          a.cmd = static_cast<int64_t>(i);
          break;
        }
    }
  }
  if (a.cmd >= 0) {
    callCompletion();
  } else if (startsWith(t, '/')) {
    filterCompletion();
  }
  setSearch(a.texts, !a.texts.empty(), a.query, 1024, a.items, KindValue);
}

// Completes the last word only. In ">scale host=a re" start is 14 and the query "re", and host is
// left out of the offered names because it stands before the word. Once the word has "=", the
// named parameter's values are offered instead.
void Palette::callCompletion() {
  argState& a = args_;
  const Command& c = cmds_[static_cast<size_t>(a.cmd)];
  std::string_view t = text_;
  size_t sp = t.rfind(' ');
  a.start = sp == std::string_view::npos ? 0 : static_cast<int64_t>(sp) + 1;
  std::string_view word = t.substr(static_cast<size_t>(a.start));
  size_t eq = word.find('=');
  if (eq != std::string_view::npos) {
    std::string_view name = word.substr(0, eq);
    for (const command::Param& p : c.Params) {
      if (p.Name != name) continue;
      a.texts = p.Suggest(std::move(a.texts));
      a.param.assign(name);
      a.lead = a.param + "=";
      a.query.assign(word.substr(eq + 1));
      break;
    }
    return;
  }
  a.query.assign(word);
  std::string_view before = t.substr(0, static_cast<size_t>(a.start));
  for (const command::Param& p : c.Params)
    if (!given(before, p.Name)) a.texts.push_back(p.Name + "=");
}

// In "/metric:cpu,me" start is 1, past the slash, lead is "metric:cpu,", the query is "me", and
// cpu is dropped from the offered names. Lead keeps the names already written, since
// valueSuggestion replaces the whole word.
void Palette::filterCompletion() {
  argState& a = args_;
  std::string_view t = text_;
  size_t sp = t.rfind(' ');
  a.start = std::max<int64_t>(1, sp == std::string_view::npos ? 0 : static_cast<int64_t>(sp) + 1);
  std::string_view word = t.substr(static_cast<size_t>(a.start));
  constexpr std::string_view kMetric = "metric:";
  if (!word.starts_with(kMetric) || !metrics_) return;
  std::string_view rest = word.substr(kMetric.size());
  size_t comma = rest.rfind(',');
  std::string_view written = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
  a.param = "metric";
  a.lead.assign(kMetric);
  a.lead.append(comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma + 1));
  a.query.assign(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
  metrics_(a.texts);
  if (written.empty()) return;
  // Compares whole names between commas, so a written cpu does not hide cpu.user.
  auto taken = [&](const std::string& name) {
    std::string_view w = written;
    while (true) {
      size_t c = w.find(',');
      if (w.substr(0, c) == name) return true;
      if (c == std::string_view::npos) return false;
      w.remove_prefix(c + 1);
    }
  };
  a.texts.erase(std::remove_if(a.texts.begin(), a.texts.end(), taken), a.texts.end());
}

// Puts the selected value in place of the word from start on and searches again; false when no
// value row is selected. With param set, a space finishes the word; otherwise cand is a name
// ending in "=" and the value is to follow directly.
bool Palette::valueSuggestion() {
  if (view_.Selected < 0) return false;
  const item& it = items_[static_cast<size_t>(view_.Selected)];
  if (it.kind != KindValue) return false;
  const std::string& cand = args_.texts[static_cast<size_t>(it.index)];
  buf_.assign(text_, 0, static_cast<size_t>(args_.start));
  if (!args_.param.empty()) {
    buf_ += args_.lead;
    buf_ += cand;
    buf_ += ' ';
  } else {
    buf_ += cand;
  }
  ed_.Set(buf_);
  view_.Note.clear();
  view_.Error = false;
  search();
  return true;
}

// An unfinished name or a missing required parameter makes Enter take the selected suggestion and
// return, leaving the palette open. With no suggestion to take, the call is parsed all the same
// and its error becomes the note.
Action Palette::callRun() {
  const Command& c = cmds_[static_cast<size_t>(args_.cmd)];
  const bool valued = !args_.param.empty();
  bool first = false;
  if (!valued) {
    // start equals the length when the text ends in a space: 7 of 7 in ">scale ", but 7 of 9 in
    // ">scale ho", where a name is being typed.
    if (args_.start < static_cast<int64_t>(text_.size())) {
      first = true;
    } else {
      for (const command::Param& p : c.Params)
        if (p.Required && !given(text_, p.Name)) first = true;
    }
  }
  if (first) {
    if (valueSuggestion()) return {};
  } else if (valued) {
    for (const command::Param& p : c.Params)
      if (p.Name == args_.param && p.Check(args_.query)) {
        valueSuggestion();
        break;
      }
  }
  // The text may have changed above; the command stays the one typed.
  const Command& called = args_.cmd >= 0 ? cmds_[static_cast<size_t>(args_.cmd)] : c;
  auto call = command::ParseCall(std::string_view(text_).substr(1));
  base::Error err;
  if (!call) {
    err = call.error();
  } else {
    err = command::CheckArgs(call->id, called.Params, call->args);
  }
  if (err) {
    view_.Note = err.Text();
    view_.Error = true;
    return {};
  }
  Close();
  Action a;
  a.Kind = KindCommand;
  a.Command = call->id;
  a.Args = std::move(call->args);
  return a;
}

// A metric name that is not among the offered ones is first replaced by the selected suggestion,
// if there is one. Text that does not parse yields an empty Action and the palette stays open;
// otherwise the filter is given back as the parser writes it.
Action Palette::filterRun() {
  if (args_.param == "metric" &&
      std::find(args_.texts.begin(), args_.texts.end(), args_.query) == args_.texts.end())
    valueSuggestion();
  auto f = data::ParseFilter(std::string_view(text_).substr(1));
  if (!f) return {};
  Close();
  Action a;
  a.Kind = KindFilter;
  a.Filter = f->String();
  return a;
}

}  // namespace vantrel::palette
