// A developer's tool, not shipped: writes the reference pages that are made
// from the code (docs/reference/keys.md, commands.md and config.md), or with
// --check says which of them differs from what it would write.
//
//   docgen DIR           writes the three pages into DIR
//   docgen --check DIR   exit 1 and the first differing line of each stale page
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomicfile.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/path.h"
#include "base/readfile.h"
#include "internal/app/app/app.h"
#include "internal/app/commands/commands.h"
#include "internal/command/command.h"
#include "internal/command/keys.h"
#include "internal/kernel/config.h"
#include "internal/theme/theme.h"

namespace vantrel::docgen {
namespace {

constexpr std::string_view kMade =
    "<!-- Made by tools/docs from the code; edit the code and run `make docs`, not this page. -->\n\n";

// Text for a table cell: pipes escaped, line breaks as spaces.
std::string cell(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '|') out += "\\|";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

// A code span that holds any text (backticks doubled around when needed).
std::string code(std::string_view s) {
  // A text with a backtick gets a double fence, and the pad keeps a backtick at its edge from
  // joining that fence. The text still goes through cell, as a pipe splits a table row even inside
  // a code span.
  std::string fence = s.find('`') == std::string_view::npos ? "`" : "``";
  std::string pad = s.find('`') == std::string_view::npos ? "" : " ";
  return fence + pad + cell(s) + pad + fence;
}

const command::Command* lookupCall(const command::Registry& reg, std::string_view call) {
  auto parsed = command::ParseCall(call);
  return parsed ? reg.Lookup(parsed->id) : nullptr;
}

std::string keysPage(const command::Registry& reg) {
  std::string out = "# Keys\n\n";
  out += kMade;
  out +=
      "The default key bindings, in the order the program binds them. `primary` is Ctrl on Linux (and Cmd on "
      "macOS); two strokes separated by a space are a chord: press the first, then the second. Change or "
      "remove any of them under `keymap:` in the configuration (see [config.md](config.md#keymap)); every "
      "command is in [commands.md](commands.md).\n\n";
  out += "| key | as written in `keymap` | command | what it does |\n|---|---|---|---|\n";
  for (const command::DefaultBinding& b : app::defaultKeys()) {
    std::string shown = b.Keys;
    // Linux names replace the written keys if the sequence parses and the binding isn't tied to a
    // platform; otherwise the cell shows the keys as written.
    if (auto seq = command::ParseSeq(b.Keys); seq && b.Only.empty()) shown = seq->Name("linux");
    const command::Command* c = lookupCall(reg, b.Call);
    std::string what = c ? c->Name : "";
    if (!b.Only.empty()) what += base::Sprintf(" (only on %s)", b.Only == "darwin" ? "macOS" : b.Only);
    out += base::Sprintf("| %s | %s | %s | %s |\n", code(shown), code(b.Keys), code(b.Call), cell(what));
  }
  return out;
}

// The default keys of a command id, as Linux shows them, joined.
std::string keysOf(std::string_view id) {
  std::string out;
  for (const command::DefaultBinding& b : app::defaultKeys()) {
    // A binding tied to a platform is left out, whichever platform that is, so this column can
    // hold fewer keys than keys.md lists.
    if (!b.Only.empty()) continue;
    auto call = command::ParseCall(b.Call);
    // Ids are compared without arguments, so a command bound several times gets one entry per
    // binding, each with its own arguments: the call time.last span=1h adds its key followed by
    // (span=1h).
    if (!call || call->id != id) continue;
    auto seq = command::ParseSeq(b.Keys);
    if (!out.empty()) out += ", ";
    out += code(seq ? seq->Name("linux") : b.Keys);
    if (call->args.empty()) continue;
    std::string args;
    for (const auto& [k, v] : call->args) args += (args.empty() ? "" : " ") + k + "=" + v;
    out += " (" + cell(args) + ")";
  }
  return out;
}

std::string paramsOf(const command::Command& c) {
  std::string out;
  for (const command::Param& p : c.Params) {
    if (!out.empty()) out += "<br>";
    out += code(p.Name) + (p.Required ? " (required)" : "") + ": " + cell(p.Doc);
    // Fixed values are a closed choice, hence "one of"; free ones are samples. An empty list adds
    // nothing, as the parameter's name and text are already written by then.
    if (p.Kind() == command::ValueKind::FixedValues || p.Kind() == command::ValueKind::FreeValues) {
      std::vector<std::string> vals = p.Suggest({});
      if (vals.empty()) continue;
      std::string list;
      for (const std::string& v : vals) list += (list.empty() ? "" : ", ") + code(v);
      out += p.Kind() == command::ValueKind::FixedValues ? "; one of " + list : "; for example " + list;
    }
  }
  return out;
}

std::string commandsPage(const command::Registry& reg) {
  std::string out = "# Commands\n\n";
  out += kMade;
  out +=
      "Every action of the program is a command: the palette (`Ctrl+K`) runs them by name, keys run them "
      "(see [keys.md](keys.md)), and the control socket runs those marked open. Arguments are written "
      "`name=value`, as in `time.last span=1h`.\n\n";
  out += "| command | what it does | parameters | default keys | control socket |\n|---|---|---|---|---|\n";
  for (const command::Command& c : reg.All()) {
    // The results of paramsOf and keysOf are placed as they are: their parts went through cell
    // already, and a second pass would put another backslash before each escaped pipe.
    out += base::Sprintf("| %s | %s | %s | %s | %s |\n", code(c.ID), cell(c.Name), paramsOf(c), keysOf(c.ID),
                         c.Control == command::Control::Open ? "open" : "closed");
  }
  return out;
}

// The commented default configuration cut into one section per top-level
// key: the comment paragraph above a key as prose (indented comment lines
// as an example), the key's lines, uncommented, as its default.
std::string configPage() {
  std::string out = "# Configuration\n\n";
  out += kMade;
  out +=
      "The file is `~/.config/vantrel/config.yaml` (`$XDG_CONFIG_HOME/vantrel/config.yaml`); the program "
      "writes the commented default on first run and `vantrel --print-config` prints it. It is read "
      "strictly: a key the program does not know, a value of the wrong kind or a key given twice is an error "
      "with its line number. Every top-level key follows, with its default.\n\n";
  std::vector<std::string> lines;
  std::string_view text = kernel::DefaultConfigText();
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // A top-level key: "key:" at the start of a line, commented out or not,
  // that the reader takes as one.
  auto keyOf = [](std::string_view l) -> std::string {
    if (l.starts_with("# ")) l.remove_prefix(2);
    size_t colon = l.find(':');
    if (colon == 0 || colon == std::string_view::npos) return "";
    // The colon has to end the line or be followed by a space, as in YAML, so a colon inside a
    // word or an address makes no key.
    if (colon + 1 < l.size() && l[colon + 1] != ' ') return "";
    for (char ch : l.substr(0, colon))
      if (!(ch == '_' || (ch >= 'a' && ch <= 'z'))) return "";
    std::string key(l.substr(0, colon));
    // The config reader has the last word: it is given the key with a null value, so a comment
    // such as "# note: ..." starts no section unless the reader accepts that key.
    if (!kernel::ParseConfig(key + ": ~\n")) return "";
    return key;
  };
  std::vector<std::string> prose, example;
  // Both flush helpers write out what was gathered, empty their list and add nothing when it is
  // empty. The loop below flushes one before adding to the other, so at most one holds text and
  // the page follows the order of the file.
  auto flushProse = [&] {
    std::string para;
    for (const std::string& p : prose) para += (para.empty() ? "" : " ") + p;
    if (!para.empty()) out += para + "\n\n";
    prose.clear();
  };
  auto flushExample = [&] {
    if (example.empty()) return;
    out += "```\n";
    for (const std::string& e : example) out += e + "\n";
    out += "```\n\n";
    example.clear();
  };
  bool started = false;
  std::vector<std::string> pending;  // the comment paragraphs before a key
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    std::string key = keyOf(l);
    if (key.empty()) {
      // The first empty line drops what was gathered before it, so the file's opening comment
      // doesn't end up under the first key. Later empty lines are kept, as they separate
      // paragraphs.
      if (l.empty() && !started) pending.clear();
      else pending.push_back(l);
      started = started || l.empty();
      continue;
    }
    started = true;
    out += "## " + key + "\n\n";
    for (const std::string& p : pending) {
      std::string_view t(p);
      if (t.starts_with("#  ")) {
        flushProse();
        // The comment sign and up to three spaces are cut and deeper indentation stays: a line
        // with five spaces after the sign keeps two.
        example.emplace_back(t.substr(t.starts_with("#   ") ? 4 : 3));
        continue;
      }
      flushExample();
      if (t.empty() || t == "#") flushProse();
      else prose.emplace_back(t.substr(t.starts_with("# ") ? 2 : 1));
    }
    flushProse();
    flushExample();
    pending.clear();
    out += "In the default file:\n\n```yaml\n";
    // This loop moves the outer index: it stops on the empty line after the key's block, and the
    // outer for then steps over it. A second key right below, with no empty line between, stays in
    // this section.
    for (; i < lines.size() && !lines[i].empty(); i++) out += lines[i] + "\n";
    out += "```\n\n";
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

int run(int argc, char** argv) {
  bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (!(argc == 2 || check)) {
    std::fprintf(stderr, "usage: docgen [--check] DIR\n");
    return 2;
  }
  const std::string dir = argv[argc - 1];
  // The app is built here for its command registry; reg refers into it, so made has to live until
  // the pages are built.
  auto made = app::app::make(false, "linux", "fake", theme::Default(), base::SystemClock());
  if (!made) {
    std::fprintf(stderr, "docgen: %s\n", made.error().Text().c_str());
    return 1;
  }
  const command::Registry& reg = (*made)->cmds;
  const std::pair<const char*, std::string> pages[] = {
      {"keys.md", keysPage(reg)}, {"commands.md", commandsPage(reg)}, {"config.md", configPage()}};
  int status = 0;
  for (const auto& [name, want] : pages) {
    const std::string path = base::JoinPath({dir, name});
    // Writing stops at the first failure, while checking goes on through the three pages and
    // returns 1 if one was unreadable or different.
    if (!check) {
      if (base::Error err = base::WriteFileAtomic(path, want, 0644)) {
        std::fprintf(stderr, "docgen: %s\n", err.Text().c_str());
        return 1;
      }
      continue;
    }
    auto have = base::ReadFile(path, 1 << 20);
    if (!have) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), have.error().Text().c_str());
      status = 1;
      continue;
    }
    if (*have == want) continue;
    // line starts at 1 and grows with each line break the two texts share, so texts that agree on
    // their first line and part in the second give 2. When one text is the start of the other, it
    // names the line where the shorter ends.
    size_t line = 1, i = 0;
    for (; i < have->size() && i < want.size() && (*have)[i] == want[i]; i++) line += (*have)[i] == '\n';
    std::fprintf(stderr, "%s differs from what tools/docs writes from line %zu; run `make docs`\n", path.c_str(),
                 line);
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace vantrel::docgen

int main(int argc, char** argv) { return vantrel::docgen::run(argc, argv); }
